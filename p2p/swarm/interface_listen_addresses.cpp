/*
 * Follows the host's interface addresses for a listener bound to an unspecified address.
 * follow_interface_addresses picks the IPv4 or IPv6 watch from the bound family. start_following
 * opens that watch, spawns `follow` on the watch's strand, and returns a handle whose stop ends
 * the watch. `follow` keeps its own copy of the listener's known addresses and turns each
 * non-link-local change into a multiaddr with the listener's port. It passes the sink only real
 * additions and removals, awaiting each before the next.
 */
#include "p2p/swarm/interface_listen_addresses.hpp"

#include <algorithm>

#include "p2p/log/log.hpp"
#include "p2p/log/targets.hpp"
#include "p2p/runtime/task.hpp"
#include "p2p/transport/address_watch.hpp"
#include "p2p/transport/tcp_transport.hpp"

namespace p2p::swarm {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// These overloads let `follow` be one template for both families, picking the address type from
// the event type.
asio::ip::address ip_of(const transport::AddressEvent& change) { return asio::ip::address_v4(change.address); }
asio::ip::address ip_of(const transport::Address6Event& change) { return asio::ip::address_v6(change.address); }

// The watch and the sink ride in the coroutine's parameters, so they live as long as it runs.
template <class Event>
asio::awaitable<void> follow(std::shared_ptr<transport::BasicAddressWatch<Event>> watch, std::uint16_t port,
                             std::vector<Multiaddr> known, ListenAddressSink sink) {
    for (;;) {
        auto batch = co_await watch->next();
        if (!batch) {
            log::debug(log::target::kSwarm, "interface addresses no longer followed: {}", batch.error().describe());
            co_return;
        }
        // An empty batch, not an error, means the watch was stopped.
        if (!*batch) co_return;  // the listener went
        for (const auto& change : **batch) {
            if (change.is_link_local()) continue;
            auto address = transport::to_multiaddr(tcp::endpoint(ip_of(change), port));
            auto at = std::find(known.begin(), known.end(), address);
            const bool added = change.kind == transport::AddressChange::added;
            // An add of an address already known, or a removal of one never known, is skipped.
            // Known [A] with "add A" is skipped, while "remove B" is skipped too.
            if (added == (at != known.end())) continue;  // already known, or never was
            if (added)
                known.push_back(address);
            else
                known.erase(at);
            ListenAddressChange reported{std::move(address), added};
            // Awaited, so the sink sees changes one at a time, in order.
            co_await sink(std::move(reported));
        }
    }
}

template <class Event>
std::shared_ptr<InterfaceFollowing> start_following(asio::any_io_executor executor, std::uint16_t port,
                                                    std::vector<Multiaddr> known, ListenAddressSink sink) {
    auto netlink = transport::open_address_watch<Event>();
    if (!netlink) {
        log::debug(log::target::kSwarm, "interface addresses not followed: {}", netlink.error().describe());
        // A null handle leaves the listener with the addresses it already reported.
        return nullptr;
    }
    auto watch = std::make_shared<transport::BasicAddressWatch<Event>>(std::move(executor), std::move(*netlink));
    rt::spawn_detached(watch->strand(), follow(watch, port, std::move(known), std::move(sink)), log::target::kSwarm);
    // The stop function holds the watch, keeping it alive while the handle exists.
    return std::make_shared<InterfaceFollowing>(InterfaceFollowing{[watch] { watch->stop(); }});
}

}  // namespace

std::shared_ptr<InterfaceFollowing> follow_interface_addresses(asio::any_io_executor executor,
                                                               const tcp::endpoint& bound,
                                                               std::vector<Multiaddr> known, ListenAddressSink sink) {
    // A listener bound to one specific address has nothing to follow.
    if (!bound.address().is_unspecified()) return nullptr;
    if (bound.address().is_v4())
        return start_following<transport::AddressEvent>(std::move(executor), bound.port(), std::move(known),
                                                        std::move(sink));
    return start_following<transport::Address6Event>(std::move(executor), bound.port(), std::move(known),
                                                     std::move(sink));
}

}  // namespace p2p::swarm
