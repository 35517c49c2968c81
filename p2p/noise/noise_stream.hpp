// The encrypted channel after a Noise handshake: frames as frame_format.hpp
// lays them out, one direction's nonces counting up from 0.
// Bulk frames are sealed and opened on the crypto pool while the connection's
// thread moves earlier frames; small ones stay on the connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "p2p/noise/cipher_state.hpp"
#include "p2p/runtime/crypto_pool.hpp"
#include "p2p/stream/byte_stream.hpp"

namespace p2p::noise {

class SendPipe;
class ReceivePipe;

class NoiseStream final : public ByteStream {
public:
    NoiseStream(ByteStreamPtr inner, CipherState send, CipherState receive,
                rt::CryptoPool& pool = rt::CryptoPool::shared());
    // Like reset(): what was not written yet is dropped.
    ~NoiseStream() override;

    // Serves decrypted bytes in order; a frame that fails to decrypt, a frame
    // shorter than its tag or an end of stream inside a frame ends reading
    // (after every earlier frame was served) with an error that every later
    // read repeats. Reading ahead starts with the first read.
    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
    // Splits `data` into maximal frames, as sequential sealing would, and
    // returns once they are taken; the stream's own loop writes them in order.
    // A failure sticks and is reported by later writes and close_write: an
    // inner write that failed, nonces that ran out (frames that still had one
    // go out), a write cancelled while it waited for room. One writer at a time.
    boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override;
    // Sends everything taken, then closes the inner write half.
    boost::asio::awaitable<Result<void>> close_write() override;
    void reset() override;
    boost::asio::any_io_executor get_executor() override { return executor_; }

private:
    std::shared_ptr<ByteStream> inner_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<SendPipe> send_;
    std::shared_ptr<ReceivePipe> receive_;
};

}  // namespace p2p::noise
