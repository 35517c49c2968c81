// What each kind of node event changes and which page messages it produces.
#include "app/events/forward_node_events.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "app/events/well_known_names.hpp"
#include "app/protocol/page_messages.hpp"
#include "app/protocol/room_payload.hpp"
#include "app/state/broadcast.hpp"
#include "core/name_record.hpp"
#include "core/text.hpp"
#include "p2p/log/log.hpp"
#include "p2p/runtime/task.hpp"
#include "app/startup/logging_setup.hpp"

namespace vorn {

namespace asio = boost::asio;

namespace {

using Guard = p2p::rt::Locked<AppState>::WriteGuard;

// A peer already in the list is ignored, so repeated discoveries send no second page message and
// start no further lookups. A new one gets its name display if record_found stored one earlier,
// otherwise the first 12 characters of its id followed by "...".
asio::awaitable<void> peer_discovered(const PeerDiscovered& event, const Guard& app) {
    std::string id = event.peer.to_base58();
    if (std::find(app->peers.begin(), app->peers.end(), id) != app->peers.end()) co_return;
    app->peers.push_back(id);
    auto named = app->names.find(id);
    const std::string display = named != app->names.end() ? named->second : unnamed_peer_display(id);
    const std::string message = peer_discovered_message(id, display);
    co_await broadcast(app->clients, message);
    // Lookups send without the lock, on their own: the forwarder never waits on
    // the command channel.
    auto executor = co_await asio::this_coro::executor;
    // The sender is copied while the lock is held, so the lookup task has its own handle after the
    // guard is gone. It runs detached because its sends may wait on a full command channel, and
    // this forwarder holds the write lock.
    p2p::rt::Sender<NodeCommand> cmd_tx = app->cmd_tx;
    p2p::rt::spawn_detached(executor, lookup_well_known_names(std::move(cmd_tx)), kAppLogTarget);
}

// Every equal entry is removed, and the message goes out even if the id was never listed. The
// peer's entry in `names` is kept, so if the peer is discovered again it shows its known name.
asio::awaitable<void> peer_disconnected(const PeerDisconnected& event, const Guard& app) {
    const std::string id = event.peer.to_base58();
    std::erase(app->peers, id);
    const std::string message = peer_disconnected_message(id);
    co_await broadcast(app->clients, message);
}

asio::awaitable<void> direct_message(const DirectMessage& event, const Guard& app) {
    // The network peer is the sender, whatever the request or payload claim.
    const std::string sender = event.peer.to_base58();
    // A payload that reads as a room payload becomes a room message. Anything else is
    // direct-message text, with ill-formed UTF-8 replaced rather than rejected.
    std::string message;
    if (auto room = read_room_payload(event.request.payload))
        message = room_message_message(std::move(room->room), sender, std::move(room->sender_name), std::move(room->text));
    else
        message = dm_received_message(sender, utf8_lossy(event.request.payload));
    co_await broadcast(app->clients, message);
}

// A value that does not decode as a name record is logged and dropped, with no state change.
// Otherwise the peer's display is overwritten. For example, name "alice" gives "alice.vorn", even
// for a peer not in `peers`. Then "peer_renamed" and "name_resolved" go out in that order.
asio::awaitable<void> record_found(const RecordFound& event, const Guard& app) {
    auto record = decode_name_record(event.value);
    if (!record) {
        p2p::log::debug(kAppLogTarget, "Found record dropped, not a name record: {}", record.error().describe());
        co_return;
    }
    const std::string display = named_peer_display(record->name);
    app->names[record->peer_id] = display;
    const std::string renamed = peer_renamed_message(record->peer_id, display);
    const std::string resolved = name_resolved_message(record->name, record->peer_id);
    co_await broadcast(app->clients, renamed);
    co_await broadcast(app->clients, resolved);
}

}  // namespace

asio::awaitable<void> forward_node_events(p2p::rt::Receiver<NodeEvent> event_rx, SharedAppState state) {
    for (;;) {
        std::optional<NodeEvent> event = co_await event_rx.receive();
        // An empty receive means the channel is closed and drained, so the task ends.
        if (!event) co_return;
        // Taken for every event, the ignored kinds included.
        Guard app = co_await state->write();
        if (auto* discovered = std::get_if<PeerDiscovered>(&*event))
            co_await peer_discovered(*discovered, app);
        else if (auto* gone = std::get_if<PeerDisconnected>(&*event))
            co_await peer_disconnected(*gone, app);
        else if (auto* message = std::get_if<DirectMessage>(&*event))
            co_await direct_message(*message, app);
        else if (auto* found = std::get_if<RecordFound>(&*event))
            co_await record_found(*found, app);
    }
}

}  // namespace vorn
