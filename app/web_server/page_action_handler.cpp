// Page actions turned into node commands and page replies.
//
// Waiting policy: no task waits on the command channel while it holds the lock of
// AppState. The node loop may be waiting on the event channel, whose reader (the
// forwarder) needs that lock; a handler that sent a command under the lock could
// close that circle. So commands go out first, without the lock, and the reply is
// broadcast afterwards under the lock (the broadcast's waits on pages are bounded,
// see broadcast.hpp). "register" thus still hands PutRecord over before anyone
// hears "name_registered".
#include "app/web_server/page_action_handler.hpp"

#include <chrono>

#include "app/protocol/page_messages.hpp"
#include "app/protocol/room_payload.hpp"
#include "app/startup/logging_setup.hpp"
#include "app/state/broadcast.hpp"
#include "core/name_record.hpp"
#include "core/text.hpp"
#include "p2p/log/log.hpp"

namespace vorn {

namespace asio = boost::asio;

namespace {

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

DmRequest direct_request(const std::string& own_peer_id, Bytes payload) {
    DmRequest request;
    request.from = own_peer_id;
    request.payload = std::move(payload);
    request.timestamp = unix_seconds_now();
    request.msg_type = "dm";
    return request;
}

// A failed send means the node has let go of its receiver: the command is dropped.
asio::awaitable<void> send_command(const ActionContext& context, NodeCommand command) {
    const bool sent = co_await context.cmd_tx.send(std::move(command));
    if (!sent) p2p::log::debug(kAppLogTarget, "Node command dropped: the node takes no more commands");
}

asio::awaitable<void> register_name(const RegisterAction& action, const ActionContext& context) {
    const std::string name = to_lower_full(action.name);
    if (!p2p::PeerId::from_base58(context.own_peer_id)) {
        p2p::log::debug(kAppLogTarget, "Registration of {} dropped: own peer id {} does not parse", name,
                        context.own_peer_id);
        co_return;
    }
    const auto key = name_record_key(name);
    auto value = encode_name_record(NameRecord::create(name, context.own_peer_id));
    if (!value) {
        p2p::log::debug(kAppLogTarget, "Registration of {} dropped: {}", name, value.error().describe());
        co_return;
    }
    NodeCommand put = PutRecord{Bytes(key.begin(), key.end()), std::move(*value)};
    co_await send_command(context, std::move(put));

    const std::string reply = name_registered_message(name);
    auto state = co_await context.state->write();
    state->name = name;
    co_await broadcast(state->clients, reply);
}

asio::awaitable<void> send_direct_message(const DmAction& action, const ActionContext& context) {
    Bytes payload(action.text.begin(), action.text.end());
    NodeCommand send = SendDirect{action.peer, direct_request(context.own_peer_id, std::move(payload))};
    co_await send_command(context, std::move(send));

    const std::string reply = dm_sent_message(action.text);
    auto state = co_await context.state->read();
    co_await broadcast(state->clients, reply);
}

asio::awaitable<void> send_room_message(const RoomMessageAction& action, const ActionContext& context) {
    std::optional<std::string> own_name;
    std::vector<std::string> peers;
    {
        auto state = co_await context.state->read();
        own_name = state->name;
        peers = state->peers;
    }
    for (const std::string& peer_text : peers) {
        if (peer_text == context.own_peer_id) continue;
        auto peer = p2p::PeerId::from_base58(peer_text);
        if (!peer) {
            p2p::log::debug(kAppLogTarget, "Room message to {} dropped: not a peer id", peer_text);
            continue;
        }
        auto payload = write_room_payload(action.room, context.own_peer_id, own_name, action.text);
        NodeCommand send = SendDirect{std::move(*peer), direct_request(context.own_peer_id, std::move(payload))};
        co_await send_command(context, std::move(send));
    }
}

}  // namespace

asio::awaitable<void> carry_out_action(PageAction action, const ActionContext& context) {
    if (auto* reg = std::get_if<RegisterAction>(&action))
        co_await register_name(*reg, context);
    else if (auto* dm = std::get_if<DmAction>(&action))
        co_await send_direct_message(*dm, context);
    else if (auto* room = std::get_if<RoomMessageAction>(&action))
        co_await send_room_message(*room, context);
}

}  // namespace vorn
