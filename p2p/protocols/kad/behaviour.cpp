// The Kademlia behaviour: routing-table upkeep, inbound answers, and queries
// driven by their peer iterators.
#include "p2p/protocols/kad/behaviour.hpp"

#include <algorithm>

namespace p2p::kad {

namespace {

ClosestPeersIter::Settings iter_settings(const Config& config) {
    return {config.replication_factor, config.parallelism, config.request_timeout};
}

// A fixed list of peers (a put's or a provider announcement's k closest) is
// asked all at once: a put ends when its quorum is reached, and a peer not yet
// asked by then would never get the record.
std::size_t fixed_parallelism(const Config& config) { return config.replication_factor; }

template <class T>
void append_unique(std::vector<T>& out, const std::vector<T>& more) {
    for (const auto& m : more)
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
}

}  // namespace

Behaviour::Behaviour(PeerId local_peer, MemoryStore store, Config config)
    : local_peer_(std::move(local_peer)),
      local_key_(KeyHash::of(local_peer_)),
      store_(std::move(store)),
      config_(std::move(config)),
      table_(local_key_, config_.kbucket_size, config_.kbucket_pending_timeout) {}

// --- owner operations -------------------------------------------------------

RoutingUpdate Behaviour::add_address(const PeerId& peer, const Multiaddr& address) {
    RoutingUpdate outcome = RoutingUpdate::failed;
    auto status = connected_.contains(peer) ? NodeStatus::connected : NodeStatus::disconnected;
    connection_updated(peer, address, status, &outcome);
    return outcome;
}

bool Behaviour::remove_peer(const PeerId& peer) { return table_.remove(peer); }

QueryId Behaviour::get_closest_peers(Bytes key) {
    auto peers = closest_known(key);
    return start_query(GetClosestPeersQuery{std::move(key)}, QueryOrigin::user, std::move(peers), false);
}

QueryId Behaviour::get_record(Bytes key) {
    auto now = Clock::now();
    std::optional<Record> local;
    if (const Record* r = store_.get(key)) {
        if (r->is_expired(now))
            store_.remove(key);
        else
            local = *r;
    }
    GetRecordQuery info{key, ProgressStep{}, false, std::nullopt, {}};
    if (local) {
        info.found = true;
        info.first_found = local;
        info.step = info.step.next();
    }
    auto peers = closest_known(key);
    QueryId id = start_query(std::move(info), QueryOrigin::user, std::move(peers), false);
    if (local) {
        GetRecordOk ok{GetRecordOk::FoundRecord{PeerRecord{std::nullopt, std::move(*local)}}};
        report(queries_.at(id), GetRecordResult{std::move(ok)}, ProgressStep{});
    }
    return id;
}

Result<QueryId> Behaviour::put_record(Record record, std::size_t quorum) {
    record.publisher = local_peer_;
    if (!record.expires && config_.record_ttl) record.expires = Clock::now() + *config_.record_ttl;
    if (auto stored = store_.put(record); !stored) return std::move(stored).error();
    auto peers = closest_known(record.key);
    PutRecordQuery info{std::move(record), std::max<std::size_t>(quorum, 1), PutRecordQuery::Phase::find_closest, {}};
    return start_query(std::move(info), QueryOrigin::user, std::move(peers), false);
}

Result<QueryId> Behaviour::bootstrap() {
    auto peers = closest_known(local_peer_.to_bytes());
    if (peers.empty()) return fail("no known peers to bootstrap from");
    return start_query(BootstrapQuery{local_peer_, 1, ProgressStep{}}, QueryOrigin::user, std::move(peers), false);
}

Result<QueryId> Behaviour::start_providing(Bytes key) {
    ProviderRecord record{key, local_peer_, std::nullopt, listen_addresses_};
    if (config_.provider_record_ttl) record.expires = Clock::now() + *config_.provider_record_ttl;
    if (auto added = store_.add_provider(std::move(record)); !added) return std::move(added).error();
    auto peers = closest_known(key);
    return start_query(AddProviderQuery{std::move(key), AddProviderQuery::Phase::find_closest}, QueryOrigin::user,
                       std::move(peers), false);
}

void Behaviour::stop_providing(const Bytes& key) { store_.remove_provider(key, local_peer_); }

QueryId Behaviour::get_providers(Bytes key) {
    auto peers = closest_known(key);
    return start_query(GetProvidersQuery{std::move(key), ProgressStep{}, {}}, QueryOrigin::user, std::move(peers),
                       false);
}

// --- helpers ----------------------------------------------------------------

QueryId Behaviour::start_query(QueryInfo info, QueryOrigin origin, std::vector<PeerId> peers, bool fixed) {
    QueryId id = next_query_++;
    auto deadline = Clock::now() + config_.query_timeout;
    Bytes target_key;
    std::visit(
        [&](const auto& i) {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, BootstrapQuery>)
                target_key = i.target.to_bytes();
            else if constexpr (std::is_same_v<T, PutRecordQuery>)
                target_key = i.record.key;
            else
                target_key = i.key;
        },
        info);
    std::variant<ClosestPeersIter, FixedPeersIter> iter =
        fixed ? std::variant<ClosestPeersIter, FixedPeersIter>(FixedPeersIter(std::move(peers), fixed_parallelism(config_)))
              : std::variant<ClosestPeersIter, FixedPeersIter>(
                    ClosestPeersIter(KeyHash::of(target_key), peers, iter_settings(config_)));
    queries_.emplace(id, Query{id, origin, std::move(info), std::move(iter), deadline, {}, {}});
    waker_.wake();
    return id;
}

