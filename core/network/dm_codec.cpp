// DmCodec: whole-buffer writes and bounded reads around the record codec.
#include "core/network/dm_codec.hpp"

namespace vorn {

// Reads the whole inbound direction, up to request_limit, before decoding. Read failures gain
// context, while decode errors are returned unchanged so their DmDecodeError code survives. The
// protocol name is not used.
boost::asio::awaitable<p2p::Result<DmRequest>> DmCodec::read_request(const std::string&, p2p::ByteStream& io) const {
    auto bytes = co_await p2p::read_to_end(io, request_limit);
    if (!bytes) co_return bytes.context("reading a direct request");
    co_return decode_dm_request(*bytes);
}

// Works like read_request, but bounded by response_limit.
boost::asio::awaitable<p2p::Result<DmResponse>> DmCodec::read_response(const std::string&, p2p::ByteStream& io) const {
    auto bytes = co_await p2p::read_to_end(io, response_limit);
    if (!bytes) co_return bytes.context("reading a direct response");
    co_return decode_dm_response(*bytes);
}

// Encodes into a buffer first, so an encoding failure returns before any byte reaches the stream.
boost::asio::awaitable<p2p::Result<void>> DmCodec::write_request(const std::string&, p2p::ByteStream& io,
                                                                 DmRequest request) const {
    std::vector<std::uint8_t> buffer;
    if (auto r = encode_dm_request(request, buffer); !r) co_return r;
    co_return co_await io.write_all(buffer);
}

boost::asio::awaitable<p2p::Result<void>> DmCodec::write_response(const std::string&, p2p::ByteStream& io,
                                                                  DmResponse response) const {
    std::vector<std::uint8_t> buffer;
    if (auto r = encode_dm_response(response, buffer); !r) co_return r;
    co_return co_await io.write_all(buffer);
}

}  // namespace vorn
