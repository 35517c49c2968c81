/*
 * Records spdlog messages in memory as CapturedEvent values so tests can inspect them. base_sink
 * calls sink_it_ for each message while holding mutex_, and events, contains and clear take that
 * same mutex to read or reset the shared vector.
 */
#include "p2p/log/capture_sink.hpp"

namespace p2p::log {
namespace {

// err, critical and any other spdlog level fall to Error through the default case, since Level has
// nothing more severe.
Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return Level::Trace;
        case spdlog::level::debug: return Level::Debug;
        case spdlog::level::info: return Level::Info;
        case spdlog::level::warn: return Level::Warn;
        default: return Level::Error;
    }
}

}  // namespace

// The logger name and payload are copied because the log_msg views last only for this call. The
// lock is already held by base_sink.
void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
    events_.push_back({from_spdlog(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                       std::string(msg.payload.data(), msg.payload.size())});
}

// A copy is returned so the caller can iterate while other threads keep logging.
std::vector<CapturedEvent> CaptureSink::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

bool CaptureSink::contains(Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_)
        if (e.level == level && e.target == target && e.message == message) return true;
    return false;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace p2p::log
