// The per-connection side of a protocol. A handler lives inside its connection's
// task, on that connection's strand: it accepts and opens streams for its
// protocols and talks to its behaviour through events (up) and commands (down).
// Like the behaviour it is polled: `poll` never blocks and, when it has nothing to
// do, makes sure the context's waker is woken once it has.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/base/any_value.hpp"
#include "p2p/runtime/waker.hpp"
#include "p2p/stream/byte_stream.hpp"
#include "p2p/swarm/types.hpp"

namespace p2p::swarm {

struct HandlerContext {
    rt::Waker waker;
    boost::asio::any_io_executor executor;  // the connection's strand
};

// Actions a handler asks of its connection.
struct NotifyBehaviour {
    AnyValue event;
};
struct OpenStream {
    std::vector<std::string> protocols;  // proposed in order
    AnyValue info;                       // handed back with the stream or the failure
};
// The remote turned out to support these protocols (identify learns them);
// every handler of the connection is told.
struct ReportRemoteProtocols {
    std::vector<std::string> protocols;
};
struct CloseConnection {};
using HandlerAction = std::variant<NotifyBehaviour, OpenStream, ReportRemoteProtocols, CloseConnection>;

class ConnectionHandler {
public:
    virtual ~ConnectionHandler() = default;

    // The protocols this handler accepts on inbound streams.
    virtual std::vector<std::string> inbound_protocols() const = 0;

    virtual void on_inbound_stream(std::string protocol, ByteStreamPtr stream) = 0;
    virtual void on_outbound_stream(std::string protocol, ByteStreamPtr stream, AnyValue info) = 0;
    virtual void on_outbound_failure(AnyValue info, Error error) = 0;
    virtual void on_behaviour_command(AnyValue command) = 0;

    // Every protocol the connection accepts inbound (all handlers together), told
    // once when the connection starts.
    virtual void on_local_protocols(const std::vector<std::string>& protocols) {}
    virtual void on_remote_protocols(const std::vector<std::string>& protocols) {}

    // True while the handler wants the connection kept open even with no stream.
    virtual bool keep_alive() const { return false; }

    virtual std::optional<HandlerAction> poll(HandlerContext& cx) = 0;
};

using ConnectionHandlerPtr = std::unique_ptr<ConnectionHandler>;

}  // namespace p2p::swarm
