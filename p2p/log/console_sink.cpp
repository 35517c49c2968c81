/*
 * Turns each spdlog message into one line: UTC timestamp, a five-column level, the logger name
 * with a colon, then the payload. When colours are on, the fields are wrapped in ANSI escapes. The
 * line is written to a caller-supplied FILE and flushed. The sink class stays in an anonymous
 * namespace, so make_console_sink is the only way to get one. base_sink serialises sink_it_ calls
 * through its mutex.
 */
#include "p2p/log/console_sink.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>

namespace p2p::log {
namespace {

// Escape codes that frame the timestamp and target when colours are on; each coloured field ends
// with kReset.
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

// Info and Warn get a leading space so every level takes five columns and the targets line up.
const char* level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        default: return "ERROR";
    }
}

// Follows the same cases as level_text, so err, critical and any unlisted level share the last
// colour.
const char* level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "\x1b[35m";
        case spdlog::level::debug: return "\x1b[34m";
        case spdlog::level::info: return "\x1b[32m";
        case spdlog::level::warn: return "\x1b[33m";
        default: return "\x1b[31m";
    }
}

// RFC 3339 in UTC with microseconds, e.g. 2026-12-16T01:26:27.123456Z.
void append_time(std::string& out, std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // The arithmetic truncates toward zero, so a time before the epoch needs the fix-up below. For
    // micros = -1, secs starts at 0 and frac at -1. It becomes secs -1 and frac 999999, which
    // prints as 1969-12-31T23:59:59.999999Z.
    auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
    long frac = static_cast<long>(micros % 1'000'000);
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    std::tm tm{};
    // gmtime_r fills the caller's tm, unlike gmtime's shared static, so sinks on different threads
    // don't overwrite each other's fields.
    gmtime_r(&secs, &tm);
    // fmt grows the string as needed: a fixed buffer would cut a far-off year short.
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    ConsoleSink(std::FILE* out, bool colours) : out_(out), colours_(colours) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line;
        // This covers the fixed fields; the string grows if the target or escapes need more.
        line.reserve(64 + msg.payload.size());
        if (colours_) line += kDim;
        append_time(line, msg.time);
        if (colours_) line += kReset;
        line += ' ';
        if (colours_) line += level_colour(msg.level);
        line += level_text(msg.level);
        if (colours_) line += kReset;
        line += ' ';
        if (colours_) line += kDim;
        line.append(msg.logger_name.data(), msg.logger_name.size());
        line += ':';
        if (colours_) line += kReset;
        line += ' ';
        line.append(msg.payload.data(), msg.payload.size());
        line += '\n';
        // The line goes out in one fwrite rather than field by field, which keeps it whole on the
        // stream. The flush makes it appear at once even when out is fully buffered.
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    }
    void flush_() override { std::fflush(out_); }

private:
    // Not owned: the sink never closes it, so the caller must keep it open for the sink's
    // lifetime.
    std::FILE* out_;
    bool colours_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> make_console_sink(std::FILE* out, bool colours) {
    return std::make_shared<ConsoleSink>(out, colours);
}

}  // namespace p2p::log
