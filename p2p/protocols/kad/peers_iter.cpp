// Query peer iteration (Kademlia node lookup with bounded parallelism).
#include "p2p/protocols/kad/peers_iter.hpp"

namespace p2p::kad {

// peers_ is ordered by XOR distance to the target, nearest first. try_emplace keeps the first peer
// at a given distance, so a duplicate initial peer appears once.
ClosestPeersIter::ClosestPeersIter(KeyHash target, const std::vector<PeerId>& initial, Settings settings)
    : target_(target), settings_(settings) {
    for (const auto& peer : initial) peers_.try_emplace(target_.distance(KeyHash::of(peer)), Entry{peer});
}

ClosestPeersIter::Entry* ClosestPeersIter::find(const PeerId& peer) {
    auto it = peers_.find(target_.distance(KeyHash::of(peer)));
    // The peer check guards against a different peer stored at the same distance.
    return it == peers_.end() || it->second.peer != peer ? nullptr : &it->second;
}

// A stalled lookup (no closer peer in alpha answers) widens to k requests at
// once, as the Kademlia paper suggests, to finish its last round quickly.
bool ClosestPeersIter::at_capacity() const {
    return num_waiting_ >= (stalled_ ? settings_.num_results : settings_.parallelism);
}

// Walks peers nearest first and hands out at most one contact per call. It finishes once
// num_results peers have succeeded with no in-time waiting peer ahead of them. For example, with
// num_results 3 and the order succeeded, succeeded, waiting, succeeded, the waiting peer clears
// the count, so the lookup goes on.
IterState ClosestPeersIter::next(Clock::time_point now) {
    using Kind = IterState::Kind;
    if (finished_) return {Kind::finished, std::nullopt};
    // Unresponsive and failed peers neither count nor clear the count.
    std::optional<std::size_t> succeeded = 0;  // none once a nearer peer is still out
    for (auto& [distance, entry] : peers_) {
        switch (entry.state) {
            case State::waiting:
                if (now >= entry.deadline) {
                    // Still may answer, but no longer holds a slot.
                    entry.state = State::unresponsive;
                    --num_waiting_;
                } else if (at_capacity()) {
                    return {Kind::waiting_at_capacity, std::nullopt};
                } else {
                    succeeded.reset();
                }
                break;
            case State::succeeded:
                if (succeeded && ++*succeeded >= settings_.num_results) {
                    finished_ = true;
                    return {Kind::finished, std::nullopt};
                }
                break;
            case State::not_contacted:
                if (at_capacity()) return {Kind::waiting_at_capacity, std::nullopt};
                entry.state = State::waiting;
                entry.deadline = now + settings_.peer_timeout;
                ++num_waiting_;
                return {Kind::contact, entry.peer};
            case State::unresponsive:
            case State::failed:
                break;
        }
    }
    // Nobody is left to contact, so the lookup ends once the last waiting peer settles.
    if (num_waiting_ > 0) return {Kind::waiting, std::nullopt};
    finished_ = true;
    return {Kind::finished, std::nullopt};
}

// Accepts an answer from a waiting or unresponsive peer only; a duplicate or unknown answer
// returns false and changes nothing. Returned peers are merged by distance. Progress is a new
// nearest peer, or any new peer while the set holds fewer than num_results. After `parallelism`
// answers without progress the lookup is stalled, which widens at_capacity.
bool ClosestPeersIter::on_success(const PeerId& peer, const std::vector<PeerId>& closer) {
    if (finished_) return false;
    Entry* entry = find(peer);
    if (!entry) return false;
    if (entry->state == State::waiting) {
        --num_waiting_;
    } else if (entry->state != State::unresponsive) {
        return false;
    }
    entry->state = State::succeeded;

    bool progress = false;
    std::size_t taken = 0;
    for (const auto& c : closer) {
        // Bounded: a peer cannot flood one lookup with names.
        if (taken++ >= settings_.num_results) break;
        Distance d = target_.distance(KeyHash::of(c));
        std::size_t before = peers_.size();
        auto [it, inserted] = peers_.try_emplace(d, Entry{c});
        if (!inserted) continue;
        if (it == peers_.begin() || before < settings_.num_results) progress = true;
    }
    if (progress) {
        no_progress_ = 0;
        stalled_ = false;
    } else if (!stalled_ && ++no_progress_ >= settings_.parallelism) {
        stalled_ = true;
    }
    return true;
}

// Like on_success, it accepts a waiting or late peer only, and frees its slot if it still held
// one.
bool ClosestPeersIter::on_failure(const PeerId& peer) {
    if (finished_) return false;
    Entry* entry = find(peer);
    if (!entry) return false;
    if (entry->state == State::waiting) {
        --num_waiting_;
    } else if (entry->state != State::unresponsive) {
        return false;
    }
    entry->state = State::failed;
    return true;
}

// The nearest num_results peers that answered, in distance order.
std::vector<PeerId> ClosestPeersIter::result() const {
    std::vector<PeerId> out;
    for (const auto& [distance, entry] : peers_) {
        if (entry.state != State::succeeded) continue;
        out.push_back(entry.peer);
        if (out.size() >= settings_.num_results) break;
    }
    return out;
}

std::optional<Clock::time_point> ClosestPeersIter::next_deadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& [distance, entry] : peers_)
        if (entry.state == State::waiting && (!next || entry.deadline < *next)) next = entry.deadline;
    return next;
}

// Keeps the given order and duplicates; no distance sorting.
FixedPeersIter::FixedPeersIter(std::vector<PeerId> peers, std::size_t parallelism) : parallelism_(parallelism) {
    for (auto& p : peers) peers_.emplace_back(std::move(p), State::not_contacted);
}

// Contacts peers in list order, at most `parallelism` at a time, and finishes when none is
// waiting.
IterState FixedPeersIter::next() {
    using Kind = IterState::Kind;
    if (finished_) return {Kind::finished, std::nullopt};
    for (auto& [peer, state] : peers_) {
        if (state != State::not_contacted) continue;
        if (num_waiting_ >= parallelism_) return {Kind::waiting_at_capacity, std::nullopt};
        state = State::waiting;
        ++num_waiting_;
        return {Kind::contact, peer};
    }
    if (num_waiting_ > 0) return {Kind::waiting, std::nullopt};
    finished_ = true;
    return {Kind::finished, std::nullopt};
}

// Only a waiting peer is settled; a repeated answer returns false.
bool FixedPeersIter::on_success(const PeerId& peer) {
    for (auto& [p, state] : peers_) {
        if (p == peer && state == State::waiting) {
            state = State::succeeded;
            --num_waiting_;
            return true;
        }
    }
    return false;
}

bool FixedPeersIter::on_failure(const PeerId& peer) {
    for (auto& [p, state] : peers_) {
        if (p == peer && state == State::waiting) {
            state = State::failed;
            --num_waiting_;
            return true;
        }
    }
    return false;
}

std::vector<PeerId> FixedPeersIter::succeeded() const {
    std::vector<PeerId> out;
    for (const auto& [p, state] : peers_)
        if (state == State::succeeded) out.push_back(p);
    return out;
}

}  // namespace p2p::kad
