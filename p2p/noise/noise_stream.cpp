// NoiseStream: one send pipe and one receive pipe over the shared inner stream.
#include "p2p/noise/noise_stream.hpp"

#include "p2p/noise/receive_pipe.hpp"
#include "p2p/noise/send_pipe.hpp"

namespace p2p::noise {

namespace asio = boost::asio;

NoiseStream::NoiseStream(ByteStreamPtr inner, CipherState send, CipherState receive, rt::CryptoPool& pool)
    : inner_(std::move(inner)),
      executor_(inner_->get_executor()),
      send_(std::make_shared<SendPipe>(inner_, std::move(send), pool)),
      receive_(std::make_shared<ReceivePipe>(inner_, std::move(receive), pool)) {}

NoiseStream::~NoiseStream() { reset(); }

asio::awaitable<Result<std::size_t>> NoiseStream::read_some(std::span<std::uint8_t> buffer) {
    return receive_->read_some(buffer);
}

asio::awaitable<Result<void>> NoiseStream::write_all(std::span<const std::uint8_t> data) {
    return send_->write_all(data);
}

asio::awaitable<Result<void>> NoiseStream::close_write() { return send_->close_write(); }

void NoiseStream::reset() {
    send_->abort();
    receive_->abort();
    // The pipes' loops may hold the inner stream a little longer; this ends
    // their pending operations.
    inner_->reset();
}

}  // namespace p2p::noise