std::vector<PeerId> Behaviour::closest_known(const Bytes& key) const {
    std::vector<PeerId> out;
    for (const auto* e : table_.closest(KeyHash::of(key), config_.replication_factor)) out.push_back(e->peer);
    return out;
}

KadPeer Behaviour::describe_peer(const PeerId& peer, std::vector<Multiaddr> addresses) const {
    return KadPeer{peer, std::move(addresses),
                   connected_.contains(peer) ? ConnectionType::connected : ConnectionType::not_connected};
}

std::vector<KadPeer> Behaviour::closest_for_answer(const Bytes& key, const PeerId& source) const {
    std::vector<KadPeer> out;
    for (const auto* e : table_.closest(KeyHash::of(key), config_.replication_factor + 1)) {
        if (e->peer == source) continue;  // the asker knows itself
        if (out.size() >= config_.replication_factor) break;
        out.push_back(describe_peer(e->peer, e->addresses));
    }
    return out;
}

Message Behaviour::request_for(const Query& query) const {
    Message m;
    std::visit(
        [&](const auto& i) {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, GetClosestPeersQuery>) {
                m.type = MessageType::find_node;
                m.key = i.key;
            } else if constexpr (std::is_same_v<T, BootstrapQuery>) {
                m.type = MessageType::find_node;
                m.key = i.target.to_bytes();
            } else if constexpr (std::is_same_v<T, GetRecordQuery>) {
                m.type = MessageType::get_value;
                m.key = i.key;
            } else if constexpr (std::is_same_v<T, PutRecordQuery>) {
                m.key = i.record.key;
                if (i.phase == PutRecordQuery::Phase::find_closest) {
                    m.type = MessageType::find_node;
                } else {
                    m.type = MessageType::put_value;
                    m.record = Record{i.record.key, i.record.value, std::nullopt, std::nullopt};
                }
            } else if constexpr (std::is_same_v<T, AddProviderQuery>) {
                m.key = i.key;
                if (i.phase == AddProviderQuery::Phase::find_closest) {
                    m.type = MessageType::find_node;
                } else {
                    m.type = MessageType::add_provider;
                    m.provider_peers.push_back(KadPeer{local_peer_, listen_addresses_, ConnectionType::connected});
                }
            } else {
                m.type = MessageType::get_providers;
                m.key = i.key;
            }
        },
        query.info);
    return m;
}

void Behaviour::emit(Event event) {
    actions_.push_back(swarm::GenerateEvent<Event>{std::move(event)});
    waker_.wake();
}

