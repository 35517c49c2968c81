// The receiving half of a Noise channel: a read-ahead loop keeps reading raw
// bytes from the inner stream, cuts whole frames out (their lengths are clear
// text), gives them their nonces in order and opens them inline when small or
// on the crypto pool in bulk; readers are served opened bytes strictly in order.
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

class ReceivePipe : public std::enable_shared_from_this<ReceivePipe> {
public:
    // Raw bytes read ahead and not yet served.
    static constexpr std::size_t max_buffered = 512 * 1024;
    // Frames read together below this size are opened on the reading thread.
    static constexpr std::size_t inline_open_limit = 16 * 1024;

    ReceivePipe(std::shared_ptr<ByteStream> inner, CipherState cipher, rt::CryptoPool& pool);

    // Serves opened bytes in order. A frame that fails to open, a frame
    // shorter than its tag, an end inside a frame or a failed inner read ends
    // reading, after every earlier frame was served, with an error that sticks.
    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
    void abort();

private:
    struct Segment {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t capacity = 0;
    };
    // Frames opened by one job, all in one segment.
    struct Batch {
        std::shared_ptr<Segment> segment;
        std::vector<FrameRef> frames;
        std::uint64_t first_nonce = 0;
        std::size_t authentic = 0;  // leading frames that opened
        bool done = false;
    };
    struct Slot {
        std::shared_ptr<Batch> batch;
        std::size_t index;
    };

    static boost::asio::awaitable<void> read_ahead(std::shared_ptr<ReceivePipe> self);
    // Moves the partial frame at the parse point into a segment with room for a whole frame.
    void make_room_for_frame();
    // Cuts the whole frames now buffered and starts opening them; false once
    // the input turned out bad (the reason is kept for the reader).
    bool cut_frames();
    void start_opening(std::vector<FrameRef> frames, std::size_t plaintext);
    void pop_frame();

    std::shared_ptr<ByteStream> inner_;
    boost::asio::any_io_executor executor_;
    CipherState cipher_;
    FrameKeyPtr key_;
    rt::CryptoPool& pool_;
    std::shared_ptr<rt::CompletionGate> gate_;

    // Raw bytes of the current segment: frames cut up to parse_, a partial
    // frame in [parse_, end_).
    std::shared_ptr<Segment> segment_;
    std::shared_ptr<Segment> spare_;
    std::size_t parse_ = 0, end_ = 0;
    std::size_t buffered_ = 0;

    std::deque<Slot> slots_;   // cut frames, in order
    std::size_t served_ = 0;   // bytes of the head frame already served
    bool started_ = false;     // the read-ahead was started
    bool finished_ = false;    // and has ended: ahead_error_ or a clean end follows the slots
    std::optional<Error> ahead_error_;
    std::optional<Error> read_error_;  // what the reader reported, sticky
    bool read_eof_ = false;
    bool aborted_ = false;
    bool stopped_ = false;  // a forged frame ended reading
    rt::Signal readable_;  // a frame was cut or opened, or reading ended
    rt::Signal room_;      // the reader freed buffered bytes
};

}  // namespace p2p::noise
