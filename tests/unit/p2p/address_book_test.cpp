/*
 * Checks that AddressBook drops whole peers in least-recently-used order once it holds as many
 * peers as its first constructor argument, with a read counting as use. Per peer, it ignores
 * duplicates and keeps only the newest addresses, up to its second argument. replace swaps out a
 * peer's whole list, remove drops one address, and an unknown peer reads as empty.
 */
#include "p2p/protocols/address_book.hpp"

#include <gtest/gtest.h>

namespace {

p2p::Multiaddr tcp(std::uint16_t port) { return *p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/" + std::to_string(port)); }

TEST(AddressBook, ForgetsTheLeastRecentlyUsedPeerFirst) {
    p2p::protocols::AddressBook book(100, 8);
    std::vector<p2p::PeerId> peers;
    for (int i = 0; i < 100; ++i) {
        peers.push_back(p2p::PeerId::random());
        book.add(peers.back(), tcp(static_cast<std::uint16_t>(1000 + i)));
    }
    EXPECT_EQ(book.size(), 100u);
    // Reading the oldest peer makes the second oldest the next to go.
    EXPECT_EQ(book.addresses(peers[0]), std::vector<p2p::Multiaddr>{tcp(1000)});
    // The 101st peer pushes out peers[1], because reading peers[0] just above made peers[1] the
    // least recently used.
    book.add(p2p::PeerId::random(), tcp(9));
    EXPECT_EQ(book.size(), 100u);
    EXPECT_EQ(book.addresses(peers[0]).size(), 1u);
    EXPECT_TRUE(book.addresses(peers[1]).empty());
    EXPECT_EQ(book.addresses(peers[2]), std::vector<p2p::Multiaddr>{tcp(1002)});
}

TEST(AddressBook, KeepsEachAddressOnceAndBoundsThemPerPeer) {
    p2p::protocols::AddressBook book(4, 3);
    auto peer = p2p::PeerId::random();
    // With a limit of 3, the repeated port 2 is ignored; the fourth distinct address then pushes
    // out the oldest one, port 1, which leaves 2, 3 and 4.
    for (std::uint16_t port : {1, 2, 2, 3, 4}) book.add(peer, tcp(port));
    EXPECT_EQ(book.addresses(peer), (std::vector<p2p::Multiaddr>{tcp(2), tcp(3), tcp(4)}));

    // replace removes duplicates as well: three addresses in give two out.
    book.replace(peer, {tcp(7), tcp(7), tcp(8)});
    EXPECT_EQ(book.addresses(peer), (std::vector<p2p::Multiaddr>{tcp(7), tcp(8)}));
    book.remove(peer, tcp(7));
    EXPECT_EQ(book.addresses(peer), std::vector<p2p::Multiaddr>{tcp(8)});
    EXPECT_TRUE(book.addresses(p2p::PeerId::random()).empty());
}

}  // namespace
