/*
 * Checks that SelectHandler trees route commands and outbound stream results by nested Tagged
 * sides and inbound streams by protocol name. They also list leaf protocols left to right, poll
 * the left branch first with polled actions wrapped in tags, and give every leaf the remote
 * protocol list.
 */
#include "p2p/swarm/select_handler.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace {

namespace sw = p2p::swarm;

// Records what reaches it and emits queued actions.
struct Recorder final : sw::ConnectionHandler {
    explicit Recorder(std::string proto) : protocol(std::move(proto)) {}
    std::string protocol;
    std::vector<int> commands;
    std::vector<int> opened;
    std::deque<sw::HandlerAction> actions;
    std::vector<std::string> remote;

    std::vector<std::string> inbound_protocols() const override { return {protocol}; }
    // opened records 1 for an inbound stream of this protocol, the int info for an outbound
    // success, and the negated info for an outbound failure.
    void on_inbound_stream(std::string p, p2p::ByteStreamPtr) override { opened.push_back(p == protocol ? 1 : -1); }
    void on_outbound_stream(std::string, p2p::ByteStreamPtr, p2p::AnyValue info) override {
        opened.push_back(*info.get_if<int>());
    }
    void on_outbound_failure(p2p::AnyValue info, p2p::Error) override { opened.push_back(-*info.get_if<int>()); }
    void on_behaviour_command(p2p::AnyValue c) override { commands.push_back(*c.get_if<int>()); }
    void on_remote_protocols(const std::vector<std::string>& p) override { remote = p; }
    // Hands out queued actions one per poll, oldest first, and nullopt once the queue is empty.
    std::optional<sw::HandlerAction> poll(sw::HandlerContext&) override {
        if (actions.empty()) return std::nullopt;
        auto a = std::move(actions.front());
        actions.pop_front();
        return a;
    }
};

// ((a, b), c): a's path is left,left; b's left,right; c's right.
TEST(SelectHandler, RoutesByTagsAndPollsLeftFirst) {
    auto a = std::make_unique<Recorder>("/a");
    auto b = std::make_unique<Recorder>("/b");
    auto c = std::make_unique<Recorder>("/c");
    auto *ra = a.get(), *rb = b.get(), *rc = c.get();
    sw::SelectHandler root(std::make_unique<sw::SelectHandler>(std::move(a), std::move(b)), std::move(c));

    EXPECT_EQ(root.inbound_protocols(), (std::vector<std::string>{"/a", "/b", "/c"}));

    // The outer tag picks the inner SelectHandler and the inner tag picks b, so 7 reaches b alone;
    // a single right tag reaches c.
    root.on_behaviour_command(sw::Tagged{sw::Side::left, p2p::AnyValue(sw::Tagged{sw::Side::right, p2p::AnyValue(7)})});
    root.on_behaviour_command(sw::Tagged{sw::Side::right, p2p::AnyValue(9)});
    EXPECT_EQ(rb->commands, std::vector<int>{7});
    EXPECT_EQ(rc->commands, std::vector<int>{9});
    EXPECT_TRUE(ra->commands.empty());

    // Inbound streams carry no tag; the protocol name alone picks b.
    root.on_inbound_stream("/b", nullptr);
    EXPECT_EQ(rb->opened, std::vector<int>{1});

    rc->actions.push_back(sw::NotifyBehaviour{p2p::AnyValue(3)});
    ra->actions.push_back(sw::OpenStream{{"/a"}, p2p::AnyValue(5)});
    sw::HandlerContext cx;
    auto first = root.poll(cx);
    // Both a and c have an action queued, and the left subtree answers first.
    ASSERT_TRUE(first && std::holds_alternative<sw::OpenStream>(*first));  // a is polled before c
    auto& open = std::get<sw::OpenStream>(*first);
    // The outgoing info is wrapped in a left tag; passing it back unwraps it down to a, which
    // records its original 5.
    auto* outer = open.info.get_if<sw::Tagged>();
    ASSERT_TRUE(outer && outer->side == sw::Side::left);
    root.on_outbound_stream("/a", nullptr, std::move(open.info));
    EXPECT_EQ(ra->opened, std::vector<int>{5});

    auto second = root.poll(cx);
    ASSERT_TRUE(second && std::holds_alternative<sw::NotifyBehaviour>(*second));
    // c's event comes back wrapped in a right tag around its value 3.
    auto* tagged = std::get<sw::NotifyBehaviour>(*second).event.get_if<sw::Tagged>();
    ASSERT_TRUE(tagged && tagged->side == sw::Side::right);
    EXPECT_EQ(*tagged->value.get_if<int>(), 3);
    // Every queue is drained, so the tree yields nothing.
    EXPECT_FALSE(root.poll(cx));

    root.on_remote_protocols({"/x"});
    EXPECT_EQ(ra->remote, std::vector<std::string>{"/x"});
    EXPECT_EQ(rc->remote, std::vector<std::string>{"/x"});
}

}  // namespace
