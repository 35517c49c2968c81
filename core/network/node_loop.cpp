// NetworkNode::run: the listen step, then one item at a time from the command
// channel or the swarm, each handled to its end before the next is taken.
//
// Coroutine bodies here build every value in a named local before a co_await
// and keep conditionals out of co_await expressions: g++ 12 miscompiles
// temporaries and braced lists around suspension points.
#include <fmt/format.h>

#include <random>
#include <string>

#include "core/network/network_node.hpp"
#include "core/network/site_serving.hpp"
#include "p2p/log/log.hpp"
#include "p2p/runtime/coop_budget.hpp"

namespace vorn {

namespace {

namespace asio = boost::asio;
namespace ev = p2p::swarm::event;
namespace rr = p2p::request_response;

using SwarmEvent = NodeSwarm::SwarmEventT;
using NodeItem = std::variant<SwarmEvent, NodeCommand>;
using DmMessage = rr::Message<DmRequest, DmResponse>;
using DmInbound = rr::Request<DmRequest, DmResponse>;

// The msg_type value that marks a request to be answered from the site directory inside the loop,
// without it ever reaching the application.
constexpr std::string_view kContentRequest = "content_request";

// 0 puts the network branch first, 1 the command branch.
int draw_below_two() {
    // thread_local gives each thread its own generator, seeded once from random_device on that
    // thread's first call.
    thread_local std::minstd_rand generator(std::random_device{}());
    return std::uniform_int_distribution<int>(0, 1)(generator);
}

// One look at both branches in a fresh random order; a closed command channel
// disables its branch for the rest of the wait.
std::optional<NodeItem> look_once(NetworkNode& node, const p2p::rt::Waker& waker, bool& commands_disabled) {
    // The order is drawn afresh on every look, so when both branches are ready each wins about
    // half the looks, and a steady stream on one branch cannot shut out the other.
    bool network_first = draw_below_two() == 0;
    for (int turn = 0; turn < 2; ++turn) {
        // Turn 0 takes the network when network_first is true, else the commands, and turn 1 takes
        // the other. For example, with network_first false, turn 0 gives (true == false) = false,
        // so commands; turn 1 gives (false == false) = true, so the network.
        bool network = (turn == 0) == network_first;
        if (network) {
            // Each poll is handed the same waker, so when nothing is ready, either source can
            // later rouse the Notify that run_select sleeps on.
            if (auto event = node.swarm->poll_next(waker)) return NodeItem(std::in_place_index<0>, std::move(*event));
        } else if (!commands_disabled) {
            auto next = node.cmd_rx.poll_receive(waker);
            if (auto* command = std::get_if<NodeCommand>(&next)) return NodeItem(std::in_place_index<1>, std::move(*command));
            // From here on this wait skips the command poll and keeps serving the swarm. A result
            // that is neither a command nor Closed leaves the flag as it is.
            if (std::holds_alternative<p2p::rt::Closed>(next)) commands_disabled = true;
        }
    }
    // Neither branch had an item ready; the caller sleeps until woken.
    return std::nullopt;
}

// The two-way wait: whichever of a command and a swarm event is ready first.
asio::awaitable<NodeItem> run_select(NetworkNode& node, p2p::rt::Notify& wake, p2p::rt::CoopBudget& budget) {
    // The flag lives for one wait only, so the next call of run_select polls the command channel
    // again even after it was seen closed.
    bool commands_disabled = false;
    // A single waker serves the whole wait; it belongs to the Notify awaited below.
    p2p::rt::Waker waker = wake.waker();
    for (;;) {
        // When the budget is spent, the coroutine first gives way to the executor, so a long run
        // of ready items cannot starve other work sharing it.
        co_await budget.yield_if_exhausted();
        std::optional<NodeItem> item = look_once(node, waker, commands_disabled);
        if (item) {
            // Each item taken costs one unit. The budget refills only after a real sleep, so ready
            // items drain it.
            budget.spend();
            co_return std::move(*item);
        }
        // Sleeps until a poll above signals readiness through the waker, then looks at both
        // branches again.
        co_await wake.wait();
        // Having actually suspended, the coroutine has given way, so the budget starts afresh.
        budget.refill();
    }
}

// Waits for room; a gone receiver drops the event.
asio::awaitable<void> deliver(NetworkNode& node, NodeEvent& event) {
    // The event is moved into a local before the await, and the caller's object is left
    // moved-from.
    NodeEvent value = std::move(event);
    // Suspends while event_tx is full, which is 256 entries by kNodeChannelCapacity. A false
    // result means the receiver is gone.
    bool sent = co_await node.event_tx.send(std::move(value));
    if (!sent) p2p::log::debug(kNetworkLogTarget, "Node event dropped: the application takes no more events");
}

// The routing table may refuse an address (a full bucket, our own id); the address is dropped.
void add_to_routing_table(NetworkNode& node, const p2p::PeerId& peer, const p2p::Multiaddr& address) {
    // Only the failed outcome is acted on; every other routing update passes silently.
    auto update = node.swarm->behaviour().kademlia.add_address(peer, address);
    if (update == p2p::kad::RoutingUpdate::failed)
        p2p::log::debug(kNetworkLogTarget, "Kademlia took no address {} for {}", address.to_string(), peer.to_base58());
}

// The event to announce `peer`, when it was not announced yet.
std::optional<NodeEvent> announce(NetworkNode& node, const p2p::PeerId& peer) {
    // insert reports false for a peer already in known_peers, so each peer is announced once until
    // a closed connection erases it.
    if (!node.known_peers.insert(peer).second) return std::nullopt;
    return NodeEvent(PeerDiscovered{peer});
}

// --- commands: none pauses ---------------------------------------------------

void handle_command(NetworkNode& node, NodeCommand command) {
    // Every branch only starts work on the swarm or a behaviour and returns. Outcomes come back
    // later as swarm events, so a command never suspends the loop.
    NodeBehaviour& behaviour = node.swarm->behaviour();
    if (auto* send = std::get_if<SendDirect>(&command)) {
        p2p::log::info(kNetworkLogTarget, "Sending direct message to {}", send->peer.to_base58());
        (void)behaviour.request_response.send_request(send->peer, std::move(send->request));
    } else if (auto* publish = std::get_if<Publish>(&command)) {
        auto id = behaviour.gossipsub.publish(p2p::gossipsub::TopicHash::identity(publish->topic),
                                              std::move(publish->data));
        // A failed publish is only logged; whoever sent the command is never told.
        if (!id) p2p::log::warn(kNetworkLogTarget, "Failed to publish gossip: {}", id.error().describe());
    } else if (auto* subscribe = std::get_if<Subscribe>(&command)) {
        auto subscribed = behaviour.gossipsub.subscribe(p2p::gossipsub::TopicHash::identity(subscribe->topic));
        if (!subscribed)
            p2p::log::warn(kNetworkLogTarget, "Failed to subscribe to topic: {}", subscribed.error().describe());
    } else if (auto* put = std::get_if<PutRecord>(&command)) {
        p2p::kad::Record record{put->key, std::move(put->value), std::nullopt, std::nullopt};
        // A failure of the started put arrives later as a query result and is only logged, by
        // note_failed_query.
        auto query = behaviour.kademlia.put_record(std::move(record), 1);
        if (!query) p2p::log::warn(kNetworkLogTarget, "Failed to put DHT record: {}", query.error().describe());
    } else if (auto* get = std::get_if<GetRecord>(&command)) {
        (void)behaviour.kademlia.get_record(get->key);
    } else if (auto* dial = std::get_if<Dial>(&command)) {
        // The address text is built once so that both log lines show the same string.
        std::string text = dial->address.to_string();
        p2p::log::info(kNetworkLogTarget, "Dialing {}", text);
        auto dialed = node.swarm->dial(p2p::swarm::DialOpts::to_address(dial->address));
        if (!dialed) p2p::log::error(kNetworkLogTarget, "Failed to dial {}: {}", text, dialed.error().describe());
    }
}

// --- network events that deliver at most one NodeEvent ------------------------

// Query failures reach nobody: the lookup or put is simply not retried.
void note_failed_query(const p2p::kad::QueryResult& result) {
    // Only failed puts and failed bootstrap steps are logged. Any other result, successful ones
    // included, is ignored here.
    if (auto* put = std::get_if<p2p::kad::PutRecordResult>(&result)) {
        if (auto* failed = std::get_if<p2p::kad::PutRecordError>(put)) {
            // Besides timeout, every other kind is reported as a failed quorum, together with how
            // many peers stored the record.
            const bool timed_out = failed->kind == p2p::kad::PutRecordError::Kind::timeout;
            p2p::log::debug(kNetworkLogTarget, "DHT record put dropped: {}, stored by {} of quorum {}",
                            timed_out ? "timed out" : "quorum failed", failed->success.size(), failed->quorum);
        }
    } else if (auto* bootstrap = std::get_if<p2p::kad::BootstrapResult>(&result)) {
        if (auto* failed = std::get_if<p2p::kad::BootstrapError>(bootstrap))
            p2p::log::debug(kNetworkLogTarget, "Kademlia bootstrap step towards {} dropped: no answer",
                            failed->peer.to_base58());
    }
}

// Turns one Kademlia event into at most one NodeEvent. Only a routing update for a new peer and a
// found record produce one.
std::optional<NodeEvent> on_kademlia(NetworkNode& node, p2p::kad::Event& event) {
    if (auto* routed = std::get_if<p2p::kad::RoutingUpdated>(&event)) {
        p2p::log::debug(kNetworkLogTarget, "Kademlia routing updated: {}", routed->peer.to_base58());
        // A routing update shares the known_peers check with mDNS, so a peer found both ways is
        // announced once.
        return announce(node, routed->peer);
    }
    auto* progressed = std::get_if<p2p::kad::OutboundQueryProgressed>(&event);
    if (!progressed) return std::nullopt;
    // Any result other than a record lookup goes to note_failed_query.
    auto* lookup = std::get_if<p2p::kad::GetRecordResult>(&progressed->result);
    if (!lookup) {
        note_failed_query(progressed->result);
        return std::nullopt;
    }
    if (auto* failed = std::get_if<p2p::kad::GetRecordError>(lookup)) {
        // Any lookup error other than Timeout is logged as "not found".
        const bool timed_out = std::holds_alternative<p2p::kad::GetRecordError::Timeout>(failed->value);
        p2p::log::debug(kNetworkLogTarget, "DHT record lookup dropped: {}", timed_out ? "timed out" : "not found");
        return std::nullopt;
    }
    auto* ok = std::get_if<p2p::kad::GetRecordOk>(lookup);
    if (!ok) return std::nullopt;
    auto* found = std::get_if<p2p::kad::GetRecordOk::FoundRecord>(&ok->value);
    // Lookup successes that carry no FoundRecord give nothing to the application.
    if (!found) return std::nullopt;
    p2p::kad::Record& record = found->record.record;
    // The key is copied and the value is moved out of the event.
    return NodeEvent(RecordFound{record.key, std::move(record.value)});
}

std::optional<NodeEvent> on_mdns_discovered(NetworkNode& node, const p2p::mdns::PeerAddress& pair) {
    p2p::log::info(kNetworkLogTarget, "mDNS discovered peer: {} at {}", pair.first.to_base58(),
                   pair.second.to_string());
    // The address is offered to the routing table first. A refusal there does not stop the
    // announcement.
    add_to_routing_table(node, pair.first, pair.second);
    return announce(node, pair.first);
}

std::optional<NodeEvent> on_gossipsub(p2p::gossipsub::Event& event) {
    auto* received = std::get_if<p2p::gossipsub::events::Message>(&event);
    if (!received) return std::nullopt;
    // The topic is copied into a named string; the source and data are moved out of the received
    // message.
    std::string topic = received->message.topic.as_string();
    p2p::log::debug(kNetworkLogTarget, "Gossip message on topic '{}' from {}", topic,
                    received->propagation_source.to_debug_string());
    return NodeEvent(GossipMessage{std::move(received->message.source), std::move(topic),
                                   std::move(received->message.data)});
}

void on_identify(NetworkNode& node, const p2p::identify::Event& event) {
    if (auto* failed = std::get_if<p2p::identify::ExchangeFailed>(&event)) {
        p2p::log::debug(kNetworkLogTarget, "Identify exchange with {} dropped: {}", failed->peer.to_base58(),
                        failed->error.describe());
        return;
    }
    auto* received = std::get_if<p2p::identify::Received>(&event);
    if (!received) return;
    p2p::log::debug(kNetworkLogTarget, "Identified peer {}: {}", received->peer.to_base58(),
                    received->info.protocol_version);
    // Every listen address the peer reports is offered to the routing table, and each refusal is
    // logged separately.
    for (const auto& address : received->info.listen_addrs) add_to_routing_table(node, received->peer, address);
}

// Of the plain swarm events, only a closed connection for a known peer yields a NodeEvent; the
// rest are at most logged.
std::optional<NodeEvent> on_swarm(NetworkNode& node, const SwarmEvent& event) {
    if (auto* listening = std::get_if<ev::NewListenAddr>(&event)) {
        p2p::log::info(kNetworkLogTarget, "Listening on {}", listening->address.to_string());
        return std::nullopt;
    }
    if (auto* closed = std::get_if<ev::ConnectionClosed>(&event)) {
        // Any closed connection withdraws the peer, whatever others remain.
        if (node.known_peers.erase(closed->peer) == 0) return std::nullopt;
        // Erasing the peer lets a later discovery announce it again.
        return NodeEvent(PeerDisconnected{closed->peer});
    }
    if (auto* outgoing = std::get_if<ev::OutgoingConnectionError>(&event)) {
        // With no peer id, both " to " and the id print as empty strings.
        p2p::log::debug(kNetworkLogTarget, "Outgoing connection{}{} dropped: {}", outgoing->peer ? " to " : "",
                        outgoing->peer ? outgoing->peer->to_base58() : "", outgoing->error.describe());
    } else if (auto* incoming = std::get_if<ev::IncomingConnectionError>(&event)) {
        p2p::log::debug(kNetworkLogTarget, "Incoming connection from {} dropped: {}",
                        incoming->remote_address.to_string(), incoming->error.describe());
    } else if (auto* listener = std::get_if<ev::ListenerClosed>(&event); listener && listener->error) {
        p2p::log::debug(kNetworkLogTarget, "Listener closed: {}", listener->error->describe());
    }
    return std::nullopt;
}

NodeEvent direct_message_event(const p2p::PeerId& peer, DmRequest request) {
    return NodeEvent(DirectMessage{peer, std::move(request)});
}
NodeEvent direct_response_event(const p2p::PeerId& peer, DmResponse response) {
    return NodeEvent(DirectResponse{peer, std::move(response)});
}

// The fixed answer given to every non-content request once it has been delivered.
DmResponse accepted_response() {
    DmResponse response;
    response.accepted = true;
    response.status = 200;
    return response;
}

void answer(NetworkNode& node, const p2p::PeerId& peer, rr::ResponseChannel<DmResponse>& channel,
            DmResponse& response) {
    // A channel that is gone gives the response back; it is dropped.
    auto returned = node.swarm->behaviour().request_response.send_response(std::move(channel), std::move(response));
    // A returned response means the channel was already gone, so the response goes nowhere.
    if (returned)
        p2p::log::debug(kNetworkLogTarget, "Response to {} dropped: the request is gone", peer.to_base58());
}

// --- network events that may pause -------------------------------------------

// A content request is served at once; any other request is delivered first
// and only then accepted, so a slow application delays the answer.
asio::awaitable<void> on_inbound_request(NetworkNode& node, const p2p::PeerId& peer, DmInbound& inbound) {
    // The channel is taken out first, because the request is moved away below.
    rr::ResponseChannel<DmResponse> channel = std::move(inbound.channel);
    if (inbound.request.msg_type == kContentRequest) {
        // serve_content_request reads the file synchronously on this loop and never throws; it
        // returns the 403 or 404 shape instead.
        DmResponse served = serve_content_request(peer, inbound.request);
        answer(node, peer, channel, served);
        co_return;
    }
    p2p::log::info(kNetworkLogTarget, "Direct message from {}", peer.to_base58());
    NodeEvent message = direct_message_event(peer, std::move(inbound.request));
    // The peer gets its answer only after deliver returns. Until then the loop handles neither
    // commands nor swarm events.
    co_await deliver(node, message);
    DmResponse accepted = accepted_response();
    answer(node, peer, channel, accepted);
}

// A failed exchange reaches neither the application nor the peer: the request is gone.
void note_failed_exchange(const DmEvent& event) {
    if (auto* outbound = std::get_if<rr::OutboundFailure>(&event)) {
        p2p::log::debug(kNetworkLogTarget, "Direct request to {} dropped: {}", outbound->peer.to_base58(),
                        outbound->error.describe());
    } else if (auto* inbound = std::get_if<rr::InboundFailure>(&event)) {
        p2p::log::debug(kNetworkLogTarget, "Direct request from {} dropped: {}", inbound->peer.to_base58(),
                        inbound->error.describe());
    }
}

asio::awaitable<void> on_request_response(NetworkNode& node, DmEvent& event) {
    if (auto* failed = std::get_if<rr::OutboundFailure>(&event)) {
        p2p::log::debug(kNetworkLogTarget, "Dropped failed DM request to {}: {}", failed->peer.to_base58(),
                        failed->error.describe());
        co_return;
    }
    if (auto* failed = std::get_if<rr::InboundFailure>(&event)) {
        p2p::log::debug(kNetworkLogTarget, "Dropped failed DM request from {}: {}", failed->peer.to_base58(),
                        failed->error.describe());
        co_return;
    }
    auto* message = std::get_if<DmMessage>(&event);
    if (!message) {
        note_failed_exchange(event);
        co_return;
    }
    if (auto* inbound = std::get_if<DmInbound>(&message->message)) {
        co_await on_inbound_request(node, message->peer, *inbound);
        co_return;
    }
    // Any message that is not a request is taken as a response. Under std::get, another
    // alternative would throw bad_variant_access.
    auto& response = std::get<rr::Response<DmResponse>>(message->message);
    p2p::log::debug(kNetworkLogTarget, "DM response from {}", message->peer.to_base58());
    NodeEvent answered = direct_response_event(message->peer, std::move(response.response));
    co_await deliver(node, answered);
}

// Each pair is logged and added; a newly announced peer is delivered before the next pair.
asio::awaitable<void> on_mdns(NetworkNode& node, p2p::mdns::Event& event) {
    // Expired peers stay in known_peers and in the routing table; only a closed connection removes
    // a peer from known_peers.
    if (auto* expired = std::get_if<p2p::mdns::Expired>(&event)) {
        for (const auto& pair : expired->peers)
            p2p::log::debug(kNetworkLogTarget, "mDNS peer expired: {}", pair.first.to_base58());
        co_return;
    }
    // Every mDNS event that is not Expired is taken as Discovered.
    auto& discovered = std::get<p2p::mdns::Discovered>(event);
    for (const auto& pair : discovered.peers) {
        std::optional<NodeEvent> announced = on_mdns_discovered(node, pair);
        // Each delivery may pause, so later pairs wait for the application.
        if (announced) co_await deliver(node, *announced);
    }
}

asio::awaitable<void> on_behaviour(NetworkNode& node, NodeBehaviourEvent& event) {
    // Holds the event of the branches that return one. The mDNS and request-response branches
    // deliver for themselves.
    std::optional<NodeEvent> single;
    if (auto* kad = std::get_if<p2p::kad::Event>(&event)) {
        single = on_kademlia(node, *kad);
    } else if (auto* mdns = std::get_if<p2p::mdns::Event>(&event)) {
        co_await on_mdns(node, *mdns);
    } else if (auto* gossip = std::get_if<p2p::gossipsub::Event>(&event)) {
        single = on_gossipsub(*gossip);
    } else if (auto* identify = std::get_if<p2p::identify::Event>(&event)) {
        on_identify(node, *identify);
    } else if (auto* dm = std::get_if<DmEvent>(&event)) {
        co_await on_request_response(node, *dm);
    }
    if (single) co_await deliver(node, *single);
}

asio::awaitable<void> handle_item(NetworkNode& node, NodeItem& item) {
    // Commands are handled without suspending; only swarm events can wait on deliver.
    if (auto* command = std::get_if<NodeCommand>(&item)) {
        handle_command(node, std::move(*command));
        co_return;
    }
    auto& event = std::get<SwarmEvent>(item);
    if (auto* behaviour = std::get_if<ev::Behaviour<NodeBehaviourEvent>>(&event)) {
        co_await on_behaviour(node, behaviour->event);
        co_return;
    }
    std::optional<NodeEvent> reported = on_swarm(node, event);
    if (reported) co_await deliver(node, *reported);
}

}  // namespace

// Returns only when the listen step fails; after that it loops without end.
asio::awaitable<p2p::Result<void>> NetworkNode::run(std::uint16_t port) {
    std::string text = fmt::format("/ip4/0.0.0.0/tcp/{}", port);
    auto address = p2p::Multiaddr::from_string(text);
    if (!address) {
        p2p::Result<void> invalid = address.context("Invalid listen address");
        co_return invalid;
    }
    auto listener = swarm->listen_on(*address);
    if (!listener) {
        p2p::Result<void> refused = listener.error();
        co_return refused;
    }
    p2p::log::info(kNetworkLogTarget, "VORN node listening on port {}", port);

    // wake and budget live for the whole loop, so the budget carries over from one item to the
    // next.
    p2p::rt::Notify wake;
    p2p::rt::CoopBudget budget;
    for (;;) {
        NodeItem item = co_await run_select(*this, wake, budget);
        // Each item is finished before the next select, so a delivery waiting on a full event
        // channel holds up both commands and swarm polling.
        co_await handle_item(*this, item);
    }
}

}  // namespace vorn
