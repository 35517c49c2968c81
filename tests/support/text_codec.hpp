// A request-response codec for tests: the request and the response are plain
// texts, each the whole of its stream direction (at most `limit` bytes).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "p2p/stream/byte_stream.hpp"

namespace vorn_test {

// The protocol string each method takes is ignored. A message ends only where its stream direction
// ends, so a writer sends one text and a reader takes every byte up to the end of the stream.
struct TextCodec {
    using Request = std::string;
    using Response = std::string;
    // The cap passed to read_to_end on every read; by default 65536 bytes.
    std::size_t limit = 64 * 1024;

    boost::asio::awaitable<p2p::Result<std::string>> read_request(const std::string&, p2p::ByteStream& io) const {
        co_return co_await read_text(io);
    }
    boost::asio::awaitable<p2p::Result<std::string>> read_response(const std::string&, p2p::ByteStream& io) const {
        co_return co_await read_text(io);
    }
    boost::asio::awaitable<p2p::Result<void>> write_request(const std::string&, p2p::ByteStream& io,
                                                            std::string text) const {
        // The text goes out as its raw bytes, with no length prefix or terminator, so nothing
        // marks where it ends except the end of the stream.
        co_return co_await io.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    boost::asio::awaitable<p2p::Result<void>> write_response(const std::string&, p2p::ByteStream& io,
                                                             std::string text) const {
        co_return co_await io.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

private:
    boost::asio::awaitable<p2p::Result<std::string>> read_text(p2p::ByteStream& io) const {
        // Any error from read_to_end is returned as is. On success the bytes become the string
        // byte for byte, with no UTF-8 check.
        auto bytes = co_await p2p::read_to_end(io, limit);
        if (!bytes) co_return bytes.error();
        co_return std::string(bytes->begin(), bytes->end());
    }
};

}  // namespace vorn_test
