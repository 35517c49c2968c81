// The sending half of a Noise channel: writers' bytes are cut into frames and
// given their nonces in order at once, sealed inline when small or on the
// crypto pool in bulk, and written to the inner stream strictly in order by
// the pipe's own send loop, so the wire always holds whole frames.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "p2p/noise/cipher_state.hpp"
#include "p2p/noise/frame_crypto.hpp"
#include "p2p/runtime/completion_gate.hpp"
#include "p2p/runtime/crypto_pool.hpp"
#include "p2p/runtime/signal.hpp"
#include "p2p/stream/byte_stream.hpp"

namespace p2p::noise {

class SendPipe : public std::enable_shared_from_this<SendPipe> {
public:
    // Bytes of sealed or sealing frames that may wait for the inner stream.
    static constexpr std::size_t max_in_flight = 512 * 1024;
    // Writes below this size are sealed on the calling thread.
    static constexpr std::size_t inline_seal_limit = 16 * 1024;

    SendPipe(std::shared_ptr<ByteStream> inner, CipherState cipher, rt::CryptoPool& pool);

    // Returns once every byte of `data` is taken (copied into frames), waiting
    // for room while too much is in flight. Errors stick: a failed inner write,
    // nonce exhaustion (frames that still had nonces go out) or a cancelled wait.
    boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);
    // Waits until everything taken is written, then closes the inner write half.
    boost::asio::awaitable<Result<void>> close_write();
    // Drops what was not written yet and fails waiting and later calls.
    void abort();

private:
    struct Run {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t capacity = 0;
        std::size_t size = 0;
        std::size_t unsealed_jobs = 0;  // pool jobs still sealing its frames
    };
    using RunPtr = std::shared_ptr<Run>;

    void take(std::span<const std::uint8_t> plaintext, std::size_t frames);
    RunPtr fresh_run(std::size_t size);
    void recycle(RunPtr run);
    void on_sealed(const RunPtr& run);
    static boost::asio::awaitable<void> send_loop(std::shared_ptr<SendPipe> self);

    std::shared_ptr<ByteStream> inner_;
    boost::asio::any_io_executor executor_;
    CipherState cipher_;
    FrameKeyPtr key_;
    rt::CryptoPool& pool_;
    std::shared_ptr<rt::CompletionGate> gate_;

    std::deque<RunPtr> runs_;  // taken, in wire order
    std::vector<RunPtr> spare_;
    std::size_t in_flight_ = 0;
    bool sending_ = false;  // the send loop runs
    bool aborted_ = false;
    bool write_closed_ = false;  // close_write was called: later writes fail
    std::optional<Error> error_;
    rt::Signal progress_;  // a run was written or the loop ended
    rt::Signal sealed_;    // the head run may be sealed now
};

}  // namespace p2p::noise
