// What the gossipsub engine reports to its owner.
#pragma once

#include <cstddef>
#include <variant>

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

}  // namespace p2p::gossipsub
