// One Yamux stream as a ByteStream: flow-controlled reads and writes, half-close
// with FIN, abort with RST. Dropping a stream resets it, unless the peer has
// already closed its half (then our half is closed with FIN).
#pragma once

#include <cstdint>
#include <memory>

#include "p2p/stream/byte_stream.hpp"

namespace p2p::yamux {

class SessionCore;
struct StreamState;

class Stream final : public ByteStream {
public:
    Stream(std::shared_ptr<SessionCore> session, std::shared_ptr<StreamState> state);
    ~Stream() override;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
    // Cuts `data` into frames of at most split_send_size, waiting for send window
    // and for room in the session's outgoing queue.
    boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override;
    boost::asio::awaitable<Result<void>> close_write() override;
    void reset() override;
    boost::asio::any_io_executor get_executor() override;

    std::uint32_t id() const;

private:
    std::shared_ptr<SessionCore> session_;
    std::shared_ptr<StreamState> state_;
};

using StreamPtr = std::unique_ptr<Stream>;

}  // namespace p2p::yamux
