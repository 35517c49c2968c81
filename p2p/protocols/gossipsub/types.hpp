// Values of gossipsub: topics, message ids, messages as they travel and as
// they are delivered, and the RPC that carries them between peers.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "p2p/multiformats/peer_id.hpp"

namespace p2p::gossipsub {

using Bytes = std::vector<std::uint8_t>;

// Topics use identity hashing: a topic's hash is its text.
struct TopicHash {
    std::string text;

    static TopicHash identity(std::string topic) { return TopicHash{std::move(topic)}; }
    const std::string& as_string() const noexcept { return text; }
    auto operator<=>(const TopicHash&) const = default;
};

struct MessageId {
    Bytes bytes;

    static MessageId from_text(std::string_view text) { return MessageId{Bytes(text.begin(), text.end())}; }
    // The id as text (our ids are text; foreign ids may be any bytes).
    std::string to_string() const { return std::string(bytes.begin(), bytes.end()); }
    auto operator<=>(const MessageId&) const = default;
};

// A message as it is on the wire: every field kept as sent, so that a
// signature can be checked over exactly the fields the author encoded.
struct RawMessage {
    std::optional<Bytes> source;  // `from`: peer id bytes
    std::optional<Bytes> data;
    std::optional<Bytes> sequence_number;  // `seqno`: 8 bytes big-endian
    std::optional<std::string> topic;
    std::optional<Bytes> signature;
    std::optional<Bytes> key;  // protobuf public key, when the peer id does not inline it

    bool operator==(const RawMessage&) const = default;
};

// A message that passed validation, as handed to the owner.
struct Message {
    std::optional<PeerId> source;
    Bytes data;
    std::optional<std::uint64_t> sequence_number;
    TopicHash topic;

    bool operator==(const Message&) const = default;
};

struct Subscription {
    bool subscribe = true;
    TopicHash topic;
    bool operator==(const Subscription&) const = default;
};

struct IHave {
    TopicHash topic;
    std::vector<MessageId> message_ids;
    bool operator==(const IHave&) const = default;
};
struct IWant {
    std::vector<MessageId> message_ids;
    bool operator==(const IWant&) const = default;
};
struct Graft {
    TopicHash topic;
    bool operator==(const Graft&) const = default;
};
struct Prune {
    TopicHash topic;
    std::optional<std::uint64_t> backoff_seconds;  // gossipsub v1.1
    bool operator==(const Prune&) const = default;
};

struct Rpc {
    std::vector<Subscription> subscriptions;
    std::vector<RawMessage> messages;
    std::vector<IHave> ihave;
    std::vector<IWant> iwant;
    std::vector<Graft> graft;
    std::vector<Prune> prune;

    bool empty() const {
        return subscriptions.empty() && messages.empty() && ihave.empty() && iwant.empty() && graft.empty() &&
               prune.empty();
    }
    bool operator==(const Rpc&) const = default;
};

}  // namespace p2p::gossipsub

template <>
struct std::hash<p2p::gossipsub::TopicHash> {
    std::size_t operator()(const p2p::gossipsub::TopicHash& t) const noexcept { return std::hash<std::string>{}(t.text); }
};
template <>
struct std::hash<p2p::gossipsub::MessageId> {
    std::size_t operator()(const p2p::gossipsub::MessageId& m) const noexcept {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(m.bytes.data()), m.bytes.size()));
    }
};
