// A listener on the unspecified IPv4 address is reachable at every interface
// address the host has now, not only those it had when it started: this
// follows them and reports each one that comes or goes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/transport/address_watch.hpp"

namespace p2p::swarm {

struct ListenAddressChange {
    Multiaddr address;
    bool added = true;
};
using ListenAddressSink = std::function<boost::asio::awaitable<void>(ListenAddressChange)>;

// Starts following for a listener bound to `bound`, which already reports
// `known`. None when `bound` is not the unspecified IPv4 address, or when the
// host's addresses cannot be watched (the listener keeps its first addresses).
std::shared_ptr<transport::AddressWatch> follow_interface_addresses(boost::asio::any_io_executor executor,
                                                                    const boost::asio::ip::tcp::endpoint& bound,
                                                                    std::vector<Multiaddr> known,
                                                                    ListenAddressSink sink);

}  // namespace p2p::swarm
