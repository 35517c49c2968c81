// Mesh maintenance, message propagation and gossip of gossipsub v1.1.
#include "p2p/protocols/gossipsub/router.hpp"

#include <algorithm>
#include <chrono>

#include "p2p/log/log.hpp"
#include "p2p/log/targets.hpp"
#include "p2p/protocols/gossipsub/publish_error.hpp"
#include "p2p/protocols/gossipsub/rpc_codec.hpp"

namespace p2p::gossipsub {
namespace {

constexpr std::string_view log_target = log::target::kGossipsub;
// A remote backoff is obeyed up to this long; larger values would overflow the clock.
constexpr auto max_remote_backoff = std::chrono::hours(24);

std::uint64_t initial_sequence_number() {
    // Nanoseconds since the epoch: numbers keep growing across restarts.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

// The seed drives every shuffle in pick, handle_ihave and emit_gossip, so a given seed repeats the
// same random choices. published_ holds the ids we published, for handle_message to recognise them
// when they come back.
Router::Router(PeerId local_peer, Config config, std::uint64_t seed)
    : local_(std::move(local_peer)),
      config_(std::move(config)),
      rng_(seed),
      next_sequence_number_(initial_sequence_number()),
      mcache_(config_.history_length, config_.history_gossip, config_.max_cached_message_bytes),
      seen_(config_.duplicate_cache_time, config_.max_seen_messages),
      published_(config_.published_message_ids_cache_time) {}

// ---- peers ----

void Router::add_peer(const PeerId& peer, bool outbound) {
    // A peer added twice keeps its first state, including the outbound flag and known topics.
    auto [it, inserted] = peers_.try_emplace(peer);
    if (!inserted) return;
    it->second.outbound = outbound;
    // subscribe() only told the peers known at that time, so a newcomer learns all our topics here
    // in one RPC.
    if (!mesh_.empty()) {
        Rpc rpc;
        for (const auto& [topic, _] : mesh_) rpc.subscriptions.push_back(Subscription{true, topic});
        send(peer, std::move(rpc), false);
    }
}

// Clears the peer from every per-peer structure. Its backoffs_ entries stay and expire in
// heartbeat.
void Router::remove_peer(const PeerId& peer) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    for (const auto& topic : it->second.topics) forget_topic_peer(topic, peer);
    for (auto& [_, m] : mesh_) m.erase(peer);
    for (auto& [_, f] : fanout_) f.erase(peer);
    for (auto& [_, p] : promises_) p.erase(peer);
    ihave_received_.erase(peer);
    iwant_asked_.erase(peer);
    peers_.erase(it);
}

void Router::set_peer_kind(const PeerId& peer, PeerKind kind) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    it->second.kind = kind;
    // Other kinds are only recorded.
    if (kind != PeerKind::not_supported) return;
    // It can never take part: forget its topics and mesh places.
    for (const auto& topic : it->second.topics) forget_topic_peer(topic, peer);
    // Unlike remove_peer the peer stays known. handle_rpc, subscribe and unsubscribe skip it from
    // now on.
    it->second.topics.clear();
    for (auto& [_, m] : mesh_) m.erase(peer);
    for (auto& [_, f] : fanout_) f.erase(peer);
    emit(events::GossipsubNotSupported{peer});
}

PeerKind Router::peer_kind(const PeerId& peer) const {
    auto it = peers_.find(peer);
    return it == peers_.end() ? PeerKind::unknown : it->second.kind;
}

void Router::add_explicit_peer(const PeerId& peer) {
    // Ourselves and duplicates are ignored. Explicit peers never sit in a mesh: graft_candidates
    // skips them and handle_graft answers them with PRUNE.
    if (peer == local_ || !explicit_.insert(peer).second) return;
    for (auto& [_, m] : mesh_) m.erase(peer);
    // heartbeat dials again every check_explicit_peers_ticks while it stays unconnected.
    if (!peers_.contains(peer)) outputs_.push_back(DialPeer{peer});
}

// The peer becomes an ordinary mesh candidate again. Nothing is undialled.
void Router::remove_explicit_peer(const PeerId& peer) { explicit_.erase(peer); }

// ---- incoming RPC ----

void Router::handle_rpc(const PeerId& from, Rpc rpc, Clock::time_point now) {
    auto it = peers_.find(from);
    // RPCs from unknown peers and not_supported peers are dropped whole.
    if (it == peers_.end() || it->second.kind == PeerKind::not_supported) return;
    // Whatever we answer this RPC with goes back in one reply.
    Rpc reply;
    std::size_t ignored = 0;
    for (const auto& s : rpc.subscriptions)
        if (!handle_subscription(from, s, now, reply)) ++ignored;
    if (ignored != 0)
        log::debug(log_target, "Ignored {} subscriptions from {}: over the topic caps", ignored, from);

    // Messages past max_messages_per_rpc are never read. With a cap of 2 and 5 messages, only the
    // first 2 are handled.
    std::size_t taken = rpc.messages.size();
    if (config_.max_messages_per_rpc) taken = std::min(taken, *config_.max_messages_per_rpc);
    for (std::size_t i = 0; i < taken; ++i) handle_message(from, rpc.messages[i], now);

    // IHAVE comes after messages, so ids delivered in this same RPC are already seen and are not
    // asked for again by IWANT.
    if (!rpc.ihave.empty()) handle_ihave(from, std::move(rpc.ihave), now, reply);
    if (!rpc.iwant.empty()) handle_iwant(from, rpc.iwant);
    if (!rpc.graft.empty()) handle_graft(from, rpc.graft, now, reply);
    if (!rpc.prune.empty()) handle_prune(from, rpc.prune, now);
    // The reply holds GRAFTs for new subscribers, IWANTs and PRUNEs for refused GRAFTs. IWANT
    // answers are sent separately by handle_iwant.
    if (!reply.empty()) send(from, std::move(reply), false);
}

// Topics we are in bypass every cap. Otherwise the topic length, the peer's subscription count and
// the number of tracked topics are checked. With max_tracked_topics 100 and 100 tracked, an
// already tracked topic is still accepted and a new one refused.
bool Router::may_track(const PeerState& state, const TopicHash& topic) const {
    if (mesh_.contains(topic)) return true;
    if (topic.text.size() > config_.max_topic_length) return false;
    if (state.topics.size() >= config_.max_subscriptions_per_peer) return false;
    return topic_peers_.contains(topic) || topic_peers_.size() < config_.max_tracked_topics;
}

void Router::forget_topic_peer(const TopicHash& topic, const PeerId& peer) {
    auto tp = topic_peers_.find(topic);
    if (tp == topic_peers_.end()) return;
    tp->second.erase(peer);
    // An empty entry would hold a place under the topic cap for good.
    if (tp->second.empty()) topic_peers_.erase(tp);
}

// Returns false only when the caps refuse a subscribe. A repeated subscribe or an unsubscribe from
// an unknown topic is a no-op that returns true. at() cannot throw, because handle_rpc found the
// peer.
bool Router::handle_subscription(const PeerId& from, const Subscription& s, Clock::time_point now, Rpc& reply) {
    auto& state = peers_.at(from);
    if (s.subscribe) {
        if (state.topics.contains(s.topic)) return true;
        if (!may_track(state, s.topic)) return false;
        state.topics.insert(s.topic);
        topic_peers_[s.topic].insert(from);
        emit(events::Subscribed{from, s.topic});
        // A mesh short of peers takes a newly subscribed one at once.
        auto m = mesh_.find(s.topic);
        // With d_low 4 and a mesh of 3, the new subscriber joins unless it is explicit or backed
        // off (with slack), and our reply GRAFTs it.
        if (m != mesh_.end() && m->second.size() < config_.d_low && !is_explicit(from) &&
            !in_backoff(s.topic, from, now, true) && m->second.insert(from).second) {
            log::debug(log_target, "Grafting newly subscribed peer {} into mesh of '{}'", from, s.topic.text);
            reply.graft.push_back(Graft{s.topic});
        }
    } else {
        // Zero erased means the peer never had the topic: nothing to undo and no event.
        if (state.topics.erase(s.topic) == 0) return true;
        forget_topic_peer(s.topic, from);
        if (auto m = mesh_.find(s.topic); m != mesh_.end()) m->second.erase(from);
        if (auto f = fanout_.find(s.topic); f != fanout_.end()) f->second.erase(from);
        emit(events::Unsubscribed{from, s.topic});
    }
    return true;
}

void Router::handle_message(const PeerId& from, const RawMessage& raw, Clock::time_point now) {
    // A topic we are not in costs nothing: no seen entry, no signature check.
    if (raw.topic && !mesh_.contains(TopicHash{*raw.topic})) {
        log::debug(log_target, "Message on topic '{}' we are not subscribed to", *raw.topic);
        return;
    }
    // Only the crypto-free checks run here; the signature waits until the duplicate check has
    // passed.
    auto message = read_message(raw, config_.validation_mode);
    if (!message) {
        log::debug(log_target, "Invalid message from {}: {}", from, message.error().describe());
        return;
    }
    // The id comes from source and sequence number, so copies arriving from different peers
    // collapse into one id.
    MessageId id = default_message_id(*message);
    // published_ also catches our own message when its source field does not name us.
    bool self_origin = (message->source && *message->source == local_) || published_.contains(id, now);
    if (self_origin && !config_.allow_self_origin) {
        log::debug(log_target, "Dropping message {} naming us as source, forwarded by {}", id.to_string(), from);
        return;
    }
    // A duplicate is dropped before its signature is checked; a forged copy that
    // comes first fails the check and leaves the id free for the real one.
    if (seen_.contains(id, now)) return;
    if (auto valid = verify_message(raw, *message, config_.validation_mode); !valid) {
        log::debug(log_target, "Invalid message from {}: {}", from, valid.error().describe());
        return;
    }
    // seen_ is only written after verification. Delivery settles any IWANT promise, whoever made
    // it. A full cache refuses the message, but it is still forwarded.
    seen_.insert(id, now);
    promises_.erase(id);
    mcache_.put(id, raw);

    // Forward to the mesh and to explicit peers of the topic, but never back
    // to where it came from or to its author.
    const TopicHash& topic = message->topic;
    // A copy of the mesh, so the erases below leave mesh_ untouched. Forwards are droppable.
    PeerSet recipients = mesh_[topic];
    if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end())
        for (const auto& p : tp->second)
            if (is_explicit(p)) recipients.insert(p);
    recipients.erase(from);
    if (message->source) recipients.erase(*message->source);
    for (const auto& p : recipients) {
        Rpc rpc;
        rpc.messages.push_back(raw);
        send(p, std::move(rpc), true);
    }
    // `from` is the propagation source, not necessarily the author.
    emit(events::Message{from, std::move(id), std::move(*message)});
}

