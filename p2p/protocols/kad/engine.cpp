// The Kademlia engine: owner operations, routing-table upkeep, and queries
// driven by their peer iterators. Inbound answers are in inbound.cpp, each
// query kind's conduct under queries/, the timers in jobs.cpp.
#include "p2p/protocols/kad/engine.hpp"

#include <algorithm>

namespace p2p::kad {

// Validation runs before anything is built, so a bad config returns its error without creating a
// store or table; `config.local_peer` is dereferenced only after validation has passed.
Result<Engine> Engine::create(Config config) {
    if (auto valid = validate_config(config); !valid) return std::move(valid).error();
    PeerId local = *config.local_peer;
    return Engine(std::move(config), std::move(local));
}

// The initialisers depend on member declaration order: `local_key_` hashes the already-set
// `local_peer_`, and the store, table and jobs read `config_` after the moved-in config is in
// place. Reordering the members in the header would make them read moved-from values.
Engine::Engine(Config config, PeerId local_peer)
    : local_peer_(std::move(local_peer)),
      local_key_(KeyHash::of(local_peer_)),
      config_(std::move(config)),
      store_(local_peer_, config_.store),
      table_(local_key_, config_.kbucket_size, config_.kbucket_pending_timeout),
      jobs_(config_) {}

// --- owner operations -------------------------------------------------------

RoutingUpdate Engine::add_address(const PeerId& peer, const Multiaddr& address, Clock::time_point now) {
    // This stays `failed` unless `connection_updated` writes another outcome through the pointer.
    // A peer with a live connection is entered as connected, not merely as an address.
    RoutingUpdate outcome = RoutingUpdate::failed;
    auto status = connections_.is_connected(peer) ? NodeStatus::connected : NodeStatus::disconnected;
    connection_updated(peer, address, status, now, &outcome);
    return outcome;
}

bool Engine::remove_peer(const PeerId& peer) { return table_.remove(peer); }

// The lookup is seeded with at most `replication_factor` of the table's nearest entries to the
// key.
QueryId Engine::get_closest_peers(Bytes key, Clock::time_point now) {
    auto peers = closest_known(key);
    return start_query(GetClosestPeersQuery{std::move(key)}, QueryOrigin::user, std::move(peers), false, now);
}

QueryId Engine::get_record(Bytes key, Clock::time_point now) {
    std::optional<Record> local;
    // An expired local copy is removed from the store and not reported, so the query then behaves
    // as if nothing was stored locally.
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
        // The local record takes report step 1, so the query's own counter starts at 2 for records
        // found on the network.
        info.step = info.step.next();
    }
    auto peers = closest_known(key);
    QueryId id = start_query(std::move(info), QueryOrigin::user, std::move(peers), false, now);
    if (local) {
        GetRecordOk ok{GetRecordOk::FoundRecord{PeerRecord{std::nullopt, std::move(*local)}}};
        // This must come after `start_query`, because `report` needs the query in `queries_`. The
        // record is reported with no supplying peer, which marks it as coming from the local
        // store.
        report(queries_.at(id), GetRecordResult{std::move(ok)}, ProgressStep{});
    }
    return id;
}

Result<QueryId> Engine::put_record(Record record, std::size_t quorum, Clock::time_point now) {
    // Any publisher the caller set is overwritten. An expiry is added from `record_ttl` only when
    // the record has none.
    record.publisher = local_peer_;
    if (!record.expires && config_.record_ttl) record.expires = now + *config_.record_ttl;
    // A store refusal returns here, before `start_query`, so no query id is used up.
    if (auto stored = store_.put(record); !stored) return std::move(stored).error();
    auto peers = closest_known(record.key);
    // A quorum of 0 is raised to 1.
    PutRecordQuery info{std::move(record), std::max<std::size_t>(quorum, 1), PutRecordQuery::Phase::find_closest, {}};
    return start_query(std::move(info), QueryOrigin::user, std::move(peers), false, now);
}

Result<QueryId> Engine::bootstrap(Clock::time_point now) {
    auto peers = closest_known(local_peer_.to_bytes());
    // With an empty routing table there is nobody to ask, so no query is started.
    if (peers.empty()) return fail("no known peers to bootstrap from");
    return start_query(BootstrapQuery{local_peer_, 1, ProgressStep{}}, QueryOrigin::user, std::move(peers), false,
                       now);
}

