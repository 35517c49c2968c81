/*
 * Pins the order of the command and event variants at compile time for their first and sixth
 * kinds, then checks at run time that a gossip message sits at index 4 and may have no source.
 */
#include "core/node_messages.hpp"

#include <gtest/gtest.h>

namespace {

// The application tells the kinds apart by their position in the variant.
TEST(NodeMessages, VariantsStandInTheirOrder) {
    static_assert(std::is_same_v<std::variant_alternative_t<0, vorn::NodeCommand>, vorn::SendDirect>);
    static_assert(std::is_same_v<std::variant_alternative_t<5, vorn::NodeCommand>, vorn::Dial>);
    static_assert(std::is_same_v<std::variant_alternative_t<0, vorn::NodeEvent>, vorn::PeerDiscovered>);
    static_assert(std::is_same_v<std::variant_alternative_t<5, vorn::NodeEvent>, vorn::RecordFound>);
    vorn::NodeEvent e = vorn::GossipMessage{std::nullopt, "topic", {1, 2}};
    EXPECT_EQ(e.index(), 4u);
    EXPECT_FALSE(std::get<vorn::GossipMessage>(e).source.has_value());
}

}  // namespace
