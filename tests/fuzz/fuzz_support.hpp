// Shared by the fuzz targets that drive coroutines over in-memory streams.
#pragma once

#include <boost/asio/io_context.hpp>

namespace vorn_fuzz {

// Runs the handlers that are ready, and those they make ready, on this thread.
// Single-threaded and in memory: once none is ready, nothing else can happen.
// Bounded, so that an input that keeps waking itself cannot hang the run.
inline void run_ready_handlers(boost::asio::io_context& io) {
    io.restart();
    for (int i = 0; i < 100000 && io.poll() > 0; ++i) {
    }
}

}  // namespace vorn_fuzz
