// What the gossipsub engine reports to its owner, and what passes between the
// behaviour and its connection handlers.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "p2p/protocols/gossipsub/types.hpp"

namespace p2p::gossipsub {

namespace events {
// A new, valid message on a topic we are subscribed to.
struct Message {
    PeerId propagation_source;  // the peer that passed it to us
    MessageId message_id;
    gossipsub::Message message;
};
struct Subscribed {
    PeerId peer;
    TopicHash topic;
};
struct Unsubscribed {
    PeerId peer;
    TopicHash topic;
};
// The peer speaks none of our gossipsub protocols.
struct GossipsubNotSupported {
    PeerId peer;
};
// Frames for this peer were dropped because its connection's queue was full.
struct SlowPeer {
    PeerId peer;
    std::size_t dropped_frames = 0;
};
}  // namespace events

using Event = std::variant<events::Message, events::Subscribed, events::Unsubscribed, events::GossipsubNotSupported,
                           events::SlowPeer>;

// What a connection handler tells its behaviour, and what the behaviour asks of it.
namespace handler {
struct ReceivedRpc {
    Rpc rpc;
};
// Our outbound stream speaks `protocol`.
struct ProtocolNegotiated {
    std::string protocol;
};
struct ProtocolNotSupported {};
// Frames that may be dropped were, because the queue was full.
struct FramesDropped {
    std::size_t count = 0;
};
// The peer let the queue fill with frames that may not be dropped: the
// connection's gossip streams are closed and stay closed.
struct PeerNotReading {};
using ToBehaviour = std::variant<ReceivedRpc, ProtocolNegotiated, ProtocolNotSupported, FramesDropped, PeerNotReading>;

// Frames to write, in order.
struct SendFrames {
    std::vector<Bytes> frames;
    bool droppable = false;  // may be dropped when the queue is full
};
using FromBehaviour = std::variant<SendFrames>;
}  // namespace handler

}  // namespace p2p::gossipsub
