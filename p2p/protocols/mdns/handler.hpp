// The mDNS connection handler does nothing: discovery runs over its own
// multicast sockets, so it opens and accepts no streams, takes no commands,
// sends no events and never holds a connection open.
#pragma once

#include "p2p/swarm/handler.hpp"

namespace p2p::mdns {

class Handler final : public swarm::ConnectionHandler {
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
    std::optional<swarm::HandlerAction> poll(swarm::HandlerContext&) override { return std::nullopt; }
};

}  // namespace p2p::mdns
