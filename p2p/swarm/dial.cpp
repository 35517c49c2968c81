/*
 * Dials one outbound connection. start_dial removes duplicate addresses, builds a shared DialState
 * and DialContext, and spawns between one and `concurrency` dial_worker coroutines on one strand.
 * Each worker claims the next unclaimed address. For a name it resolves it and splices the results
 * in right after the cursor; for an IP address it connects and upgrades within the setup timeout.
 * The first success sets `finished` and sends its FinishedUpgrade, and later outcomes are dropped.
 * When the last worker stops without a success, it sends one failure carrying the last error seen.
 */
#include "p2p/swarm/dial.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "p2p/log/targets.hpp"
#include "p2p/runtime/task.hpp"
#include "p2p/swarm/setup_timeout.hpp"
#include "p2p/transport/tcp_transport.hpp"

namespace p2p::swarm {

namespace asio = boost::asio;

namespace {

// A dial of one connection: its addresses, tried by a few workers at once.
struct DialState {
    std::vector<Multiaddr> addresses;
    // Index of the first address no worker has claimed yet; it only grows, and resolved addresses
    // are inserted at it.
    std::size_t next = 0;
    // Workers still in their loop; the one that brings it to zero decides whether a failure must
    // be sent.
    std::size_t running = 0;
    // Set before any FinishedUpgrade is sent, so exactly one goes out per dial.
    bool finished = false;
    std::optional<Error> last_error;
};

// What every dial worker of one dial shares, besides its state.
struct DialContext {
    std::shared_ptr<DialState> state;
    std::shared_ptr<const UpgradeConfig> upgrade;
    std::optional<transport::DnsResolver> resolver;
    std::function<asio::any_io_executor()> connection_executor;
    std::chrono::milliseconds timeout;
};

// Puts the addresses a name stood for next in line, so they are dialled like
// given ones, and skips those already listed.
void enqueue_resolved(DialState& state, std::vector<Multiaddr> resolved) {
    // Resolved addresses go before the untried ones, and `at` moves past each insert to keep their
    // order. With [A, name, B], next=2 and resolved [X, Y], the list becomes [A, name, X, Y, B].
    auto at = state.addresses.begin() + static_cast<std::ptrdiff_t>(state.next);
    for (auto& a : resolved) {
        if (transport::DnsResolver::needs_resolution(a)) continue;  // cannot happen; never loop
        // Checked against the whole list, tried entries included, so no address is dialled twice.
        if (std::find(state.addresses.begin(), state.addresses.end(), a) != state.addresses.end()) continue;
        at = state.addresses.insert(at, std::move(a)) + 1;
    }
}

asio::awaitable<Result<std::vector<Multiaddr>>> resolve_for_dial(const DialContext& context, Multiaddr address) {
    if (!context.resolver) co_return fail("no DNS resolver to dial " + address.to_string());
    const std::string text = address.to_string();
    // `text` is taken before `address` is moved into the resolver, so the error context can still
    // name it.
    auto resolved = co_await within_setup_timeout(context.resolver->resolve(std::move(address)), context.timeout);
    if (!resolved) co_return resolved.error().context("Failed to resolve " + text);
    co_return resolved;
}

asio::awaitable<Result<std::pair<Upgraded, ConnectedPoint>>> dial_and_upgrade(const DialContext& context,
                                                                              Multiaddr address,
                                                                              std::optional<PeerId> expected) {
    auto tcp = co_await transport::dial_tcp(context.connection_executor(), address);
    if (!tcp) co_return tcp.error().context("Failed to connect to " + address.to_string());
    // Built before the stream is moved into the upgrade, while `tcp` still holds the local
    // address.
    ConnectedPoint endpoint{Role::dialer, address, tcp->local_address};
    auto socket_strand = tcp->stream->get_executor();
    // The upgrade runs on the socket's own executor, and this coroutine waits for its result.
    auto up = co_await asio::co_spawn(
        socket_strand, upgrade_outbound(ByteStreamPtr(std::move(tcp->stream)), *context.upgrade, std::move(expected)),
        asio::use_awaitable);
    if (!up) co_return up.error();
    co_return std::pair{std::move(*up), std::move(endpoint)};
}

// One of the dial's workers: takes the next address until one connects or
// none is left; the last worker to give up reports the failure.
asio::awaitable<void> dial_worker(std::shared_ptr<const DialContext> context, rt::Sender<FinishedUpgrade> done_tx,
                                  ConnectionId id, std::optional<PeerId> peer) {
    DialState& state = *context->state;
    // No lock is needed on `state`, because all workers of a dial share one strand.
    ++state.running;
    while (!state.finished && state.next < state.addresses.size()) {
        // The claim (next++) happens before any co_await, so two workers never take the same
        // address.
        Multiaddr address = state.addresses[state.next++];
        if (transport::DnsResolver::needs_resolution(address)) {
            auto resolved = co_await resolve_for_dial(*context, std::move(address));
            // A resolution that ends after another worker has won is discarded.
            if (state.finished) break;
            if (!resolved) {
                state.last_error = resolved.error();
                continue;
            }
            enqueue_resolved(state, std::move(*resolved));
            // The spliced addresses are picked up by this loop or by any other worker still
            // running.
            continue;
        }
        // An explicit peer takes precedence over a /p2p component in the address.
        std::optional<PeerId> expected = peer ? peer : address.peer_id();
        auto outcome =
            co_await within_setup_timeout(dial_and_upgrade(*context, std::move(address), expected), context->timeout);
        if (state.finished) break;  // another address won; drop this one
        if (outcome) {
            // Set before the co_await on send, so workers resuming meanwhile see it and drop their
            // outcome.
            state.finished = true;
            auto [upgraded, endpoint] = std::move(*outcome);
            FinishedUpgrade done{id, false, std::move(endpoint), expected, std::move(upgraded), std::nullopt};
            co_await done_tx.send(std::move(done));
            co_return;
        }
        state.last_error = outcome.error();
    }
    // With an empty address list the single worker gets here at once and reports "no address to
    // dial".
    if (--state.running == 0 && !state.finished) {
        state.finished = true;
        Error error = state.last_error ? *state.last_error : Error("no address to dial");
        FinishedUpgrade done{id, false, ConnectedPoint{}, peer, fail(std::move(error)), std::nullopt};
        co_await done_tx.send(std::move(done));
    }
}

}  // namespace

Result<void> check_dialable(const Multiaddr& address, bool have_resolver) {
    // A name is only checked for a resolver; what it resolves to is checked when it is dialled.
    if (transport::DnsResolver::needs_resolution(address)) {
        if (!have_resolver) return fail("no DNS resolver to dial " + address.to_string());
        return {};
    }
    if (auto endpoint = transport::tcp_endpoint(address); !endpoint) return endpoint.error();
    return {};
}

// Keeps the first occurrence of each address, in the given order.
std::vector<Multiaddr> dial_order(std::vector<Multiaddr> addresses) {
    std::vector<Multiaddr> out;
    for (auto& a : addresses)
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    return out;
}

void start_dial(const asio::any_io_executor& executor, const DialOptions& options, ConnectionId id,
                std::optional<PeerId> peer, std::vector<Multiaddr> addresses, rt::Sender<FinishedUpgrade> done) {
    auto state = std::make_shared<DialState>();
    state->addresses = dial_order(std::move(addresses));
    auto context = std::make_shared<const DialContext>(
        DialContext{state, options.upgrade, options.resolver, options.connection_executor, options.timeout});
    // The workers share `state` without locks: they run on one strand.
    auto strand = asio::make_strand(executor);
    // With concurrency 8 and 3 addresses, 3 workers start; with 0 addresses, one starts so the
    // failure is still reported.
    std::size_t workers = std::max<std::size_t>(1, std::min(options.concurrency, state->addresses.size()));
    for (std::size_t w = 0; w < workers; ++w)
        rt::spawn_detached(strand, dial_worker(context, done, id, peer), log::target::kSwarm);
}

}  // namespace p2p::swarm
