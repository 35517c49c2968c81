// Follows the host's IPv4 addresses with a transport address watch and leaves
// every change in the mailbox. Runs on the watch's strand; `stop` may be
// called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "p2p/protocols/mdns/address_events.hpp"
#include "p2p/protocols/mdns/mailbox.hpp"
#include "p2p/transport/address_watch.hpp"

namespace p2p::mdns {

class AddressWatcher {
public:
    static std::shared_ptr<AddressWatcher> start(boost::asio::any_io_executor executor, OwnedFd netlink,
                                                 std::shared_ptr<Mailbox> mailbox);

    AddressWatcher(boost::asio::any_io_executor executor, OwnedFd netlink, std::shared_ptr<Mailbox> mailbox);

    void stop();

private:
    static boost::asio::awaitable<void> run(std::shared_ptr<transport::AddressWatch> watch,
                                            std::shared_ptr<Mailbox> mailbox);

    std::shared_ptr<transport::AddressWatch> watch_;
    std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace p2p::mdns
