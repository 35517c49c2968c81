// The in-memory ByteStream of tests, for the layers that run over a connection
// and for the codecs and handlers that read and write one stream. Either two
// ends of a duplex pipe on one executor, or one end whose far side is a script:
// it sends a fixed input, then ends (or stalls), and keeps whatever is written.
// Each end can inject faults: short reads, a failure from the N-th operation
// on, a reset or a stall after N bytes read; reset() breaks both directions.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "p2p/stream/byte_stream.hpp"

namespace p2p::testing {

struct PipeFaults {
    // Each read_some returns at most this many bytes (1 splits every header and frame).
    std::size_t max_read_chunk = std::numeric_limits<std::size_t>::max();
    // The N-th read or write on this end (counting from 1) fails and breaks the
    // pipe for both ends; 0 never fails.
    std::size_t fail_at_operation = 0;
    // This end reads this many bytes, then its reads fail as reset and the pipe
    // breaks for both ends: a connection cut inside a message.
    std::optional<std::size_t> reset_after_read;
    // This end reads this many bytes, then its reads wait (whatever is buffered)
    // until the stream is reset: a peer gone silent.
    std::optional<std::size_t> stall_after_read;
};

struct PipeOptions {
    // Bytes buffered in each direction before write_all waits for the reader, so a
    // peer that never reads pushes back as a socket would.
    std::size_t capacity = 1 << 20;
    PipeFaults first;
    PipeFaults second;
};

// What was done to one end. `written` is kept only when the far side is a
// script; a pipe's bytes go to its other end.
struct StreamLog {
    std::vector<std::uint8_t> written;
    bool write_closed = false;
    bool was_reset = false;  // reset() was called on this end
};

class MemoryStream final : public ByteStream {
public:
    struct Shared;

    // A scripted stream: reads give `input` in pieces of at most `chunk` bytes,
    // then the end of the stream, or with `stall_at_end` nothing until reset.
    // Writes never wait; the bytes are kept in log()->written.
    MemoryStream(boost::asio::any_io_executor executor, std::vector<std::uint8_t> input, std::size_t chunk = 7,
                 bool stall_at_end = false);
    MemoryStream(boost::asio::any_io_executor executor, std::vector<std::uint8_t> input, PipeFaults faults,
                 bool stall_at_end = false);
    // One end of a pipe; see make_memory_pipe.
    MemoryStream(std::shared_ptr<Shared> shared, int side, PipeFaults faults);
    ~MemoryStream() override;

    const std::shared_ptr<StreamLog>& log() const { return log_; }

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
    boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override;
    boost::asio::awaitable<Result<void>> close_write() override;
    void reset() override;
    boost::asio::any_io_executor get_executor() override;

private:
    bool fault_now();

    std::shared_ptr<Shared> shared_;
    int side_;
    PipeFaults faults_;
    std::size_t operations_ = 0;
    std::size_t bytes_read_ = 0;
    std::shared_ptr<StreamLog> log_ = std::make_shared<StreamLog>();
};

// Both ends run on `executor`. Dropping an end closes its sending half for the
// other end (which reads to the end, then sees 0) and makes the other end's
// writes fail; reset() breaks both directions at once.
std::pair<ByteStreamPtr, ByteStreamPtr> make_memory_pipe(const boost::asio::any_io_executor& executor,
                                                          PipeOptions options = {});

}  // namespace p2p::testing