Result<QueryId> Engine::start_providing(Bytes key, Clock::time_point now) {
    // The provider record carries the listen addresses known right now.
    ProviderRecord record{key, local_peer_, std::nullopt, listen_addresses_.addresses()};
    if (config_.provider_record_ttl) record.expires = now + *config_.provider_record_ttl;
    if (auto added = store_.add_provider(std::move(record)); !added) return std::move(added).error();
    auto peers = closest_known(key);
    return start_query(AddProviderQuery{std::move(key), AddProviderQuery::Phase::find_closest}, QueryOrigin::user,
                       std::move(peers), false, now);
}

// Only the local provider record is removed; nothing is sent to other peers.
void Engine::stop_providing(const Bytes& key) { store_.remove_provider(key, local_peer_); }

QueryId Engine::get_providers(Bytes key, Clock::time_point now) {
    auto peers = closest_known(key);
    return start_query(GetProvidersQuery{std::move(key), ProgressStep{}, {}}, QueryOrigin::user, std::move(peers),
                       false, now);
}

// --- helpers ----------------------------------------------------------------

QueryId Engine::start_query(QueryInfo info, QueryOrigin origin, std::vector<PeerId> peers, bool fixed,
                            Clock::time_point now) {
    // Ids count up from 1 and are never reused within one engine.
    QueryId id = next_query_++;
    Bytes target_key = std::visit([](const auto& kind) { return kind.lookup_key(); }, info);
    // A fixed iterator contacts exactly the given peers. Otherwise a closest-peers iterator walks
    // toward the hash of the query kind's lookup key, starting from `peers`.
    QueryIter iter = fixed ? QueryIter(fixed_iter(std::move(peers), config_))
                           : QueryIter(ClosestPeersIter(KeyHash::of(target_key), peers, closest_iter_settings(config_)));
    queries_.emplace(id, Query{id, origin, std::move(info), std::move(iter), now + config_.query_timeout, {}, {}});
    // No request goes out here. The wake leads to a poll, where `advance` contacts the first
    // peers.
    actions_.wake();
    return id;
}

std::vector<PeerId> Engine::closest_known(const Bytes& key) const {
    std::vector<PeerId> out;
    // At most `replication_factor` entries are returned, in the order `table_.closest` yields
    // them.
    for (const auto* e : table_.closest(KeyHash::of(key), config_.replication_factor)) out.push_back(e->peer);
    return out;
}

std::vector<PeerInfo> Engine::peer_infos(const Query& query, const std::vector<PeerId>& peers) const {
    std::vector<PeerInfo> out;
    for (const auto& p : peers) {
        std::vector<Multiaddr> addresses;
        // Table addresses come first; addresses this query learned from responses are appended
        // without duplicates. A peer known to neither gets an empty list.
        if (const RoutingEntry* e = table_.find(p)) addresses = e->addresses;
        if (auto it = query.addresses.find(p); it != query.addresses.end()) append_unique(addresses, it->second);
        out.push_back(PeerInfo{p, std::move(addresses)});
    }
    return out;
}

KadPeer Engine::describe_peer(const PeerId& peer, std::vector<Multiaddr> addresses) const {
    return KadPeer{peer, std::move(addresses),
                   connections_.is_connected(peer) ? ConnectionType::connected : ConnectionType::not_connected};
}

std::vector<KadPeer> Engine::closest_for_answer(const Bytes& key, const PeerId& source) const {
    std::vector<KadPeer> out;
    // One extra entry is asked for because the asker may be among them. With k = 20 the table
    // yields 21; if the asker is skipped, 20 remain, and otherwise the break stops at 20.
    for (const auto* e : table_.closest(KeyHash::of(key), config_.replication_factor + 1)) {
        if (e->peer == source) continue;  // the asker knows itself
        if (out.size() >= config_.replication_factor) break;
        out.push_back(describe_peer(e->peer, e->addresses));
    }
    return out;
}

Message Engine::request_for(const Query& query) const {
    // Each query kind builds its own request, so the message can change as a query moves to
    // another phase.
    return std::visit([&](const auto& kind) { return kind.request(*this); }, query.info);
}

void Engine::send_to_handler(const PeerId& peer, std::optional<swarm::ConnectionId> connection,
                             handler::FromBehaviour message) {
    actions_.notify_handler(peer, connection, AnyValue(std::move(message)));
}

void Engine::report(const Query& query, QueryResult result, ProgressStep step) {
    // Internal queries, such as the republishing started by `run_jobs`, never reach the owner.
    if (query.origin == QueryOrigin::internal) return;
    actions_.generate(OutboundQueryProgressed{query.id, std::move(result), step});
}

