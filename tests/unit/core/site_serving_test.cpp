/*
 * Exercises content serving: a peer's request carries a path as bytes, and serve_content_request
 * answers with a file under the site directory, with 403 for refused path text or with 404. The
 * fixture builds a fresh tree for each test, named from the process id and test name, holding the
 * site and a secret file beside it that must never come back. It points VORN_SITE_DIR at the site
 * and captures log output at Info. The directory lookup and the suffix-to-type table are also
 * tested on their own.
 */
#include "core/network/site_serving.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/network/log_target.hpp"
#include "p2p/log/capture_sink.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = vorn::kNetworkLogTarget;

// Sets or unsets an environment variable for one test and restores it after.
class ScopedEnv {
public:
    // The old value is copied before anything changes, since setenv may invalidate the pointer
    // getenv gave. Only the name pointer is kept, so it must outlive the object; every caller
    // passes a literal. Nested objects restore correctly because scopes destroy them in reverse
    // order.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The stream is a temporary, so it flushes and closes at the end of the statement, and the file is
// complete before any request.
void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The path travels as raw payload bytes with no terminator, so embedded NULs reach the server.
vorn::DmRequest content_request(std::string_view path) {
    vorn::DmRequest r;
    r.from = "someone";
    r.payload = bytes_of(path);
    r.msg_type = "content_request";
    return r;
}

class SiteServing : public ::testing::Test {
protected:
    // Clearing first removes leftovers of an earlier run with the same process id and test name.
    // a..b.txt and INDEX.HTML exist so that their refusal or odd type cannot come from a missing
    // file, and secret sits outside the site to catch any escape.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("vorn_site_test_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        site_ = root_ / "site";
        fs::create_directories(site_);
        write_file(site_ / "index.html", "<p>home</p>");
        write_file(site_ / "docs" / "page.html", "<p>docs</p>");
        write_file(site_ / "a..b.txt", "dots");
        write_file(site_ / "y", "why");
        write_file(site_ / "INDEX.HTML", "upper");
        write_file(site_ / "empty.txt", "");
        write_file(root_ / "secret", "top secret");
        // The variable is held in an optional so TearDown can restore it before the tree is
        // removed.
        env_.emplace("VORN_SITE_DIR", site_.string());
        sink_ = std::make_shared<p2p::log::CaptureSink>();
        p2p::log::install(sink_, p2p::log::Level::Info);
    }
    void TearDown() override {
        // Lowering the level to Off stops later tests from logging into this test's sink.
        p2p::log::set_max_level(p2p::log::Level::Off);
        env_.reset();
        fs::remove_all(root_);
    }

    vorn::DmResponse serve(std::string_view path) { return vorn::serve_content_request(peer_, content_request(path)); }

    fs::path root_;
    fs::path site_;
    std::optional<ScopedEnv> env_;
    std::shared_ptr<p2p::log::CaptureSink> sink_;
    p2p::PeerId peer_ = p2p::PeerId::random();
};

// A refused path and a missing file look different: 403 in plain text against 404 in HTML, both
// with the first flag false.
const vorn::DmResponse kForbidden{false, bytes_of("403 Forbidden"), "text/plain", 403};
const vorn::DmResponse kNotFound{false, bytes_of("<h1>404 - Not Found</h1>"), "text/html", 404};

vorn::DmResponse served(std::string_view body, std::string type) { return {true, bytes_of(body), std::move(type), 200}; }

// Leading slashes are dropped, and an empty result means index.html; a directory gives 404 rather
// than its index. Any '..' in the text, even inside a file name, a backslash or a drive-letter
// prefix gives 403 even for paths that do not exist, which is why a..b.txt is refused although it
// exists.
TEST_F(SiteServing, AnswersEachRequestedPathWithItsShape) {
    struct Case {
        std::string path;
        vorn::DmResponse expected;
    };
    const Case cases[] = {
        {"", served("<p>home</p>", "text/html")},
        {"/", served("<p>home</p>", "text/html")},
        {"///", served("<p>home</p>", "text/html")},
        {"index.html", served("<p>home</p>", "text/html")},
        {"/docs/page.html", served("<p>docs</p>", "text/html")},
        {"docs/page.html", served("<p>docs</p>", "text/html")},
        {"docs/", kNotFound},
        {"docs", kNotFound},
        {"missing.html", kNotFound},
        {"a..b.txt", kForbidden},
        {"../secret", kForbidden},
        {"/x/../y", kForbidden},
        {"\\secret", kForbidden},
        {"C:/x", kForbidden},
        {"c:secret", kForbidden},
        {"INDEX.HTML", served("upper", "application/octet-stream")},
        {"empty.txt", served("", "text/plain")},
        // The open would stop at the NUL and serve index.html as an image.
        {std::string("index.html\0.png", 15), kNotFound},
        {std::string("\0", 1), kNotFound},
    };
    for (const auto& c : cases) EXPECT_EQ(serve(c.path), c.expected) << "path '" << c.path << "'";
}

