// Follows the host's IPv4 addresses over the rtnetlink socket opened at
// creation: asks for the current ones first, then reports every change to the
// mailbox. Runs on a strand of its own; `stop` may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <memory>

#include "p2p/protocols/mdns/address_events.hpp"
#include "p2p/protocols/mdns/mailbox.hpp"

namespace p2p::mdns {

class AddressWatcher : public std::enable_shared_from_this<AddressWatcher> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    static std::shared_ptr<AddressWatcher> start(boost::asio::any_io_executor executor, OwnedFd netlink,
                                                 std::shared_ptr<Mailbox> mailbox);

    AddressWatcher(Strand strand, OwnedFd netlink, std::shared_ptr<Mailbox> mailbox);

    void stop();

private:
    boost::asio::awaitable<void> run();

    Strand strand_;
    boost::asio::posix::stream_descriptor descriptor_;
    std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace p2p::mdns
