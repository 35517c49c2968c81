// A listener on the unspecified address (0.0.0.0 or ::) is reachable at every
// interface address of its family the host has now, not only those it had when
// it started: this follows them and reports each one that comes or goes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"

namespace p2p::swarm {

struct ListenAddressChange {
    Multiaddr address;
    bool added = true;
};
using ListenAddressSink = std::function<boost::asio::awaitable<void>(ListenAddressChange)>;

// The following of one listener's addresses; `stop` ends it (from any thread).
struct InterfaceFollowing {
    std::function<void()> stop;
};

// Starts following for a listener bound to `bound`, which already reports
// `known`. None when `bound` is not an unspecified address, or when the host's
// addresses cannot be watched (the listener keeps its first addresses). IPv6
// link-local addresses are left out: nobody can dial them without their zone.
std::shared_ptr<InterfaceFollowing> follow_interface_addresses(boost::asio::any_io_executor executor,
                                                               const boost::asio::ip::tcp::endpoint& bound,
                                                               std::vector<Multiaddr> known, ListenAddressSink sink);

}  // namespace p2p::swarm