// Sparse files: their length costs no disk, and reading one would take its whole length.
void write_sparse(const fs::path& path, std::uint64_t size) {
    // Creating the file empty and then resizing it is what leaves the length unwritten.
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

// The limit is inclusive: a file of exactly 10 MiB is served whole, while one byte more gives 404,
// and so does 2 << 40 bytes, 2 TiB. Only the request line is logged for a refused file, so no
// Serving line follows.
TEST_F(SiteServing, RefusesAFileOverTheResponseLimitWithoutReadingIt) {
    const std::uint64_t limit = vorn::SiteServingConfig{}.max_file_bytes;
    ASSERT_EQ(limit, 10u * 1024 * 1024);
    write_sparse(site_ / "limit.bin", limit);
    write_sparse(site_ / "over.bin", limit + 1);
    // Far more than any allocation can give: reading it whole would throw or abort.
    write_sparse(site_ / "huge.bin", std::uint64_t{2} << 40);

    auto at_limit = serve("limit.bin");
    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(at_limit.payload.size(), limit);
    for (std::string path : {"over.bin", "huge.bin"}) {
        sink_->clear();
        EXPECT_EQ(serve(path), kNotFound) << path;
        EXPECT_EQ(sink_->events().size(), 1u) << "only the request line for " << path;
    }

    // The limit is the config's: a smaller one refuses a file the default serves.
    vorn::SiteServingConfig small;
    // y holds three bytes, so a limit of 2 refuses it and 3 serves it; with no suffix its type is
    // application/octet-stream.
    small.max_file_bytes = 2;
    EXPECT_EQ(vorn::serve_content_request(peer_, content_request("y"), small), kNotFound);
    small.max_file_bytes = 3;
    EXPECT_EQ(vorn::serve_content_request(peer_, content_request("y"), small), served("why", "application/octet-stream"));
}

// The request line shows the path as sent; the Serving line shows it without the leading slash,
// with the type and byte count, 11 for <p>docs</p>. Refused and missing paths log only the request
// line.
TEST_F(SiteServing, LogsTheRequestAlwaysAndWhatWasServedOnlyOnSuccess) {
    serve("/docs/page.html");
    std::string peer = peer_.to_base58();
    EXPECT_TRUE(sink_->contains(p2p::log::Level::Info, kTarget, "Content request from " + peer + " for /docs/page.html"));
    EXPECT_TRUE(sink_->contains(p2p::log::Level::Info, kTarget, "Serving docs/page.html (text/html, 11 bytes)"));

    sink_->clear();
    serve("empty.txt");
    EXPECT_TRUE(sink_->contains(p2p::log::Level::Info, kTarget, "Serving empty.txt (text/plain, 0 bytes)"));

    for (std::string path : {"../secret", "missing"}) {
        sink_->clear();
        serve(path);
        auto events = sink_->events();
        ASSERT_EQ(events.size(), 1u) << path;
        EXPECT_EQ(events[0].message, "Content request from " + peer + " for " + path);
    }
}

// The invalid byte is replaced by the three-byte replacement sequence, so the logged path differs
// from the payload, and the answer is 404.
TEST_F(SiteServing, NonUtf8PayloadIsLoggedAndLookedUpAsReplacedText) {
    vorn::DmRequest r = content_request("");
    r.payload = {'a', 0xFF, 'b'};
    EXPECT_EQ(vorn::serve_content_request(peer_, r), kNotFound);
    EXPECT_TRUE(sink_->contains(p2p::log::Level::Info, kTarget,
                                "Content request from " + peer_.to_base58() + " for a\xEF\xBF\xBD" "b"));
}

// Links that resolve outside the site give 404, not 403, since their text is fine; this holds
// whether the link is the file itself or a directory on the path.
TEST_F(SiteServing, RefusesLinksThatLeadOutsideTheSiteDirectory) {
    fs::create_directories(root_ / "outside");
    write_file(root_ / "outside" / "file.txt", "outside");
    fs::create_symlink(root_ / "secret", site_ / "leak.txt");
    fs::create_directory_symlink(root_ / "outside", site_ / "linked");
    fs::create_symlink(site_ / "docs" / "page.html", site_ / "alias.html");

    EXPECT_EQ(serve("leak.txt"), kNotFound);
    EXPECT_EQ(serve("linked/file.txt"), kNotFound);
    // A link that stays inside the directory is fine.
    EXPECT_EQ(serve("alias.html"), served("<p>docs</p>", "text/html"));
}

// When the configured directory is itself a link, files under it still count as inside the site.
TEST_F(SiteServing, ServesThroughALinkedSiteDirectoryItself) {
    fs::create_directory_symlink(site_, root_ / "site_link");
    // This overrides the fixture's value; being declared later, it is destroyed first and restores
    // that value before TearDown runs.
    ScopedEnv env("VORN_SITE_DIR", (root_ / "site_link").string());
    EXPECT_EQ(serve("index.html"), served("<p>home</p>", "text/html"));
}

// Opening a FIFO for reading waits for a writer, so a server that opened it would hang this test;
// it must answer 404 at once.
TEST_F(SiteServing, DoesNotBlockOnAFifo) {
    ASSERT_EQ(::mkfifo((site_ / "pipe.txt").c_str(), 0600), 0);
    EXPECT_EQ(serve("pipe.txt"), kNotFound);
}

// Changing VORN_SITE_DIR between two requests changes the answer with no reload step.
TEST_F(SiteServing, ReadsTheEnvironmentAfreshForEveryRequest) {
    fs::path other = root_ / "other";
    write_file(other / "index.html", "other");
    EXPECT_EQ(serve(""), served("<p>home</p>", "text/html"));
    ScopedEnv env("VORN_SITE_DIR", other.string());
    EXPECT_EQ(serve(""), served("other", "text/html"));
}

// The data directory with /site appended is used both when VORN_SITE_DIR is unset and when its
// value is not valid UTF-8.
TEST_F(SiteServing, FallsBackToTheDataDirectoryWhenNoSiteDirectoryIsUsable) {
    fs::path data = root_ / "data";
    write_file(data / "site" / "index.html", "data site");
    ScopedEnv data_env("VORN_DATA_DIR", data.string());
    {
        ScopedEnv unset("VORN_SITE_DIR", std::nullopt);
        EXPECT_EQ(vorn::site_directory(), data.string() + "/site");
        EXPECT_EQ(serve(""), served("data site", "text/html"));
    }
    {
        ScopedEnv bad("VORN_SITE_DIR", std::string("\xC3\x28"));
        EXPECT_EQ(vorn::site_directory(), data.string() + "/site");
        EXPECT_EQ(serve(""), served("data site", "text/html"));
    }
}

// A set VORN_SITE_DIR wins even when it is empty; otherwise VORN_DATA_DIR gets /site appended with
// a forward slash, whatever its own separators; with neither usable the answer is ./site. A value
// that is not valid UTF-8 counts as unset.
TEST(SiteDirectory, FollowsTheEnvironmentRules) {
    struct Case {
        std::optional<std::string> site;
        std::optional<std::string> data;
        std::string expected;
    };
    const Case cases[] = {
        {"/srv/site", "/data", "/srv/site"},
        {"", "/data", ""},
        {std::nullopt, "D:\\data", "D:\\data/site"},
        {std::nullopt, std::nullopt, "./site"},
        {std::string("\xFF"), std::nullopt, "./site"},
        {std::nullopt, std::string("\xFF"), "./site"},
    };
    for (const auto& c : cases) {
        ScopedEnv site("VORN_SITE_DIR", c.site);
        ScopedEnv data("VORN_DATA_DIR", c.data);
        EXPECT_EQ(vorn::site_directory(), c.expected);
    }
}

TEST(ContentType, ChosenByTheEndingCaseSensitively) {
    struct Case {
        std::string path;
        std::string type;
    };
    const Case cases[] = {
        {"index.html", "text/html"},          {"old.htm", "text/html"},
        {".html", "text/html"},               {"style.css", "text/css"},
        {"script.js", "application/javascript"}, {"data.json", "application/json"},
        {"logo.png", "image/png"},            {"photo.jpg", "image/jpeg"},
        {"photo.jpeg", "image/jpeg"},         {"anim.gif", "image/gif"},
        {"icon.svg", "image/svg+xml"},        {"favicon.ico", "image/x-icon"},
        {"notes.txt", "text/plain"},          {"feed.xml", "application/xml"},
        {"app.wasm", "application/wasm"},     {"archive.tar.gz", "application/octet-stream"},
        {"INDEX.HTML", "application/octet-stream"}, {"noext", "application/octet-stream"},
        {"", "application/octet-stream"},     {"dir.html/file", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(vorn::content_type_for_path(c.path), c.type) << c.path;
}

}  // namespace