void Behaviour::report(const Query& query, QueryResult result, ProgressStep step) {
    if (query.origin == QueryOrigin::internal) return;
    emit(OutboundQueryProgressed{query.id, std::move(result), step});
}

bool Behaviour::bootstrap_running() const {
    for (const auto& [id, q] : queries_)
        if (std::holds_alternative<BootstrapQuery>(q.info)) return true;
    return false;
}

// --- routing table ----------------------------------------------------------

void Behaviour::connection_updated(const PeerId& peer, const std::optional<Multiaddr>& address, NodeStatus status,
                                   RoutingUpdate* outcome) {
    using Kind = UpdateOutcome::Kind;
    auto now = Clock::now();
    auto r = table_.update(peer, address, status, now);
    RoutingUpdate result = RoutingUpdate::failed;
    switch (r.kind) {
        case Kind::inserted: {
            result = RoutingUpdate::success;
            const RoutingEntry* e = table_.find(peer);
            emit(RoutingUpdated{peer, true, e ? e->addresses : std::vector<Multiaddr>{}, *r.bucket, std::nullopt});
            // A thin table is filled up soon, after a burst of new peers settles.
            if (config_.automatic_bootstrap_throttle && config_.periodic_bootstrap_interval &&
                table_.size() < config_.replication_factor)
                bootstrap_due_ = now + *config_.automatic_bootstrap_throttle;
            break;
        }
        case Kind::updated:
        case Kind::unchanged:
            result = RoutingUpdate::success;
            if (r.address_added) {
                const RoutingEntry* e = table_.find(peer);
                emit(RoutingUpdated{peer, false, e ? e->addresses : std::vector<Multiaddr>{}, *r.bucket,
                                    std::nullopt});
            }
            break;
        case Kind::pending:
            result = RoutingUpdate::pending;
            if (address) emit(RoutablePeer{peer, *address});
            // Whether the oldest entry still answers decides who keeps the place.
            if (r.oldest && !connected_.contains(*r.oldest) && !dialing_.contains(*r.oldest)) {
                dialing_.insert(*r.oldest);
                actions_.push_back(swarm::Dial{swarm::DialOpts::to_peer(*r.oldest)});
                waker_.wake();
            }
            break;
        case Kind::no_address:
            emit(UnroutablePeer{peer});
            break;
        case Kind::full:
        case Kind::local:
            break;
    }
    if (outcome) *outcome = result;
}

// --- swarm interface --------------------------------------------------------

Result<std::vector<Multiaddr>> Behaviour::handle_pending_outbound_connection(swarm::ConnectionId,
                                                                             const std::optional<PeerId>& peer,
                                                                             std::span<const Multiaddr>,
                                                                             swarm::Role) {
    std::vector<Multiaddr> out;
    if (!peer) return out;
    if (const RoutingEntry* e = table_.find(*peer)) out = e->addresses;
    for (const auto& [id, q] : queries_) {
        auto it = q.addresses.find(*peer);
        if (it != q.addresses.end()) append_unique(out, it->second);
    }
    return out;
}

