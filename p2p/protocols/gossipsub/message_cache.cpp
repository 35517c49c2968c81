// Windows of recent messages for IWANT answers and IHAVE gossip.
#include "p2p/protocols/gossipsub/message_cache.hpp"

#include <algorithm>

namespace p2p::gossipsub {

namespace {

// Map node, window item, empty containers and allocator headers of one entry,
// rounded up so that what a flood counts matches the heap it takes.
constexpr std::size_t kEntryOverhead = 512;

template <class T>
std::size_t size_of(const std::optional<T>& field) {
    return field ? field->size() : 0;
}

}  // namespace

MessageCache::MessageCache(std::size_t history_length, std::size_t history_gossip, std::size_t max_bytes)
    : history_gossip_(history_gossip), max_bytes_(max_bytes), windows_(history_length == 0 ? 1 : history_length) {}

std::size_t MessageCache::cost(const MessageId& id, const RawMessage& message) {
    // The id and topic are kept twice: in the entry and in its window.
    return kEntryOverhead + 2 * id.bytes.size() + 2 * size_of(message.topic) + size_of(message.source) +
           size_of(message.data) + size_of(message.sequence_number) + size_of(message.signature) +
           size_of(message.key);
}

bool MessageCache::put(const MessageId& id, RawMessage message) {
    if (entries_.contains(id)) return false;
    std::size_t entry_cost = cost(id, message);
    if (entry_cost > max_bytes_ - std::min(bytes_, max_bytes_)) return false;
    TopicHash topic{message.topic.value_or(std::string{})};
    entries_.emplace(id, Entry{std::move(message), entry_cost, {}});
    bytes_ += entry_cost;
    windows_.front().push_back(WindowItem{id, std::move(topic)});
    return true;
}

const RawMessage* MessageCache::get(const MessageId& id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second.message;
}

std::optional<RawMessage> MessageCache::get_for_iwant(const MessageId& id, const PeerId& peer,
                                                      std::uint32_t max_transmissions) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    auto& count = it->second.iwant_counts[peer];
    if (count >= max_transmissions) return std::nullopt;
    ++count;
    return it->second.message;
}

std::vector<MessageId> MessageCache::gossip_ids(const TopicHash& topic) const {
    std::vector<MessageId> out;
    for (std::size_t w = 0; w < history_gossip_ && w < windows_.size(); ++w)
        for (const auto& item : windows_[w])
            if (item.topic == topic) out.push_back(item.id);
    return out;
}

void MessageCache::shift() {
    for (const auto& item : windows_.back()) {
        auto it = entries_.find(item.id);
        if (it == entries_.end()) continue;
        bytes_ -= it->second.cost;
        entries_.erase(it);
    }
    windows_.pop_back();
    windows_.emplace_front();
}

}  // namespace p2p::gossipsub
