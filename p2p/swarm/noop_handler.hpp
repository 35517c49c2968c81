// A handler that opens and accepts no streams, takes no commands, sends no
// events and never holds its connection open: the handler of behaviours that
// work outside connections, such as mDNS over its own multicast sockets.
#pragma once

#include "p2p/swarm/handler.hpp"

namespace p2p::swarm {

class NoopHandler final : public ConnectionHandler {
public:
    std::vector<std::string> inbound_protocols() const override { return {}; }
    void on_inbound_stream(std::string, ByteStreamPtr stream) override {
        if (stream) stream->reset();
    }
    void on_outbound_stream(std::string, ByteStreamPtr stream, AnyValue) override {
        if (stream) stream->reset();
    }
    void on_outbound_failure(AnyValue, Error) override {}
    void on_behaviour_command(AnyValue) override {}
    std::optional<HandlerAction> poll(HandlerContext&) override { return std::nullopt; }
};

}  // namespace p2p::swarm
