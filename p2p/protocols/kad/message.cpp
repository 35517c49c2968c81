// Protobuf form of the Kademlia messages.
#include "p2p/protocols/kad/message.hpp"

#include "proto/kad.pb.h"

namespace p2p::kad {

namespace {

// The peer id and each address go out as their raw bytes in protobuf string fields.
void fill_peer(pb::kad::Message::Peer& out, const KadPeer& peer) {
    const auto& id = peer.id.to_bytes();
    out.set_id(std::string(id.begin(), id.end()));
    for (const auto& address : peer.addresses) {
        auto bytes = address.to_bytes();
        out.add_addrs(std::string(bytes.begin(), bytes.end()));
    }
    out.set_connection(static_cast<pb::kad::Message::ConnectionType>(peer.connection));
}

// A view into the string; it is valid only while the string lives.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A peer with an unparsable id is dropped whole, and a bad address is dropped alone. A connection
// value outside 0..3 leaves not_connected.
std::vector<KadPeer> read_peers(const google::protobuf::RepeatedPtrField<pb::kad::Message::Peer>& peers) {
    std::vector<KadPeer> out;
    out.reserve(static_cast<std::size_t>(peers.size()));
    for (const auto& p : peers) {
        auto id = PeerId::from_bytes(as_bytes(p.id()));
        if (!id) continue;
        KadPeer peer{std::move(*id), {}, ConnectionType::not_connected};
        for (const auto& a : p.addrs()) {
            if (auto address = Multiaddr::from_bytes(as_bytes(a))) peer.addresses.push_back(std::move(*address));
        }
        int connection = p.connection();
        if (connection >= 0 && connection <= 3) peer.connection = static_cast<ConnectionType>(connection);
        out.push_back(std::move(peer));
    }
    return out;
}

}  // namespace

// The key field is set even when empty. Only the record's key and value are written.
std::vector<std::uint8_t> encode_message(const Message& message) {
    pb::kad::Message pb;
    pb.set_type(static_cast<pb::kad::Message::MessageType>(message.type));
    pb.set_key(std::string(message.key.begin(), message.key.end()));
    if (message.record) {
        auto* record = pb.mutable_record();
        record->set_key(std::string(message.record->key.begin(), message.record->key.end()));
        record->set_value(std::string(message.record->value.begin(), message.record->value.end()));
    }
    for (const auto& peer : message.closer_peers) fill_peer(*pb.add_closerpeers(), peer);
    for (const auto& peer : message.provider_peers) fill_peer(*pb.add_providerpeers(), peer);
    std::string out = pb.SerializeAsString();
    return {out.begin(), out.end()};
}

Result<Message> decode_message(std::span<const std::uint8_t> bytes) {
    pb::kad::Message pb;
    // Bytes that are not a valid protobuf give an error instead of a partial message.
    if (!pb.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return fail("invalid Kademlia message");
    int type = pb.type();
    // The accepted range 0..5 is that of MessageType, so the cast below is in range.
    if (type < 0 || type > 5) return fail("unknown Kademlia message type " + std::to_string(type));
    Message message;
    message.type = static_cast<MessageType>(type);
    message.key.assign(pb.key().begin(), pb.key().end());
    // A record is present only when the field was sent, even with an empty key and value.
    if (pb.has_record()) {
        Record record;
        record.key.assign(pb.record().key().begin(), pb.record().key().end());
        record.value.assign(pb.record().value().begin(), pb.record().value().end());
        message.record = std::move(record);
    }
    message.closer_peers = read_peers(pb.closerpeers());
    message.provider_peers = read_peers(pb.providerpeers());
    return message;
}

}  // namespace p2p::kad
