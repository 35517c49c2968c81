// The duplex byte stream that every layer of a connection speaks: TCP, the Noise
// channel on it, and each Yamux stream. Reads and writes may run at the same time
// from two coroutines; all operations on one connection run on that connection's
// strand, so implementations need no locks of their own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "p2p/base/result.hpp"

namespace p2p {

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Reads at least one byte into `buffer` (which is not empty). 0 means the
    // remote side closed its sending half: no more bytes will come.
    virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;

    // Writes every byte of `data`, waiting for flow control as needed.
    virtual boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) = 0;

    // Closes our sending half; reading goes on until the remote closes its half.
    virtual boost::asio::awaitable<Result<void>> close_write() = 0;

    // Aborts both directions at once (a Yamux RST, a TCP close). Pending and later
    // operations fail.
    virtual void reset() = 0;

    virtual boost::asio::any_io_executor get_executor() = 0;
};

using ByteStreamPtr = std::unique_ptr<ByteStream>;

// Reads exactly buffer.size() bytes; an early end of stream is an error
// (std::errc::connection_aborted-like, see stream_errors.hpp).
boost::asio::awaitable<Result<void>> read_exact(ByteStream& stream, std::span<std::uint8_t> buffer);

// Reads until the remote half ends, keeping at most `limit` bytes; stops without
// error at the limit (the bytes taken are returned).
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(ByteStream& stream, std::size_t limit);

}  // namespace p2p