bool Engine::bootstrap_running() const {
    // This is a linear scan over all running queries. Only the periodic job checks it; an owner's
    // `bootstrap` call may overlap a running one.
    for (const auto& [id, q] : queries_)
        if (std::holds_alternative<BootstrapQuery>(q.info)) return true;
    return false;
}

// --- routing table ----------------------------------------------------------

void Engine::connection_updated(const PeerId& peer, const std::optional<Multiaddr>& address, NodeStatus status,
                                Clock::time_point now, RoutingUpdate* outcome) {
    using Kind = UpdateOutcome::Kind;
    // A null `outcome` means the caller does not need the result, as with protocol confirmations.
    auto r = table_.update(peer, address, status, now);
    RoutingUpdate result = RoutingUpdate::failed;
    switch (r.kind) {
        case Kind::inserted: {
            result = RoutingUpdate::success;
            const RoutingEntry* e = table_.find(peer);
            // The entry can be missing right after insertion only if the table drops it; in that
            // case the event carries no addresses.
            actions_.generate(
                RoutingUpdated{peer, true, e ? e->addresses : std::vector<Multiaddr>{}, *r.bucket, std::nullopt});
            // A thin table is filled up soon, after a burst of new peers settles.
            if (table_.size() < config_.replication_factor) jobs_.on_thin_table_insert(now);
            break;
        }
        case Kind::updated:
        case Kind::unchanged:
            result = RoutingUpdate::success;
            // An unchanged entry produces an event only when a new address was added to it.
            if (r.address_added) {
                const RoutingEntry* e = table_.find(peer);
                actions_.generate(RoutingUpdated{peer, false, e ? e->addresses : std::vector<Multiaddr>{}, *r.bucket,
                                                 std::nullopt});
            }
            break;
        case Kind::pending:
            result = RoutingUpdate::pending;
            // Without an address there is nothing to offer in the event, but the peer still waits
            // for the place.
            if (address) actions_.generate(RoutablePeer{peer, *address});
            // Whether the oldest entry still answers decides who keeps the place.
            if (r.oldest && !connections_.is_connected(*r.oldest) && !dialing_.contains(*r.oldest)) {
                // `dialing_` keeps one dial per peer. The entry is cleared again on
                // `ConnectionEstablished` or `DialFailure`.
                dialing_.insert(*r.oldest);
                actions_.dial(swarm::DialOpts::to_peer(*r.oldest));
            }
            break;
        case Kind::no_address:
            // The result stays `failed` here: the peer offered the protocol but has no address the
            // table can keep.
            actions_.generate(UnroutablePeer{peer});
            break;
        case Kind::full:
        case Kind::local:
            break;
    }
    // `full` and `local` leave the result at `failed`, and no event is generated for them.
    if (outcome) *outcome = result;
}

// --- swarm interface --------------------------------------------------------

std::vector<Multiaddr> Engine::addresses_of(const PeerId& peer) const {
    std::vector<Multiaddr> out;
    if (const RoutingEntry* e = table_.find(peer)) out = e->addresses;
    // Addresses learned by every running query are merged in, so a dial can use peers that are not
    // yet in the table.
    for (const auto& [id, q] : queries_) {
        auto it = q.addresses.find(peer);
        if (it != q.addresses.end()) append_unique(out, it->second);
    }
    return out;
}

void Engine::on_swarm_event(const swarm::FromSwarm& event) {
    // These two are updated first, so later `is_connected` checks already reflect this event.
    connections_.on_swarm_event(event);
    listen_addresses_.on_swarm_event(event);
    if (auto* est = std::get_if<swarm::ConnectionEstablished>(&event)) {
        if (est->endpoint.role == swarm::Role::dialer)
            dialled_addresses_.insert_or_assign(est->connection, est->endpoint.remote_address);
        dialing_.erase(est->peer);
        // The peer's entry, if any, counts as connected only once the
        // protocol is confirmed; requests waiting for it go out now.
        for (auto& [id, q] : queries_) {
            // `erase` returns 0 for queries not waiting on this peer, so each waiting query gets
            // exactly one request, sent on this connection.
            if (q.awaiting_connection.erase(est->peer) == 0) continue;
            send_to_handler(est->peer, est->connection, handler::SendRequest{id, request_for(q)});
        }
        actions_.wake();
    } else if (auto* closed = std::get_if<swarm::ConnectionClosed>(&event)) {
        dialled_addresses_.erase(closed->connection);
        // Only the loss of the peer's last connection marks it disconnected and fails its
        // requests; closing one of several does neither.
        if (closed->remaining_established == 0) {
            table_.set_status(closed->peer, NodeStatus::disconnected);
            // Requests in flight on the lost connection cannot be answered any more.
            for (auto& [id, q] : queries_)
                std::visit([&](auto& it) { it.on_failure(closed->peer); }, q.iter);
            actions_.wake();
        }
    } else if (auto* failure = std::get_if<swarm::DialFailure>(&event)) {
        // A dial failure with no known peer cannot be matched to any waiting query.
        if (!failure->peer) return;
        dialing_.erase(*failure->peer);
        for (auto& [id, q] : queries_) {
            // Only queries waiting on this peer learn of the failure; other queries' iterators are
            // left alone.
            if (q.awaiting_connection.erase(*failure->peer) == 0) continue;
            std::visit([&](auto& it) { it.on_failure(*failure->peer); }, q.iter);
        }
        actions_.wake();
    }
}