Result<swarm::ConnectionHandlerPtr> Behaviour::new_handler(const swarm::NewConnection&) {
    return swarm::ConnectionHandlerPtr(std::make_unique<Handler>(HandlerSettings::from(config_)));
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& event) {
    if (auto* est = std::get_if<swarm::ConnectionEstablished>(&event)) {
        connections_.insert_or_assign(est->connection, std::make_pair(est->peer, est->endpoint));
        connected_.insert(est->peer);
        dialing_.erase(est->peer);
        // The peer's entry, if any, counts as connected only once the
        // protocol is confirmed; requests waiting for it go out now.
        for (auto& [id, q] : queries_) {
            if (q.awaiting_connection.erase(est->peer) == 0) continue;
            actions_.push_back(swarm::NotifyHandler{est->peer, est->connection, HandlerSendRequest{id, request_for(q)}});
        }
        waker_.wake();
    } else if (auto* closed = std::get_if<swarm::ConnectionClosed>(&event)) {
        connections_.erase(closed->connection);
        if (closed->remaining_established == 0) {
            connected_.erase(closed->peer);
            table_.set_status(closed->peer, NodeStatus::disconnected);
            // Requests in flight on the lost connection cannot be answered any more.
            for (auto& [id, q] : queries_)
                std::visit([&](auto& it) { it.on_failure(closed->peer); }, q.iter);
            waker_.wake();
        }
    } else if (auto* failure = std::get_if<swarm::DialFailure>(&event)) {
        if (!failure->peer) return;
        dialing_.erase(*failure->peer);
        for (auto& [id, q] : queries_) {
            if (q.awaiting_connection.erase(*failure->peer) == 0) continue;
            std::visit([&](auto& it) { it.on_failure(*failure->peer); }, q.iter);
        }
        waker_.wake();
    } else if (auto* added = std::get_if<swarm::NewListenAddr>(&event)) {
        if (std::find(listen_addresses_.begin(), listen_addresses_.end(), added->address) == listen_addresses_.end())
            listen_addresses_.push_back(added->address);
    } else if (auto* expired = std::get_if<swarm::ExpiredListenAddr>(&event)) {
        std::erase(listen_addresses_, expired->address);
    }
}

void Behaviour::on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, AnyValue event) {
    if (event.holds<HandlerProtocolConfirmed>()) {
        // Only a dialled address is known to reach the peer; an inbound
        // connection's remote address is usually an ephemeral port.
        std::optional<Multiaddr> address;
        auto it = connections_.find(connection);
        if (it != connections_.end() && it->second.second.role == swarm::Role::dialer)
            address = it->second.second.remote_address;
        connection_updated(peer, address, NodeStatus::connected, nullptr);
    } else if (auto* request = event.get_if<HandlerInboundRequest>()) {
        on_inbound_request(peer, connection, std::move(*request));
    } else if (auto* response = event.get_if<HandlerResponse>()) {
        on_response(peer, response->query, std::move(response->message));
    } else if (auto* failed = event.get_if<HandlerRequestFailed>()) {
        on_request_failed(peer, failed->query);
    }
}

// --- inbound requests -------------------------------------------------------

void Behaviour::on_inbound_request(const PeerId& peer, swarm::ConnectionId connection, HandlerInboundRequest request) {
    Message& in = request.message;
    auto answer = [&](Message m) {
        actions_.push_back(swarm::NotifyHandler{peer, connection, HandlerSendResponse{request.request_id, std::move(m)}});
    };
    auto now = Clock::now();
    switch (in.type) {
        case MessageType::find_node: {
            Message out;
            out.type = MessageType::find_node;
            out.key = in.key;
            out.closer_peers = closest_for_answer(in.key, peer);
            answer(std::move(out));
            emit(InboundRequest{InboundRequest::FindNode{peer}});
            break;
        }
        case MessageType::get_value: {
            Message out;
            out.type = MessageType::get_value;
            out.key = in.key;
            if (const Record* r = store_.get(in.key)) {
                if (r->is_expired(now))
                    store_.remove(in.key);
                else
                    out.record = Record{r->key, r->value, std::nullopt, std::nullopt};
            }
            out.closer_peers = closest_for_answer(in.key, peer);
            InboundRequest::GetRecord info{peer, out.closer_peers.size(), out.record.has_value()};
            answer(std::move(out));
            emit(InboundRequest{info});
            break;
        }
        case MessageType::put_value: {
            if (!in.record) {
                actions_.push_back(swarm::NotifyHandler{peer, connection, HandlerResetInbound{request.request_id}});
                break;
            }
            Record record = *in.record;
            if (config_.record_ttl) record.expires = now + *config_.record_ttl;
            // Stored as it comes: validating values is the owner's business.
            auto stored = store_.put(record);
            if (stored) {
                Message out;
                out.type = MessageType::put_value;
                out.key = in.key;
                out.record = in.record;
                answer(std::move(out));
            } else {
                actions_.push_back(swarm::NotifyHandler{peer, connection, HandlerResetInbound{request.request_id}});
            }
            record.expires.reset();
            emit(InboundRequest{InboundRequest::PutRecord{peer, std::move(record), stored.ok()}});
            break;
        }
        case MessageType::add_provider: {
            for (auto& p : in.provider_peers) {
                // A peer may only announce itself.
                if (p.id != peer) continue;
                if (p.addresses.size() > config_.max_provider_addresses) p.addresses.resize(config_.max_provider_addresses);
                ProviderRecord record{in.key, peer, std::nullopt, std::move(p.addresses)};
                if (config_.provider_record_ttl) record.expires = now + *config_.provider_record_ttl;
                (void)store_.add_provider(std::move(record));
            }
            actions_.push_back(swarm::NotifyHandler{peer, connection, HandlerInboundHandled{request.request_id}});
            emit(InboundRequest{InboundRequest::AddProvider{peer, in.key}});
            break;
        }
        case MessageType::get_providers: {
            Message out;
            out.type = MessageType::get_providers;
            out.key = in.key;
            for (const auto& p : store_.providers(in.key)) {
                if (p.is_expired(now)) continue;
                auto addresses = p.provider == local_peer_ ? listen_addresses_ : p.addresses;
                out.provider_peers.push_back(describe_peer(p.provider, std::move(addresses)));
            }
            out.closer_peers = closest_for_answer(in.key, peer);
            InboundRequest::GetProvider info{peer, out.closer_peers.size(), out.provider_peers.size()};
            answer(std::move(out));
            emit(InboundRequest{info});
            break;
        }
        case MessageType::ping: {
            Message out;
            out.type = MessageType::ping;
            answer(std::move(out));
            break;
        }
    }
    waker_.wake();
}

