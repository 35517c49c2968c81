// Kademlia RPC messages as plain values, and their protobuf form (libp2p
// kad-dht specification). Decoding checks everything a remote peer sends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/protocols/kad/record.hpp"

namespace p2p::kad {

enum class MessageType : int {
    put_value = 0,
    get_value = 1,
    add_provider = 2,
    get_providers = 3,
    find_node = 4,
    ping = 5,
};

// What the sender knows of its connection to a peer it names.
enum class ConnectionType : int {
    not_connected = 0,
    connected = 1,
    can_connect = 2,
    cannot_connect = 3,
};

struct KadPeer {
    PeerId id;
    std::vector<Multiaddr> addresses;
    ConnectionType connection = ConnectionType::not_connected;
};

struct Message {
    MessageType type = MessageType::ping;
    Bytes key;
    std::optional<Record> record;  // key and value only travel
    std::vector<KadPeer> closer_peers;
    std::vector<KadPeer> provider_peers;
};

std::vector<std::uint8_t> encode_message(const Message& message);

// Peers with an unreadable id and addresses that do not parse are skipped, as
// a peer may know address kinds we do not; an unknown message type is an error.
Result<Message> decode_message(std::span<const std::uint8_t> bytes);

}  // namespace p2p::kad
