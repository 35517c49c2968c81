// A sink that keeps every event in memory, for tests that check log lines.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

#include "p2p/log/log.hpp"

namespace p2p::log {

struct CapturedEvent {
    Level level;
    std::string target;
    std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<CapturedEvent> events();
    // True when some event has this level, target and message.
    bool contains(Level level, std::string_view target, std::string_view message);
    void clear();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::vector<CapturedEvent> events_;
};

}  // namespace p2p::log