// --- answers to our requests -----------------------------------------------

void Behaviour::discovered(Query& query, const std::vector<KadPeer>& peers) {
    for (const auto& p : peers) {
        if (p.id == local_peer_) continue;
        auto& known = query.addresses[p.id];
        append_unique(known, p.addresses);
        if (known.size() > RoutingTable::max_addresses)
            known.erase(known.begin() + RoutingTable::max_addresses, known.end());
    }
}

void Behaviour::on_response(const PeerId& peer, QueryId id, std::optional<Message> message) {
    auto it = queries_.find(id);
    if (it == queries_.end()) return;  // the query ended meanwhile
    Query& query = it->second;
    std::vector<PeerId> closer;
    if (message) {
        discovered(query, message->closer_peers);
        for (const auto& p : message->closer_peers)
            if (p.id != local_peer_) closer.push_back(p.id);
    }
    bool accepted = true;
    std::visit(
        [&](auto& info) {
            using T = std::decay_t<decltype(info)>;
            if constexpr (std::is_same_v<T, GetRecordQuery>) {
                if (message && message->record && message->record->key == info.key) {
                    Record record{message->record->key, message->record->value, std::nullopt, std::nullopt};
                    if (!info.first_found) info.first_found = record;
                    info.found = true;
                    GetRecordOk ok{GetRecordOk::FoundRecord{PeerRecord{peer, std::move(record)}}};
                    report(query, GetRecordResult{std::move(ok)}, info.step);
                    info.step = info.step.next();
                } else if (config_.caching_max_peers > 0) {
                    info.cache_candidates.emplace(KeyHash::of(info.key).distance(KeyHash::of(peer)), peer);
                    while (info.cache_candidates.size() > config_.caching_max_peers)
                        info.cache_candidates.erase(std::prev(info.cache_candidates.end()));
                }
            } else if constexpr (std::is_same_v<T, PutRecordQuery>) {
                if (info.phase == PutRecordQuery::Phase::put) {
                    // The answer echoes what was stored.
                    accepted = message && message->record && message->record->key == info.record.key &&
                               message->record->value == info.record.value;
                    if (accepted) info.success.push_back(peer);
                }
            } else if constexpr (std::is_same_v<T, GetProvidersQuery>) {
                if (message) {
                    std::vector<PeerId> fresh;
                    for (const auto& p : message->provider_peers) {
                        if (!info.found.insert(p.id).second) continue;
                        fresh.push_back(p.id);
                        if (p.id != local_peer_) append_unique(query.addresses[p.id], p.addresses);
                    }
                    if (!fresh.empty()) {
                        GetProvidersOk ok{GetProvidersOk::FoundProviders{info.key, std::move(fresh)}};
                        report(query, GetProvidersResult{std::move(ok)}, info.step);
                        info.step = info.step.next();
                    }
                }
            }
        },
        query.info);
    std::visit(
        [&](auto& iter) {
            using T = std::decay_t<decltype(iter)>;
            if constexpr (std::is_same_v<T, ClosestPeersIter>) {
                if (accepted) iter.on_success(peer, closer);
                else iter.on_failure(peer);
            } else {
                if (accepted) iter.on_success(peer);
                else iter.on_failure(peer);
            }
        },
        query.iter);
    // A put is done as soon as its quorum stored the record.
    if (auto* put = std::get_if<PutRecordQuery>(&query.info);
        put && put->phase == PutRecordQuery::Phase::put && put->success.size() >= put->quorum)
        std::visit([](auto& iter) { iter.finish(); }, query.iter);
    waker_.wake();
}

