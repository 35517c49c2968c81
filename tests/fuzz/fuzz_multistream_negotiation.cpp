// Fuzzes both multistream-select roles on an in-memory stream whose peer sends
// the input and then ends. Whatever comes, each side ends (no hang), a failure
// carries a stream error code, and neither side reads past its last negotiation
// message. The dialer settles only on a protocol it proposed, announced by the
// listener as the last message it read; the listener settles only on one it
// supports, and what it wrote is its header and one answer per proposal, at most
// NegotiationConfig::max_proposals of them, each "na" but a last one naming the chosen protocol.
//
// The first byte picks the role and how short the reads are.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "p2p/multistream/message.hpp"
#include "p2p/multistream/negotiate.hpp"
#include "p2p/stream/stream_errors.hpp"
#include "p2p/testing/memory_pipe.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace asio = boost::asio;
namespace ms = p2p::multistream;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

const std::vector<std::string> kProposals{"/a/1.0.0", "/b/1.0.0", "/c/1.0.0"};
const std::vector<std::string> kSupported{"/b/1.0.0", "/d/1.0.0"};

// The messages at the start of `bytes`, up to the first that does not decode.
std::vector<std::string> messages_in(std::span<const std::uint8_t> bytes, std::size_t* consumed) {
    std::vector<std::string> out;
    *consumed = 0;
    while (!bytes.empty()) {
        auto step = ms::decode_message(bytes);
        auto* done = std::get_if<ms::Decoded>(&step);
        if (!done) break;
        out.push_back(done->line);
        *consumed += done->consumed;
        bytes = bytes.subspan(done->consumed);
    }
    return out;
}

struct Outcome {
    std::optional<p2p::Result<std::string>> chosen;
    std::vector<std::uint8_t> unread;   // of the input, after negotiation ended
    std::vector<std::uint8_t> written;  // by the side under test
};

Outcome run(bool dialer, std::span<const std::uint8_t> input, std::size_t chunk) {
    asio::io_context io;
    p2p::testing::PipeOptions options;
    options.first.max_read_chunk = chunk;
    auto [ours, theirs] = p2p::testing::make_memory_pipe(io.get_executor(), options);
    Outcome out;
    asio::co_spawn(io, [&, stream = ours.get()]() -> asio::awaitable<void> {
        if (dialer) out.chosen = co_await ms::select_outbound(*stream, kProposals);
        else out.chosen = co_await ms::select_inbound(*stream, kSupported);
        // Whatever the side left unread stays on the stream.
        if (auto rest = co_await p2p::read_to_end(*stream, 1 << 20)) out.unread = std::move(*rest);
        (void)co_await stream->close_write();
    }, asio::detached);
    asio::co_spawn(io, [&, raw = theirs.get()]() -> asio::awaitable<void> {
        (void)co_await raw->write_all(input);
        (void)co_await raw->close_write();
        if (auto all = co_await p2p::read_to_end(*raw, 1 << 20)) out.written = std::move(*all);
    }, asio::detached);
    vorn_fuzz::run_ready_handlers(io);
    ours->reset();
    theirs->reset();
    vorn_fuzz::run_ready_handlers(io);
    return out;
}

void check_dialer(std::span<const std::uint8_t> input, const Outcome& out) {
    check(out.unread.size() <= input.size());
    const auto read = input.first(input.size() - out.unread.size());
    std::size_t consumed = 0;
    auto lines = messages_in(read, &consumed);
    if (*out.chosen) {
        // Read: whole messages only, the header, "na"s, then the chosen protocol.
        check(consumed == read.size() && lines.size() >= 2 && lines.front() == ms::kProtocolId);
        check(lines.back() == **out.chosen);
        check(std::find(kProposals.begin(), kProposals.end(), **out.chosen) != kProposals.end());
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) check(lines[i] == ms::kNotAvailable);
    }
    // The dialer proposes each protocol at most once, in order, after its header.
    std::size_t written_consumed = 0;
    auto proposals = messages_in(out.written, &written_consumed);
    check(written_consumed == out.written.size());
    check(!proposals.empty() && proposals.front() == ms::kProtocolId && proposals.size() <= kProposals.size() + 1);
    for (std::size_t i = 1; i < proposals.size(); ++i) check(proposals[i] == kProposals[i - 1]);
}

void check_listener(std::span<const std::uint8_t> input, const Outcome& out) {
    check(out.unread.size() <= input.size());
    const auto read = input.first(input.size() - out.unread.size());
    std::size_t consumed = 0;
    auto lines = messages_in(read, &consumed);
    std::size_t written_consumed = 0;
    auto answers = messages_in(out.written, &written_consumed);
    check(written_consumed == out.written.size());
    check(answers.size() <= ms::NegotiationConfig{}.max_proposals + 1);
    if (!answers.empty()) check(answers.front() == ms::kProtocolId);
    if (*out.chosen) {
        check(consumed == read.size() && lines.size() >= 2 && lines.front() == ms::kProtocolId);
        check(lines.back() == **out.chosen && answers.back() == **out.chosen);
        check(std::find(kSupported.begin(), kSupported.end(), **out.chosen) != kSupported.end());
        // One answer per proposal read.
        check(answers.size() == lines.size());
        for (std::size_t i = 1; i + 1 < answers.size(); ++i) check(answers[i] == ms::kNotAvailable);
    } else {
        for (std::size_t i = 1; i < answers.size(); ++i) check(answers[i] == ms::kNotAvailable);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool dialer = data[0] & 1;
    const std::size_t chunk = 1 + (data[0] >> 1) % 16;
    std::span<const std::uint8_t> input(data + 1, size - 1);
    Outcome out = run(dialer, input, chunk);
    check(out.chosen.has_value());
    if (!*out.chosen) check(out.chosen->error().root_cause().code().category() == p2p::stream_category());
    if (dialer) check_dialer(input, out);
    else check_listener(input, out);
    return 0;
}
