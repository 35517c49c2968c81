// The per-connection side of Kademlia: answers inbound requests (through the
// engine, which holds the table and the store), sends the behaviour's
// requests on fresh streams, and tells the engine once the remote is known
// to speak the protocol.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/protocols/kad/config.hpp"
#include "p2p/protocols/kad/events.hpp"
#include "p2p/swarm/handler.hpp"

namespace p2p::kad {

struct HandlerSettings {
    std::vector<std::string> protocols;
    std::size_t max_packet_size = 16 * 1024;
    std::chrono::milliseconds request_timeout{10'000};
    std::size_t max_streams = 32;
    bool accept_inbound = true;

    static HandlerSettings from(const Config& config) {
        return {config.protocol_names, config.max_packet_size, config.request_timeout,
                config.max_streams_per_connection, config.mode == Mode::server};
    }
};

namespace detail {
struct HandlerShared;
}

class Handler final : public swarm::ConnectionHandler {
public:
    explicit Handler(HandlerSettings settings);
    ~Handler() override;

    std::vector<std::string> inbound_protocols() const override;
    void on_inbound_stream(std::string protocol, ByteStreamPtr stream) override;
    void on_outbound_stream(std::string protocol, ByteStreamPtr stream, AnyValue info) override;
    void on_outbound_failure(AnyValue info, Error error) override;
    void on_behaviour_command(AnyValue command) override;
    void on_remote_protocols(const std::vector<std::string>& protocols) override;
    bool keep_alive() const override;
    std::optional<swarm::HandlerAction> poll(swarm::HandlerContext& cx) override;

private:
    void confirm_protocol();

    std::shared_ptr<detail::HandlerShared> shared_;
};

}  // namespace p2p::kad
