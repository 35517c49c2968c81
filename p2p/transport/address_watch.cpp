// The rtnetlink reading loop.
#include "p2p/transport/address_watch.hpp"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

namespace p2p::transport {
namespace asio = boost::asio;

// The raw descriptor moves out of the OwnedFd into a stream_descriptor bound to the strand, which
// closes it from then on.
template <class Event>
BasicAddressWatch<Event>::BasicAddressWatch(asio::any_io_executor executor, OwnedFd netlink)
    : strand_(asio::make_strand(executor)), descriptor_(strand_, netlink.release()) {}

template <class Event>
void BasicAddressWatch<Event>::stop() {
    // The close is posted to the strand so it never runs alongside next; shared_from_this keeps
    // the watch alive until then, so the watch must be held by a shared_ptr.
    asio::post(strand_, [self = this->shared_from_this()] {
        boost::system::error_code ignored;
        self->descriptor_.close(ignored);
    });
}

template <class Event>
asio::awaitable<Result<std::optional<std::vector<Event>>>> BasicAddressWatch<Event>::next() {
    if (!descriptor_.is_open()) co_return std::nullopt;
    const int fd = descriptor_.native_handle();
    // The dump is requested once, on the first call; its replies arrive as ordinary RTM_NEWADDR
    // messages.
    if (!dump_requested_) {
        dump_requested_ = true;
        if (auto asked = request_address_dump<Event>(fd); !asked) co_return asked.error();
    }
    for (;;) {
        std::vector<Event> events;
        // Drains every queued datagram without blocking and merges their events into one batch.
        for (;;) {
            const ssize_t n = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (n > 0) {
                auto more = parse_address_messages<Event>(std::span(buffer_).first(static_cast<std::size_t>(n)));
                events.insert(events.end(), more.begin(), more.end());
                continue;
            }
            if (n < 0 && errno == ENOBUFS) {
                // The kernel dropped notifications: ask for the whole list again.
                (void)request_address_dump<Event>(fd);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            // A zero-length recv is reported as EPIPE.
            co_return Error(std::error_code(n < 0 ? errno : EPIPE, std::system_category()));
        }
        // Datagrams that gave no events, such as the end of a dump, lead to waiting again rather
        // than to an empty batch.
        if (!events.empty()) co_return events;
        boost::system::error_code ec;
        co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
        // A wait cancelled or ended by stop's close gives none rather than an error.
        if (ec == asio::error::operation_aborted || !descriptor_.is_open()) co_return std::nullopt;
        if (ec) co_return Error(ec.message(), ec);
    }
}

template class BasicAddressWatch<AddressEvent>;
template class BasicAddressWatch<Address6Event>;

}  // namespace p2p::transport
