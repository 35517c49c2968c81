// Interface addresses coming and going, as the kernel reports them over a
// rtnetlink socket (RTM_NEWADDR / RTM_DELADDR), for IPv4 or IPv6.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::transport {

enum class AddressChange { added, removed };

// `Size` is the address length: 4 for IPv4, 16 for IPv6.
template <std::size_t Size>
struct InterfaceAddressEvent {
    using Kind = AddressChange;
    Kind kind = Kind::added;
    std::uint32_t interface_index = 0;
    std::array<std::uint8_t, Size> address{};

    bool is_loopback() const {
        if constexpr (Size == 4) {
            return address[0] == 127;
        } else {
            return address == std::array<std::uint8_t, Size>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        }
    }
    // fe80::/10: reachable only with the interface's zone, which a multiaddr cannot carry.
    bool is_link_local() const {
        if constexpr (Size == 4) {
            return false;
        } else {
            return address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
        }
    }
    bool operator==(const InterfaceAddressEvent&) const = default;
};

using AddressEvent = InterfaceAddressEvent<4>;
using Address6Event = InterfaceAddressEvent<16>;

// Reads the address messages of one netlink datagram for Event's family;
// anything else in it (other families, other message types, the end of a
// dump) is skipped, and a malformed message ends the reading without harm. An
// address still in duplicate address detection, or that failed it, is not
// usable yet and gives no event: the kernel reports it again once it is.
template <class Event = AddressEvent>
std::vector<Event> parse_address_messages(std::span<const std::uint8_t> datagram);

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

// A non-blocking rtnetlink socket subscribed to Event's family's address
// changes. Its failure carries the operating system's error.
template <class Event = AddressEvent>
Result<OwnedFd> open_address_watch();

// Asks for every current address of Event's family; the answer arrives on the
// same socket as RTM_NEWADDR messages.
template <class Event = AddressEvent>
Result<void> request_address_dump(int fd);

}  // namespace p2p::transport
