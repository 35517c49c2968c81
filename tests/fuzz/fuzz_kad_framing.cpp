// Kademlia frames as a remote peer sends them: the buffer scan, the stream
// reader and the Kademlia message reader must agree on every input, frame by
// frame, and on how it ends (a clean end, a kind of error); no frame is larger
// than the limit.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "p2p/protocols/kad/framing.hpp"
#include "p2p/stream/length_prefixed.hpp"
#include "p2p/stream/stream_errors.hpp"
#include "p2p/testing/memory_pipe.hpp"
#include "tests/support/run_coroutine.hpp"

namespace {

constexpr std::size_t kMax = 512;
constexpr std::size_t kMaxFrames = 256;

void require(bool holds) {
    if (!holds) std::abort();
}

struct Outcome {
    std::vector<std::vector<std::uint8_t>> bodies;
    std::optional<std::error_code> error;  // none: a clean end
};

Outcome scan_all(std::span<const std::uint8_t> input) {
    Outcome out;
    while (out.bodies.size() < kMaxFrames) {
        auto scanned = p2p::scan_length_prefixed(input, kMax);
        if (!scanned) {
            out.error = scanned.error().code();
            return out;
        }
        if (!*scanned) {
            // What is left cannot finish: the stream ends inside a frame.
            if (!input.empty()) out.error = p2p::make_error_code(p2p::StreamError::unexpected_eof);
            return out;
        }
        require((*scanned)->body.size() <= kMax && (*scanned)->consumed <= input.size());
        out.bodies.emplace_back((*scanned)->body.begin(), (*scanned)->body.end());
        input = input.subspan((*scanned)->consumed);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    const Outcome scanned = scan_all(input);
    for (const auto& e : scanned.bodies) require(e.size() <= kMax);
    if (scanned.error) {
        auto code = *scanned.error;
        require(code == p2p::StreamError::too_large || code == p2p::StreamError::protocol ||
                code == p2p::StreamError::unexpected_eof);
    }

    boost::asio::io_context io;
    std::size_t chunk = 1 + size % 17;
    {
        p2p::testing::MemoryStream stream(io.get_executor(), std::vector<std::uint8_t>(data, data + size), chunk);
        Outcome read;
        while (read.bodies.size() < kMaxFrames) {
            auto r = vorn_test::run_coroutine(io, p2p::read_length_prefixed(stream, kMax));
            if (!r) {
                read.error = r.error().code();
                break;
            }
            if (!*r) break;
            read.bodies.push_back(std::move(**r));
        }
        require(read.bodies == scanned.bodies);
        if (scanned.bodies.size() < kMaxFrames) require(read.error == scanned.error);
    }
    {
        p2p::testing::MemoryStream stream(io.get_executor(), std::vector<std::uint8_t>(data, data + size), chunk);
        for (const auto& body : scanned.bodies) {
            auto r = vorn_test::run_coroutine(io, p2p::kad::read_message(stream, kMax));
            bool decodes = p2p::kad::decode_message(body).ok();
            require(r.ok() == decodes);
            if (!decodes) {
                require(r.error().code() == p2p::StreamError::protocol);
                break;
            }
            require(r->has_value());
        }
    }
    return 0;
}
