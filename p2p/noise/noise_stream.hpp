// The encrypted channel after a Noise handshake: each frame on the inner stream
// is a 2-byte big-endian length and that many bytes of ChaChaPoly ciphertext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "p2p/noise/cipher_state.hpp"
#include "p2p/stream/byte_stream.hpp"

namespace p2p::noise {

// Ciphertext of one frame is at most 65535 bytes, 16 of them the tag.
constexpr std::size_t max_frame_plaintext = 65535 - chachapoly_tag_size;

class NoiseStream final : public ByteStream {
public:
    NoiseStream(ByteStreamPtr inner, CipherState send, CipherState receive);

    // Serves decrypted bytes; a frame that fails to decrypt, a frame shorter
    // than its tag or an end of stream inside a frame ends reading with an
    // error that every later read repeats.
    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
    // Splits `data` into maximal frames and hands several at once to the inner
    // stream. Fails (and stays failed) when the send nonces run out.
    boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override;
    boost::asio::awaitable<Result<void>> close_write() override;
    void reset() override;
    boost::asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
    // Decrypts the next whole frame from the receive buffer, if there is one.
    Result<bool> open_buffered_frame();

    ByteStreamPtr inner_;
    CipherState send_;
    CipherState receive_;

    // Raw bytes from the inner stream live in [raw_begin_, raw_end_); a
    // decrypted frame is served in place from [plain_begin_, plain_end_).
    std::vector<std::uint8_t> rx_;
    std::size_t raw_begin_ = 0, raw_end_ = 0;
    std::size_t plain_begin_ = 0, plain_end_ = 0;
    std::optional<Error> read_error_;
    bool read_eof_ = false;

    std::vector<std::uint8_t> tx_;
    std::optional<Error> write_error_;
};

}  // namespace p2p::noise
