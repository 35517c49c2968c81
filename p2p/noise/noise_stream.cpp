// NoiseStream: framing, in-place encryption and read buffering.
#include "p2p/noise/noise_stream.hpp"

#include <algorithm>
#include <cstring>

#include "p2p/stream/stream_errors.hpp"

namespace p2p::noise {

namespace asio = boost::asio;

namespace {

constexpr std::size_t length_size = 2;
constexpr std::size_t max_frame_size = length_size + max_frame_plaintext + chachapoly_tag_size;
// Room for two whole frames: one inner read or write moves several small
// frames or two maximal ones, at 256 KiB of buffers per connection.
constexpr std::size_t frames_per_batch = 2;
constexpr std::size_t buffer_size = frames_per_batch * max_frame_size;

Error protocol_error(const char* text) { return Error(text, make_error_code(StreamError::protocol)); }

}  // namespace

NoiseStream::NoiseStream(ByteStreamPtr inner, CipherState send, CipherState receive)
    : inner_(std::move(inner)), send_(std::move(send)), receive_(std::move(receive)), rx_(buffer_size) {}

Result<bool> NoiseStream::open_buffered_frame() {
    const std::size_t available = raw_end_ - raw_begin_;
    if (available < length_size) return false;
    const std::size_t length = (std::size_t{rx_[raw_begin_]} << 8) | rx_[raw_begin_ + 1];
    if (length < chachapoly_tag_size) return fail(protocol_error("Noise frame shorter than its tag"));
    if (available < length_size + length) return false;

    const std::size_t body = raw_begin_ + length_size;
    const std::size_t body_size = length - chachapoly_tag_size;
    auto data = std::span(rx_).subspan(body, body_size);
    auto tag = std::span<const std::uint8_t>(rx_).subspan(body + body_size).first<chachapoly_tag_size>();
    if (auto r = receive_.decrypt_in_place({}, data, tag); !r) return r.error();
    plain_begin_ = body;
    plain_end_ = body + body_size;
    raw_begin_ += length_size + length;
    return true;
}

asio::awaitable<Result<std::size_t>> NoiseStream::read_some(std::span<std::uint8_t> buffer) {
    while (plain_begin_ == plain_end_) {
        if (read_error_) co_return *read_error_;
        if (read_eof_) co_return std::size_t{0};

        auto opened = open_buffered_frame();
        if (!opened) {
            read_error_ = opened.error();
            co_return *read_error_;
        }
        if (*opened) continue;  // an empty frame is valid and yields nothing

        // Need more bytes: keep the partial frame, moved to the front when the
        // rest of a maximal frame would not fit behind it.
        if (raw_begin_ == raw_end_) {
            raw_begin_ = raw_end_ = 0;
        } else if (rx_.size() - raw_begin_ < max_frame_size) {
            std::memmove(rx_.data(), rx_.data() + raw_begin_, raw_end_ - raw_begin_);
            raw_end_ -= raw_begin_;
            raw_begin_ = 0;
        }
        auto n = co_await inner_->read_some(std::span(rx_).subspan(raw_end_));
        if (!n) {
            read_error_ = n.error();
            co_return *read_error_;
        }
        if (*n == 0) {
            if (raw_begin_ != raw_end_) {
                read_error_ = Error("Noise stream ended inside a frame", make_error_code(StreamError::unexpected_eof));
                co_return *read_error_;
            }
            read_eof_ = true;
            co_return std::size_t{0};
        }
        raw_end_ += *n;
    }
    const std::size_t n = std::min(buffer.size(), plain_end_ - plain_begin_);
    std::memcpy(buffer.data(), rx_.data() + plain_begin_, n);
    plain_begin_ += n;
    co_return n;
}

asio::awaitable<Result<void>> NoiseStream::write_all(std::span<const std::uint8_t> data) {
    if (write_error_) co_return *write_error_;
    if (tx_.empty()) tx_.resize(buffer_size);
    while (!data.empty()) {
        std::size_t used = 0;
        while (!data.empty() && buffer_size - used >= max_frame_size) {
            const std::size_t chunk = std::min(data.size(), max_frame_plaintext);
            const std::size_t length = chunk + chachapoly_tag_size;
            tx_[used] = static_cast<std::uint8_t>(length >> 8);
            tx_[used + 1] = static_cast<std::uint8_t>(length);
            auto body = std::span(tx_).subspan(used + length_size, chunk);
            auto tag = std::span(tx_).subspan(used + length_size + chunk).first<chachapoly_tag_size>();
            if (auto r = send_.encrypt_to({}, data.first(chunk), body, tag); !r) {
                write_error_ = r.error();
                co_return *write_error_;
            }
            used += length_size + length;
            data = data.subspan(chunk);
        }
        if (auto r = co_await inner_->write_all(std::span(tx_).first(used)); !r) {
            write_error_ = r.error();
            co_return *write_error_;
        }
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> NoiseStream::close_write() { co_return co_await inner_->close_write(); }

void NoiseStream::reset() { inner_->reset(); }

}  // namespace p2p::noise
