// What request-response needs of a message format: four stream operations, each
// an awaitable on one negotiated stream. The handler closes the sending half after
// a write, so a codec only writes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <string>

#include "p2p/base/result.hpp"
#include "p2p/stream/byte_stream.hpp"

namespace p2p::request_response {

// A codec is copied into every stream's coroutine, so copies must be cheap and
// independent (typically a few limits).
template <class C>
concept Codec = std::copy_constructible<C> && std::movable<typename C::Request> &&
                std::movable<typename C::Response> &&
                requires(const C& c, const std::string& protocol, ByteStream& io, typename C::Request request,
                         typename C::Response response) {
                    { c.read_request(protocol, io) } -> std::same_as<boost::asio::awaitable<Result<typename C::Request>>>;
                    { c.read_response(protocol, io) } -> std::same_as<boost::asio::awaitable<Result<typename C::Response>>>;
                    { c.write_request(protocol, io, std::move(request)) } -> std::same_as<boost::asio::awaitable<Result<void>>>;
                    { c.write_response(protocol, io, std::move(response)) } -> std::same_as<boost::asio::awaitable<Result<void>>>;
                };

}  // namespace p2p::request_response
