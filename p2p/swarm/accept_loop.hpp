// A listener's side of the swarm: the accept loop that admits each inbound
// connection against the limits and starts its upgrade, and what listener tasks
// report to the swarm core.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/runtime/channel.hpp"
#include "p2p/swarm/connection_limits.hpp"
#include "p2p/swarm/finished_upgrade.hpp"
#include "p2p/swarm/types.hpp"
#include "p2p/swarm/upgrade.hpp"
#include "p2p/transport/tcp_transport.hpp"

namespace p2p::swarm {

struct ListenerEvent {
    struct NewAddress {
        ListenerId listener;
        Multiaddr address;
    };
    struct Incoming {
        ConnectionId id;
        Multiaddr local;
        Multiaddr remote;
    };
    struct Closed {
        ListenerId listener;
        std::optional<Error> error;
    };
    struct ExpiredAddress {
        ListenerId listener;
        Multiaddr address;
    };
    std::variant<NewAddress, Incoming, Closed, ExpiredAddress> value;
};

// Where the loop takes connections from: a listening socket, or in tests a
// stand-in that fails on demand.
struct AcceptSource {
    // The next connection; its socket runs on the executor given.
    std::function<boost::asio::awaitable<Result<transport::TcpConnection>>(boost::asio::any_io_executor)> accept;
    // False once the listener was closed: the loop then ends.
    std::function<bool()> is_open;
};

AcceptSource tcp_accept_source(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);

// What every listener task of one swarm shares.
struct AcceptContext {
    std::shared_ptr<const UpgradeConfig> upgrade;
    rt::Sender<ListenerEvent> events;
    rt::Sender<FinishedUpgrade> done;
    std::shared_ptr<std::atomic<ConnectionId>> ids;
    std::chrono::milliseconds timeout;
    multistream::NegotiationConfig negotiation;
    std::function<boost::asio::any_io_executor()> place;
    std::shared_ptr<IncomingLimiter> limiter;
};

// Announces `addresses`, then accepts until the source is closed and reports
// ListenerEvent::Closed. Each connection is reported Incoming and its upgrade
// ends in one FinishedUpgrade (inbound) on `context->done`.
boost::asio::awaitable<void> accept_loop(ListenerId listener, std::vector<Multiaddr> addresses, AcceptSource source,
                                         std::shared_ptr<const AcceptContext> context);

}  // namespace p2p::swarm
