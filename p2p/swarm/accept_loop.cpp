/*
 * Runs a listener's accept loop, which first announces the listener's addresses and then accepts
 * connections one by one. For each connection it sends a ListenerEvent and starts the upgrade as a
 * detached task whose result goes to the context's done channel. AcceptBackoff sets the pauses
 * after failed accepts. The loop ends with a Closed event once the acceptor is no longer open.
 */
#include "p2p/swarm/accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/log/log.hpp"
#include "p2p/log/targets.hpp"
#include "p2p/runtime/task.hpp"
#include "p2p/swarm/accept_backoff.hpp"
#include "p2p/swarm/setup_timeout.hpp"

namespace p2p::swarm {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> upgrade_incoming(std::shared_ptr<const AcceptContext> context, ByteStreamPtr stream,
                                       ConnectionId id, ConnectedPoint endpoint, IncomingPermit permit) {
    // The upgrade is bounded by the context's setup timeout, and whatever it or the timeout yields
    // is reported.
    auto outcome = co_await within_setup_timeout(
        upgrade_inbound(std::move(stream), *context->upgrade, context->negotiation), context->timeout);
    // The permit moves into the report, so this coroutine holds it for the whole upgrade.
    FinishedUpgrade done{id, true, std::move(endpoint), std::nullopt, std::move(outcome), std::move(permit)};
    co_await context->done.send(std::move(done));
}

}  // namespace

AcceptSource tcp_accept_source(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
    AcceptSource source;
    // Both functions capture the shared acceptor, which keeps it alive as long as the source
    // exists.
    source.accept = [acceptor](asio::any_io_executor executor) {
        return transport::accept_tcp(*acceptor, std::move(executor));
    };
    source.is_open = [acceptor] { return acceptor->is_open(); };
    return source;
}

// Each connection is admitted against the limits before anything else: a
// refused one is closed at once, with nothing sent. When accept fails for lack
// of descriptors or memory the connection stays queued in the kernel, so the
// loop pauses instead of retrying.
asio::awaitable<void> accept_loop(ListenerId listener, std::vector<Multiaddr> addresses, AcceptSource source,
                                  std::shared_ptr<const AcceptContext> context) {
    for (const auto& a : addresses) {
        ListenerEvent event{ListenerEvent::NewAddress{listener, a}};
        co_await context->events.send(std::move(event));
    }
    // Used only to name the listener in log lines.
    const std::string where = addresses.empty() ? "a listener" : addresses.front().to_string();
    AcceptBackoff backoff;
    // One timer, reused for every backoff pause.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto accepted = co_await source.accept(context->place());
        if (!accepted) {
            // A failure on a closed acceptor ends the loop instead of being retried.
            if (!source.is_open()) {
                ListenerEvent event{ListenerEvent::Closed{listener, std::nullopt}};
                co_await context->events.send(std::move(event));
                co_return;
            }
            auto wait = backoff.on_failure(accepted.error().code());
            if (!wait) {
                // E.g. the caller reset the connection before we took it.
                log::debug(log::target::kSwarm, "dropped a failed accept on {}: {}", where,
                           accepted.error().describe());
                continue;
            }
            if (wait->episode_started)
                log::warn(log::target::kSwarm,
                          "accept on {} failed: {}; pausing between tries (up to a second) until one works", where,
                          accepted.error().describe());
            // The wait's error is ignored (as_tuple keeps it from throwing), so a cancelled pause
            // simply leads to the next accept.
            pause.expires_after(wait->delay);
            (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (backoff.on_success()) log::info(log::target::kSwarm, "accepting on {} again", where);
        // Admission is checked only after the backoff state is updated, so even a refused
        // connection ends a failure episode.
        auto permit = context->limiter->admit(accepted->remote_address);
        if (!permit) {
            log::debug(log::target::kSwarm, "refused an inbound connection from {}: {}",
                       accepted->remote_address.to_string(), permit.error().describe());
            continue;  // the socket closes with `accepted`
        }
        // Ids are taken only for admitted connections.
        ConnectionId id = context->ids->fetch_add(1);
        ConnectedPoint endpoint{Role::listener, accepted->remote_address, accepted->local_address};
        ListenerEvent incoming{ListenerEvent::Incoming{id, endpoint.local_address, endpoint.remote_address}};
        // The Incoming event is sent, and awaited, before the upgrade starts.
        co_await context->events.send(std::move(incoming));
        // The upgrade runs on the stream's own executor, the connection's strand, not on the
        // loop's executor.
        auto strand = accepted->stream->get_executor();
        rt::spawn_detached(strand,
                           upgrade_incoming(context, ByteStreamPtr(std::move(accepted->stream)), id,
                                            std::move(endpoint), std::move(*permit)),
                           log::target::kSwarm);
    }
}

}  // namespace p2p::swarm
