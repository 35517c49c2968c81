// rtnetlink address watching: the socket, the dump request and a bounded parser
// that reads headers by copying them out (datagrams need not be aligned for us).
#include "p2p/transport/address_events.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace p2p::transport {
namespace {

// Rounds up to a multiple of 4, the alignment of netlink messages and attributes: 5 becomes 8, and
// 8 stays 8.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The bare operating-system error: callers put their own context around it.
Error os_error() { return Error(std::error_code(errno, std::system_category())); }

// The family follows from the size of the address array: 4 bytes selects IPv4, and any other size
// selects IPv6.
template <class Event>
constexpr int kFamily = sizeof(Event{}.address) == 4 ? AF_INET : AF_INET6;

// Reads an ifaddrmsg and then its attributes; gives nothing for a short body, another family, no
// address attribute, or an addition still flagged unusable.
template <class Event>
std::optional<Event> parse_one(std::uint16_t type, std::span<const std::uint8_t> body) {
    using Address = decltype(Event{}.address);
    ifaddrmsg ifa{};
    if (body.size() < sizeof ifa) return std::nullopt;
    std::memcpy(&ifa, body.data(), sizeof ifa);
    if (ifa.ifa_family != kFamily<Event>) return std::nullopt;

    std::optional<Address> local, address;
    std::uint32_t flags = ifa.ifa_flags;
    std::size_t pos = align4(sizeof ifa);
    while (pos + sizeof(rtattr) <= body.size()) {
        rtattr attr{};
        std::memcpy(&attr, body.data() + pos, sizeof attr);
        // An attribute shorter than its own header, or one running past the body, stops the walk;
        // addresses found before it are kept.
        if (attr.rta_len < sizeof attr || pos + attr.rta_len > body.size()) break;
        const std::size_t payload = attr.rta_len - sizeof attr;
        // Only a payload of exactly the address size is taken, so an address attribute of the
        // wrong size is skipped.
        if (payload == sizeof(Address) && (attr.rta_type == IFA_LOCAL || attr.rta_type == IFA_ADDRESS)) {
            Address a{};
            std::memcpy(a.data(), body.data() + pos + sizeof attr, a.size());
            (attr.rta_type == IFA_LOCAL ? local : address) = a;
        }
        // The 32-bit flags supersede the 8 bits of the header when present.
        if (payload == sizeof flags && attr.rta_type == IFA_FLAGS)
            std::memcpy(&flags, body.data() + pos + sizeof attr, sizeof flags);
        // Example: an IPv4 address attribute has rta_len 8 (a 4-byte header plus 4 bytes) and
        // advances 8; an rta_len of 5 also advances 8.
        pos += align4(attr.rta_len);
    }
    // On point-to-point links IFA_ADDRESS is the far end; IFA_LOCAL is ours.
    const auto ours = local ? local : address;
    if (!ours) return std::nullopt;
    // The tentative and DAD-failed flags only suppress additions; a removal is reported whatever
    // its flags.
    if (type == RTM_NEWADDR && (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED))) return std::nullopt;
    Event event;
    event.kind = type == RTM_NEWADDR ? AddressChange::added : AddressChange::removed;
    event.interface_index = ifa.ifa_index;
    event.address = *ours;
    return event;
}

}  // namespace

template <class Event>
std::vector<Event> parse_address_messages(std::span<const std::uint8_t> datagram) {
    std::vector<Event> events;
    std::size_t pos = 0;
    while (pos + sizeof(nlmsghdr) <= datagram.size()) {
        nlmsghdr header{};
        std::memcpy(&header, datagram.data() + pos, sizeof header);
        // A truncated or undersized message ends the walk; the events gathered from earlier
        // messages are still returned.
        if (header.nlmsg_len < sizeof header || pos + header.nlmsg_len > datagram.size()) break;
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) break;
        if (header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR) {
            // The min keeps the body length from wrapping below zero if nlmsg_len is under
            // NLMSG_HDRLEN.
            const auto body = datagram.subspan(pos + NLMSG_HDRLEN, header.nlmsg_len - std::min<std::size_t>(
                                                                                       header.nlmsg_len, NLMSG_HDRLEN));
            if (auto e = parse_one<Event>(header.nlmsg_type, body)) events.push_back(*e);
        }
        pos += align4(header.nlmsg_len);
    }
    return events;
}

// Closes any descriptor already held, then takes other's and leaves other at -1; assigning to
// itself changes nothing.
OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

template <class Event>
Result<OwnedFd> open_address_watch() {
    // Non-blocking, so a reader can drain it until EAGAIN; close-on-exec keeps it out of child
    // processes.
    OwnedFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (fd.get() < 0) return os_error();
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Joins the multicast group for this family's address changes; nl_pid stays 0, so the kernel
    // picks the port id.
    local.nl_groups = kFamily<Event> == AF_INET ? RTMGRP_IPV4_IFADDR : RTMGRP_IPV6_IFADDR;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return os_error();
    return fd;
}

template <class Event>
Result<void> request_address_dump(int fd) {
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    // NLM_F_DUMP asks for the whole address table; the family in the body limits the answer to
    // IPv4 or IPv6.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = kFamily<Event>;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return os_error();
    return {};
}

// These explicit instantiations provide the two event types, since the templates are defined only
// in this file.
template std::vector<AddressEvent> parse_address_messages<AddressEvent>(std::span<const std::uint8_t>);
template std::vector<Address6Event> parse_address_messages<Address6Event>(std::span<const std::uint8_t>);
template Result<OwnedFd> open_address_watch<AddressEvent>();
template Result<OwnedFd> open_address_watch<Address6Event>();
template Result<void> request_address_dump<AddressEvent>(int);
template Result<void> request_address_dump<Address6Event>(int);

}  // namespace p2p::transport
