// An in-memory duplex ByteStream pair on one executor, for tests of the layers that
// run over a connection. Each end can inject faults: short reads, and a failure
// from the N-th operation on.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <limits>
#include <utility>

#include "p2p/stream/byte_stream.hpp"

namespace p2p::testing {

struct PipeFaults {
    // Each read_some returns at most this many bytes (1 splits every header and frame).
    std::size_t max_read_chunk = std::numeric_limits<std::size_t>::max();
    // The N-th read or write on this end (counting from 1) fails and breaks the
    // pipe for both ends; 0 never fails.
    std::size_t fail_at_operation = 0;
};

struct PipeOptions {
    // Bytes buffered in each direction before write_all waits for the reader, so a
    // peer that never reads pushes back as a socket would.
    std::size_t capacity = 1 << 20;
    PipeFaults first;
    PipeFaults second;
};

// Both ends run on `executor`. Dropping an end closes its sending half for the
// other end (which reads to the end, then sees 0) and makes the other end's
// writes fail; reset() breaks both directions at once.
std::pair<ByteStreamPtr, ByteStreamPtr> make_memory_pipe(const boost::asio::any_io_executor& executor,
                                                          PipeOptions options = {});

}  // namespace p2p::testing
