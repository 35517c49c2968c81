/*
 * Holds one process-wide sink and a cache of spdlog loggers, one per target, behind a mutex, plus
 * an atomic maximum level that the header's templates check before formatting. install swaps the
 * sink, drops every cached logger (each was built on the old sink) and sets the filter. emit then
 * finds or creates the target's logger and hands it the message. Filtering rests only on
 * g_max_level: each logger is set to trace so it passes everything that reached emit.
 */
#include "p2p/log/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace p2p::log {
namespace {

// Starts at Off, so nothing is formatted or emitted until install supplies a sink.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
    // Built on first use, which avoids depending on static initialisation order across files.
    static Registry r;
    return r;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
        case Level::Trace: return spdlog::level::trace;
        case Level::Off: break;
    }
    return spdlog::level::off;
}

}  // namespace

bool enabled(Level level) noexcept {
    // The plain integer compare works because Level values rise with verbosity: with a maximum of
    // Info (3), Warn (2) passes and Debug (4) does not.
    return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void set_max_level(Level max_level) noexcept {
    g_max_level.store(static_cast<int>(max_level), std::memory_order_relaxed);
}

void install(std::shared_ptr<spdlog::sinks::sink> sink, Level max_level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sink = std::move(sink);
    r.loggers.clear();
    // A null sink forces Off, so the templates skip formatting text that emit would only discard.
    set_max_level(r.sink ? max_level : Level::Off);
}

void emit(Level level, std::string_view target, std::string message) {
    auto& r = registry();
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard lock(r.mutex);
        // Checked again because set_max_level can raise the filter without a sink being installed.
        if (!r.sink) return;
        auto it = r.loggers.find(std::string(target));
        if (it == r.loggers.end()) {
            auto made = std::make_shared<spdlog::logger>(std::string(target), r.sink);
            made->set_level(spdlog::level::trace);
            it = r.loggers.emplace(std::string(target), std::move(made)).first;
        }
        logger = it->second;
    }
    // Logging happens outside the lock so a slow sink does not block other threads' lookups. The
    // local shared_ptr keeps the logger alive even if install clears the cache meanwhile.
    logger->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace p2p::log
