// The CBOR codec for direct-message exchanges: one record per stream direction,
// read to the end of that direction within a fixed limit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>

#include "core/dm_record.hpp"
#include "p2p/stream/byte_stream.hpp"

namespace vorn {

struct DmCodec {
    using Request = DmRequest;
    using Response = DmResponse;

    // 1 MiB: bounds what one peer can make the node buffer per inbound stream.
    std::size_t request_limit = 1'048'576;
    // 10 MiB: room for a site file, whose bytes take up to two bytes each on the wire.
    std::size_t response_limit = 10'485'760;

    // A record cut by the limit fails to decode; decode errors keep their
    // DmDecodeError code so that stream_failure_kind can classify them.
    boost::asio::awaitable<p2p::Result<DmRequest>> read_request(const std::string& protocol, p2p::ByteStream& io) const;
    boost::asio::awaitable<p2p::Result<DmResponse>> read_response(const std::string& protocol, p2p::ByteStream& io) const;
    boost::asio::awaitable<p2p::Result<void>> write_request(const std::string& protocol, p2p::ByteStream& io,
                                                            DmRequest request) const;
    boost::asio::awaitable<p2p::Result<void>> write_response(const std::string& protocol, p2p::ByteStream& io,
                                                             DmResponse response) const;
};

}  // namespace vorn
