// mDNS peer discovery (libp2p discovery/mdns.md), IPv4 only: one task per
// interface address queries the local link for "_p2p._udp.local" and answers
// others' queries with our listen addresses; the behaviour turns what is heard
// into Discovered and Expired events and offers the addresses for dials.
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "p2p/protocols/mdns/config.hpp"
#include "p2p/protocols/mdns/discovered_peers.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::mdns {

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
    // Refuses a config that fails validate_config, then subscribes to the host's
    // interface address changes; that subscription's failure is the error as the
    // system gave it. Starts nothing: the tasks start at the first poll.
    static Result<Behaviour> create(Config config);

    // The tasks run against state this object owns through one pointer, so a
    // move hands them over whole; a replaced or destroyed behaviour stops its tasks.
    Behaviour(Behaviour&&) noexcept;
    Behaviour& operator=(Behaviour&&) noexcept;
    ~Behaviour() override;

    const Config& config() const noexcept;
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
    struct State;
    explicit Behaviour(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace p2p::mdns
