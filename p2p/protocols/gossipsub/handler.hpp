// The per-connection side of gossipsub: one long-lived outbound stream that
// carries our frames, and the peer's inbound stream whose frames are decoded
// here, on the connection's strand, and passed up as RPC values.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "p2p/protocols/gossipsub/events.hpp"
#include "p2p/protocols/gossipsub/types.hpp"
#include "p2p/swarm/handler.hpp"

namespace p2p::gossipsub {

struct HandlerSettings {
    std::vector<std::string> protocols;
    std::size_t max_frame_size = 0;
    std::size_t send_queue_size = 0;
    std::size_t max_send_queue_bytes = 0;
    std::uint32_t max_outbound_stream_attempts = 0;
};

class Handler final : public swarm::ConnectionHandler {
public:
    explicit Handler(HandlerSettings settings);
    ~Handler() override;

    std::vector<std::string> inbound_protocols() const override { return settings_.protocols; }
    void on_inbound_stream(std::string protocol, ByteStreamPtr stream) override;
    void on_outbound_stream(std::string protocol, ByteStreamPtr stream, AnyValue info) override;
    void on_outbound_failure(AnyValue info, Error error) override;
    void on_behaviour_command(AnyValue command) override;
    bool keep_alive() const override;
    std::optional<swarm::HandlerAction> poll(swarm::HandlerContext& cx) override;

    // Bytes of frames waiting to be written.
    std::size_t queued_bytes() const;

    struct Shared;

private:
    HandlerSettings settings_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace p2p::gossipsub
