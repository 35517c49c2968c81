/*
 * Tests `vorn::load_or_create_identity` against a fresh temporary directory per test: creating a
 * new key, reloading it, importing a key file written elsewhere, and the error message, cause and
 * log lines for each way of failing. The fixture installs a capturing log sink, and `logged()`
 * reads back only this module's Info messages. A process-wide `fsync` replacement lets one test
 * make the disk fail on demand. Helpers read and write raw key-file bytes so tests can compare the
 * file before and after each call.
 */
#include "core/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "p2p/log/capture_sink.hpp"

// fsync as the test binary sees it: the real call, or a disk that fails it.
std::atomic<bool> fail_fsync{false};

// Replaces `fsync` for the whole test binary, so every caller that reaches this symbol gets the
// failure while `fail_fsync` is set.
extern "C" int fsync(int fd) {
    if (fail_fsync.load()) {
        errno = EIO;
        return -1;
    }
    // Goes straight to the system call, because calling `fsync` here would call this same function
    // again.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

namespace fs = std::filesystem;
using p2p::log::Level;

// Log target the fixture filters on; messages from other targets are ignored by `logged()`.
constexpr std::string_view target = "vorn_core::identity";

// Yields an empty vector when the file cannot be opened, because the stream then reads no
// characters.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates first, so an empty vector leaves a zero-length file rather than no file.
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The 64-byte layout: secret seed, then its public key.
std::vector<std::uint8_t> key_file_bytes(const p2p::Ed25519Keypair& pair) {
    // Seed bytes first, then the public key appended after them, giving the 64-byte order the
    // loader expects.
    std::vector<std::uint8_t> out(pair.secret().begin(), pair.secret().end());
    out.insert(out.end(), pair.public_key().bytes().begin(), pair.public_key().bytes().end());
    return out;
}

class Identity : public ::testing::Test {
protected:
    // `mkdtemp` rewrites the X's in place, so `pattern` then holds the created directory's real
    // name; the ASSERT skips the test if it fails.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorn-identity-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        sink_ = std::make_shared<p2p::log::CaptureSink>();
        // A new sink each test, so log checks see only that test's messages.
        p2p::log::install(sink_, Level::Info);
    }
    void TearDown() override {
        std::error_code ec;
        // The `error_code` overload keeps a failed cleanup from throwing out of teardown.
        fs::remove_all(root_, ec);
    }

    // Keeps only Info-level events of `target`, in the order they were logged.
    std::vector<std::string> logged() {
        std::vector<std::string> out;
        for (const auto& e : sink_->events()) {
            if (e.target == target && e.level == Level::Info) out.push_back(e.message);
        }
        return out;
    }

    fs::path root_;
    std::shared_ptr<p2p::log::CaptureSink> sink_;
};

