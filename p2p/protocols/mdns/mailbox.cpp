// The mailbox between mDNS tasks and their behaviour.
#include "p2p/protocols/mdns/mailbox.hpp"

namespace p2p::mdns {

void Mailbox::post(MailItem item) {
    rt::Waker waker;
    {
        std::lock_guard lock(mutex_);
        // An address event is never dropped: losing one would leave an
        // interface unserved or a dead one served.
        if (items_.size() >= capacity_ && !std::holds_alternative<AddressEvent>(item)) return;
        items_.push_back(std::move(item));
        waker = waker_;
    }
    waker.wake();
}

std::deque<MailItem> Mailbox::take_all(const rt::Waker& waker) {
    std::lock_guard lock(mutex_);
    waker_ = waker;
    return std::exchange(items_, {});
}

void Mailbox::set_listen_addresses(std::vector<Multiaddr> addresses) {
    std::lock_guard lock(mutex_);
    listen_addresses_ = std::move(addresses);
}

std::vector<Multiaddr> Mailbox::listen_addresses() const {
    std::lock_guard lock(mutex_);
    return listen_addresses_;
}

}  // namespace p2p::mdns
