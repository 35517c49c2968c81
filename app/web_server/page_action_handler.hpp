// Carrying out one page action: node commands and replies to the pages.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/protocol/page_action.hpp"
#include "app/state/app_state.hpp"

namespace vorn {

// What a WebSocket handler keeps for its actions: the shared state, and copies of
// the two fields that never change (own peer id text, command sender).
struct ActionContext {
    SharedAppState state;
    std::string own_peer_id;
    p2p::rt::Sender<NodeCommand> cmd_tx;
};

boost::asio::awaitable<void> carry_out_action(PageAction action, const ActionContext& context);

}  // namespace vorn
