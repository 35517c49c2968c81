// Creating the shared application state.
#include "app/state/app_state.hpp"

namespace vorn {

SharedAppState make_app_state(std::string own_peer_id, p2p::rt::Sender<NodeCommand> cmd_tx) {
    return p2p::rt::make_locked<AppState>(
        AppState{std::move(own_peer_id), {}, {}, std::nullopt, std::move(cmd_tx), {}});
}

}  // namespace vorn
