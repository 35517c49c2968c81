// The periodic work of the Kademlia engine, after rust-libp2p's jobs.rs and
// bootstrap.rs: when the routing table is refreshed, when stored records go out
// again, and when our provider records are announced again. Plain deadlines
// moved only by the `now` the caller hands in, so schedules can be tested.
#pragma once

#include <optional>
#include <vector>

#include "p2p/protocols/kad/config.hpp"
#include "p2p/protocols/kad/record_store.hpp"

namespace p2p::kad {

// A tick every `period` after `start`; ticks missed while nobody looked are
// skipped, keeping the phase, rather than run in a burst.
class Periodic {
public:
    Periodic(Clock::duration period, Clock::time_point start) : period_(period), next_(start + period) {}
    // True once for each due tick.
    bool tick(Clock::time_point now);
    Clock::time_point next() const noexcept { return next_; }

private:
    Clock::duration period_;
    Clock::time_point next_;
};

// One round of the record job: every record held for others is put again;
// ours only when `publish`, with a fresh lifetime.
struct RecordRound {
    bool publish = false;
};

class Jobs {
public:
    explicit Jobs(const Config& config);

    // The schedules begin with the engine's first poll.
    void start(Clock::time_point now);
    bool started() const noexcept { return started_; }

    // A peer entered a table that holds fewer than k peers: bootstrap soon,
    // once a burst of new peers has settled.
    void on_thin_table_insert(Clock::time_point now);
    // True when a bootstrap is due: the periodic one or the one new peers asked for.
    bool bootstrap_due(Clock::time_point now);
    std::optional<RecordRound> records_due(Clock::time_point now);
    bool providers_due(Clock::time_point now);

    // The earliest time one of the schedules wants to run.
    std::optional<Clock::time_point> next_deadline() const;

private:
    std::optional<Clock::duration> bootstrap_interval_;
    std::optional<Clock::duration> bootstrap_throttle_;
    std::optional<Clock::duration> record_interval_;
    std::optional<Clock::duration> publication_interval_;
    std::optional<Clock::duration> provider_interval_;

    bool started_ = false;
    std::optional<Periodic> bootstrap_;
    std::optional<Clock::time_point> triggered_bootstrap_;
    std::optional<Periodic> records_;
    std::optional<Clock::time_point> next_publication_;
    std::optional<Periodic> providers_;
};

// The records a round sends out. Ours being published get a fresh lifetime in
// the store first.
std::vector<Record> records_to_send(MemoryStore& store, const RecordRound& round, Clock::time_point now,
                                    std::optional<std::chrono::seconds> record_ttl);
// Renews our provider records with the current listen addresses and lifetime;
// returns their keys, to announce again.
std::vector<Bytes> provided_keys_to_announce(MemoryStore& store, const std::vector<Multiaddr>& listen_addresses,
                                             Clock::time_point now, std::optional<std::chrono::seconds> provider_ttl);

}  // namespace p2p::kad
