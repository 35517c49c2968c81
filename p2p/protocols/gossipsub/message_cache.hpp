// The message cache of the gossipsub specification: messages of the last
// `history_length` heartbeats, kept to answer IWANT, and the ids of the last
// `history_gossip` heartbeats, offered by IHAVE. Bounded in bytes: a full cache
// takes no new message (what was offered stays servable) until a window ages out.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "p2p/protocols/gossipsub/types.hpp"

namespace p2p::gossipsub {

class MessageCache {
public:
    MessageCache(std::size_t history_length, std::size_t history_gossip, std::size_t max_bytes);

    // False (and nothing changes) when the id is already cached or the message
    // would take the cache past `max_bytes`.
    bool put(const MessageId& id, RawMessage message);
    const RawMessage* get(const MessageId& id) const;
    // The message for `peer`'s IWANT, counting the request; none once the peer
    // asked for it more than `max_transmissions` times.
    std::optional<RawMessage> get_for_iwant(const MessageId& id, const PeerId& peer, std::uint32_t max_transmissions);
    // Ids of `topic` in the gossip windows, newest window first.
    std::vector<MessageId> gossip_ids(const TopicHash& topic) const;
    // Starts a new window; the oldest one's messages leave the cache.
    void shift();

    std::size_t size() const { return entries_.size(); }
    // Bytes held, as counted against `max_bytes`.
    std::size_t bytes() const { return bytes_; }
    // What one cached message counts: its fields, id and topic and the bookkeeping around them.
    static std::size_t cost(const MessageId& id, const RawMessage& message);

private:
    struct Entry {
        RawMessage message;
        std::size_t cost;
        std::unordered_map<PeerId, std::uint32_t> iwant_counts;
    };
    struct WindowItem {
        MessageId id;
        TopicHash topic;
    };
    std::size_t history_gossip_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::unordered_map<MessageId, Entry> entries_;
    std::deque<std::vector<WindowItem>> windows_;  // newest first, history_length of them
};

}  // namespace p2p::gossipsub
