// The checks identify::Behaviour::create makes on its settings.
#include "p2p/protocols/identify/config.hpp"

namespace p2p::identify {

namespace {

// A name needs a leading "/" and at least one more character, so "/" alone is refused.
bool is_protocol_name(const std::string& name) { return name.size() >= 2 && name.front() == '/'; }

}  // namespace

// Checks run in order and only the first failure is reported.
Result<void> validate_config(const Config& config) {
    for (const auto* name : {&config.protocol, &config.push_protocol})
        if (!is_protocol_name(*name)) return fail("invalid protocol name \"" + *name + "\": must begin with \"/\"");
    if (config.protocol == config.push_protocol) return fail("the request and push protocols must differ");
    // `count() <= 0` also refuses negative durations.
    if (config.interval.count() <= 0) return fail("the request interval must not be zero");
    if (config.stream_timeout.count() <= 0) return fail("the stream timeout must not be zero");
    if (config.max_message_size == 0) return fail("the maximum message size must not be zero");
    if (config.cache_size == 0 || config.max_addresses_per_peer == 0)
        return fail("the address cache must hold at least one peer and one address");
    return {};
}

}  // namespace p2p::identify
