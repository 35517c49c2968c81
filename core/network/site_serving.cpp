// Site serving: path checks, the read of one whole file, and the response shapes.
#include "core/network/site_serving.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/network/log_target.hpp"
#include "core/text.hpp"
#include "p2p/log/log.hpp"

namespace vorn {

namespace {

constexpr std::string_view kForbiddenBody = "403 Forbidden";
constexpr std::string_view kNotFoundBody = "<h1>404 - Not Found</h1>";

std::optional<std::string> utf8_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(std::string_view(value))) return std::nullopt;
    return std::string(value);
}

DmResponse shaped(bool accepted, std::uint16_t status, std::string_view body, std::string content_type) {
    return DmResponse{accepted, std::vector<std::uint8_t>(body.begin(), body.end()), std::move(content_type), status};
}
DmResponse forbidden() { return shaped(false, 403, kForbiddenBody, "text/plain"); }
DmResponse not_found() { return shaped(false, 404, kNotFoundBody, "text/html"); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A path that could name something outside the directory it is joined to:
// a root of any platform's kind, a drive, a share or a device prefix.
bool leaves_directory(std::string_view relative) {
    if (relative.empty()) return false;
    if (relative.front() == '/' || relative.front() == '\\') return true;
    if (relative.size() >= 2 && is_ascii_letter(relative[0]) && relative[1] == ':') return true;
    return false;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// True when `inner` is `outer` or lies below it (both canonical, component-wise).
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // the empty element of a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads the regular file at `path`, provided that the file actually opened lies
// inside `site` once every link is resolved and holds at most `max_bytes`. The
// checks are made on the open descriptor, so a link swapped in between check
// and read cannot redirect it, and a file that grows meanwhile is still cut off.
std::optional<std::vector<std::uint8_t>> read_inside(const std::filesystem::path& path,
                                                     const std::filesystem::path& site, std::uint64_t max_bytes) {
    std::error_code ec;
    auto site_real = std::filesystem::canonical(site.empty() ? std::filesystem::path(".") : site, ec);
    if (ec) return std::nullopt;

    // O_NONBLOCK: a FIFO planted in the directory must not hang the node loop.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return std::nullopt;

    auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
    if (ec || !is_within(opened, site_real)) return std::nullopt;

    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::array<std::uint8_t, 64 * 1024> chunk{};
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (bytes.size() + static_cast<std::uint64_t>(n) > max_bytes) return std::nullopt;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    return bytes;
}

}  // namespace

std::string site_directory() {
    if (auto site = utf8_env("VORN_SITE_DIR")) return *site;
    return utf8_env("VORN_DATA_DIR").value_or(".") + "/site";
}

std::string content_type_for_path(std::string_view path) {
    struct Ending {
        std::string_view suffix;
        std::string_view type;
    };
    static constexpr std::array<Ending, 14> endings{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".css", "text/css"},
        {".js", "application/javascript"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain"},
        {".xml", "application/xml"},
        {".wasm", "application/wasm"},
    }};
    for (const auto& e : endings)
        if (ends_with(path, e.suffix)) return std::string(e.type);
    return "application/octet-stream";
}

namespace {

DmResponse serve_requested(const std::string& requested, const SiteServingConfig& config) {
    std::string site = site_directory();
    std::string_view relative = requested;
    relative.remove_prefix(std::min(relative.find_first_not_of('/'), relative.size()));
    if (relative.empty()) relative = "index.html";

    if (relative.find("..") != std::string_view::npos) return forbidden();
    if (leaves_directory(relative)) return forbidden();
    // The open would stop at a NUL while the checks above and the content type
    // saw the whole text: such a path names no file.
    if (relative.find('\0') != std::string_view::npos) return not_found();

    std::filesystem::path joined = std::filesystem::path(site) / std::filesystem::path(relative);
    auto bytes = read_inside(joined, site, config.max_file_bytes);
    if (!bytes) return not_found();

    std::string content_type = content_type_for_path(relative);
    p2p::log::info(kNetworkLogTarget, "Serving {} ({}, {} bytes)", relative, content_type, bytes->size());
    return DmResponse{true, std::move(*bytes), std::move(content_type), 200};
}

}  // namespace

DmResponse serve_content_request(const p2p::PeerId& peer, const DmRequest& request,
                                 const SiteServingConfig& config) {
    std::string requested = utf8_lossy(request.payload);
    p2p::log::info(kNetworkLogTarget, "Content request from {} for {}", peer.to_base58(), requested);
    // The node loop serves requests itself: nothing one of them throws may end it.
    try {
        return serve_requested(requested, config);
    } catch (const std::exception& e) {
        p2p::log::error(kNetworkLogTarget, "Content request from {} for {} failed: {}", peer.to_base58(),
                        requested, e.what());
        return not_found();
    }
}

}  // namespace vorn
