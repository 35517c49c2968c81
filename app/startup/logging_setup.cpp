// The console log with the fixed "warn" filter.
#include "app/startup/logging_setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/text.hpp"
#include "p2p/log/console_sink.hpp"
#include "p2p/log/log.hpp"

namespace vorn {

bool log_colours_wanted(const char* no_color) {
    // Colours go off only when NO_COLOR is set, non-empty and valid UTF-8; an unset variable or ""
    // keeps them on.
    return !(no_color && no_color[0] != '\0' && is_valid_utf8(std::string_view(no_color)));
}

void install_logging() {
    p2p::log::install(p2p::log::make_console_sink(stdout, log_colours_wanted(std::getenv("NO_COLOR"))),
                      p2p::log::Level::Warn);
}

}  // namespace vorn
