/*
 * Implements ByteStream on a non-blocking TCP socket. read_some and write_all first call the
 * socket directly. They await the scheduler only when the socket would block or the budget of
 * direct attempts has run out, and each awaited operation refills that budget. End of file is
 * reported as a zero-byte read.
 */
#include "p2p/stream/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace p2p {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// With 4, after each awaited read up to four more reads try the socket directly; the fifth, or any
// one that would block, is awaited.
constexpr int immediate_budget = 4;

// Both codes mean the socket has nothing ready right now.
bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    // Non-blocking mode lets the direct calls below return would_block instead of stalling the
    // thread.
    socket_.non_blocking(true, ignored);
}

asio::awaitable<Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> buffer) {
    if (immediate_reads_left_ > 0) {
        --immediate_reads_left_;
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
        if (!ec) co_return n;
        // The peer closed its sending half, which the ByteStream contract reports as 0.
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (!would_block(ec)) co_return fail(ec);
    }
    immediate_reads_left_ = immediate_budget;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(ec);
    co_return n;
}

asio::awaitable<Result<void>> TcpStream::write_all(std::span<const std::uint8_t> data) {
    if (immediate_writes_left_ > 0) {
        --immediate_writes_left_;
        boost::system::error_code ec;
        const std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
        if (!ec && n == data.size()) co_return Result<void>{};
        if (ec && !would_block(ec)) co_return fail(ec);
        // On would_block nothing was sent, so all of data goes to async_write; after a partial
        // write only the unsent tail does.
        data = data.subspan(ec ? 0 : n);
    }
    immediate_writes_left_ = immediate_budget;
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
    // Close errors are ignored; closing a socket completes its pending operations with
    // operation_aborted.
    socket_.close(ec);
}

}  // namespace p2p
