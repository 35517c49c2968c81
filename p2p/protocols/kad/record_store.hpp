// In-memory store of records and provider records, bounded in every dimension
// so that remote peers cannot grow it without limit.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/protocols/kad/record.hpp"

namespace p2p::kad {

struct StoreConfig {
    // 1,024: records kept at most. Beyond it a peer's record under a new key is
    // refused, while one of ours takes the place of the peer's record that
    // expires first: peers cannot crowd our own records out.
    std::size_t max_records = 1024;
    // 65 KiB: a value must be shorter than this (16 KiB messages cap remote ones anyway).
    std::size_t max_value_bytes = 65 * 1024;
    // 8 MiB: bytes of keys and values held for peers; a peer's record beyond it is
    // refused like one beyond max_records. Ours do not count, so peers cannot crowd
    // them out. Without it 1,024 records of the largest value hold 64 MiB; this keeps
    // 1,024 records of 8 KiB each, far above the small signed names and addresses peers store.
    std::size_t max_peer_record_bytes = 8 << 20;
    // 20 (k): providers kept per key; further ones are ignored to blunt Sybil floods.
    std::size_t max_providers_per_key = 20;
    // 1,024: distinct keys with provider records; a new key beyond it is refused.
    std::size_t max_provided_keys = 1024;
};

inline constexpr const char* store_full_text = "the store cannot contain any more records";
inline constexpr const char* value_too_large_text = "the record value is too large";
inline constexpr const char* providers_full_text = "the store cannot contain any more provider records";

class MemoryStore {
public:
    MemoryStore(PeerId local_peer, StoreConfig config = {})
        : local_peer_(std::move(local_peer)), config_(config) {}

    const PeerId& local_peer() const { return local_peer_; }
    const StoreConfig& config() const { return config_; }

    // Stores or replaces the record under its key. Ours are those whose
    // publisher is the local peer.
    Result<void> put(Record record);
    const Record* get(const Bytes& key) const;
    void remove(const Bytes& key);
    std::size_t num_records() const { return records_.size(); }
    // Bytes of keys and values of the peers' records held.
    std::size_t peer_record_bytes() const { return peer_record_bytes_; }
    std::vector<Record> records() const;

    // Adds or updates a provider of a key.
    Result<void> add_provider(ProviderRecord record);
    std::vector<ProviderRecord> providers(const Bytes& key) const;
    // The provider records in which the local peer is the provider.
    std::vector<ProviderRecord> provided() const;
    void remove_provider(const Bytes& key, const PeerId& provider);
    // Drops expired records and provider records.
    void remove_expired(Clock::time_point now);

private:
    bool is_ours(const Record& record) const { return record.publisher && *record.publisher == local_peer_; }
    // What the record counts against max_peer_record_bytes: nothing when it is ours.
    std::size_t peer_cost(const Record& record) const {
        return is_ours(record) ? 0 : record.key.size() + record.value.size();
    }
    void erase(std::map<Bytes, Record>::iterator it);
    // Drops the peer's record that expires first; false when every record is ours.
    bool evict_peer_record();

    PeerId local_peer_;
    StoreConfig config_;
    std::map<Bytes, Record> records_;
    std::size_t peer_record_bytes_ = 0;
    std::map<Bytes, std::vector<ProviderRecord>> providers_;
};

}  // namespace p2p::kad
