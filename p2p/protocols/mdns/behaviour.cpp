// The mDNS behaviour: owns the interface tasks and the table of what they heard.
#include "p2p/protocols/mdns/behaviour.hpp"

#include <algorithm>

#include "p2p/log/log.hpp"
#include "p2p/protocols/mdns/address_watcher.hpp"
#include "p2p/protocols/mdns/interface_task.hpp"
#include "p2p/protocols/mdns/mailbox.hpp"
#include "p2p/swarm/noop_handler.hpp"
#include "p2p/log/targets.hpp"

namespace p2p::mdns {
namespace {

// Room for a burst of answers from a busy link between two polls.
constexpr std::size_t mailbox_capacity = 1024;

std::string address_text(const std::array<std::uint8_t, 4>& a) {
    return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

}  // namespace

Result<std::unique_ptr<Behaviour>> Behaviour::create(PeerId local_peer, Config config) {
    auto netlink = open_address_watch();
    if (!netlink) return netlink.error();
    return std::unique_ptr<Behaviour>(new Behaviour(std::move(local_peer), std::move(config), std::move(*netlink)));
}

Behaviour::Behaviour(PeerId local_peer, Config config, OwnedFd netlink)
    : local_peer_(std::move(local_peer)),
      config_(std::move(config)),
      netlink_(std::move(netlink)),
      mailbox_(std::make_shared<Mailbox>(mailbox_capacity)),
      discovered_(config_.max_discovered) {}

Behaviour::~Behaviour() {
    if (watcher_) watcher_->stop();
    for (auto& [key, task] : interfaces_) task->stop();
}

std::vector<Multiaddr> Behaviour::discovered_addresses(const PeerId& peer) const {
    return discovered_.addresses_of(peer);
}

Result<std::vector<Multiaddr>> Behaviour::handle_pending_outbound_connection(swarm::ConnectionId,
                                                                             const std::optional<PeerId>& peer,
                                                                             std::span<const Multiaddr>, swarm::Role) {
    if (!peer) return std::vector<Multiaddr>{};
    return discovered_.addresses_of(*peer);
}

Result<swarm::ConnectionHandlerPtr> Behaviour::new_handler(const swarm::NewConnection&) {
    return swarm::ConnectionHandlerPtr(std::make_unique<swarm::NoopHandler>());
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& event) {
    if (const auto* added = std::get_if<swarm::NewListenAddr>(&event)) {
        if (std::find(listen_addresses_.begin(), listen_addresses_.end(), added->address) == listen_addresses_.end()) {
            listen_addresses_.push_back(added->address);
            publish_listen_addresses();
        }
    } else if (const auto* gone = std::get_if<swarm::ExpiredListenAddr>(&event)) {
        if (std::erase(listen_addresses_, gone->address) > 0) publish_listen_addresses();
    }
}

void Behaviour::publish_listen_addresses() { mailbox_->set_listen_addresses(listen_addresses_); }

void Behaviour::on_address_event(const AddressEvent& event, const boost::asio::any_io_executor& executor) {
    const InterfaceKey key{event.interface_index, event.address};
    if (event.kind == AddressEvent::Kind::removed) {
        if (auto it = interfaces_.find(key); it != interfaces_.end()) {
            log::debug(log::target::kMdns, "interface address {} gone", address_text(event.address));
            it->second->stop();
            interfaces_.erase(it);
        }
        return;
    }
    // Loopback carries nothing to other hosts; nodes on this host hear each
    // other through the multicast loop of the real interfaces.
    if (event.is_loopback() || interfaces_.contains(key)) return;
    auto task = InterfaceTask::start(executor, config_, local_peer_, event, mailbox_);
    if (!task) {
        log::debug(log::target::kMdns, "no mDNS on {}: {}", address_text(event.address), task.error().describe());
        return;
    }
    log::debug(log::target::kMdns, "mDNS on interface address {}", address_text(event.address));
    interfaces_.emplace(key, std::move(*task));
}

// Consecutive changes of one kind share an event, so the events keep the
// order in which pairs came and went.
void Behaviour::report_discovered(PeerAddress pair) {
    if (pending_.empty() || !std::holds_alternative<Discovered>(pending_.back())) pending_.emplace_back(Discovered{});
    std::get<Discovered>(pending_.back()).peers.push_back(std::move(pair));
}

void Behaviour::report_expired(PeerAddress pair) {
    if (pending_.empty() || !std::holds_alternative<Expired>(pending_.back())) pending_.emplace_back(Expired{});
    std::get<Expired>(pending_.back()).peers.push_back(std::move(pair));
}

std::optional<swarm::ToSwarm<Event>> Behaviour::poll(swarm::PollContext& cx) {
    if (!watcher_ && netlink_.get() >= 0) watcher_ = AddressWatcher::start(cx.executor, std::move(netlink_), mailbox_);

    for (auto& item : mailbox_->take_all(cx.waker)) {
        if (const auto* address = std::get_if<AddressEvent>(&item)) {
            on_address_event(*address, cx.executor);
        } else if (auto* heard = std::get_if<HeardAnnouncement>(&item)) {
            const auto& a = heard->announcement;
            for (const auto& address : a.addresses) {
                if (a.ttl.count() == 0) {
                    // A goodbye (RFC 6762 10.1) ends the pair at once.
                    if (discovered_.remove(a.peer, address)) report_expired({a.peer, address});
                    continue;
                }
                auto inserted = discovered_.insert(a.peer, address, heard->when + std::min(a.ttl, config_.max_ttl));
                if (inserted.evicted) report_expired(std::move(*inserted.evicted));
                if (inserted.added) report_discovered({a.peer, address});
            }
        } else if (const auto* ended = std::get_if<WatchEnded>(&item)) {
            log::debug(log::target::kMdns, "interface changes no longer followed: {}", ended->error.describe());
        }
    }
    const auto now = DiscoveredPeers::Clock::now();
    for (auto& pair : discovered_.take_expired(now)) report_expired(std::move(pair));

    if (auto next = discovered_.next_expiry()) {
        if (!expiry_timer_) expiry_timer_.emplace(cx.executor, *next - now);
        else expiry_timer_->reset_at(*next);  // an unchanged deadline keeps the armed timer
        if (expiry_timer_->poll(cx.waker)) cx.waker.wake();
    }

    if (pending_.empty()) return std::nullopt;
    auto event = std::move(pending_.front());
    pending_.pop_front();
    return swarm::ToSwarm<Event>{swarm::GenerateEvent<Event>{std::move(event)}};
}

}  // namespace p2p::mdns
