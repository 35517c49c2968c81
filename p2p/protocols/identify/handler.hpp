// The per-connection side of identify: asks the remote at the start and every
// interval, answers its requests with our information, and applies its pushes.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/runtime/delay.hpp"
#include "p2p/protocols/identify/config.hpp"
#include "p2p/protocols/identify/events.hpp"
#include "p2p/swarm/handler.hpp"

namespace p2p::identify {

class Handler final : public swarm::ConnectionHandler {
public:
    // `observed_addr` is the remote's address as this connection sees it.
    Handler(std::shared_ptr<const Config> config, PeerId remote_peer, Multiaddr observed_addr, std::vector<Multiaddr> listen_addrs);
    ~Handler() override;

    std::vector<std::string> inbound_protocols() const override;
    void on_inbound_stream(std::string protocol, ByteStreamPtr stream) override;
    void on_outbound_stream(std::string protocol, ByteStreamPtr stream, AnyValue info) override;
    void on_outbound_failure(AnyValue info, p2p::Error error) override;
    void on_behaviour_command(AnyValue command) override;
    void on_local_protocols(const std::vector<std::string>& protocols) override;
    bool keep_alive() const override;
    std::optional<swarm::HandlerAction> poll(swarm::HandlerContext& cx) override;

    // State shared with the stream coroutines, which may outlive the handler.
    struct Shared;

private:
    Info local_info() const;
    void absorb(handler::ToBehaviour event);

    std::shared_ptr<const Config> config_;
    PeerId remote_peer_;
    Multiaddr observed_addr_;
    std::vector<Multiaddr> listen_addrs_;
    std::vector<std::string> local_protocols_;
    std::optional<Info> remote_info_;
    std::optional<rt::Delay> next_request_;  // none until the first poll: the first request goes out at once
    bool request_due_ = true;
    std::shared_ptr<Shared> shared_;
    std::deque<swarm::HandlerAction> actions_;
};

}  // namespace p2p::identify
