// The mDNS behaviour: owns the interface tasks and the table of what they heard.
#include "p2p/protocols/mdns/behaviour.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>
#include <vector>

#include "p2p/log/log.hpp"
#include "p2p/log/targets.hpp"
#include "p2p/protocols/mdns/address_events.hpp"
#include "p2p/protocols/mdns/address_watcher.hpp"
#include "p2p/protocols/mdns/interface_task.hpp"
#include "p2p/protocols/mdns/mailbox.hpp"
#include "p2p/runtime/delay.hpp"
#include "p2p/swarm/action_queue.hpp"
#include "p2p/swarm/listen_addresses.hpp"
#include "p2p/swarm/noop_handler.hpp"

namespace p2p::mdns {
namespace {

// Room for a burst of answers from a busy link between two polls.
constexpr std::size_t kMailboxCapacity = 1024;

std::string address_text(const std::array<std::uint8_t, 4>& a) {
    return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

// The changes found in one poll. Consecutive changes of one kind share an
// event, so the events keep the order in which pairs came and went.
class Changes {
public:
    // Discovered A, discovered B, expired C gives [Discovered{A, B}, Expired{C}]; a further
    // discovered D opens a third event instead of joining the first.
    void discovered(PeerAddress pair) { add<Discovered>(std::move(pair)); }
    void expired(PeerAddress pair) { add<Expired>(std::move(pair)); }
    // Leaves the list empty, so the same object can gather the next batch.
    std::vector<Event> take() { return std::exchange(events_, {}); }

private:
    template <class TKind>
    void add(PeerAddress pair) {
        if (events_.empty() || !std::holds_alternative<TKind>(events_.back())) events_.emplace_back(TKind{});
        std::get<TKind>(events_.back()).peers.push_back(std::move(pair));
    }
    std::vector<Event> events_;
};

}  // namespace

struct Behaviour::State {
    State(Config config_in, OwnedFd netlink_in)
        : config(std::move(config_in)),
          local_peer(*config.local_peer),
          netlink(std::move(netlink_in)),
          mailbox(std::make_shared<Mailbox>(kMailboxCapacity)),
          discovered(config.max_discovered) {}

    // The watcher and tasks hold their own pointer to the mailbox and can outlive this state;
    // stopping them is what ends them.
    ~State() {
        if (watcher) watcher->stop();
        for (auto& [key, task] : interfaces) task->stop();
    }

    void on_address_event(const AddressEvent& event, const boost::asio::any_io_executor& executor);
    void publish_listen_addresses() { mailbox->set_listen_addresses(listen_addresses.addresses()); }
    std::optional<swarm::ToSwarm<Event>> poll(swarm::PollContext& cx);

    // Interfaces are keyed by index and address: one task for each.
    using InterfaceKey = std::pair<std::uint32_t, std::array<std::uint8_t, 4>>;

