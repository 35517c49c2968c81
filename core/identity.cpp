// Loading and creating the identity key file.
#include "core/identity.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "p2p/log/log.hpp"

namespace vorn {
namespace {

constexpr std::string_view log_target = "vorn_core::identity";
constexpr std::size_t key_file_size = 64;

// Takes only views so that errno is read before anything can allocate.
p2p::Error errno_error(std::string_view what, const std::filesystem::path& path) {
    const std::error_code code(errno, std::generic_category());
    return p2p::Error(std::string(what) + " " + path.string() + ": " + code.message(), code);
}

// Reads at most one byte more than a key file holds: enough to tell a wrong
// length, and a path to something endless cannot exhaust memory.
p2p::Result<std::vector<std::uint8_t>> read_key_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error("cannot open", path);
    std::vector<std::uint8_t> bytes(key_file_size + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto error = errno_error("cannot read", path);
            sodium_memzero(bytes.data(), bytes.size());
            ::close(fd);
            return error;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(filled);
    return bytes;
}

// Creates the file exclusively with owner-only access, so the secret is never
// readable by others, not even between creation and a later chmod.
p2p::Result<void> write_key_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return errno_error("cannot create", path);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            auto error = errno_error("cannot write", path);
            ::close(fd);
            // Ours alone since O_EXCL: a half-written key would only fail every later start.
            ::unlink(path.c_str());
            return error;
        }
        written += static_cast<std::size_t>(n);
    }
    // The descriptor is closed whatever fsync says; the first failure is the one reported.
    std::optional<p2p::Error> failed;
    if (::fsync(fd) != 0) failed = errno_error("cannot write", path);
    if (::close(fd) != 0 && !failed) failed = errno_error("cannot write", path);
    if (failed) {
        ::unlink(path.c_str());
        return *failed;
    }
    return {};
}

}  // namespace

p2p::Result<p2p::Ed25519Keypair> decode_identity_key(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != key_file_size) {
        return p2p::fail(bytes.size() > key_file_size
                             ? std::string("identity key must be 64 bytes, found more")
                             : "identity key must be 64 bytes, found " + std::to_string(bytes.size()));
    }
    auto stored_public = p2p::Ed25519PublicKey::from_bytes(bytes.subspan(32, 32));
    if (!stored_public) return stored_public.context("invalid public half");
    auto pair = p2p::Ed25519Keypair::from_secret(bytes.first(32));
    if (!pair) return pair.context("invalid secret half");
    if (pair->public_key() != *stored_public) return p2p::fail("public half does not belong to the secret half");
    return pair;
}

p2p::Result<NodeIdentity> load_or_create_identity(const std::filesystem::path& data_dir) {
    const std::filesystem::path key_path = data_dir / identity_key_file_name;

    std::optional<p2p::Ed25519Keypair> keypair;
    struct stat info {};
    if (::stat(key_path.c_str(), &info) == 0) {
        p2p::log::info(log_target, "Loading existing identity from {}", key_path.string());
        auto bytes = read_key_file(key_path);
        if (!bytes) return bytes.context("Failed to read identity key");
        auto decoded = decode_identity_key(*bytes);
        sodium_memzero(bytes->data(), bytes->size());
        if (!decoded) return decoded.context("Failed to deserialize identity key");
        keypair.emplace(std::move(*decoded));
    } else {
        p2p::log::info(log_target, "Generating new node identity");
        std::error_code ec;
        std::filesystem::create_directories(data_dir, ec);
        if (ec) {
            return p2p::fail(p2p::Error("cannot create " + data_dir.string() + ": " + ec.message(), ec)
                                 .context("Failed to create data directory"));
        }

        auto generated = p2p::Ed25519Keypair::generate();
        std::array<std::uint8_t, key_file_size> encoded{};
        std::copy(generated.secret().begin(), generated.secret().end(), encoded.begin());
        std::copy(generated.public_key().bytes().begin(), generated.public_key().bytes().end(), encoded.begin() + 32);
        auto written = write_key_file(key_path, encoded);
        sodium_memzero(encoded.data(), encoded.size());
        // On failure `generated` goes out of scope here and wipes its secret.
        if (!written) return written.context("Failed to write identity key");
        keypair.emplace(std::move(generated));
    }

    auto peer_id = p2p::PeerId::from_public_key(keypair->public_key());
    p2p::log::info(log_target, "Node identity: {}", peer_id.to_base58());
    return NodeIdentity{key_path, std::move(*keypair), std::move(peer_id)};
}

}  // namespace vorn
