// The gossipsub v1.1 router: peers and their topics, our meshes and fanout
// sets, backoffs, the seen and message caches, gossip and the heartbeat. It
// does no I/O: calls give it what happened (with the current time) and it
// queues what to send and what to report. Peer scoring is not implemented:
// every peer's score is 0, so score thresholds never exclude anyone.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>
#include <variant>

#include "p2p/base/result.hpp"
#include "p2p/protocols/gossipsub/config.hpp"
#include "p2p/protocols/gossipsub/events.hpp"
#include "p2p/protocols/gossipsub/message_auth.hpp"
#include "p2p/protocols/gossipsub/message_cache.hpp"
#include "p2p/protocols/gossipsub/time_cache.hpp"

namespace p2p::gossipsub {

// Which of our stream protocols a peer speaks, once known.
enum class PeerKind { unknown, meshsub_v1_0, meshsub_v1_1, not_supported };

struct SendRpc {
    PeerId peer;
    Rpc rpc;
    // Forwarded messages and gossip may be dropped when the peer's queue is full;
    // our own messages, subscriptions and mesh control may not.
    bool droppable = false;
};
struct DialPeer {
    PeerId peer;
};
using RouterOutput = std::variant<SendRpc, Event, DialPeer>;

class Router {
public:
    // Our messages are authored as `config.authenticity` says.
    Router(PeerId local_peer, Config config, std::uint64_t seed);

    // The first connection to `peer` opened; `outbound` when we dialled it.
    void add_peer(const PeerId& peer, bool outbound);
    // The last connection to `peer` closed.
    void remove_peer(const PeerId& peer);
    void set_peer_kind(const PeerId& peer, PeerKind kind);
    void handle_rpc(const PeerId& from, Rpc rpc, Clock::time_point now);

    // True when newly subscribed.
    Result<bool> subscribe(const TopicHash& topic, Clock::time_point now);
    // True when we were subscribed.
    bool unsubscribe(const TopicHash& topic, Clock::time_point now);
    Result<MessageId> publish(const TopicHash& topic, Bytes data, Clock::time_point now);
    // Explicit peers are always sent our messages and never put into a mesh.
    void add_explicit_peer(const PeerId& peer);
    void remove_explicit_peer(const PeerId& peer);

    void heartbeat(Clock::time_point now);

    std::optional<RouterOutput> next_output();
    bool has_output() const { return !outputs_.empty(); }

    // Observers.
    const PeerId& local_peer() const { return local_; }
    const Config& config() const { return config_; }
    std::vector<PeerId> mesh_peers(const TopicHash& topic) const;
    std::vector<PeerId> topic_peers(const TopicHash& topic) const;
    std::vector<TopicHash> topics() const;
    std::vector<PeerId> peers() const;
    bool is_subscribed(const TopicHash& topic) const { return mesh_.contains(topic); }
    // Topics some peer is tracked in.
    std::size_t tracked_topic_count() const { return topic_peers_.size(); }
    // Topics `peer` is tracked in.
    std::size_t subscription_count(const PeerId& peer) const;
    // Ids in the seen cache.
    std::size_t seen_count() const { return seen_.size(); }
    // Bytes held by the message cache.
    std::size_t cached_message_bytes() const { return mcache_.bytes(); }
    PeerKind peer_kind(const PeerId& peer) const;

private:
    struct PeerState {
        bool outbound = false;
        PeerKind kind = PeerKind::unknown;
        std::set<TopicHash> topics;
    };
    using PeerSet = std::set<PeerId>;

    // False when the subscription was ignored for the topic caps.
    bool handle_subscription(const PeerId& from, const Subscription& s, Clock::time_point now, Rpc& reply);
    bool may_track(const PeerState& state, const TopicHash& topic) const;
    // Drops `peer` from the topic's peers, and the topic's entry once nobody is left.
    void forget_topic_peer(const TopicHash& topic, const PeerId& peer);
    void handle_message(const PeerId& from, const RawMessage& raw, Clock::time_point now);
    void handle_ihave(const PeerId& from, std::vector<IHave> ihave, Clock::time_point now, Rpc& reply);
    void handle_iwant(const PeerId& from, const std::vector<IWant>& iwant);
    void handle_graft(const PeerId& from, const std::vector<Graft>& graft, Clock::time_point now, Rpc& reply);
    void handle_prune(const PeerId& from, const std::vector<Prune>& prune, Clock::time_point now);

    Prune make_prune(const TopicHash& topic, const PeerId& peer, std::chrono::milliseconds backoff,
                     Clock::time_point now);
    void update_backoff(const TopicHash& topic, const PeerId& peer, Clock::time_point until);
    bool in_backoff(const TopicHash& topic, const PeerId& peer, Clock::time_point now, bool with_slack) const;
    // Peers of `topic` that may be grafted: not in `exclude`, not explicit, not backing off.
    std::vector<PeerId> graft_candidates(const TopicHash& topic, const PeerSet& exclude, Clock::time_point now,
                                         bool outbound_only);
    void emit_gossip(const TopicHash& topic, const PeerSet& exclude);
    std::vector<PeerId> pick(std::vector<PeerId> from, std::size_t n);
    void send(const PeerId& peer, Rpc rpc, bool droppable);
    void emit(Event event) { outputs_.push_back(std::move(event)); }
    bool is_explicit(const PeerId& peer) const { return explicit_.contains(peer); }

    PeerId local_;
    Config config_;
    std::mt19937_64 rng_;
    std::uint64_t next_sequence_number_;

    std::unordered_map<PeerId, PeerState> peers_;
    std::map<TopicHash, PeerSet> topic_peers_;
    std::map<TopicHash, PeerSet> mesh_;  // a key per topic we are subscribed to
    std::map<TopicHash, PeerSet> fanout_;
    std::map<TopicHash, Clock::time_point> fanout_last_publish_;
    std::map<TopicHash, std::map<PeerId, Clock::time_point>> backoffs_;  // until when
    PeerSet explicit_;

    MessageCache mcache_;
    TimeCache<MessageId> seen_;
    TimeCache<MessageId> published_;
    // Ids asked for by IWANT: which peer promised each, and by when.
    std::unordered_map<MessageId, std::map<PeerId, Clock::time_point>> promises_;
    std::unordered_map<PeerId, std::size_t> ihave_received_;  // IHAVE messages this heartbeat
    std::unordered_map<PeerId, std::size_t> iwant_asked_;     // ids asked for this heartbeat
    std::uint64_t heartbeat_ticks_ = 0;

    std::deque<RouterOutput> outputs_;
};

}  // namespace p2p::gossipsub