void Engine::on_handler_event(const PeerId& peer, swarm::ConnectionId connection, handler::ToBehaviour event,
                              Clock::time_point now) {
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, handler::ProtocolConfirmed>) {
                // Only a dialled address is known to reach the peer; an inbound
                // connection's remote address is usually an ephemeral port.
                std::optional<Multiaddr> address;
                if (auto it = dialled_addresses_.find(connection); it != dialled_addresses_.end())
                    address = it->second;
                // For an inbound-only connection `address` is empty. If the peer has no entry yet,
                // the table update can then end as `no_address`, and an `UnroutablePeer` event
                // follows.
                connection_updated(peer, address, NodeStatus::connected, now, nullptr);
            } else if constexpr (std::is_same_v<T, handler::InboundRequest>) {
                on_inbound_request(peer, connection, std::move(e), now);
            } else if constexpr (std::is_same_v<T, handler::Response>) {
                on_response(peer, e.query, std::move(e.message));
            } else {
                // `RequestFailed` is the only alternative left, so it takes this branch.
                on_request_failed(peer, e.query);
            }
        },
        event);
}

// --- answers to our requests -----------------------------------------------

void Engine::discovered(Query& query, const std::vector<KadPeer>& peers) {
    for (const auto& p : peers) {
        if (p.id == local_peer_) continue;
        // Addresses are merged per peer and trimmed to `RoutingTable::max_addresses`, keeping
        // those learned first.
        auto& known = query.addresses[p.id];
        append_unique(known, p.addresses);
        if (known.size() > RoutingTable::max_addresses)
            known.erase(known.begin() + RoutingTable::max_addresses, known.end());
    }
}

void Engine::on_response(const PeerId& peer, QueryId id, std::optional<Message> message) {
    auto it = queries_.find(id);
    // A response that arrives after the query was removed is dropped without effect.
    if (it == queries_.end()) return;  // the query ended meanwhile
    Query& query = it->second;
    std::vector<PeerId> closer;
    if (message) {
        // Addresses are recorded before the kind's `on_response`, so they are already known when
        // the kind or a later request needs them.
        discovered(query, message->closer_peers);
        for (const auto& p : message->closer_peers)
            if (p.id != local_peer_) closer.push_back(p.id);
    }
    ResponseOutcome outcome =
        std::visit([&](auto& kind) { return kind.on_response(*this, query, peer, message); }, query.info);
    std::visit(
        [&](auto& iter) {
            using T = std::decay_t<decltype(iter)>;
            if constexpr (std::is_same_v<T, ClosestPeersIter>) {
                // Only a closest-peers iterator takes the closer peers; a fixed iterator just
                // records the outcome.
                if (outcome.accepted) iter.on_success(peer, closer);
                else iter.on_failure(peer);
            } else {
                if (outcome.accepted) iter.on_success(peer);
                else iter.on_failure(peer);
            }
        },
        query.iter);
    // Finishing early makes the next `advance` see `finished` and call `on_iter_finished`.
    if (outcome.finish) std::visit([](auto& iter) { iter.finish(); }, query.iter);
    actions_.wake();
}

void Engine::on_request_failed(const PeerId& peer, QueryId id) {
    auto it = queries_.find(id);
    // A failure reported after the query ended is ignored.
    if (it == queries_.end()) return;
    std::visit([&](auto& iter) { iter.on_failure(peer); }, it->second.iter);
    actions_.wake();
}

