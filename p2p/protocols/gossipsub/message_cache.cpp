// Windows of recent messages for IWANT answers and IHAVE gossip.
#include "p2p/protocols/gossipsub/message_cache.hpp"

namespace p2p::gossipsub {

MessageCache::MessageCache(std::size_t history_length, std::size_t history_gossip)
    : history_gossip_(history_gossip), windows_(history_length == 0 ? 1 : history_length) {}

bool MessageCache::put(const MessageId& id, RawMessage message) {
    TopicHash topic{message.topic.value_or(std::string{})};
    auto [it, inserted] = entries_.try_emplace(id, Entry{std::move(message), {}});
    if (!inserted) return false;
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
    for (const auto& item : windows_.back()) entries_.erase(item.id);
    windows_.pop_back();
    windows_.emplace_front();
}

}  // namespace p2p::gossipsub
