// ByteStream over a connected TCP socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "p2p/stream/byte_stream.hpp"

namespace p2p {

class TcpStream final : public ByteStream {
public:
    explicit TcpStream(boost::asio::ip::tcp::socket socket);

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
    boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override;
    boost::asio::awaitable<Result<void>> close_write() override;
    void reset() override;
    boost::asio::any_io_executor get_executor() override { return socket_.get_executor(); }

    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    boost::asio::ip::tcp::socket socket_;
    // Reads and writes the socket is ready for are done at once, without the
    // round trip through the scheduler (which hands the connection to another
    // thread each time); every few such steps one goes through the scheduler,
    // so other work on the connection's strand gets its turn.
    int immediate_reads_left_ = 0;
    int immediate_writes_left_ = 0;
};

}  // namespace p2p