void Behaviour::on_request_failed(const PeerId& peer, QueryId id) {
    auto it = queries_.find(id);
    if (it == queries_.end()) return;
    std::visit([&](auto& iter) { iter.on_failure(peer); }, it->second.iter);
    waker_.wake();
}

void Behaviour::send_request(Query& query, const PeerId& peer) {
    if (connected_.contains(peer)) {
        actions_.push_back(swarm::NotifyHandler{peer, std::nullopt, HandlerSendRequest{query.id, request_for(query)}});
        return;
    }
    query.awaiting_connection.insert(peer);
    if (dialing_.insert(peer).second) actions_.push_back(swarm::Dial{swarm::DialOpts::to_peer(peer)});
}

// --- query progress ---------------------------------------------------------

bool Behaviour::advance(Query& query, Clock::time_point now) {
    if (now >= query.deadline) {
        on_timeout(query);
        return false;
    }
    // Bounded: every round either contacts a new peer or leaves the loop.
    for (;;) {
        IterState state = std::visit(
            [&](auto& iter) {
                using T = std::decay_t<decltype(iter)>;
                if constexpr (std::is_same_v<T, ClosestPeersIter>)
                    return iter.next(now);
                else
                    return iter.next();
            },
            query.iter);
        switch (state.kind) {
            case IterState::Kind::contact:
                send_request(query, *state.peer);
                continue;
            case IterState::Kind::waiting:
            case IterState::Kind::waiting_at_capacity:
                return true;
            case IterState::Kind::finished:
                if (!on_iter_finished(query)) return false;
                continue;  // next phase
        }
    }
}

