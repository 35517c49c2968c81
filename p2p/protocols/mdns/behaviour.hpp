// mDNS peer discovery (libp2p discovery/mdns.md), IPv4 only: one task per
// interface address queries the local link for "_p2p._udp.local" and answers
// others' queries with our listen addresses; the behaviour turns what is heard
// into Discovered and Expired events and offers the addresses for dials.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "p2p/protocols/mdns/address_events.hpp"
#include "p2p/protocols/mdns/config.hpp"
#include "p2p/protocols/mdns/discovered_peers.hpp"
#include "p2p/runtime/delay.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::mdns {

class AddressWatcher;
class InterfaceTask;
class Mailbox;

// Pairs seen for the first time (a known pair that is heard again only has its
// lifetime extended), and pairs whose TTL ran out or that a full table pushed
// out for a newer one, in the order they occurred.
struct Discovered {
    std::vector<PeerAddress> peers;
};
struct Expired {
    std::vector<PeerAddress> peers;
};
using Event = std::variant<Discovered, Expired>;

class Behaviour final : public swarm::NetworkBehaviour<Event> {
public:
    // Subscribes to the host's interface address changes; that subscription's
    // failure is the error. Starts nothing: the tasks start at the first poll.
    static Result<std::unique_ptr<Behaviour>> create(PeerId local_peer, Config config = {});
    ~Behaviour() override;

    // Every address at which a peer is currently known.
    std::vector<Multiaddr> discovered_addresses(const PeerId& peer) const;

    Result<std::vector<Multiaddr>> handle_pending_outbound_connection(swarm::ConnectionId connection,
                                                                      const std::optional<PeerId>& peer,
                                                                      std::span<const Multiaddr> addresses,
                                                                      swarm::Role role) override;
    Result<swarm::ConnectionHandlerPtr> new_handler(const swarm::NewConnection& connection) override;
    void on_swarm_event(const swarm::FromSwarm& event) override;
    std::optional<swarm::ToSwarm<Event>> poll(swarm::PollContext& cx) override;

private:
    Behaviour(PeerId local_peer, Config config, OwnedFd netlink);

    void on_address_event(const AddressEvent& event, const boost::asio::any_io_executor& executor);
    void publish_listen_addresses();
    void report_discovered(PeerAddress pair);
    void report_expired(PeerAddress pair);

    // Interfaces are keyed by index and address: one task for each.
    using InterfaceKey = std::pair<std::uint32_t, std::array<std::uint8_t, 4>>;

    PeerId local_peer_;
    Config config_;
    OwnedFd netlink_;  // handed to the watcher at the first poll
    std::shared_ptr<Mailbox> mailbox_;
    std::shared_ptr<AddressWatcher> watcher_;
    std::map<InterfaceKey, std::shared_ptr<InterfaceTask>> interfaces_;
    std::vector<Multiaddr> listen_addresses_;
    DiscoveredPeers discovered_;
    std::optional<rt::Delay> expiry_timer_;
    std::deque<Event> pending_;
};

}  // namespace p2p::mdns
