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

namespace handler_event {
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
}  // namespace handler_event

template <class TRequest, class TResponse>
using HandlerEvent = std::variant<handler_event::InboundRequest<TRequest, TResponse>, handler_event::ResponseSent,
                                  handler_event::InboundFailed, handler_event::ResponseReceived<TResponse>,
                                  handler_event::OutboundFailed>;

// Behaviour to handler: send this request on a new stream.
template <class TRequest>
struct OutboundRequest {
    RequestId id;
    TRequest request;
};

}  // namespace p2p::request_response
