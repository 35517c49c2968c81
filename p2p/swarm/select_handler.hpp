// Two connection handlers as one: the composite of a behaviour made of members
// nests its members' handlers in pairs. Events and commands of the pair carry a
// tag, left or right, around the member's own value.
#pragma once

#include <algorithm>
#include <memory>
#include <utility>

#include "p2p/swarm/handler.hpp"

namespace p2p::swarm {

enum class Side { left, right };

// An event or command of a SelectHandler: which half it belongs to, and the
// half's own value (itself a Tagged when that half is a pair too).
struct Tagged {
    Side side;
    AnyValue value;
};

class SelectHandler final : public ConnectionHandler {
public:
    SelectHandler(ConnectionHandlerPtr left, ConnectionHandlerPtr right)
        : left_(std::move(left)), right_(std::move(right)) {}

    std::vector<std::string> inbound_protocols() const override {
        auto out = left_->inbound_protocols();
        for (auto& p : right_->inbound_protocols())
            if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
        return out;
    }

    void on_inbound_stream(std::string protocol, ByteStreamPtr stream) override {
        auto left = left_->inbound_protocols();
        if (std::find(left.begin(), left.end(), protocol) != left.end())
            left_->on_inbound_stream(std::move(protocol), std::move(stream));
        else
            right_->on_inbound_stream(std::move(protocol), std::move(stream));
    }

    void on_outbound_stream(std::string protocol, ByteStreamPtr stream, AnyValue info) override {
        auto* tagged = info.get_if<Tagged>();
        if (!tagged) return;
        half(tagged->side).on_outbound_stream(std::move(protocol), std::move(stream), std::move(tagged->value));
    }

    void on_outbound_failure(AnyValue info, Error error) override {
        auto* tagged = info.get_if<Tagged>();
        if (!tagged) return;
        half(tagged->side).on_outbound_failure(std::move(tagged->value), std::move(error));
    }

    void on_behaviour_command(AnyValue command) override {
        auto* tagged = command.get_if<Tagged>();
        if (!tagged) return;
        half(tagged->side).on_behaviour_command(std::move(tagged->value));
    }

    void on_local_protocols(const std::vector<std::string>& protocols) override {
        left_->on_local_protocols(protocols);
        right_->on_local_protocols(protocols);
    }
    void on_remote_protocols(const std::vector<std::string>& protocols) override {
        left_->on_remote_protocols(protocols);
        right_->on_remote_protocols(protocols);
    }

    bool keep_alive() const override { return left_->keep_alive() || right_->keep_alive(); }

    // The left half first, as the composite polls its members in order.
    std::optional<HandlerAction> poll(HandlerContext& cx) override {
        if (auto a = left_->poll(cx)) return wrap(Side::left, std::move(*a));
        if (auto a = right_->poll(cx)) return wrap(Side::right, std::move(*a));
        return std::nullopt;
    }

private:
    ConnectionHandler& half(Side side) { return side == Side::left ? *left_ : *right_; }

    static HandlerAction wrap(Side side, HandlerAction action) {
        if (auto* n = std::get_if<NotifyBehaviour>(&action))
            return NotifyBehaviour{AnyValue(Tagged{side, std::move(n->event)})};
        if (auto* o = std::get_if<OpenStream>(&action))
            return OpenStream{std::move(o->protocols), AnyValue(Tagged{side, std::move(o->info)})};
        return action;
    }

    ConnectionHandlerPtr left_;
    ConnectionHandlerPtr right_;
};

}  // namespace p2p::swarm