// Two per-peer limits per heartbeat, both cleared in heartbeat: at most max_ihave_messages IHAVEs,
// and at most max_ihave_length ids asked in total.
void Router::handle_ihave(const PeerId& from, std::vector<IHave> ihave, Clock::time_point now, Rpc& reply) {
    auto& received = ihave_received_[from];
    if (++received > config_.max_ihave_messages) {
        log::debug(log_target, "Ignoring IHAVE from {}: too many this heartbeat", from);
        return;
    }
    auto& asked = iwant_asked_[from];
    if (asked >= config_.max_ihave_length) return;

    std::vector<MessageId> wanted;
    std::set<MessageId> chosen;
    for (auto& ih : ihave) {
        if (!mesh_.contains(ih.topic)) continue;
        // Each list is cut before deduplication, so one long IHAVE cannot make the loop run
        // unbounded.
        if (ih.message_ids.size() > config_.max_ihave_length) ih.message_ids.resize(config_.max_ihave_length);
        for (auto& id : ih.message_ids) {
            // Skips ids already seen, already promised by any peer, or chosen earlier in this
            // call.
            if (seen_.contains(id, now) || promises_.contains(id) || chosen.contains(id)) continue;
            chosen.insert(id);
            wanted.push_back(std::move(id));
        }
    }
    if (wanted.empty()) return;
    // With max_ihave_length 5000, 4990 already asked and 30 wanted, the 30 are shuffled and 10
    // kept. asked reaches 5000 and this peer's next IHAVE returns at the check above.
    std::size_t room = config_.max_ihave_length - asked;
    if (wanted.size() > room) {
        std::shuffle(wanted.begin(), wanted.end(), rng_);
        wanted.resize(room);
    }
    asked += wanted.size();
    // heartbeat logs promises still open at this deadline; handle_message erases them on delivery.
    for (const auto& id : wanted) promises_[id][from] = now + config_.iwant_followup_time;
    reply.iwant.push_back(IWant{std::move(wanted)});
}

