// Dialling one connection, as go-libp2p's dial worker does: the addresses are
// tried in the order given (duplicates dropped), a few at once; a name is
// resolved when its turn comes and the addresses it stands for are tried next.
// The first address that connects and upgrades wins; the others are dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/runtime/channel.hpp"
#include "p2p/swarm/finished_upgrade.hpp"
#include "p2p/swarm/upgrade.hpp"
#include "p2p/transport/dns_resolver.hpp"

namespace p2p::swarm {

// What every dial of one swarm is made with.
struct DialOptions {
    std::shared_ptr<const UpgradeConfig> upgrade;
    std::optional<transport::DnsResolver> resolver;  // none: names fail to dial
    std::function<boost::asio::any_io_executor()> connection_executor;
    std::chrono::milliseconds timeout;  // per address, and per name resolved
    std::size_t concurrency;            // addresses tried at the same time
};

// Whether an address can be dialled at all: TCP on an IP address, or a name
// when there is a resolver for it.
Result<void> check_dialable(const Multiaddr& address, bool have_resolver);

// `addresses` in order, each once.
std::vector<Multiaddr> dial_order(std::vector<Multiaddr> addresses);

// Starts dialling connection `id` on `executor`; exactly one FinishedUpgrade
// (outbound) goes to `done` when the dial ends.
void start_dial(const boost::asio::any_io_executor& executor, const DialOptions& options, ConnectionId id,
                std::optional<PeerId> peer, std::vector<Multiaddr> addresses, rt::Sender<FinishedUpgrade> done);

}  // namespace p2p::swarm
