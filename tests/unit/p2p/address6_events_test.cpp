// IPv6 address messages from rtnetlink: each family's parser takes only its own
// messages, and an address that is not usable yet (duplicate address detection
// running or failed) gives no event until the kernel reports it usable.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "p2p/transport/address_events.hpp"
#include "tests/support/netlink_message.hpp"

namespace {

using p2p::transport::Address6Event;
using p2p::transport::AddressChange;
using p2p::transport::AddressEvent;
using p2p::transport::parse_address_messages;
using Bytes = std::vector<std::uint8_t>;

// Addresses named for their role, each 16 bytes long, the length an IPv6 message must carry to
// produce an event.
const Bytes kGlobal{0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kLinkLocal{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77};
const Bytes kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Copies v's bytes in host order, the order netlink attribute payloads use, so
// u32(IFA_F_TENTATIVE) reads back as that flag.
Bytes u32(std::uint32_t v) {
    Bytes out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
}

// One netlink address message on interface 1.
Bytes message(std::uint16_t type, std::uint8_t family, std::uint8_t header_flags,
              std::vector<std::pair<std::uint16_t, Bytes>> attrs) {
    // The interface index is always 1, so every expected event below carries 1.
    return vorn_test::address_message(type, family, 1, std::move(attrs), header_flags);
}

// Places a 16-byte test address into the fixed array that Address6Event stores and compares.
std::array<std::uint8_t, 16> ip6(const Bytes& b) {
    std::array<std::uint8_t, 16> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}

// Additions that are tentative or failed detection yield nothing, while removals are reported even
// when tentative. When IFA_FLAGS is present, its 32-bit value decides over the 8-bit header flags
// in both directions. IPv4 messages and addresses shorter than 16 bytes yield nothing.
TEST(Address6Events, EachFamilyReadsItsOwnUsableAddresses) {
    struct Case {
        const char* what;
        Bytes datagram;
        std::vector<Address6Event> events;
    };
    const Address6Event added{AddressChange::added, 1, ip6(kGlobal)};
    const Address6Event removed{AddressChange::removed, 1, ip6(kGlobal)};
    const std::vector<Case> cases{
        {"a new address", message(RTM_NEWADDR, AF_INET6, 0, {{IFA_ADDRESS, kGlobal}}), {added}},
        {"a removed one", message(RTM_DELADDR, AF_INET6, 0, {{IFA_ADDRESS, kGlobal}}), {removed}},
        {"still in detection", message(RTM_NEWADDR, AF_INET6, IFA_F_TENTATIVE, {{IFA_ADDRESS, kGlobal}}), {}},
        {"detection failed", message(RTM_NEWADDR, AF_INET6, IFA_F_DADFAILED | IFA_F_TENTATIVE, {{IFA_ADDRESS, kGlobal}}), {}},
        {"32-bit flags win", message(RTM_NEWADDR, AF_INET6, 0, {{IFA_ADDRESS, kGlobal}, {IFA_FLAGS, u32(IFA_F_TENTATIVE)}}), {}},
        {"32-bit flags clear", message(RTM_NEWADDR, AF_INET6, IFA_F_TENTATIVE, {{IFA_ADDRESS, kGlobal}, {IFA_FLAGS, u32(0)}}), {added}},
        // A tentative address that goes still expires, should it ever have been listed.
        {"removed while tentative", message(RTM_DELADDR, AF_INET6, IFA_F_TENTATIVE, {{IFA_ADDRESS, kGlobal}}), {removed}},
        {"an IPv4 message", message(RTM_NEWADDR, AF_INET, 0, {{IFA_ADDRESS, {10, 0, 0, 1}}}), {}},
        {"a short address", message(RTM_NEWADDR, AF_INET6, 0, {{IFA_ADDRESS, {10, 0, 0, 1}}}), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_address_messages<Address6Event>(c.datagram), c.events) << c.what;
        // The IPv4 parser sees none of the IPv6 messages.
        if (c.datagram[NLMSG_HDRLEN] == AF_INET6) {
            EXPECT_TRUE(parse_address_messages<AddressEvent>(c.datagram).empty()) << c.what;
        }
    }
}

// The last case also starts with 0xfe yet must count as neither loopback nor link-local, so the
// check has to look past the first byte.
TEST(Address6Events, LoopbackAndLinkLocalAreTold) {
    struct Case {
        Bytes address;
        bool loopback;
        bool link_local;
    };
    for (const auto& c : {Case{kGlobal, false, false}, Case{kLinkLocal, false, true}, Case{kLoopback, true, false},
                          Case{{0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false, false}}) {
        const Address6Event event{AddressChange::added, 1, ip6(c.address)};
        EXPECT_EQ(event.is_loopback(), c.loopback);
        EXPECT_EQ(event.is_link_local(), c.link_local);
    }
    // AddressEvent, the IPv4 event type, also has is_link_local, and for this address it must give
    // false.
    EXPECT_FALSE((AddressEvent{AddressChange::added, 1, {169, 254, 0, 1}}).is_link_local());
}

}  // namespace