void Router::handle_iwant(const PeerId& from, const std::vector<IWant>& iwant) {
    // Each id is answered once per RPC. mcache_ counts requests per peer, so one peer gets a
    // message at most gossip_retransmission times while it stays cached.
    std::set<MessageId> answered;
    for (const auto& iw : iwant) {
        for (const auto& id : iw.message_ids) {
            if (!answered.insert(id).second) continue;
            auto message = mcache_.get_for_iwant(id, from, config_.gossip_retransmission);
            if (!message) continue;  // not cached, or asked for too often
            Rpc rpc;
            rpc.messages.push_back(std::move(*message));
            send(from, std::move(rpc), true);
        }
    }
}

void Router::handle_graft(const PeerId& from, const std::vector<Graft>& graft, Clock::time_point now, Rpc& reply) {
    // at() is valid because handle_rpc checked the peer.
    bool outbound = peers_.at(from).outbound;
    for (const auto& g : graft) {
        auto m = mesh_.find(g.topic);
        if (m == mesh_.end()) continue;  // a topic we are not in: ignored, against spam
        if (m->second.contains(from)) continue;
        bool refuse = false;
        // Refused when the peer is explicit, is in backoff (strictly, without slack), or the mesh
        // is at d_high and the peer is inbound. Outbound peers get in past d_high, which helps
        // keep D_out.
        if (is_explicit(from)) {
            refuse = true;
        } else if (in_backoff(g.topic, from, now, false)) {
            auto until = backoffs_[g.topic][from];
            // The backoff began prune_backoff before its end.
            if (now < until - config_.prune_backoff + config_.graft_flood_threshold)
                log::debug(log_target, "GRAFT flood by {} on '{}'", from, g.topic.text);
            refuse = true;
        } else if (m->second.size() >= config_.d_high && !outbound) {
            refuse = true;
        }
        if (refuse) {
            // make_prune also renews our backoff for this peer, so each refused GRAFT pushes its
            // end later.
            reply.prune.push_back(make_prune(g.topic, from, config_.prune_backoff, now));
        } else {
            m->second.insert(from);
            log::debug(log_target, "GRAFT: {} joins our mesh of '{}'", from, g.topic.text);
        }
    }
}

