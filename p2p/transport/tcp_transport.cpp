/*
 * Turns multiaddresses into Asio TCP endpoints and back, and builds on that to listen, accept and
 * dial. listen_tcp and dial_tcp both start from tcp_endpoint, so only /ip4 or /ip6, then /tcp,
 * then an optional /p2p is accepted. Every accepted or dialled socket goes through
 * apply_stream_options before it is wrapped in a TcpStream. The local and remote multiaddresses of
 * the connection come from to_multiaddr.
 */
#include "p2p/transport/tcp_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace p2p::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<tcp::endpoint> tcp_endpoint(const Multiaddr& address) {
    const auto& parts = address.components();
    if (parts.size() < 2 || parts.size() > 3) return fail("not a TCP address: " + address.to_string());
    if (parts[1].protocol != Protocol::tcp || !parts[1].port())
        return fail("not a TCP address: " + address.to_string());
    if (parts.size() == 3 && parts[2].protocol != Protocol::p2p)
        return fail("not a TCP address: " + address.to_string());
    std::uint16_t port = *parts[1].port();
    // The first component is tried as IPv4 and then as IPv6. Anything else, such as a /dns name
    // that was not resolved first, ends in the error below.
    if (auto v4 = parts[0].ip4_address()) return tcp::endpoint(asio::ip::address_v4(*v4), port);
    if (auto v6 = parts[0].ip6_address()) return tcp::endpoint(asio::ip::address_v6(*v6), port);
    return fail("not an IP address: " + address.to_string());
}

// The result never carries /p2p or an IPv6 zone.
Multiaddr to_multiaddr(const tcp::endpoint& endpoint) {
    Multiaddr out;
    auto ip = endpoint.address();
    if (ip.is_v4()) {
        out.push(Component::ip4(ip.to_v4().to_bytes()));
    } else if (ip.to_v6().is_v4_mapped()) {
        out.push(Component::ip4(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_bytes()));
    } else {
        out.push(Component::ip6(ip.to_v6().to_bytes()));
    }
    out.push(Component::tcp(endpoint.port()));
    return out;
}

std::vector<Multiaddr> listen_addresses(const tcp::endpoint& endpoint) {
    // A concrete bound address is returned as is. Only a wildcard bind is expanded to one address
    // per interface.
    if (!endpoint.address().is_unspecified()) return {to_multiaddr(endpoint)};
    std::vector<Multiaddr> out;
    ifaddrs* list = nullptr;
    // If the interfaces cannot be listed, the result falls back to the wildcard address itself.
    if (getifaddrs(&list) != 0) return {to_multiaddr(endpoint)};
    bool want_v4 = endpoint.address().is_v4();
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
        if (want_v4 && it->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sin->sin_addr, 4);
            out.push_back(to_multiaddr(tcp::endpoint(asio::ip::address_v4(b), endpoint.port())));
        } else if (!want_v4 && it->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            // A multiaddr carries no zone, and a link-local address is not dialable without one.
            if (asio::ip::address_v6(b).is_link_local()) continue;
            // The scope id is passed along, but to_multiaddr drops it.
            out.push_back(to_multiaddr(tcp::endpoint(asio::ip::address_v6(b, sin6->sin6_scope_id), endpoint.port())));
        }
    }
    // The list is freed only on this path; the early returns above happen before it exists or when
    // it was never filled.
    freeifaddrs(list);
    return out;
}

namespace {

void apply_stream_options(tcp::socket& socket) {
    boost::system::error_code ignored;
    // The result is ignored on purpose: a socket whose option cannot be set is still used rather
    // than failed.
    socket.set_option(tcp::no_delay(false), ignored);
}

}  // namespace

Result<TcpListener> listen_tcp(asio::any_io_executor executor, const Multiaddr& address) {
    auto endpoint = tcp_endpoint(address);
    if (!endpoint) return endpoint.error();
    auto acceptor = std::make_unique<tcp::acceptor>(executor);
    boost::system::error_code ec;
    // The steps run in order: open, SO_REUSEADDR, IPv6-only, bind, listen. The first error skips
    // the rest and is reported once below.
    acceptor->open(endpoint->protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && endpoint->address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(*endpoint, ec);
    if (!ec) acceptor->listen(kListenBacklog, ec);
    if (ec) return fail(Error(ec).context("Failed to listen on " + address.to_string()));
    // The acceptor is asked for its real endpoint, so a request for port 0 reports the port the
    // system chose.
    auto bound = acceptor->local_endpoint(ec);
    if (ec) return fail(Error(ec).context("Failed to listen on " + address.to_string()));
    return TcpListener{std::move(acceptor), listen_addresses(bound)};
}

// The accepted socket runs on connection_executor, which need not be the acceptor's executor.
asio::awaitable<Result<TcpConnection>> accept_tcp(tcp::acceptor& acceptor, asio::any_io_executor connection_executor) {
    tcp::socket socket(std::move(connection_executor));
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec);
    apply_stream_options(socket);
    boost::system::error_code e1, e2;
    auto local = socket.local_endpoint(e1);
    auto remote = socket.remote_endpoint(e2);
    // If either endpoint lookup fails, the connection is dropped, since its addresses could not be
    // reported.
    if (e1 || e2) co_return fail(e1 ? e1 : e2);
    co_return TcpConnection{std::make_unique<TcpStream>(std::move(socket)), to_multiaddr(local), to_multiaddr(remote)};
}

asio::awaitable<Result<TcpConnection>> dial_tcp(asio::any_io_executor connection_executor, Multiaddr address) {
    auto endpoint = tcp_endpoint(address);
    if (!endpoint) co_return endpoint.error();
    tcp::socket socket(std::move(connection_executor));
    boost::system::error_code ec;
    socket.open(endpoint->protocol(), ec);
    // These options mirror the listener's settings on the dialling socket, and are set before
    // connecting.
    if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && endpoint->address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
    if (ec) co_return fail(ec);
    auto [cec] = co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return fail(cec);
    apply_stream_options(socket);
    auto local = socket.local_endpoint(ec);
    if (ec) co_return fail(ec);
    // The remote address is the multiaddress as dialled, /p2p included, not the socket's remote
    // endpoint.
    co_return TcpConnection{std::make_unique<TcpStream>(std::move(socket)), to_multiaddr(local), std::move(address)};
}

}  // namespace p2p::transport
