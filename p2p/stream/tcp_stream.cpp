#include "p2p/stream/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace p2p {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> buffer) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(ec);
    co_return n;
}

asio::awaitable<Result<void>> TcpStream::write_all(std::span<const std::uint8_t> data) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), use_tuple);
    if (ec) co_return fail(ec);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> TcpStream::close_write() {
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return fail(ec);
    co_return Result<void>{};
}

void TcpStream::reset() {
    boost::system::error_code ec;
    socket_.close(ec);
}

}  // namespace p2p