bool Behaviour::on_iter_finished(Query& query) {
    std::vector<PeerId> peers;
    if (auto* closest = std::get_if<ClosestPeersIter>(&query.iter)) peers = closest->result();
    auto infos = [&](const std::vector<PeerId>& list) {
        std::vector<PeerInfo> out;
        for (const auto& p : list) {
            std::vector<Multiaddr> addresses;
            if (const RoutingEntry* e = table_.find(p)) addresses = e->addresses;
            if (auto it = query.addresses.find(p); it != query.addresses.end()) append_unique(addresses, it->second);
            out.push_back(PeerInfo{p, std::move(addresses)});
        }
        return out;
    };
    ProgressStep last{1, true};
    if (auto* i = std::get_if<GetClosestPeersQuery>(&query.info)) {
        report(query, GetClosestPeersResult{GetClosestPeersOk{i->key, infos(peers)}}, last);
        return false;
    }
    if (auto* i = std::get_if<BootstrapQuery>(&query.info)) {
        i->step.last = i->remaining == 0;
        report(query, BootstrapResult{BootstrapOk{i->target, i->remaining}}, i->step);
        if (i->remaining == 0) return false;
        // Next step: a random target refreshes a far part of the table.
        --i->remaining;
        i->target = PeerId::random();
        i->step = i->step.next();
        query.iter = ClosestPeersIter(KeyHash::of(i->target), closest_known(i->target.to_bytes()),
                                      iter_settings(config_));
        return true;
    }
    if (auto* i = std::get_if<GetRecordQuery>(&query.info)) {
        ProgressStep step = i->step;
        step.last = true;
        if (i->found) {
            if (i->first_found && !i->cache_candidates.empty()) {
                std::vector<PeerId> targets;
                for (const auto& [d, p] : i->cache_candidates) targets.push_back(p);
                PutRecordQuery cache{*i->first_found, 1, PutRecordQuery::Phase::put, {}};
                start_query(std::move(cache), QueryOrigin::internal, std::move(targets), true);
            }
            GetRecordOk ok{GetRecordOk::FinishedWithNoAdditionalRecord{i->cache_candidates}};
            report(query, GetRecordResult{std::move(ok)}, step);
        } else {
            GetRecordError err{GetRecordError::NotFound{i->key, peers}};
            report(query, GetRecordResult{std::move(err)}, step);
        }
        return false;
    }
    if (auto* i = std::get_if<PutRecordQuery>(&query.info)) {
        if (i->phase == PutRecordQuery::Phase::find_closest && !peers.empty()) {
            i->phase = PutRecordQuery::Phase::put;
            query.iter = FixedPeersIter(std::move(peers), fixed_parallelism(config_));
            return true;
        }
        if (i->success.size() >= i->quorum)
            report(query, PutRecordResult{PutRecordOk{i->record.key}}, last);
        else
            report(query,
                   PutRecordResult{PutRecordError{PutRecordError::Kind::quorum_failed, i->record.key, i->success,
                                                  i->quorum}},
                   last);
        return false;
    }
    if (auto* i = std::get_if<AddProviderQuery>(&query.info)) {
        if (i->phase == AddProviderQuery::Phase::find_closest && !peers.empty()) {
            i->phase = AddProviderQuery::Phase::add;
            query.iter = FixedPeersIter(std::move(peers), fixed_parallelism(config_));
            return true;
        }
        report(query, StartProvidingResult{StartProvidingOk{i->key}}, last);
        return false;
    }
    auto& i = std::get<GetProvidersQuery>(query.info);
    ProgressStep step = i.step;
    step.last = true;
    report(query, GetProvidersResult{GetProvidersOk{GetProvidersOk::FinishedWithNoAdditionalRecord{}}}, step);
    return false;
}

void Behaviour::on_timeout(Query& query) {
    std::vector<PeerId> peers;
    if (auto* closest = std::get_if<ClosestPeersIter>(&query.iter)) peers = closest->result();
    ProgressStep last{1, true};
    std::visit(
        [&](auto& i) {
            using T = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<T, GetClosestPeersQuery>) {
                std::vector<PeerInfo> found;
                for (const auto& p : peers) found.push_back(PeerInfo{p, {}});
                report(query, GetClosestPeersResult{GetClosestPeersError{i.key, std::move(found)}}, last);
            } else if constexpr (std::is_same_v<T, BootstrapQuery>) {
                ProgressStep step = i.step;
                step.last = true;
                report(query, BootstrapResult{BootstrapError{i.target}}, step);
            } else if constexpr (std::is_same_v<T, GetRecordQuery>) {
                ProgressStep step = i.step;
                step.last = true;
                report(query, GetRecordResult{GetRecordError{GetRecordError::Timeout{i.key}}}, step);
            } else if constexpr (std::is_same_v<T, PutRecordQuery>) {
                report(query,
                       PutRecordResult{PutRecordError{PutRecordError::Kind::timeout, i.record.key, i.success, i.quorum}},
                       last);
            } else if constexpr (std::is_same_v<T, AddProviderQuery>) {
                report(query, StartProvidingResult{StartProvidingError{i.key}}, last);
            } else {
                ProgressStep step = i.step;
                step.last = true;
                report(query, GetProvidersResult{GetProvidersError{i.key}}, step);
            }
        },
        query.info);
}

// --- periodic work and polling ---------------------------------------------

