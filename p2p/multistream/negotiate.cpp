/*
 * Runs multistream-select as dialer (select_outbound) and as listener (select_inbound) over a
 * ByteStream. After the header exchange, each proposal gets one answer: the listener echoes a
 * protocol it supports or replies "na". Every message is read through read_message, which asks the
 * stream for exactly the bytes decode_message still needs, so nothing after the final message is
 * consumed. Failures carry a StreamError kind and a "multistream-select: " prefix, while errors
 * from the stream itself keep their own code.
 */
#include "p2p/multistream/negotiate.hpp"

#include <algorithm>
#include <vector>

#include "p2p/multistream/message.hpp"
#include "p2p/stream/stream_errors.hpp"

namespace p2p::multistream {

namespace asio = boost::asio;

namespace {

// Callers tell unsupported, protocol and too_large failures apart by this kind alone.
Failure negotiation_error(StreamError kind, std::string what) {
    return fail(stream_error(kind, "multistream-select: " + what));
}

// Reads one message without reading past it: the length byte by byte, then the body.
asio::awaitable<Result<std::string>> read_message(ByteStream& stream) {
    // The buffer grows by exactly what decode_message reports missing: byte by byte until the
    // length varint ends, then the whole body in one read, so "na" takes a one-byte read and then
    // a three-byte read.
    std::vector<std::uint8_t> buf;
    buf.reserve(64);
    for (;;) {
        auto step = decode_message(buf);
        if (auto* done = std::get_if<Decoded>(&step)) co_return std::move(done->line);
        if (auto* failure = std::get_if<DecodeFailure>(&step)) {
            switch (*failure) {
                case DecodeFailure::too_long:
                    co_return negotiation_error(StreamError::too_large, "message too long");
                case DecodeFailure::no_newline:
                    co_return negotiation_error(StreamError::protocol, "message without newline");
                case DecodeFailure::bad_length:
                    co_return negotiation_error(StreamError::protocol, "bad message length");
            }
        }
        std::size_t want = std::get<NeedMore>(step).missing;
        std::size_t old = buf.size();
        buf.resize(old + want);
        auto r = co_await read_exact(stream, std::span(buf).subspan(old, want));
        if (!r) co_return r.error().context("multistream-select");
    }
}

// (No braced lists inside the coroutines below: g++ 12 miscompiles them there.)
std::vector<std::uint8_t> encode(std::string_view first, std::string_view second = {}) {
    // Without a second line only one message is produced, as for an answer or a later proposal.
    std::vector<std::uint8_t> out;
    append_message(out, first);
    if (!second.empty()) append_message(out, second);
    return out;
}

}  // namespace

asio::awaitable<Result<std::string>> select_outbound(ByteStream& stream, std::span<const std::string> protocols) {
    if (protocols.empty()) co_return negotiation_error(StreamError::unsupported, "no protocol to propose");
    // The header and the first proposal go out together; the listener's header
    // comes back before its first answer.
    if (auto w = co_await stream.write_all(encode(kProtocolId, protocols[0])); !w) co_return w.error();
    auto header = co_await read_message(stream);
    if (!header) co_return header.error();
    if (*header != kProtocolId) co_return negotiation_error(StreamError::protocol, "unexpected header '" + *header + "'");
    // A later proposal is sent only after the previous one drew "na", so at most one proposal is
    // ever unanswered.
    for (std::size_t i = 0; i < protocols.size(); ++i) {
        if (i > 0) {
            if (auto w = co_await stream.write_all(encode(protocols[i])); !w) co_return w.error();
        }
        auto answer = co_await read_message(stream);
        if (!answer) co_return answer.error();
        if (*answer == protocols[i]) co_return protocols[i];
        // Any reply other than an echo of the current proposal or "na" aborts the negotiation.
        if (*answer != kNotAvailable)
            co_return negotiation_error(StreamError::protocol, "unexpected answer '" + *answer + "'");
    }
    co_return negotiation_error(StreamError::unsupported, "no protocol in common");
}

asio::awaitable<Result<std::string>> select_inbound(ByteStream& stream, std::span<const std::string> supported,
                                                    NegotiationConfig config) {
    auto header = co_await read_message(stream);
    if (!header) co_return header.error();
    if (*header != kProtocolId) co_return negotiation_error(StreamError::protocol, "unexpected header '" + *header + "'");
    if (auto w = co_await stream.write_all(encode(kProtocolId)); !w) co_return w.error();
    // Each unmatched proposal costs one "na" write; after max_proposals refusals the next proposal
    // is never read.
    for (std::size_t proposals = 0; proposals < config.max_proposals; ++proposals) {
        auto proposal = co_await read_message(stream);
        if (!proposal) co_return proposal.error();
        if (std::find(supported.begin(), supported.end(), *proposal) != supported.end()) {
            if (auto w = co_await stream.write_all(encode(*proposal)); !w) co_return w.error();
            co_return std::move(*proposal);
        }
        if (auto w = co_await stream.write_all(encode(kNotAvailable)); !w) co_return w.error();
    }
    // The dialer went on proposing what we do not speak.
    co_return negotiation_error(StreamError::unsupported, "too many proposals");
}

}  // namespace p2p::multistream
