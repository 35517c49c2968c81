// Where the per-interface tasks and the address watcher leave what they learnt
// for the behaviour, and where the behaviour leaves our listen addresses for
// them. Tasks run on the run time's threads and the behaviour on the swarm's,
// so everything here is behind one mutex; the queue is bounded.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/protocols/mdns/address_events.hpp"
#include "p2p/protocols/mdns/mdns_packets.hpp"
#include "p2p/runtime/waker.hpp"

namespace p2p::mdns {

struct HeardAnnouncement {
    PeerAnnouncement announcement;
    std::chrono::steady_clock::time_point when;
};
// The address watch broke (its socket failed); interfaces are no longer followed.
struct WatchEnded {
    Error error;
};
using MailItem = std::variant<AddressEvent, HeardAnnouncement, WatchEnded>;

class Mailbox {
public:
    explicit Mailbox(std::size_t capacity) : capacity_(capacity) {}

    // Dropped when the behaviour is that far behind; mDNS repeats itself.
    void post(MailItem item);
    // Everything posted so far; `waker` is woken on the next post.
    std::deque<MailItem> take_all(const rt::Waker& waker);

    void set_listen_addresses(std::vector<Multiaddr> addresses);
    std::vector<Multiaddr> listen_addresses() const;

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::deque<MailItem> items_;
    rt::Waker waker_;
    std::vector<Multiaddr> listen_addresses_;
};

}  // namespace p2p::mdns
