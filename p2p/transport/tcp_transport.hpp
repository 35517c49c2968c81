// TCP listening and dialling on multiaddresses, with the socket settings every
// node uses: Nagle on (TCP_NODELAY off), SO_REUSEADDR, backlog 1,024, IPv6
// sockets IPv6-only, no TTL set. The caller gives each socket the executor
// (a strand or a lane) that every layer of its connection then runs on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/stream/tcp_stream.hpp"

namespace p2p::transport {

inline constexpr int kListenBacklog = 1024;

// The TCP endpoint a multiaddress names (/ip4|/ip6, /tcp, and an optional
// trailing /p2p), or an error for anything else.
Result<boost::asio::ip::tcp::endpoint> tcp_endpoint(const Multiaddr& address);
Multiaddr to_multiaddr(const boost::asio::ip::tcp::endpoint& endpoint);

// The addresses a listener bound to `endpoint` is reachable at: the endpoint
// itself, or one per interface address of its family when it is unspecified.
std::vector<Multiaddr> listen_addresses(const boost::asio::ip::tcp::endpoint& endpoint);

struct TcpListener {
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::vector<Multiaddr> addresses;
};

Result<TcpListener> listen_tcp(boost::asio::any_io_executor executor, const Multiaddr& address);

struct TcpConnection {
    std::unique_ptr<TcpStream> stream;
    Multiaddr local_address;
    Multiaddr remote_address;
};

// Accepts the next connection; its socket runs on `connection_executor`.
boost::asio::awaitable<Result<TcpConnection>> accept_tcp(boost::asio::ip::tcp::acceptor& acceptor,
                                                         boost::asio::any_io_executor connection_executor);
// Dials `address`; the socket runs on `connection_executor`.
boost::asio::awaitable<Result<TcpConnection>> dial_tcp(boost::asio::any_io_executor connection_executor,
                                                       Multiaddr address);

}  // namespace p2p::transport
