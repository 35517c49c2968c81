// The accept loop's pause when accept fails for lack of descriptors or memory:
// only those failures pause it, doubling up to a second, and the first of a run
// is the one logged.
#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <chrono>
#include <vector>

#include "p2p/swarm/accept_backoff.hpp"

namespace {

namespace sw = p2p::swarm;
using namespace std::chrono_literals;

TEST(SwarmAcceptBackoff, OnlyLackOfResourcesPausesAndThePauseDoublesToASecond) {
    for (int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
        SCOPED_TRACE(code);
        // As the transport reports them: boost error codes turned into std ones.
        EXPECT_TRUE(sw::is_resource_exhaustion(boost::system::error_code(code, boost::system::system_category())));
        EXPECT_TRUE(sw::is_resource_exhaustion(std::make_error_code(static_cast<std::errc>(code))));
    }
    for (int code : {ECONNABORTED, ECONNRESET, EINTR}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(sw::is_resource_exhaustion(boost::system::error_code(code, boost::system::system_category())));
    }

    sw::AcceptBackoff backoff;
    const std::error_code emfile = boost::system::error_code(EMFILE, boost::system::system_category());
    EXPECT_FALSE(backoff.on_failure(boost::system::error_code(ECONNABORTED, boost::system::system_category())));
    std::vector<std::chrono::milliseconds> delays;
    std::vector<bool> started;
    for (int i = 0; i < 6; ++i) {
        auto pause = backoff.on_failure(emfile);
        ASSERT_TRUE(pause);
        delays.push_back(pause->delay);
        started.push_back(pause->episode_started);
    }
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms}));
    EXPECT_EQ(started, (std::vector<bool>{true, false, false, false, false, false}));
    EXPECT_TRUE(backoff.on_success());
    EXPECT_FALSE(backoff.on_success());
    auto again = backoff.on_failure(emfile);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->delay, 100ms);
    EXPECT_TRUE(again->episode_started);
}

}  // namespace
