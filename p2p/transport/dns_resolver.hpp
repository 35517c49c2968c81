// Resolution of multiaddresses that name a host, before they are dialled:
// /dns (A and AAAA), /dns4 (A) and /dns6 (AAAA) become /ip4 or /ip6 with the
// rest of the address kept; /dnsaddr/<host> is replaced by the addresses in the
// "dnsaddr=" TXT records of _dnsaddr.<host> (libp2p dnsaddr), recursively and
// within bounds. Other addresses pass through unchanged.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace p2p::transport {

class AresChannel;

struct DnsConfig {
    // 32 lookups at most for one address, however its dnsaddr records nest,
    // so a hostile zone cannot keep us resolving.
    std::size_t max_lookups = 32;
    // 4 levels of dnsaddr pointing at dnsaddr; deeper entries are dropped.
    std::size_t max_dnsaddr_depth = 4;
    // 16 TXT records read from one dnsaddr lookup.
    std::size_t max_txt_records = 16;
    // 64 addresses at most come out of one resolution.
    std::size_t max_results = 64;
};

class DnsResolver {
public:
    // Reads the operating system's resolver configuration, once. c-ares takes
    // a resolv.conf it cannot open or read (missing, unreadable, a directory)
    // as empty and uses its defaults (a name server on 127.0.0.1), so the error
    // comes only from c-ares itself failing to start: memory exhausted.
    static Result<DnsResolver> create(boost::asio::any_io_executor executor, DnsConfig config = {});
    // For tests: asks only `servers` ("127.0.0.1:5300"), never the hosts file.
    static Result<DnsResolver> create_for_servers(boost::asio::any_io_executor executor, const std::string& servers,
                                                  DnsConfig config = {});

    // Every address `address` stands for, in the order the records gave them;
    // an error when a name it holds cannot be resolved at all. Bounded in
    // time by the resolver's timeouts.
    boost::asio::awaitable<Result<std::vector<Multiaddr>>> resolve(Multiaddr address) const;

    // True when the address holds a dns, dns4, dns6 or dnsaddr component.
    static bool needs_resolution(const Multiaddr& address);

private:
    DnsResolver(std::shared_ptr<AresChannel> channel, DnsConfig config)
        : channel_(std::move(channel)), config_(config) {}

    std::shared_ptr<AresChannel> channel_;
    DnsConfig config_;
};

}  // namespace p2p::transport
