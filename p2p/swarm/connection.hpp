// One established connection: the muxed session and the behaviour's handler,
// driven by a task on the connection's strand. It meets the swarm only through
// two bounded channels: commands in, events out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <variant>

#include "p2p/base/any_value.hpp"
#include "p2p/runtime/channel.hpp"
#include "p2p/swarm/config.hpp"
#include "p2p/swarm/handler.hpp"
#include "p2p/yamux/session.hpp"

namespace p2p::swarm {

// From a connection to the swarm.
struct HandlerEventOut {
    AnyValue event;
};
struct ConnectionEnded {
    std::optional<Error> cause;  // none: closed by us (idle, or asked to)
};
using ConnectionEvent = std::variant<HandlerEventOut, ConnectionEnded>;

struct ConnectionChannels {
    rt::Receiver<AnyValue> commands;
    rt::Sender<ConnectionEvent> events;
};

// Runs the connection until it ends; the last event sent is ConnectionEnded.
// Dropping every sender of `commands` closes the connection.
void spawn_connection(std::shared_ptr<yamux::Session> session, ConnectionHandlerPtr handler,
                      ConnectionChannels channels, const SwarmConfig& config);

}  // namespace p2p::swarm