void Router::handle_prune(const PeerId& from, const std::vector<Prune>& prune, Clock::time_point now) {
    for (const auto& p : prune) {
        // A topic we are not in: nothing to leave, and no backoff entry a peer could grow.
        auto m = mesh_.find(p.topic);
        if (m == mesh_.end()) continue;
        m->second.erase(from);
        // Without a backoff field our own prune_backoff applies. A value of 2^64-1 seconds is cut
        // to 86400 seconds. update_backoff keeps whichever end is later.
        std::chrono::milliseconds backoff = config_.prune_backoff;
        if (p.backoff_seconds)
            backoff = std::chrono::seconds(
                std::min<std::uint64_t>(*p.backoff_seconds, std::chrono::seconds(max_remote_backoff).count()));
        update_backoff(p.topic, from, now + backoff);
    }
}

// ---- our own actions ----

Result<bool> Router::subscribe(const TopicHash& topic, Clock::time_point now) {
    // An entry in mesh_ is what marks us subscribed: topics() lists its keys and handle_message
    // accepts only those topics.
    if (mesh_.contains(topic)) return false;
    for (const auto& [peer, state] : peers_) {
        if (state.kind == PeerKind::not_supported) continue;
        Rpc rpc;
        rpc.subscriptions.push_back(Subscription{true, topic});
        send(peer, std::move(rpc), false);
    }
    // Join: fanout peers first, then others of the topic, up to D.
    PeerSet mesh;
    // The fanout entry and its publish time are dropped, since the topic now has a mesh.
    if (auto f = fanout_.find(topic); f != fanout_.end()) {
        std::vector<PeerId> from_fanout;
        for (const auto& p : f->second)
            if (!is_explicit(p) && !in_backoff(topic, p, now, true)) from_fanout.push_back(p);
        for (auto& p : pick(std::move(from_fanout), config_.d)) mesh.insert(std::move(p));
        fanout_.erase(f);
        fanout_last_publish_.erase(topic);
    }
    // With d 6 and 4 taken from fanout, 2 more are picked from subscribers not yet chosen.
    if (mesh.size() < config_.d)
        for (auto& p : pick(graft_candidates(topic, mesh, now, false), config_.d - mesh.size())) mesh.insert(std::move(p));
    for (const auto& p : mesh) {
        Rpc rpc;
        rpc.graft.push_back(Graft{topic});
        send(p, std::move(rpc), false);
    }
    mesh_[topic] = std::move(mesh);
    return true;
}