void Engine::send_request(Query& query, const PeerId& peer) {
    if (connections_.is_connected(peer)) {
        // No connection is named, so the handler side may use any of the peer's connections.
        send_to_handler(peer, std::nullopt, handler::SendRequest{query.id, request_for(query)});
        return;
    }
    query.awaiting_connection.insert(peer);
    // Several queries waiting on the same peer share one dial. The request goes out from
    // `on_swarm_event` once the connection is established.
    if (dialing_.insert(peer).second) actions_.dial(swarm::DialOpts::to_peer(peer));
}

// --- query progress ---------------------------------------------------------

bool Engine::advance(Query& query, Clock::time_point now) {
    // The deadline is checked before the iterator, so a timed-out query reports its timeout even
    // if peers are still left to contact.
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
                // `on_iter_finished` may start the query's next phase, which returns true; the
                // loop then asks the iterator again.
                if (!on_iter_finished(query, now)) return false;
                continue;  // next phase
        }
    }
}

namespace {

std::vector<PeerId> lookup_result(const Query& query) {
    // Fixed iterators give no lookup result, so their kinds receive an empty list.
    if (const auto* closest = std::get_if<ClosestPeersIter>(&query.iter)) return closest->result();
    return {};
}

}  // namespace

bool Engine::on_iter_finished(Query& query, Clock::time_point now) {
    auto closest = lookup_result(query);
    return std::visit([&](auto& kind) { return kind.on_finished(*this, query, closest, now); }, query.info);
}

void Engine::on_timeout(Query& query) {
    auto closest = lookup_result(query);
    std::visit([&](const auto& kind) { kind.on_timeout(*this, query, closest); }, query.info);
}

// --- periodic work and polling ---------------------------------------------

void Engine::run_jobs(Clock::time_point now) {
    // Pending entries whose timeout has passed are applied, and each is reported as new. Any peer
    // it evicted appears as `old_peer`.
    for (auto& applied : table_.apply_pending(now))
        actions_.generate(
            RoutingUpdated{applied.inserted.peer, true, applied.inserted.addresses, applied.bucket, applied.evicted});

    // The empty-table check keeps the periodic bootstrap from failing every round; its result is
    // discarded.
    if (jobs_.bootstrap_due(now) && !bootstrap_running() && table_.size() > 0) (void)bootstrap(now);

    if (auto round = jobs_.records_due(now)) {
        // Expired records are removed first, so they are not republished.
        store_.remove_expired(now);
        for (auto& record : records_to_send(store_, *round, now, config_.record_ttl)) {
            auto peers = closest_known(record.key);
            // Republishing uses a quorum of 1 and internal origin, so its outcome is never
            // reported to the owner.
            start_query(PutRecordQuery{std::move(record), 1, PutRecordQuery::Phase::find_closest, {}},
                        QueryOrigin::internal, std::move(peers), false, now);
        }
    }
    if (jobs_.providers_due(now)) {
        store_.remove_expired(now);
        for (auto& key : provided_keys_to_announce(store_, listen_addresses_.addresses(), now,
                                                   config_.provider_record_ttl)) {
            auto peers = closest_known(key);
            start_query(AddProviderQuery{std::move(key), AddProviderQuery::Phase::find_closest},
                        QueryOrigin::internal, std::move(peers), false, now);
        }
    }
}

std::optional<Clock::time_point> Engine::next_deadline() const {
    // The result is the earliest of the table's pending timeout, the jobs' timers, each query's
    // deadline and each closest-peers iterator's own deadline. It is empty if none of them is set.
    std::optional<Clock::time_point> next = table_.next_pending_deadline();
    auto consider = [&](std::optional<Clock::time_point> t) {
        if (t && (!next || *t < *next)) next = t;
    };
    consider(jobs_.next_deadline());
    for (const auto& [id, q] : queries_) {
        consider(q.deadline);
        if (auto* closest = std::get_if<ClosestPeersIter>(&q.iter)) consider(closest->next_deadline());
    }
    return next;
}

std::optional<swarm::ToSwarm<Event>> Engine::poll(const swarm::PollContext& cx, Clock::time_point now) {
    // The jobs start on the first poll, so their timers count from that time.
    if (!jobs_.started()) jobs_.start(now);
    // Jobs and queries run only when nothing is queued, so events already queued are handed out
    // first.
    if (actions_.empty()) {
        run_jobs(now);
        for (auto it = queries_.begin(); it != queries_.end();) {
            if (advance(it->second, now))
                ++it;
            else
                it = queries_.erase(it);
        }
    }
    return actions_.poll(cx);
}

}  // namespace p2p::kad