TEST_F(Identity, CreatesDirectoryAndOwnerOnlyKeyFileThenLoadsTheSameKey) {
    // Three missing levels, so the call must create parent directories too.
    const fs::path data_dir = root_ / "a" / "b" / "c";
    auto created = vorn::load_or_create_identity(data_dir);
    ASSERT_TRUE(created.ok()) << created.error().describe();

    const fs::path key_path = data_dir / "identity.key";
    EXPECT_EQ(created->key_path, key_path);
    EXPECT_TRUE(fs::is_directory(data_dir));
    struct stat info {};
    ASSERT_EQ(::stat(key_path.c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and sticky
    // bits, so the file must be exactly owner read-write.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(read_bytes(key_path), key_file_bytes(created->keypair));
    EXPECT_EQ(created->peer_id, p2p::PeerId::from_public_key(created->keypair.public_key()));
    EXPECT_TRUE(created->peer_id.to_base58().starts_with("12D3KooW"));
    EXPECT_EQ(logged(), (std::vector<std::string>{"Generating new node identity",
                                                  "Node identity: " + created->peer_id.to_base58()}));

    // Cleared so the second call's log is checked on its own.
    sink_->clear();
    const auto file_before = read_bytes(key_path);
    auto loaded = vorn::load_or_create_identity(data_dir);
    ASSERT_TRUE(loaded.ok()) << loaded.error().describe();
    EXPECT_EQ(loaded->peer_id, created->peer_id);
    EXPECT_EQ(loaded->keypair.public_key(), created->keypair.public_key());
    // Loading must not rewrite the existing file.
    EXPECT_EQ(read_bytes(key_path), file_before);
    EXPECT_EQ(logged(), (std::vector<std::string>{"Loading existing identity from " + key_path.string(),
                                                  "Node identity: " + created->peer_id.to_base58()}));
}

TEST_F(Identity, ExistingEmptyDirectoryGetsANewKey) {
    auto created = vorn::load_or_create_identity(root_);
    ASSERT_TRUE(created.ok()) << created.error().describe();
    // 64 bytes: a 32-byte seed followed by its 32-byte public key.
    EXPECT_EQ(fs::file_size(root_ / "identity.key"), 64u);
}

TEST_F(Identity, KeyFileWrittenByAnotherProgramLoadsUnchanged) {
    // The peer-ids specification's Ed25519 vector, stored in the 64-byte layout.
    const std::vector<std::uint8_t> secret = {
        0x7e, 0x08, 0x30, 0x61, 0x7c, 0x4a, 0x7d, 0xe8, 0x39, 0x25, 0xdf, 0xb2, 0x69, 0x45, 0x56, 0xb1,
        0x29, 0x36, 0xc4, 0x77, 0xa0, 0xe1, 0xfe, 0xb2, 0xe1, 0x48, 0xec, 0x9d, 0xa6, 0x0f, 0xee, 0x7d};
    const std::vector<std::uint8_t> pub = {
        0x1e, 0xd1, 0xe8, 0xfa, 0xe2, 0xc4, 0xa1, 0x44, 0xb8, 0xbe, 0x8f, 0xd4, 0xb4, 0x7b, 0xf3, 0xd3,
        0xb3, 0x4b, 0x87, 0x1c, 0x3c, 0xac, 0xf6, 0x01, 0x0f, 0x0e, 0x42, 0xd4, 0x74, 0xfc, 0xe2, 0x7e};
    std::vector<std::uint8_t> file = secret;
    file.insert(file.end(), pub.begin(), pub.end());
    write_bytes(root_ / "identity.key", file);

    auto loaded = vorn::load_or_create_identity(root_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().describe();
    EXPECT_EQ(loaded->peer_id.to_base58(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
    // Only the first 32 bytes of `secret()` are compared, against the seed from the file.
    EXPECT_TRUE(std::equal(secret.begin(), secret.end(), loaded->keypair.secret().begin()));
    EXPECT_EQ(read_bytes(root_ / "identity.key"), file);
}

TEST_F(Identity, UndecodableKeyFilesFailAndStayUntouched) {
    const auto pair = p2p::Ed25519Keypair::generate();
    const auto other = p2p::Ed25519Keypair::generate();
    const auto good = key_file_bytes(pair);

    // A valid public key, but one that does not belong to this seed.
    auto mismatched = good;
    std::copy(other.public_key().bytes().begin(), other.public_key().bytes().end(), mismatched.begin() + 32);
    auto not_a_point = good;
    std::fill(not_a_point.begin() + 32, not_a_point.end(), 0);
    not_a_point[32] = 2;  // y = 2 is not on the curve

    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"63 bytes", {good.begin(), good.end() - 1}},
        {"65 bytes", [&] { auto b = good; b.push_back(0); return b; }()},
        {"empty", {}},
        {"another key's public half", mismatched},
        {"public half not a valid key", not_a_point},
        {"96-byte legacy layout", [&] { auto b = good; b.insert(b.end(), good.begin() + 32, good.end()); return b; }()},
    };
    const fs::path key_path = root_ / "identity.key";
    // A zero-length file still counts as existing, so "empty" fails to load instead of getting a
    // new key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink_->clear();
        write_bytes(key_path, c.bytes);
        auto r = vorn::load_or_create_identity(root_);
        // ASSERT ends the whole test at the first case that unexpectedly loads.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Failed to deserialize identity key");
        EXPECT_NE(r.error().cause(), nullptr);
        EXPECT_EQ(read_bytes(key_path), c.bytes);
        // No "Node identity" line follows, since loading stopped at decoding.
        EXPECT_EQ(logged(), (std::vector<std::string>{"Loading existing identity from " + key_path.string()}));
    }
}

TEST_F(Identity, DirectoryInPlaceOfTheKeyFileFailsToRead) {
    fs::create_directory(root_ / "identity.key");
    auto r = vorn::load_or_create_identity(root_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to read identity key");
    ASSERT_NE(r.error().cause(), nullptr);
    // The read error keeps the OS error code as its cause.
    EXPECT_EQ(r.error().cause()->code(), std::errc::is_a_directory);
    EXPECT_TRUE(fs::is_directory(root_ / "identity.key"));
}

TEST_F(Identity, DataDirectoryThatCannotBeCreatedFails) {
    // A regular file where a directory is needed makes creating `plain-file/data` fail.
    write_bytes(root_ / "plain-file", {1, 2, 3});
    auto r = vorn::load_or_create_identity(root_ / "plain-file" / "data");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to create data directory");
    // The generation message is logged before the directory is created, so it appears even though
    // creation fails.
    EXPECT_EQ(logged(), (std::vector<std::string>{"Generating new node identity"}));
}

TEST_F(Identity, DanglingSymlinkIsNeitherFollowedNorReplaced) {
    // The metadata query fails on a dangling link, so the file counts as absent;
    // the exclusive create then refuses to write through the link.
    const fs::path elsewhere = root_ / "elsewhere.key";
    fs::create_symlink(elsewhere, root_ / "identity.key");
    auto r = vorn::load_or_create_identity(root_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to write identity key");
    // Nothing was written through the link, and the link itself is left in place.
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::is_symlink(root_ / "identity.key"));
}

std::size_t open_descriptors() {
    // Linux-only; the iterator's own descriptor is listed in both counts, so comparing two counts
    // still works.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(Identity, FailedFsyncStillClosesTheFileAndReportsTheFsyncError) {
    const std::size_t before = open_descriptors();
    fail_fsync = true;
    auto r = vorn::load_or_create_identity(root_);
    // Reset before any ASSERT can return, so the global flag does not leak into later tests.
    fail_fsync = false;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to write identity key");
    ASSERT_NE(r.error().cause(), nullptr);
    // `io_error` matches the `EIO` set by the `fsync` replacement above.
    EXPECT_EQ(r.error().cause()->code(), std::errc::io_error);
    EXPECT_EQ(open_descriptors(), before) << "the key file's descriptor leaked";
    // A failed write leaves no partial key file behind.
    EXPECT_FALSE(fs::exists(root_ / "identity.key"));
}

}  // namespace
