/*
 * Checks p2p::Result: parse_digit fails with a bare message and parse_port wraps that failure with
 * context. Each context call puts a new message in front and keeps the old error as its cause, so
 * describe joins them outermost first and root_cause reaches the innermost.
 */
#include "p2p/base/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

p2p::Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return p2p::fail("not a digit");
    return c - '0';
}

p2p::Result<int> parse_port(char c) {
    auto d = parse_digit(c);
    if (!d) return d.context("Invalid listen address");
    // For '9', parse_digit gives 9 and this returns 9000.
    return *d * 1000;
}

TEST(Result, CarriesValueOrContextAroundCause) {
    auto good = parse_port('9');
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 9000);

    auto bad = parse_port('x');
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Invalid listen address");
    ASSERT_NE(bad.error().cause(), nullptr);
    EXPECT_EQ(bad.error().cause()->message(), "not a digit");
    EXPECT_EQ(bad.error().root_cause().message(), "not a digit");
    EXPECT_EQ(bad.error().describe(), "Invalid listen address: not a digit");
}

TEST(Result, KeepsErrorCodeOfCause) {
    p2p::Result<void> r = p2p::fail(std::make_error_code(std::errc::address_in_use));
    ASSERT_FALSE(r);
    auto wrapped = r.error().context("Failed to listen");
    EXPECT_EQ(wrapped.root_cause().code(), std::errc::address_in_use);
    // The wrapper holds only a message, so its own code is the empty default and address_in_use
    // stays on the root cause.
    EXPECT_EQ(wrapped.code(), std::error_code{});
}

}  // namespace
