// What the application and the node say to each other over their two channels:
// commands to the node, events from it. Plain records moved by value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/dm_record.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace vorn {

using Bytes = std::vector<std::uint8_t>;

struct SendDirect {
    p2p::PeerId peer;
    DmRequest request;
};
struct Publish {
    std::string topic;
    Bytes data;
};
struct Subscribe {
    std::string topic;
};
struct PutRecord {
    Bytes key;
    Bytes value;
};
struct GetRecord {
    Bytes key;
};
struct Dial {
    p2p::Multiaddr address;
};
using NodeCommand = std::variant<SendDirect, Publish, Subscribe, PutRecord, GetRecord, Dial>;

struct PeerDiscovered {
    p2p::PeerId peer;
};
struct PeerDisconnected {
    p2p::PeerId peer;
};
struct DirectMessage {
    p2p::PeerId peer;
    DmRequest request;
};
struct DirectResponse {
    p2p::PeerId peer;
    DmResponse response;
};
struct GossipMessage {
    std::optional<p2p::PeerId> source;  // the message's own source, when it carries one
    std::string topic;
    Bytes data;
};
struct RecordFound {
    Bytes key;
    Bytes value;
};
using NodeEvent = std::variant<PeerDiscovered, PeerDisconnected, DirectMessage, DirectResponse, GossipMessage, RecordFound>;

// Both channels hold this many entries; a send waits while its channel is full.
inline constexpr std::size_t kNodeChannelCapacity = 256;

}  // namespace vorn
