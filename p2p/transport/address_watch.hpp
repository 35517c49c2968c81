// Reads interface address changes of one family (Event: AddressEvent or
// Address6Event) from an rtnetlink socket opened with `open_address_watch<Event>`: asks for the current addresses first, then hands over
// every change in batches. Its owner runs `next` on the watch's strand;
// `stop` may be called from any thread and ends a waiting `next`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "p2p/transport/address_events.hpp"

namespace p2p::transport {

template <class Event>
class BasicAddressWatch : public std::enable_shared_from_this<BasicAddressWatch<Event>> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    BasicAddressWatch(boost::asio::any_io_executor executor, OwnedFd netlink);

    const Strand& strand() const { return strand_; }

    // The next batch of changes; none once stopped; an error when the socket
    // failed (nothing is followed after that).
    boost::asio::awaitable<Result<std::optional<std::vector<Event>>>> next();

    void stop();

private:
    Strand strand_;
    boost::asio::posix::stream_descriptor descriptor_;
    bool dump_requested_ = false;
    // Address messages are small; a 32 KiB datagram holds hundreds of them.
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(32 * 1024);
};

using AddressWatch = BasicAddressWatch<AddressEvent>;
using Address6Watch = BasicAddressWatch<Address6Event>;

}  // namespace p2p::transport
