// Counting of inbound connections: which addresses share a count, and when
// slots come back.
#include <gtest/gtest.h>

#include <optional>

#include "p2p/swarm/connection_limits.hpp"

namespace {

namespace sw = p2p::swarm;

p2p::Multiaddr at(const std::string& ip) {
    const bool v6 = ip.find(':') != std::string::npos;
    return *p2p::Multiaddr::from_string((v6 ? "/ip6/" : "/ip4/") + ip + "/tcp/4001");
}

TEST(SwarmConnectionLimits, AddressesShareACountByIPv4AddressOrIPv6Prefix) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"::ffff:192.0.2.1", "192.0.2.1", true},          // an IPv4 caller on a dual-stack socket
        {"2001:db8:0:1::1", "2001:db8:0:ff:1:2:3:4", true},  // one /56
        {"2001:db8:0:100::1", "2001:db8:0:1::1", false},     // the next /56
        {"2001:db8::1", "192.0.2.1", false},
    };
    sw::ConnectionLimits limits;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        auto ka = sw::incoming_address_key(at(c.a), limits);
        auto kb = sw::incoming_address_key(at(c.b), limits);
        ASSERT_TRUE(ka && kb);
        EXPECT_EQ(*ka == *kb, c.same);
    }
    // Loopback is counted only when not exempt.
    for (const char* ip : {"127.0.0.1", "127.1.2.3", "::1"}) {
        SCOPED_TRACE(ip);
        EXPECT_FALSE(sw::incoming_address_key(at(ip), limits));
        sw::ConnectionLimits counted = limits;
        counted.exempt_loopback = false;
        EXPECT_TRUE(sw::incoming_address_key(at(ip), counted));
    }
}

TEST(SwarmConnectionLimits, PermitsHoldTheirSlotsUntilTheyGo) {
    sw::ConnectionLimits limits;
    limits.max_incoming_per_address = 2;
    limits.max_pending_incoming = 3;
    sw::IncomingLimiter limiter(limits);

    auto first = limiter.admit(at("2001:db8:0:1::1"));
    auto second = limiter.admit(at("2001:db8:0:2::1"));
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(limiter.admit(at("2001:db8:0:3::1"))) << "a third caller from one /56";
    auto elsewhere = limiter.admit(at("2001:db8:1::1"));
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(limiter.admit(at("192.0.2.9"))) << "a fourth handshake beyond the pending bound";

    // Past the handshake the pending slot is free, the address slot is not.
    first->end_handshake();
    EXPECT_EQ(limiter.pending(), 2u);
    EXPECT_FALSE(limiter.admit(at("2001:db8:0:4::1")));
    auto fourth = limiter.admit(at("192.0.2.9"));
    ASSERT_TRUE(fourth);

    // A permit that goes gives back both.
    { auto gone = std::move(*second); }
    EXPECT_EQ(limiter.pending(), 2u);
    EXPECT_TRUE(limiter.admit(at("2001:db8:0:5::1")));
}

// A connection still upgrading when its swarm goes holds the last share of the counts.
TEST(SwarmConnectionLimits, APermitThatOutlivesItsLimiterReleasesCleanly) {
    std::optional<sw::IncomingPermit> permit;
    {
        sw::IncomingLimiter limiter(sw::ConnectionLimits{});
        auto admitted = limiter.admit(at("192.0.2.7"));
        ASSERT_TRUE(admitted);
        permit.emplace(std::move(*admitted));
    }
    permit.reset();
}

TEST(SwarmConnectionLimits, EstablishedInboundIsRefusedAtEitherBound) {
    sw::ConnectionLimits limits;
    limits.max_established_incoming = 3;
    limits.max_established_per_peer = 2;
    EXPECT_FALSE(sw::established_incoming_refusal(limits, 2, 1));
    EXPECT_TRUE(sw::established_incoming_refusal(limits, 2, 2));
    EXPECT_TRUE(sw::established_incoming_refusal(limits, 3, 0));
}

}  // namespace
