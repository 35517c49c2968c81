// IPv4 interface addresses coming and going, as the kernel reports them over a
// rtnetlink socket (RTM_NEWADDR / RTM_DELADDR, group RTMGRP_IPV4_IFADDR).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::transport {

struct AddressEvent {
    enum class Kind { added, removed };
    Kind kind = Kind::added;
    std::uint32_t interface_index = 0;
    std::array<std::uint8_t, 4> address{};

    bool is_loopback() const { return address[0] == 127; }
    bool operator==(const AddressEvent&) const = default;
};

// Reads the address messages of one netlink datagram; anything else in it
// (other families, other message types, the end of a dump) is skipped, and a
// malformed message ends the reading without harm.
std::vector<AddressEvent> parse_address_messages(std::span<const std::uint8_t> datagram);

// An owned file descriptor, closed when it goes.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// A non-blocking rtnetlink socket subscribed to IPv4 address changes. Its
// failure carries the operating system's error.
Result<OwnedFd> open_address_watch();

// Asks for every current IPv4 address; the answer arrives on the same socket
// as RTM_NEWADDR messages.
Result<void> request_address_dump(int fd);

}  // namespace p2p::transport
