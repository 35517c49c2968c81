/*
 * Supplies the StreamError category behind make_error_code and two read helpers built on
 * ByteStream::read_some. read_exact fills a fixed buffer or fails. read_to_end collects bytes into
 * a growing vector until the remote half ends or the limit is reached.
 */
#include "p2p/stream/byte_stream.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "p2p/stream/stream_errors.hpp"

namespace p2p {

namespace {

class StreamCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "p2p.stream"; }
    std::string message(int code) const override {
        switch (static_cast<StreamError>(code)) {
            case StreamError::unexpected_eof: return "unexpected end of stream";
            case StreamError::reset: return "stream reset";
            case StreamError::closed: return "stream closed";
            case StreamError::too_large: return "message too large";
            case StreamError::protocol: return "protocol violation";
            case StreamError::unsupported: return "no protocol in common";
            case StreamError::timed_out: return "timed out";
        }
        // A value outside the enum falls out of the switch and gets this generic text.
        return "stream error";
    }
};

}  // namespace

const std::error_category& stream_category() noexcept {
    // One static instance, so every error_code of this category refers to the same object and
    // compares equal by category.
    static const StreamCategory category;
    return category;
}

boost::asio::awaitable<Result<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = co_await stream.read_some(buffer.subspan(done));
        if (!n) co_return n.error();
        // A zero-byte read before the buffer is full means the remote half closed in the middle of
        // a message.
        if (*n == 0) co_return fail(make_error_code(StreamError::unexpected_eof));
        done += *n;
    }
    co_return Result<void>{};
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(ByteStream& stream, std::size_t limit) {
    // Grow geometrically and read into the unused tail, so each byte is zeroed once.
    std::vector<std::uint8_t> out;
    std::size_t filled = 0;
    while (filled < limit) {
        // Example with limit 40000: the size goes 16384, then 32768, then 40000 (the smaller of
        // the limit and 65536).
        if (filled == out.size()) out.resize(std::min(limit, std::max<std::size_t>(16 * 1024, filled * 2)));
        auto n = co_await stream.read_some(std::span(out).subspan(filled));
        if (!n) co_return n.error();
        // The remote half ended: this is not an error, and the bytes read so far are returned.
        if (*n == 0) break;
        filled += *n;
    }
    // Drops the unread tail left by the last growth.
    out.resize(filled);
    co_return out;
}

}  // namespace p2p
