// The bounded in-memory record store.
#include "p2p/protocols/kad/record_store.hpp"

#include <algorithm>

namespace p2p::kad {

Result<void> MemoryStore::put(Record record) {
    // A value of max_value_bytes or more is refused, so the limit is exclusive.
    if (record.value.size() >= config_.max_value_bytes) return fail(value_too_large_text);
    auto it = records_.find(record.key);
    // The old record's cost is given back when its key is replaced, so an update is checked as a
    // swap; e.g. 900 used, old cost 100 and new cost 150 gives 950.
    std::size_t replaced_cost = it == records_.end() ? 0 : peer_cost(it->second);
    std::size_t cost = peer_cost(record);
    // A record whose cost is zero skips the byte budget.
    if (cost > 0 && peer_record_bytes_ - replaced_cost + cost > config_.max_peer_record_bytes)
        return fail(store_full_text);
    // An existing key is overwritten in place, so the record count limit applies only to new keys.
    if (it != records_.end()) {
        it->second = std::move(record);
        peer_record_bytes_ = peer_record_bytes_ - replaced_cost + cost;
        return {};
    }
    // At the record limit, a new key gets room only if is_ours holds for it and a record for which
    // is_ours fails can be evicted; otherwise it is refused.
    if (records_.size() >= config_.max_records && (!is_ours(record) || !evict_peer_record()))
        return fail(store_full_text);
    // The key is copied first, so the stored record keeps its own key after both are moved into
    // the map.
    Bytes key = record.key;
    records_.emplace(std::move(key), std::move(record));
    peer_record_bytes_ += cost;
    return {};
}

// Every removal goes through here, so peer_record_bytes_ stays the sum of peer_cost over stored
// records.
void MemoryStore::erase(std::map<Bytes, Record>::iterator it) {
    peer_record_bytes_ -= peer_cost(it->second);
    records_.erase(it);
}

bool MemoryStore::evict_peer_record() {
    // Records with an expiry come before those without, earlier expiry first.
    auto expires_first = [](const Record& a, const Record& b) { return a.expires && (!b.expires || *a.expires < *b.expires); };
    auto victim = records_.end();
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        if (is_ours(it->second)) continue;
        // The victim is the first-expiring record for which is_ours fails; ties keep the earlier
        // key.
        if (victim == records_.end() || expires_first(it->second, victim->second)) victim = it;
    }
    if (victim == records_.end()) return false;
    erase(victim);
    return true;
}

const Record* MemoryStore::get(const Bytes& key) const {
    auto it = records_.find(key);
    return it == records_.end() ? nullptr : &it->second;
}

void MemoryStore::remove(const Bytes& key) {
    if (auto it = records_.find(key); it != records_.end()) erase(it);
}

std::vector<Record> MemoryStore::records() const {
    std::vector<Record> out;
    out.reserve(records_.size());
    for (const auto& [key, record] : records_) out.push_back(record);
    return out;
}

Result<void> MemoryStore::add_provider(ProviderRecord record) {
    auto it = providers_.find(record.key);
    if (it == providers_.end()) {
        // The key limit applies only when a new key would be added.
        if (providers_.size() >= config_.max_provided_keys) return fail(providers_full_text);
        it = providers_.emplace(record.key, std::vector<ProviderRecord>{}).first;
    }
    auto& list = it->second;
    for (auto& existing : list) {
        // A provider already listed is replaced by its new record, even when the list is full.
        if (existing.provider == record.provider) {
            existing = std::move(record);
            return {};
        }
    }
    // A full list keeps the providers it has: first come, first kept.
    if (list.size() >= config_.max_providers_per_key) return {};
    list.push_back(std::move(record));
    return {};
}

std::vector<ProviderRecord> MemoryStore::providers(const Bytes& key) const {
    auto it = providers_.find(key);
    // Returns a copy, empty for an unknown key.
    return it == providers_.end() ? std::vector<ProviderRecord>{} : it->second;
}

std::vector<ProviderRecord> MemoryStore::provided() const {
    std::vector<ProviderRecord> out;
    for (const auto& [key, list] : providers_)
        for (const auto& p : list)
            if (p.provider == local_peer_) out.push_back(p);
    return out;
}

void MemoryStore::remove_provider(const Bytes& key, const PeerId& provider) {
    auto it = providers_.find(key);
    if (it == providers_.end()) return;
    std::erase_if(it->second, [&](const ProviderRecord& p) { return p.provider == provider; });
    // A key left with no providers is dropped, so it no longer counts against max_provided_keys.
    if (it->second.empty()) providers_.erase(it);
}

void MemoryStore::remove_expired(Clock::time_point now) {
    for (auto it = records_.begin(); it != records_.end();) {
        // The next iterator is taken before erase invalidates the current one.
        auto next = std::next(it);
        if (it->second.is_expired(now)) erase(it);
        it = next;
    }
    for (auto it = providers_.begin(); it != providers_.end();) {
        std::erase_if(it->second, [&](const ProviderRecord& p) { return p.is_expired(now); });
        // Keys left empty are erased, and erase returns the next position.
        it = it->second.empty() ? providers_.erase(it) : std::next(it);
    }
}

}  // namespace p2p::kad
