// Varint length-prefixed Kademlia frames.
#include "p2p/protocols/kad/framing.hpp"

#include <string>

#include "p2p/multiformats/varint.hpp"

namespace p2p::kad {

Result<std::vector<std::uint8_t>> encode_frame(const Message& message, std::size_t max_size) {
    auto payload = encode_message(message);
    if (payload.size() > max_size)
        return fail("Kademlia message of " + std::to_string(payload.size()) + " bytes exceeds the limit of " +
                    std::to_string(max_size));
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + max_varint_bytes);
    append_varint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

FrameTaken take_frame(std::span<const std::uint8_t> buffer, std::size_t max_size) {
    auto prefix = decode_varint(buffer);
    if (prefix.status == VarintStatus::invalid) return {FrameStatus::invalid, {}, 0};
    if (prefix.status == VarintStatus::need_more) {
        // A prefix that cannot fit the limit any more is refused early.
        return buffer.size() >= max_varint_bytes ? FrameTaken{FrameStatus::invalid, {}, 0}
                                                 : FrameTaken{FrameStatus::need_more, {}, 0};
    }
    if (prefix.value > max_size) return {FrameStatus::invalid, {}, 0};
    std::size_t total = prefix.consumed + static_cast<std::size_t>(prefix.value);
    if (buffer.size() < total) return {FrameStatus::need_more, {}, 0};
    return {FrameStatus::complete, buffer.subspan(prefix.consumed, static_cast<std::size_t>(prefix.value)), total};
}

boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> FrameReader::next() {
    using Out = std::optional<std::vector<std::uint8_t>>;
    for (;;) {
        auto taken = take_frame(buffer_, max_size_);
        if (taken.status == FrameStatus::invalid) co_return fail("invalid or oversized Kademlia frame");
        if (taken.status == FrameStatus::complete) {
            std::vector<std::uint8_t> payload(taken.payload.begin(), taken.payload.end());
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(taken.consumed));
            co_return Out(std::move(payload));
        }
        std::uint8_t chunk[4096];
        auto n = co_await stream_.read_some(std::span<std::uint8_t>(chunk, sizeof chunk));
        if (!n) co_return std::move(n).error();
        if (*n == 0) {
            if (buffer_.empty()) co_return Out();
            co_return fail("stream ended inside a Kademlia frame");
        }
        buffer_.insert(buffer_.end(), chunk, chunk + *n);
    }
}

boost::asio::awaitable<Result<void>> write_message(ByteStream& stream, const Message& message, std::size_t max_size) {
    auto frame = encode_frame(message, max_size);
    if (!frame) co_return std::move(frame).error();
    co_return co_await stream.write_all(*frame);
}

}  // namespace p2p::kad