// The mesh entry goes before the PRUNEs are built. make_prune records unsubscribe_backoff for each
// former member, so a quick resubscribe skips them.
bool Router::unsubscribe(const TopicHash& topic, Clock::time_point now) {
    auto m = mesh_.find(topic);
    if (m == mesh_.end()) return false;
    for (const auto& [peer, state] : peers_) {
        if (state.kind == PeerKind::not_supported) continue;
        Rpc rpc;
        rpc.subscriptions.push_back(Subscription{false, topic});
        send(peer, std::move(rpc), false);
    }
    PeerSet leaving = std::move(m->second);
    mesh_.erase(m);
    for (const auto& p : leaving) {
        Rpc rpc;
        rpc.prune.push_back(make_prune(topic, p, config_.unsubscribe_backoff, now));
        send(p, std::move(rpc), false);
    }
    return true;
}

Result<MessageId> Router::publish(const TopicHash& topic, Bytes data, Clock::time_point now) {
    // The sequence number is used up even when publish fails below.
    RawMessage raw = build_message(config_.authenticity, topic, std::move(data), next_sequence_number_++);
    if (encode_message(raw).size() > config_.max_transmit_size) return publish_error(PublishError::message_too_large);
    // Our own message is read back with no validation to get the fields the id is built from.
    auto message = validate_message(raw, ValidationMode::none);
    MessageId id = default_message_id(*message);
    if (seen_.contains(id, now)) return publish_error(PublishError::duplicate);

    // Subscribed explicit peers always get it. After them come every subscriber with
    // flood_publish, else the mesh, else fanout: filled to d on first use and stamped so heartbeat
    // can expire it after fanout_ttl.
    PeerSet recipients;
    auto tp = topic_peers_.find(topic);
    if (tp != topic_peers_.end())
        for (const auto& p : tp->second)
            if (is_explicit(p)) recipients.insert(p);
    if (config_.flood_publish) {
        if (tp != topic_peers_.end()) recipients.insert(tp->second.begin(), tp->second.end());
    } else if (auto m = mesh_.find(topic); m != mesh_.end()) {
        recipients.insert(m->second.begin(), m->second.end());
    } else {
        auto& fanout = fanout_[topic];
        if (fanout.empty())
            for (auto& p : pick(graft_candidates(topic, fanout, now, false), config_.d)) fanout.insert(std::move(p));
        recipients.insert(fanout.begin(), fanout.end());
        fanout_last_publish_[topic] = now;
    }
    // On failure nothing is recorded in seen_, published_ or mcache_.
    if (recipients.empty()) return publish_error(PublishError::insufficient_peers);

    // Recorded before sending, so copies that come back are dropped as duplicates or self-origin.
    // Publishes are not droppable, unlike forwards.
    seen_.insert(id, now);
    published_.insert(id, now);
    mcache_.put(id, raw);
    for (const auto& p : recipients) {
        Rpc rpc;
        rpc.messages.push_back(raw);
        send(p, std::move(rpc), false);
    }
    return id;
}

