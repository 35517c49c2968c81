// An mDNS behaviour driven by hand, without a swarm around it, and the loop
// that runs it until a condition holds; for the tests on a linked namespace.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/protocols/mdns/behaviour.hpp"

namespace vorn::test {

struct DrivenNode {
    p2p::PeerId id = p2p::PeerId::random();
    std::unique_ptr<p2p::mdns::Behaviour> behaviour;
    std::vector<p2p::mdns::PeerAddress> discovered;
    std::vector<p2p::mdns::PeerAddress> expired;

    bool has_discovered(const p2p::PeerId& peer, const p2p::Multiaddr& address) const;
    bool has_expired(const p2p::PeerId& peer) const;
};

// A node listening (as far as mDNS knows) on `listen`; nothing on failure.
std::unique_ptr<DrivenNode> make_node(const std::string& listen, p2p::mdns::Config config = {});

// Polls each node until it has nothing more, recording its events.
void poll_all(boost::asio::io_context& io, const std::vector<DrivenNode*>& nodes);

inline constexpr auto kWaitLimit = std::chrono::seconds(10);

// Runs the behaviours' tasks and polls the behaviours after every step until
// `done` holds or the limit passes; `each` runs after every poll.
bool drive(boost::asio::io_context& io, const std::vector<DrivenNode*>& nodes, const std::function<bool()>& done,
           std::chrono::steady_clock::duration limit = kWaitLimit, const std::function<void()>& each = {});

// A tag unique to this process and test, for namespace names.
std::string test_tag();

}  // namespace vorn::test
