// What the request-response engine reports to its owner, and what passes between
// the behaviour and its connection handlers.
#pragma once

#include <optional>
#include <variant>

#include "p2p/multiformats/peer_id.hpp"
#include "p2p/protocols/request_response/exchange_error.hpp"
#include "p2p/protocols/request_response/response_channel.hpp"
#include "p2p/swarm/types.hpp"

namespace p2p::request_response {

// A request from the peer; answer it through `channel`.
template <class TRequest, class TResponse>
struct Request {
    RequestId id;
    TRequest request;
    ResponseChannel<TResponse> channel;
};
// The answer to our request `id`.
template <class TResponse>
struct Response {
    RequestId id;
    TResponse response;
};
template <class TRequest, class TResponse>
struct Message {
    PeerId peer;
    swarm::ConnectionId connection;
    std::variant<Request<TRequest, TResponse>, Response<TResponse>> message;
};
struct OutboundFailure {
    PeerId peer;
    std::optional<swarm::ConnectionId> connection;  // none when no connection was reached
    RequestId id;
    ExchangeError error;
};
struct InboundFailure {
    PeerId peer;
    swarm::ConnectionId connection;
    RequestId id;
    ExchangeError error;
};
// Our response to request `id` was written whole.
struct ResponseSent {
    PeerId peer;
    swarm::ConnectionId connection;
    RequestId id;
};

template <class TRequest, class TResponse>
using Event = std::variant<Message<TRequest, TResponse>, OutboundFailure, InboundFailure, ResponseSent>;

// What a connection handler tells its behaviour, and what the behaviour asks of it.
namespace handler {
template <class TRequest, class TResponse>
struct InboundRequest {
    RequestId id;
    TRequest request;
    ResponseChannel<TResponse> channel;
};
struct ResponseSent {
    RequestId id;
};
struct InboundFailed {
    RequestId id;
    ExchangeError error;
};
template <class TResponse>
struct ResponseReceived {
    RequestId id;
    TResponse response;
};
struct OutboundFailed {
    RequestId id;
    ExchangeError error;
};
template <class TRequest, class TResponse>
using ToBehaviour = std::variant<InboundRequest<TRequest, TResponse>, ResponseSent, InboundFailed,
                                 ResponseReceived<TResponse>, OutboundFailed>;

// Send this request on a new stream.
template <class TRequest>
struct OutboundRequest {
    RequestId id;
    TRequest request;
};
template <class TRequest>
using FromBehaviour = std::variant<OutboundRequest<TRequest>>;
}  // namespace handler

}  // namespace p2p::request_response
