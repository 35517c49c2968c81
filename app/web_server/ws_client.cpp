// The life of one page connection: set-up under the write lock (join the client
// list, greet), the read loop, then pruning and stopping the writer.
#include "app/web_server/ws_client.hpp"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "app/protocol/page_action.hpp"
#include "app/protocol/page_messages.hpp"
#include "app/web_server/page_action_handler.hpp"
#include "app/startup/logging_setup.hpp"
#include "p2p/log/log.hpp"
#include "p2p/runtime/task.hpp"

namespace vorn {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A cut-off closes the socket on its strand; it must not keep the socket alive.
std::shared_ptr<PageCutoff> make_cutoff(const std::shared_ptr<WsSocket>& socket) {
    std::weak_ptr<WsSocket> weak = socket;
    auto strand = socket->get_executor();
    return std::make_shared<PageCutoff>([weak, strand] {
        asio::post(strand, [weak] {
            if (auto s = weak.lock()) close_ws_socket(*s);
        });
    });
}

// A greeting write that does not finish within the page wait limit cuts the page
// off (the lock is held meanwhile); later writes of a cut page are skipped.
asio::awaitable<void> write_greeting_frame(WsSocket& socket, PageCutoff& cutoff, std::string text) {
    if (cutoff.is_cut()) co_return;
    auto written = co_await p2p::rt::with_timeout(write_text_frame(socket, text), page_wait_limit());
    if (!written.has_value()) {
        p2p::log::debug(kAppLogTarget, "Page cut off, greeting dropped: it took no frame in time");
        cutoff.cut();
    }
}

}  // namespace

asio::awaitable<void> ws_writer_task(std::shared_ptr<WsSocket> socket, p2p::rt::Receiver<std::string> texts) {
    for (;;) {
        auto text = co_await texts.receive();
        if (!text) co_return;
        if (!co_await write_text_frame(*socket, *text)) co_return;
    }
}

asio::awaitable<void> handle_ws_client(WsSocket upgraded, SharedAppState state) {
    auto socket = std::make_shared<WsSocket>(std::move(upgraded));
    auto ends = p2p::rt::channel<std::string>(kClientChannelCapacity);
    auto cutoff = make_cutoff(socket);

    std::string own_peer_id;
    std::optional<p2p::rt::Sender<NodeCommand>> cmd_tx;
    {
        // Joining the list and taking the greeting's snapshot of `peers` under one
        // hold of the write lock: every discovered peer reaches this page once.
        auto app = co_await state->write();
        PageLink link{ends.first, cutoff};
        app->clients.push_back(std::move(link));
        own_peer_id = app->peer_id;
        cmd_tx.emplace(app->cmd_tx);
        std::string identity = identity_message(app->peer_id, app->name);
        co_await write_greeting_frame(*socket, *cutoff, std::move(identity));
        for (const std::string& peer : app->peers) {
            std::string known = peer_discovered_message(peer, short_peer_text(peer));
            co_await write_greeting_frame(*socket, *cutoff, std::move(known));
        }
    }

    auto stop_writer = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(socket->get_executor(), ws_writer_task(socket, std::move(ends.second)),
                   asio::bind_cancellation_slot(stop_writer->slot(), [stop_writer](std::exception_ptr) {}));

    const ActionContext context{state, std::move(own_peer_id), std::move(*cmd_tx)};
    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        buffer.clear();
        co_await socket->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        if (!socket->got_text()) continue;
        auto action = read_page_action(beast::buffers_to_string(buffer.data()));
        if (!action) {
            p2p::log::debug(kAppLogTarget, "Page action dropped, not one we carry out ({} bytes)", buffer.size());
            continue;
        }
        co_await carry_out_action(std::move(*action), context);
    }

    {
        // This page's own entry goes too: its writer is stopped just below.
        auto app = co_await state->write();
        std::erase_if(app->clients,
                      [&](const PageLink& link) { return link.cutoff == cutoff || link.is_gone(); });
    }
    stop_writer->emit(asio::cancellation_type::terminal);
}

}  // namespace vorn