    Config config;
    PeerId local_peer;
    OwnedFd netlink;  // handed to the watcher at the first poll
    std::shared_ptr<Mailbox> mailbox;
    std::shared_ptr<AddressWatcher> watcher;
    std::map<InterfaceKey, std::shared_ptr<InterfaceTask>> interfaces;
    swarm::ListenAddresses listen_addresses;
    DiscoveredPeers discovered;
    std::optional<rt::Delay> expiry_timer;
    swarm::ActionQueue<Event> actions;
};

// The config is checked before the address watch is opened; a failure to open is returned as the
// system gave it.
Result<Behaviour> Behaviour::create(Config config) {
    if (auto valid = validate_config(config); !valid) return valid.error().context("Invalid mDNS config");
    auto netlink = open_address_watch();
    if (!netlink) return netlink.error();
    return Behaviour(std::make_unique<State>(std::move(config), std::move(*netlink)));
}

Behaviour::Behaviour(std::unique_ptr<State> state) : state_(std::move(state)) {}
Behaviour::Behaviour(Behaviour&&) noexcept = default;
Behaviour& Behaviour::operator=(Behaviour&&) noexcept = default;
Behaviour::~Behaviour() = default;

const Config& Behaviour::config() const noexcept { return state_->config; }

std::vector<Multiaddr> Behaviour::discovered_addresses(const PeerId& peer) const {
    return state_->discovered.addresses_of(peer);
}

// A dial with a known peer id is offered every address discovered for it; one without a peer id
// gets none, and the given addresses and role are not used.
Result<std::vector<Multiaddr>> Behaviour::handle_pending_outbound_connection(swarm::ConnectionId,
                                                                             const std::optional<PeerId>& peer,
                                                                             std::span<const Multiaddr>, swarm::Role) {
    if (!peer) return std::vector<Multiaddr>{};
    return state_->discovered.addresses_of(*peer);
}

// mDNS exchanges nothing over connections, so each one gets a handler that does nothing.
Result<swarm::ConnectionHandlerPtr> Behaviour::new_handler(const swarm::NewConnection&) {
    return swarm::ConnectionHandlerPtr(std::make_unique<swarm::NoopHandler>());
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& event) {
    // The tasks take the listen addresses from the mailbox, so the addresses are republished only
    // when they changed.
    if (state_->listen_addresses.on_swarm_event(event)) state_->publish_listen_addresses();
}

std::optional<swarm::ToSwarm<Event>> Behaviour::poll(swarm::PollContext& cx) { return state_->poll(cx); }

// A removal stops and forgets the task for that interface index and address, and an unknown
// removal is ignored. A new address starts at most one task; when starting fails, the key is not
// stored, so a later event for the same address tries again.
void Behaviour::State::on_address_event(const AddressEvent& event, const boost::asio::any_io_executor& executor) {
    const InterfaceKey key{event.interface_index, event.address};
    if (event.kind == AddressEvent::Kind::removed) {
        if (auto it = interfaces.find(key); it != interfaces.end()) {
            log::debug(log::target::kMdns, "interface address {} gone", address_text(event.address));
            it->second->stop();
            interfaces.erase(it);
        }
        return;
    }
    // Loopback carries nothing to other hosts; nodes on this host hear each
    // other through the multicast loop of the real interfaces.
    if (event.is_loopback() || interfaces.contains(key)) return;
    auto task = InterfaceTask::start(executor, config, local_peer, event, mailbox);
    if (!task) {
        log::debug(log::target::kMdns, "no mDNS on {}: {}", address_text(event.address), task.error().describe());
        return;
    }
    log::debug(log::target::kMdns, "mDNS on interface address {}", address_text(event.address));
    interfaces.emplace(key, std::move(*task));
}

std::optional<swarm::ToSwarm<Event>> Behaviour::State::poll(swarm::PollContext& cx) {
    // The watcher needs the executor from the poll context, so it starts on the first poll; once
    // `watcher` is set this never runs again.
    if (!watcher && netlink.get() >= 0) watcher = AddressWatcher::start(cx.executor, std::move(netlink), mailbox);

    Changes changes;
    for (auto& item : mailbox->take_all(cx.waker)) {
        if (const auto* address = std::get_if<AddressEvent>(&item)) {
            on_address_event(*address, cx.executor);
        } else if (auto* heard = std::get_if<HeardAnnouncement>(&item)) {
            const auto& a = heard->announcement;
            for (const auto& address : a.addresses) {
                if (a.ttl.count() == 0) {
                    // A goodbye (RFC 6762 10.1) ends the pair at once.
                    if (discovered.remove(a.peer, address)) changes.expired({a.peer, address});
                    continue;
                }
                // The lifetime runs from when the answer was heard and is capped by max_ttl: with
                // the defaults, an answer heard at t that claims 4,000 s expires at t + 360 s.
                auto inserted = discovered.insert(a.peer, address, heard->when + std::min(a.ttl, config.max_ttl));
                // A pair pushed out by a full table is reported before the new one, keeping the
                // order in which they occurred.
                if (inserted.evicted) changes.expired(std::move(*inserted.evicted));
                if (inserted.added) changes.discovered({a.peer, address});
            }
        } else if (const auto* ended = std::get_if<WatchEnded>(&item)) {
            // Only logged: the running tasks continue, but later interface changes go unnoticed.
            log::debug(log::target::kMdns, "interface changes no longer followed: {}", ended->error.describe());
        }
    }
    // Expiry is checked after the mailbox is drained, so a pair heard again in this poll has its
    // new lifetime before the check.
    const auto now = DiscoveredPeers::Clock::now();
    for (auto& pair : discovered.take_expired(now)) changes.expired(std::move(pair));

    // The timer follows the earliest expiry; when it has fired, the wake asks for another poll,
    // and that poll's take_expired reports the pair.
    if (auto next = discovered.next_expiry()) {
        if (!expiry_timer) expiry_timer.emplace(cx.executor, *next - now);
        else expiry_timer->reset_at(*next);  // an unchanged deadline keeps the armed timer
        if (expiry_timer->poll(cx.waker)) cx.waker.wake();
    }

    // The changes go to the action queue in the order found, and its poll hands them to the swarm.
    for (auto& event : changes.take()) actions.generate(std::move(event));
    return actions.poll(cx);
}

}  // namespace p2p::mdns
