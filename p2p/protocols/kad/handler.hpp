// The per-connection side of Kademlia: answers inbound requests (through the
// behaviour, which holds the table and the store), sends the behaviour's
// requests on fresh streams, and tells the behaviour once the remote is known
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
#include "p2p/protocols/kad/message.hpp"
#include "p2p/swarm/handler.hpp"

namespace p2p::kad {

// Handler -> behaviour.
struct HandlerProtocolConfirmed {};
struct HandlerInboundRequest {
    std::uint64_t request_id = 0;
    Message message;
};
struct HandlerResponse {
    QueryId query = 0;
    std::optional<Message> message;  // none for requests that get no answer
};
struct HandlerRequestFailed {
    QueryId query = 0;
    Error error;
};

// Behaviour -> handler.
struct HandlerSendRequest {
    QueryId query = 0;
    Message message;
};
struct HandlerSendResponse {
    std::uint64_t request_id = 0;
    Message message;
};
struct HandlerResetInbound {
    std::uint64_t request_id = 0;
};
// An inbound request that gets no answer (ADD_PROVIDER) was taken in: the
// stream reads its next request only now, so a flood waits for the behaviour.
struct HandlerInboundHandled {
    std::uint64_t request_id = 0;
};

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
