// Program stop for set-up steps that must never fail.
#include "core/network/program_stop.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorn {

void stop_program(std::string_view message, const p2p::Error& cause) {
    std::string line = std::string(message) + ": " + cause.describe() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Other threads may be running; _Exit skips destructors that could race them.
    std::_Exit(kProgramStopExitCode);
}

}  // namespace vorn