void Behaviour::run_jobs(swarm::PollContext& cx, Clock::time_point now) {
    for (auto& applied : table_.apply_pending(now))
        emit(RoutingUpdated{applied.inserted.peer, true, applied.inserted.addresses, applied.bucket, applied.evicted});

    bool bootstrap_now = false;
    if (timers_->bootstrap && timers_->bootstrap->poll_tick(cx.waker)) bootstrap_now = true;
    if (bootstrap_due_ && now >= *bootstrap_due_) {
        bootstrap_due_.reset();
        bootstrap_now = true;
    }
    if (bootstrap_now && !bootstrap_running() && table_.size() > 0) (void)bootstrap();

    if (timers_->records && timers_->records->poll_tick(cx.waker)) {
        store_.remove_expired(now);
        bool publish = false;
        if (config_.record_publication_interval && (!next_publication_ || now >= *next_publication_)) {
            if (next_publication_) publish = true;
            next_publication_ = now + *config_.record_publication_interval;
        }
        for (auto& record : store_.records()) {
            bool ours = record.publisher && *record.publisher == local_peer_;
            if (ours && !publish) continue;
            if (ours && config_.record_ttl) record.expires = now + *config_.record_ttl;
            if (ours) (void)store_.put(record);
            auto peers = closest_known(record.key);
            start_query(PutRecordQuery{std::move(record), 1, PutRecordQuery::Phase::find_closest, {}},
                        QueryOrigin::internal, std::move(peers), false);
        }
    }
    if (timers_->providers && timers_->providers->poll_tick(cx.waker)) {
        store_.remove_expired(now);
        for (auto& record : store_.provided()) {
            record.addresses = listen_addresses_;
            if (config_.provider_record_ttl) record.expires = now + *config_.provider_record_ttl;
            Bytes key = record.key;
            (void)store_.add_provider(std::move(record));
            auto peers = closest_known(key);
            start_query(AddProviderQuery{std::move(key), AddProviderQuery::Phase::find_closest},
                        QueryOrigin::internal, std::move(peers), false);
        }
    }
}

void Behaviour::arm_wake(swarm::PollContext& cx, Clock::time_point now) {
    std::optional<Clock::time_point> next = table_.next_pending_deadline();
    auto consider = [&](std::optional<Clock::time_point> t) {
        if (t && (!next || *t < *next)) next = t;
    };
    consider(bootstrap_due_);
    for (const auto& [id, q] : queries_) {
        consider(q.deadline);
        if (auto* closest = std::get_if<ClosestPeersIter>(&q.iter)) consider(closest->next_deadline());
    }
    if (!next) return;
    timers_->wake.reset_at(std::max(*next, now));
    if (timers_->wake.poll(cx.waker)) cx.waker.wake();
}

std::optional<swarm::ToSwarm<Event>> Behaviour::poll(swarm::PollContext& cx) {
    waker_ = cx.waker;
    auto now = Clock::now();
    if (!timers_) {
        Timers t{rt::Delay(cx.executor, std::chrono::hours(24)), std::nullopt, std::nullopt, std::nullopt};
        if (config_.periodic_bootstrap_interval)
            t.bootstrap.emplace(cx.executor, *config_.periodic_bootstrap_interval);
        auto replicate = config_.record_replication_interval;
        if (config_.record_publication_interval && (!replicate || *config_.record_publication_interval < *replicate))
            replicate = config_.record_publication_interval;
        if (replicate) t.records.emplace(cx.executor, *replicate);
        if (config_.provider_publication_interval) t.providers.emplace(cx.executor, *config_.provider_publication_interval);
        timers_.emplace(std::move(t));
        if (config_.record_publication_interval) next_publication_ = now + *config_.record_publication_interval;
    }
    if (actions_.empty()) {
        run_jobs(cx, now);
        for (auto it = queries_.begin(); it != queries_.end();) {
            if (advance(it->second, now))
                ++it;
            else
                it = queries_.erase(it);
        }
    }
    if (actions_.empty()) {
        arm_wake(cx, now);
        return std::nullopt;
    }
    auto action = std::move(actions_.front());
    actions_.pop_front();
    return action;
}

}  // namespace p2p::kad
