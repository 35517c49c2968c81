/*
 * Tests the logging front end. Calls above the installed maximum level are dropped before their
 * arguments are formatted. Admitted calls reach the sink with their level, target and formatted
 * message. The console sink writes one timestamped line, with or without ANSI colour. Each test
 * ends by installing a null sink at Off, so no sink is left installed after it.
 */
#include "p2p/log/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "p2p/log/capture_sink.hpp"
#include "p2p/log/console_sink.hpp"

namespace {

// Points at a counter that the formatter bumps, so the test can tell whether the logger ever
// formatted this argument.
struct Counted {
    int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    // Counts each formatting, then prints the fixed text "counted", which the expected error
    // message contains.
    auto format(const Counted& c, format_context& ctx) const {
        ++*c.formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace {

// The sink's writes leave the position at the end of the file, so it is rewound first. The file is
// then read in 512-byte chunks until fread returns 0.
std::string read_all(std::FILE* f) {
    std::rewind(f);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    return out;
}

// With Warn as the maximum, info and debug are dropped, so their Counted arguments are never
// formatted. Only warn and error reach the sink, and the single count comes from the error call.
TEST(Log, FilterAdmitsOnlyLevelsUpToTheMaximumAndFormatsNothingElse) {
    auto sink = std::make_shared<p2p::log::CaptureSink>();
    p2p::log::install(sink, p2p::log::Level::Warn);
    int formatted = 0;
    p2p::log::info("vorn_core::network", "VORN node listening on port {}", Counted{&formatted});
    p2p::log::debug("vorn_core::network", "{}", Counted{&formatted});
    p2p::log::warn("vorn_core::network", "Failed to put DHT record: {}", "too big");
    p2p::log::error("vorn_core::network", "Failed to dial {}: {}", "/ip4/1.2.3.4/tcp/9", Counted{&formatted});
    EXPECT_EQ(formatted, 1);  // only the ERROR line's argument was formatted
    auto events = sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, p2p::log::Level::Warn);
    EXPECT_EQ(events[0].target, "vorn_core::network");
    EXPECT_EQ(events[0].message, "Failed to put DHT record: too big");
    EXPECT_EQ(events[1].message, "Failed to dial /ip4/1.2.3.4/tcp/9: counted");
    p2p::log::install(nullptr, p2p::log::Level::Off);
}

TEST(Log, ConsoleLineHasTimeLevelTargetAndMessage) {
    for (bool colours : {false, true}) {
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        p2p::log::install(p2p::log::make_console_sink(f, colours), p2p::log::Level::Warn);
        p2p::log::warn("vorn_core::identity", "disk {}", "full");
        p2p::log::install(nullptr, p2p::log::Level::Off);
        std::string line = read_all(f);
        std::fclose(f);
        if (colours) {
            EXPECT_NE(line.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << line;
            // The colour codes are stripped so one pattern checks both variants: a UTC timestamp
            // with microseconds, the level padded to five characters, the target, a colon, and the
            // message.
            line = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
        } else {
            EXPECT_EQ(line.find('\x1b'), std::string::npos);
        }
        EXPECT_TRUE(std::regex_match(
            line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN vorn_core::identity: disk full\n)")))
            << line;
    }
}

}  // namespace
