// Fuzzes identify as it arrives: a length-prefixed message read off a stream
// whose peer sends the input and ends, with the shared codec identify reads
// with, then decoded. A message is taken only within the size limit, exactly
// as framed (nothing read past it); none only from an empty stream; a refusal
// says its kind in the code: too_large exactly when the prefix states more
// than the limit. A decoded message holds only UTF-8 text and survives
// encoding and decoding again.
//
// The first byte picks the size limit and how short the reads are.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "p2p/base/utf8.hpp"
#include "p2p/multiformats/varint.hpp"
#include "p2p/protocols/identify/info.hpp"
#include "p2p/stream/length_prefixed.hpp"
#include "p2p/stream/stream_errors.hpp"
#include "p2p/testing/memory_pipe.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace asio = boost::asio;

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

struct Outcome {
    std::optional<p2p::Result<std::optional<Bytes>>> message;
    Bytes unread;
};

Outcome read_one(std::span<const std::uint8_t> input, std::size_t max_size, std::size_t chunk) {
    asio::io_context io;
    p2p::testing::PipeOptions options;
    options.first.max_read_chunk = chunk;
    auto [ours, theirs] = p2p::testing::make_memory_pipe(io.get_executor(), options);
    Outcome out;
    asio::co_spawn(
        io,
        [&, stream = ours.get()]() -> asio::awaitable<void> {
            out.message = co_await p2p::read_length_prefixed(*stream, max_size);
            if (auto rest = co_await p2p::read_to_end(*stream, 1 << 20)) out.unread = std::move(*rest);
        },
        asio::detached);
    asio::co_spawn(io, [&, raw = theirs.get()]() -> asio::awaitable<void> {
        (void)co_await raw->write_all(input);
        (void)co_await raw->close_write();
    }, asio::detached);
    vorn_fuzz::run_ready_handlers(io);
    ours->reset();
    theirs->reset();
    vorn_fuzz::run_ready_handlers(io);
    return out;
}

// The prefix at the front of `input` states more than `max_size`: it decodes
// to more, or it runs on to the length of the limit's own encoding without
// ending (it could only state more).
bool states_more_than(std::span<const std::uint8_t> input, std::size_t max_size) {
    const std::size_t limit_length = p2p::varint_length(max_size);
    for (std::size_t n = 1; n <= std::min(input.size(), p2p::max_varint_bytes); ++n) {
        if ((input[n - 1] & 0x80) == 0) {
            const auto prefix = p2p::decode_varint(input.first(n));
            return prefix.status == p2p::VarintStatus::ok && prefix.value > max_size;
        }
        if (n >= limit_length) return true;
    }
    return false;
}

bool all_text(const p2p::identify::Info& info) {
    if (!p2p::is_valid_utf8(info.protocol_version) || !p2p::is_valid_utf8(info.agent_version)) return false;
    for (const auto& p : info.protocols)
        if (!p2p::is_valid_utf8(p)) return false;
    return true;
}

void check_decoding(std::span<const std::uint8_t> body) {
    auto push = p2p::identify::decode_push_info(body);
    if (push) {
        check(!push->protocol_version || p2p::is_valid_utf8(*push->protocol_version));
        check(!push->agent_version || p2p::is_valid_utf8(*push->agent_version));
        if (push->protocols)
            for (const auto& p : *push->protocols) check(p2p::is_valid_utf8(p));
    }
    auto info = p2p::identify::decode_info(body);
    if (!info) return;
    check(push.ok() && all_text(*info));
    auto again = p2p::identify::decode_info(p2p::identify::encode_info(*info));
    check(again.ok() && *again == *info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t max_size = static_cast<std::size_t>(data[0] & 0x0f) * 512;
    const std::size_t chunk = 1 + (data[0] >> 4);
    std::span<const std::uint8_t> input(data + 1, size - 1);
    Outcome out = read_one(input, max_size, chunk);
    check(out.message.has_value());

    const bool over = states_more_than(input, max_size);
    if (*out.message) {
        check(out.message->value().has_value() == !input.empty());
        if (input.empty()) return 0;
        const Bytes& body = *out.message->value();
        check(body.size() <= max_size);
        Bytes framed;
        p2p::append_length_prefixed(framed, body);
        // Exactly the framed message was read, nothing after it.
        check(framed.size() + out.unread.size() == input.size());
        check(std::equal(framed.begin(), framed.end(), input.begin()));
        check_decoding(body);
        return 0;
    }
    const auto code = out.message->error().root_cause().code();
    check(code.category() == p2p::stream_category());
    check((code == p2p::StreamError::too_large) == over);
    // The body is decoded even when the frame was refused, for the decoders' sake.
    check_decoding(input);
    return 0;
}
