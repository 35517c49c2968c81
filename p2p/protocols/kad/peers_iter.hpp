// The peer iterators that drive a query: which peer to ask next and when the
// query is done. ClosestPeersIter walks towards a target (Kademlia node
// lookup); FixedPeersIter asks a given list of peers once each.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "p2p/multiformats/peer_id.hpp"
#include "p2p/protocols/kad/key.hpp"
#include "p2p/protocols/kad/record.hpp"

namespace p2p::kad {

struct IterState {
    enum class Kind {
        contact,              // ask `peer` now
        waiting,              // waiting for answers, room for more
        waiting_at_capacity,  // as many requests in flight as allowed
        finished,
    };
    Kind kind = Kind::waiting;
    std::optional<PeerId> peer;
};

class ClosestPeersIter {
public:
    struct Settings {
        std::size_t num_results = 20;  // k
        std::size_t parallelism = 3;   // alpha
        std::chrono::milliseconds peer_timeout{10'000};
    };

    ClosestPeersIter(KeyHash target, const std::vector<PeerId>& initial, Settings settings);

    IterState next(Clock::time_point now);
    // False when the peer was not being waited for (a late or unasked answer).
    bool on_success(const PeerId& peer, const std::vector<PeerId>& closer);
    bool on_failure(const PeerId& peer);
    void finish() { finished_ = true; }
    bool is_finished() const { return finished_; }
    // The nearest peers that answered, at most num_results, nearest first.
    std::vector<PeerId> result() const;
    std::optional<Clock::time_point> next_deadline() const;
    std::size_t num_known() const { return peers_.size(); }

private:
    enum class State { not_contacted, waiting, unresponsive, succeeded, failed };
    struct Entry {
        PeerId peer;
        State state = State::not_contacted;
        Clock::time_point deadline{};
    };
    Entry* find(const PeerId& peer);
    bool at_capacity() const;

    KeyHash target_;
    Settings settings_;
    std::map<Distance, Entry> peers_;
    std::size_t num_waiting_ = 0;
    std::size_t no_progress_ = 0;
    bool stalled_ = false;
    bool finished_ = false;
};

class FixedPeersIter {
public:
    FixedPeersIter(std::vector<PeerId> peers, std::size_t parallelism);

    IterState next();
    bool on_success(const PeerId& peer);
    bool on_failure(const PeerId& peer);
    void finish() { finished_ = true; }
    bool is_finished() const { return finished_; }
    std::vector<PeerId> succeeded() const;

private:
    enum class State { not_contacted, waiting, succeeded, failed };
    std::vector<std::pair<PeerId, State>> peers_;
    std::size_t parallelism_;
    std::size_t num_waiting_ = 0;
    bool finished_ = false;
};

}  // namespace p2p::kad
