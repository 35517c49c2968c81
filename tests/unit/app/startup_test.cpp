// Start-up steps that need no node: the data directory, the log's colours and
// the bootstrap dial.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/startup/bootstrap.hpp"
#include "app/startup/data_dir.hpp"
#include "app/startup/logging_setup.hpp"

namespace vorn {
namespace {

// An absolute XDG_DATA_HOME gets "vorn" appended. An unset, empty or relative one falls back to
// HOME/.local/share/vorn. If HOME is unset or relative as well, the result is the relative
// ".vorn".
TEST(AppDataDir, FollowsTheXdgDataHomeRules) {
    struct Case {
        const char* xdg_data_home;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/data", "/home/a", "/data/vorn"},
        {nullptr, "/home/a", "/home/a/.local/share/vorn"},
        {"", "/home/a", "/home/a/.local/share/vorn"},
        {"relative", "/home/a", "/home/a/.local/share/vorn"},
        {nullptr, nullptr, ".vorn"},
        {"relative", "relative-home", ".vorn"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app_data_dir(c.xdg_data_home, c.home), std::filesystem::path(c.expected)) << c.expected;
}

// Colours stay on when the value is unset, empty or not valid UTF-8; any other value, including a
// non-ASCII one, turns them off.
TEST(LogColours, AreOffOnlyForANonEmptyUtf8NoColor) {
    EXPECT_TRUE(log_colours_wanted(nullptr));
    EXPECT_TRUE(log_colours_wanted(""));
    EXPECT_TRUE(log_colours_wanted("\xff\xfe"));  // not valid UTF-8
    EXPECT_FALSE(log_colours_wanted("1"));
    EXPECT_FALSE(log_colours_wanted("é"));
}

// Runs dial_addresses on a local io_context and collects every command it sends. Returns them in
// order and fails the test if the coroutine never finished.
std::vector<NodeCommand> run_dial(std::span<const std::string_view> addresses) {
    boost::asio::io_context io;
    auto [tx, rx] = p2p::rt::channel<NodeCommand>(1);  // room for one: the second send must wait
    std::vector<NodeCommand> got;
    bool done = false;
    // The completion handler ignores any exception; it only marks the coroutine as finished.
    boost::asio::co_spawn(io, dial_addresses(std::move(tx), addresses), [&](std::exception_ptr) { done = true; });
    // At most 100 rounds. It stops early once the coroutine has finished and the channel reports
    // Closed, which means the sender is gone and nothing is left to read.
    for (int i = 0; i < 100 && !(done && std::holds_alternative<p2p::rt::Closed>(rx.try_receive())); ++i) {
        io.poll();
        // Drains every queued command after each poll, which makes room in the one-slot channel so
        // the blocked send can go ahead on the next poll.
        for (;;) {
            auto next = rx.try_receive();
            if (auto* command = std::get_if<NodeCommand>(&next)) got.push_back(std::move(*command)); else break;
        }
    }
    EXPECT_TRUE(done);
    return got;
}

// Both bootstrap addresses are sent as Dial commands in table order, each printing back exactly as
// its text, and each starts with an IPv4 component whose first octet is 127.
TEST(BootstrapDial, DialsEachAddressOnceInOrder) {
    auto got = run_dial(kBootstrapAddresses);
    ASSERT_EQ(got.size(), 2u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(std::holds_alternative<Dial>(got[i]));
        EXPECT_EQ(std::get<Dial>(got[i]).address.to_string(), kBootstrapAddresses[i]);
        // Loopback only.
        auto ip = std::get<Dial>(got[i]).address.components().front().ip4_address();
        ASSERT_TRUE(ip);
        EXPECT_EQ((*ip)[0], 127);
    }
}

// 999 is not a valid IPv4 octet, so that text fails to parse. It is skipped without a command, and
// the next address is still dialed.
TEST(BootstrapDial, SkipsATextThatDoesNotParse) {
    const std::string_view table[] = {"/ip4/999.1.1.1/tcp/9000", "/ip4/127.0.0.1/tcp/9000"};
    auto got = run_dial(table);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<Dial>(got[0]).address.to_string(), "/ip4/127.0.0.1/tcp/9000");
}

TEST(BootstrapDial, EndsWhenTheNodeHasGone) {
    boost::asio::io_context io;
    auto [tx, rx] = p2p::rt::channel<NodeCommand>(1);
    // Closing the receiver before the coroutine starts means every send fails straight away.
    rx.close();
    bool done = false;
    boost::asio::co_spawn(io, dial_bootstrap_peers(std::move(tx)), [&](std::exception_ptr) { done = true; });
    // run() returns only when no work is left, so reaching the check at all shows the dial ended
    // instead of waiting for a reader.
    io.run();
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace vorn