// ---- heartbeat ----

void Router::heartbeat(Clock::time_point now) {
    // Counts ticks for the explicit-peer dial check below.
    ++heartbeat_ticks_;
    // Starts a new per-heartbeat budget for handle_ihave.
    ihave_received_.clear();
    iwant_asked_.clear();

    // Backoffs past their end (with slack) are forgotten.
    for (auto t = backoffs_.begin(); t != backoffs_.end();) {
        std::erase_if(t->second, [&](const auto& e) {
            // With heartbeat_interval 1s and backoff_slack 1, an entry lasts one second past its
            // end, matching the slack in_backoff adds before regrafting.
            return e.second + config_.heartbeat_interval * config_.backoff_slack <= now;
        });
        t = t->second.empty() ? backoffs_.erase(t) : std::next(t);
    }
    // Promises past their time are broken; without scoring they are only logged.
    for (auto p = promises_.begin(); p != promises_.end();) {
        std::erase_if(p->second, [&](const auto& e) {
            if (e.second > now) return false;
            log::debug(log_target, "{} did not deliver message {} it offered", e.first, p->first.to_string());
            return true;
        });
        p = p->second.empty() ? promises_.erase(p) : std::next(p);
    }
    // A tick count of 0 turns the check off.
    if (config_.check_explicit_peers_ticks != 0 && heartbeat_ticks_ % config_.check_explicit_peers_ticks == 0)
        for (const auto& p : explicit_)
            if (!peers_.contains(p)) outputs_.push_back(DialPeer{p});

    // Each peer's GRAFTs and PRUNEs for all topics go out together in one RPC after the loop.
    std::map<PeerId, Rpc> control;
    for (auto& [topic, mesh] : mesh_) {
        // Refills to d, not just to d_low: with d_low 4, d 6 and a mesh of 3, up to 3 are grafted.
        if (mesh.size() < config_.d_low) {
            for (auto& p : pick(graft_candidates(topic, mesh, now, false), config_.d - mesh.size())) {
                control[p].graft.push_back(Graft{topic});
                mesh.insert(std::move(p));
            }
        }
        if (mesh.size() > config_.d_high) {
            std::vector<PeerId> order(mesh.begin(), mesh.end());
            std::shuffle(order.begin(), order.end(), rng_);
            // With scores the best D_score would go to the end and be pruned
            // last; every score is 0 here, so the shuffled order is all there is.
            // Pruned down to D, keeping D_out outbound peers.
            std::size_t excess = mesh.size() - config_.d;
            std::size_t outbound = 0;
            // Example: d 6, d_high 12, a mesh of 13 with 2 outbound and d_out 2. excess is 7; both
            // outbound peers are kept, and 7 of the 11 inbound ones are pruned.
            for (const auto& p : order) outbound += peers_.at(p).outbound ? 1 : 0;
            std::size_t removed = 0;
            for (std::size_t i = 0; i < order.size() && removed < excess; ++i) {
                const auto& p = order[i];
                if (peers_.at(p).outbound) {
                    if (outbound <= config_.d_out) continue;
                    --outbound;
                }
                control[p].prune.push_back(make_prune(topic, p, config_.prune_backoff, now));
                mesh.erase(p);
                ++removed;
            }
        }
        // Short of d_out outbound peers, outbound candidates are grafted even past d_high; the
        // next heartbeat trims the mesh again.
        if (mesh.size() >= config_.d_low) {
            std::size_t outbound = 0;
            for (const auto& p : mesh) outbound += peers_.at(p).outbound ? 1 : 0;
            if (outbound < config_.d_out) {
                for (auto& p : pick(graft_candidates(topic, mesh, now, true), config_.d_out - outbound)) {
                    control[p].graft.push_back(Graft{topic});
                    mesh.insert(std::move(p));
                }
            }
        }
        // Opportunistic grafting grafts when the mesh's median score falls
        // below a threshold; with every score 0 it never does.
        emit_gossip(topic, mesh);
    }

    // A fanout unused for fanout_ttl is dropped with its timestamp.
    for (auto it = fanout_last_publish_.begin(); it != fanout_last_publish_.end();) {
        if (it->second + config_.fanout_ttl <= now) {
            fanout_.erase(it->first);
            it = fanout_last_publish_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [topic, fanout] : fanout_) {
        auto tp = topic_peers_.find(topic);
        // Drops fanout peers that no longer subscribe, refills to d, then gossips to subscribers
        // outside the fanout.
        std::erase_if(fanout, [&](const PeerId& p) { return tp == topic_peers_.end() || !tp->second.contains(p); });
        if (fanout.size() < config_.d)
            for (auto& p : pick(graft_candidates(topic, fanout, now, false), config_.d - fanout.size()))
                fanout.insert(std::move(p));
        emit_gossip(topic, fanout);
    }

    for (auto& [peer, rpc] : control) send(peer, std::move(rpc), false);
    // Shifting after the gossip lets this heartbeat's IHAVE include the newest window. Then the
    // oldest window's messages leave the cache.
    mcache_.shift();
}

// Offers cached ids of the topic to subscribers outside `exclude` (the mesh or fanout) that are
// not explicit. Example: 30 eligible, gossip_factor 0.25 and d_lazy 6 give n = max(6, 7) = 7. pick
// returns all when fewer are eligible.
void Router::emit_gossip(const TopicHash& topic, const PeerSet& exclude) {
    auto ids = mcache_.gossip_ids(topic);
    if (ids.empty()) return;
    if (ids.size() > config_.max_ihave_length) {
        std::shuffle(ids.begin(), ids.end(), rng_);
        ids.resize(config_.max_ihave_length);
    }
    std::vector<PeerId> eligible;
    if (auto tp = topic_peers_.find(topic); tp != topic_peers_.end())
        for (const auto& p : tp->second)
            if (!exclude.contains(p) && !is_explicit(p)) eligible.push_back(p);
    auto n = std::max(config_.d_lazy,
                      static_cast<std::size_t>(static_cast<double>(eligible.size()) * config_.gossip_factor));
    for (auto& p : pick(std::move(eligible), n)) {
        Rpc rpc;
        rpc.ihave.push_back(IHave{topic, ids});
        send(p, std::move(rpc), true);
    }
}

// ---- helpers ----

Prune Router::make_prune(const TopicHash& topic, const PeerId& peer, std::chrono::milliseconds backoff,
                         Clock::time_point now) {
    // Records our own backoff for the peer, so we do not regraft it meanwhile. The field sent is
    // whole seconds: 1500 ms becomes 1.
    update_backoff(topic, peer, now + backoff);
    Prune prune{topic, std::nullopt};
    // v1.0 peers know no backoff field.
    if (peer_kind(peer) != PeerKind::meshsub_v1_0)
        prune.backoff_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
    return prune;
}

void Router::update_backoff(const TopicHash& topic, const PeerId& peer, Clock::time_point until) {
    // A new entry starts at the clock's epoch, so max takes `until`. An existing later end is
    // never shortened.
    auto& current = backoffs_[topic][peer];
    current = std::max(current, until);
}

bool Router::in_backoff(const TopicHash& topic, const PeerId& peer, Clock::time_point now, bool with_slack) const {
    auto t = backoffs_.find(topic);
    if (t == backoffs_.end()) return false;
    auto p = t->second.find(peer);
    if (p == t->second.end()) return false;
    auto until = p->second;
    // Slack applies when we choose peers to graft. handle_graft checks without it, so we wait
    // longer than we demand of others.
    if (with_slack) until += config_.heartbeat_interval * config_.backoff_slack;
    return until > now;
}

// Candidates are the topic's subscribers, minus `exclude`, explicit peers and peers backed off
// with slack. not_supported peers never appear, since set_peer_kind removed them from
// topic_peers_.
std::vector<PeerId> Router::graft_candidates(const TopicHash& topic, const PeerSet& exclude, Clock::time_point now,
                                             bool outbound_only) {
    std::vector<PeerId> out;
    auto tp = topic_peers_.find(topic);
    if (tp == topic_peers_.end()) return out;
    for (const auto& p : tp->second) {
        if (exclude.contains(p) || is_explicit(p) || in_backoff(topic, p, now, true)) continue;
        if (outbound_only && !peers_.at(p).outbound) continue;
        out.push_back(p);
    }
    return out;
}

// Takes a random n of `from`. With n or fewer elements all are returned in their given order; n of
// 0 gives an empty result.
std::vector<PeerId> Router::pick(std::vector<PeerId> from, std::size_t n) {
    if (from.size() > n) {
        std::shuffle(from.begin(), from.end(), rng_);
        from.erase(from.begin() + static_cast<std::ptrdiff_t>(n), from.end());
    }
    return from;
}

void Router::send(const PeerId& peer, Rpc rpc, bool droppable) {
    // The droppable flag travels with the RPC. Forwards, IWANT answers and IHAVE set it; control
    // messages and publishes do not.
    outputs_.push_back(SendRpc{peer, std::move(rpc), droppable});
}

// Outputs leave first in, first out, so GRAFTs and PRUNEs reach a peer in the order they were
// queued.
std::optional<RouterOutput> Router::next_output() {
    if (outputs_.empty()) return std::nullopt;
    auto out = std::move(outputs_.front());
    outputs_.pop_front();
    return out;
}

// ---- observers ----

std::vector<PeerId> Router::mesh_peers(const TopicHash& topic) const {
    auto m = mesh_.find(topic);
    return m == mesh_.end() ? std::vector<PeerId>{} : std::vector<PeerId>(m->second.begin(), m->second.end());
}

std::vector<PeerId> Router::topic_peers(const TopicHash& topic) const {
    auto t = topic_peers_.find(topic);
    return t == topic_peers_.end() ? std::vector<PeerId>{} : std::vector<PeerId>(t->second.begin(), t->second.end());
}

// Lists the topics we are subscribed to (mesh_ keys), not every tracked topic.
std::vector<TopicHash> Router::topics() const {
    std::vector<TopicHash> out;
    for (const auto& [t, _] : mesh_) out.push_back(t);
    return out;
}

std::size_t Router::subscription_count(const PeerId& peer) const {
    auto it = peers_.find(peer);
    // An unknown peer counts 0.
    return it == peers_.end() ? 0 : it->second.topics.size();
}

std::vector<PeerId> Router::peers() const {
    std::vector<PeerId> out;
    for (const auto& [p, _] : peers_) out.push_back(p);
    return out;
}

}  // namespace p2p::gossipsub
