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

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The bare operating-system error: callers put their own context around it.
Error os_error() { return Error(std::error_code(errno, std::system_category())); }

std::optional<AddressEvent> parse_one(std::uint16_t type, std::span<const std::uint8_t> body) {
    ifaddrmsg ifa{};
    if (body.size() < sizeof ifa) return std::nullopt;
    std::memcpy(&ifa, body.data(), sizeof ifa);
    if (ifa.ifa_family != AF_INET) return std::nullopt;

    std::optional<std::array<std::uint8_t, 4>> local, address;
    std::size_t pos = align4(sizeof ifa);
    while (pos + sizeof(rtattr) <= body.size()) {
        rtattr attr{};
        std::memcpy(&attr, body.data() + pos, sizeof attr);
        if (attr.rta_len < sizeof attr || pos + attr.rta_len > body.size()) break;
        const std::size_t payload = attr.rta_len - sizeof attr;
        if (payload == 4 && (attr.rta_type == IFA_LOCAL || attr.rta_type == IFA_ADDRESS)) {
            std::array<std::uint8_t, 4> a{};
            std::memcpy(a.data(), body.data() + pos + sizeof attr, 4);
            (attr.rta_type == IFA_LOCAL ? local : address) = a;
        }
        pos += align4(attr.rta_len);
    }
    // On point-to-point links IFA_ADDRESS is the far end; IFA_LOCAL is ours.
    const auto ours = local ? local : address;
    if (!ours) return std::nullopt;
    AddressEvent event;
    event.kind = type == RTM_NEWADDR ? AddressEvent::Kind::added : AddressEvent::Kind::removed;
    event.interface_index = ifa.ifa_index;
    event.address = *ours;
    return event;
}

}  // namespace

std::vector<AddressEvent> parse_address_messages(std::span<const std::uint8_t> datagram) {
    std::vector<AddressEvent> events;
    std::size_t pos = 0;
    while (pos + sizeof(nlmsghdr) <= datagram.size()) {
        nlmsghdr header{};
        std::memcpy(&header, datagram.data() + pos, sizeof header);
        if (header.nlmsg_len < sizeof header || pos + header.nlmsg_len > datagram.size()) break;
        if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) break;
        if (header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR) {
            const auto body = datagram.subspan(pos + NLMSG_HDRLEN, header.nlmsg_len - std::min<std::size_t>(
                                                                                       header.nlmsg_len, NLMSG_HDRLEN));
            if (auto e = parse_one(header.nlmsg_type, body)) events.push_back(*e);
        }
        pos += align4(header.nlmsg_len);
    }
    return events;
}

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

Result<OwnedFd> open_address_watch() {
    OwnedFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (fd.get() < 0) return os_error();
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return os_error();
    return fd;
}

Result<void> request_address_dump(int fd) {
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return os_error();
    return {};
}

}  // namespace p2p::transport
