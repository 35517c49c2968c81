// Schedules of the Kademlia engine's periodic work.
#include "p2p/protocols/kad/jobs.hpp"

#include "p2p/log/log.hpp"
#include "p2p/log/targets.hpp"

namespace p2p::kad {

// Returns false before the due time; otherwise it moves next_ past `now` by whole periods and
// returns true once. For example, with period 10, next_ 100 and now 125, next_ becomes 130 and the
// ticks due at 110 and 120 are skipped.
bool Periodic::tick(Clock::time_point now) {
    if (now < next_) return false;
    while (next_ <= now) next_ += period_;
    return true;
}

Jobs::Jobs(const Config& config)
    : bootstrap_interval_(config.periodic_bootstrap_interval),
      publication_interval_(config.record_publication_interval),
      provider_interval_(config.provider_publication_interval) {
    // New peers only speed up a bootstrap that runs anyway.
    if (config.periodic_bootstrap_interval) bootstrap_throttle_ = config.automatic_bootstrap_throttle;
    // One tick serves both replication and publication: the shorter interval.
    record_interval_ = config.record_replication_interval;
    // For example, with replication every hour and publication every day, records tick hourly and
    // a tick publishes once a day has passed since the last publication.
    if (publication_interval_ && (!record_interval_ || *publication_interval_ < *record_interval_))
        record_interval_ = publication_interval_;
}

// Each schedule's first tick falls one interval after the start; an interval left unset keeps that
// schedule off.
void Jobs::start(Clock::time_point now) {
    started_ = true;
    if (bootstrap_interval_) bootstrap_.emplace(*bootstrap_interval_, now);
    if (record_interval_) records_.emplace(*record_interval_, now);
    if (publication_interval_) next_publication_ = now + *publication_interval_;
    if (provider_interval_) providers_.emplace(*provider_interval_, now);
}

void Jobs::on_thin_table_insert(Clock::time_point now) {
    // Each insert moves the deadline later, so a burst of inserts brings one bootstrap, throttle
    // after the last of them.
    if (bootstrap_throttle_) triggered_bootstrap_ = now + *bootstrap_throttle_;
}

bool Jobs::bootstrap_due(Clock::time_point now) {
    // The periodic tick always advances when due, so both sources firing together give one
    // bootstrap.
    bool due = bootstrap_ && bootstrap_->tick(now);
    if (triggered_bootstrap_ && now >= *triggered_bootstrap_) {
        triggered_bootstrap_.reset();
        due = true;
    }
    return due;
}

std::optional<RecordRound> Jobs::records_due(Clock::time_point now) {
    if (!records_ || !records_->tick(now)) return std::nullopt;
    RecordRound round;
    // Publication is checked only on record ticks, so it can run up to one record interval after
    // its deadline.
    if (publication_interval_ && next_publication_ && now >= *next_publication_) {
        round.publish = true;
        next_publication_ = now + *publication_interval_;
    }
    return round;
}

bool Jobs::providers_due(Clock::time_point now) { return providers_ && providers_->tick(now); }

// next_publication_ is left out because it is acted on only at record ticks, which are counted.
std::optional<Clock::time_point> Jobs::next_deadline() const {
    std::optional<Clock::time_point> next = triggered_bootstrap_;
    auto consider = [&](const std::optional<Periodic>& p) {
        if (p && (!next || p->next() < *next)) next = p->next();
    };
    consider(bootstrap_);
    consider(records_);
    consider(providers_);
    return next;
}

// Records held for others are sent as they are. Ours are skipped unless this round publishes; then
// they get a fresh expiry when a ttl is set and are put back first. A failed renewal is logged,
// and the record is still sent.
std::vector<Record> records_to_send(MemoryStore& store, const RecordRound& round, Clock::time_point now,
                                    std::optional<std::chrono::seconds> record_ttl) {
    std::vector<Record> out;
    for (auto& record : store.records()) {
        bool ours = record.publisher && *record.publisher == store.local_peer();
        if (ours && !round.publish) continue;
        if (ours) {
            if (record_ttl) record.expires = now + *record_ttl;
            if (auto renewed = store.put(record); !renewed)
                log::debug(log::target::kKad, "our record not renewed in the store: {}", renewed.error().describe());
        }
        out.push_back(std::move(record));
    }
    return out;
}

// Each provided record takes the current listen addresses and, when a ttl is set, a fresh expiry.
// Its key is announced even when the renewal fails.
std::vector<Bytes> provided_keys_to_announce(MemoryStore& store, const std::vector<Multiaddr>& listen_addresses,
                                             Clock::time_point now, std::optional<std::chrono::seconds> provider_ttl) {
    std::vector<Bytes> keys;
    for (auto& record : store.provided()) {
        record.addresses = listen_addresses;
        if (provider_ttl) record.expires = now + *provider_ttl;
        keys.push_back(record.key);
        if (auto renewed = store.add_provider(std::move(record)); !renewed)
            log::debug(log::target::kKad, "our provider record not renewed in the store: {}",
                       renewed.error().describe());
    }
    return keys;
}

}  // namespace p2p::kad
