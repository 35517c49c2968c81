// Multiaddress resolution over the c-ares channel: a work list of addresses,
// each step resolving the first host-naming component of one of them.
#include "p2p/transport/dns_resolver.hpp"

#include <algorithm>
#include <deque>

#include "p2p/transport/ares_channel.hpp"

namespace p2p::transport {
namespace asio = boost::asio;

namespace {

// Only TXT strings that start with this prefix are read as dnsaddr entries; the rest of the string
// must parse as a multiaddress.
constexpr std::string_view dnsaddr_prefix = "dnsaddr=";

bool is_host_component(const Component& c) {
    return c.protocol == Protocol::dns || c.protocol == Protocol::dns4 || c.protocol == Protocol::dns6 ||
           c.protocol == Protocol::dnsaddr;
}

// `address` with component `index` replaced by the given ones.
Multiaddr splice(const Multiaddr& address, std::size_t index, const std::vector<Component>& replacement) {
    std::vector<Component> components;
    const auto& old = address.components();
    components.insert(components.end(), old.begin(), old.begin() + static_cast<std::ptrdiff_t>(index));
    components.insert(components.end(), replacement.begin(), replacement.end());
    components.insert(components.end(), old.begin() + static_cast<std::ptrdiff_t>(index) + 1, old.end());
    return Multiaddr(std::move(components));
}

Component ip_component(const IpAddress& ip) {
    // The variant alternative chooses the protocol: 4 bytes give /ip4, and 16 bytes give /ip6.
    if (const auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&ip)) return Component::ip4(*v4);
    return Component::ip6(std::get<std::array<std::uint8_t, 16>>(ip));
}

struct Pending {
    Multiaddr address;
    // Replacing dns, dns4 or dns6 keeps the depth. Only entries taken from dnsaddr records add
    // one.
    std::size_t depth;  // dnsaddr levels above it
};

}  // namespace

Result<DnsResolver> DnsResolver::create(asio::any_io_executor executor, DnsConfig config) {
    auto channel = AresChannel::create(std::move(executor));
    if (!channel) return channel.error();
    return DnsResolver(std::move(*channel), config);
}

Result<DnsResolver> DnsResolver::create_for_servers(asio::any_io_executor executor, const std::string& servers,
                                                    DnsConfig config) {
    auto channel = AresChannel::create_with_servers(std::move(executor), servers);
    if (!channel) return channel.error();
    return DnsResolver(std::move(*channel), config);
}

bool DnsResolver::needs_resolution(const Multiaddr& address) {
    return std::any_of(address.begin(), address.end(), is_host_component);
}

asio::awaitable<Result<std::vector<Multiaddr>>> DnsResolver::resolve(Multiaddr address) const {
    // Copies: the coroutine may outlive this handle.
    const auto channel = channel_;
    const auto config = config_;

    std::vector<Multiaddr> out;
    std::optional<Error> first_error;
    std::size_t lookups = 0;
    std::deque<Pending> work;
    work.push_back(Pending{std::move(address), 0});

    // The deque is used as a stack at its front, so resolution is depth-first. Each step resolves
    // only the first host component of one address. Results stop once max_results have been
    // collected, even if work remains.
    while (!work.empty() && out.size() < config.max_results) {
        Pending item = std::move(work.front());
        work.pop_front();
        const auto& components = item.address.components();
        const auto host = std::find_if(components.begin(), components.end(), is_host_component);
        if (host == components.end()) {
            // A fully resolved address is added only if it is not already there, so two records
            // that lead to the same address yield it once.
            if (std::find(out.begin(), out.end(), item.address) == out.end()) out.push_back(std::move(item.address));
            continue;
        }
        // A lookup of either kind, A/AAAA or TXT, counts against max_lookups. Reaching the limit
        // drops all remaining work, but addresses already found are still returned.
        if (lookups >= config.max_lookups) {
            if (!first_error) first_error = Error("too many DNS lookups for one address");
            break;
        }
        ++lookups;
        const std::size_t index = static_cast<std::size_t>(host - components.begin());
        const std::string name = host->dns_name().value_or("");

        if (host->protocol != Protocol::dnsaddr) {
            // dns4 asks only for A records, dns6 only for AAAA, and plain dns for either.
            const auto family = host->protocol == Protocol::dns4   ? IpFamily::v4
                                : host->protocol == Protocol::dns6 ? IpFamily::v6
                                                                   : IpFamily::any;
            auto ips = co_await channel->lookup_ip(name, family);
            if (!ips) {
                // A failed name does not stop the other work. Its error is kept only when it is
                // the first one, and it is reported only if nothing resolves.
                if (!first_error) first_error = ips.error().context("cannot resolve " + name);
                continue;
            }
            // Resolved entries go first, ahead of the rest of the work, to keep the records' order.
            std::vector<Pending> resolved;
            for (const auto& ip : *ips) resolved.push_back(Pending{splice(item.address, index, std::vector<Component>(1, ip_component(ip))), item.depth});
            work.insert(work.begin(), resolved.begin(), resolved.end());
            continue;
        }

        // With the default of 4, an entry that is already four dnsaddr levels deep is not looked
        // up, and it counts as an error.
        if (item.depth >= config.max_dnsaddr_depth) {
            if (!first_error) first_error = Error("dnsaddr records nest too deeply at " + name);
            continue;
        }
        auto records = co_await channel->lookup_txt("_dnsaddr." + name, config.max_txt_records);
        if (!records) {
            if (!first_error) first_error = records.error().context("cannot resolve _dnsaddr." + name);
            continue;
        }
        // An address that names its peer only accepts entries for that peer.
        const auto wanted = item.address.peer_id();
        std::vector<Pending> entries;
        for (const auto& record : *records) {
            if (!record.starts_with(dnsaddr_prefix)) continue;
            auto entry = Multiaddr::from_string(std::string_view(record).substr(dnsaddr_prefix.size()));
            // Entries that are malformed or empty are skipped without error. An entry may itself
            // hold dns or dnsaddr, which a later step resolves.
            if (!entry || entry->empty()) continue;
            if (wanted && entry->peer_id() != wanted) continue;
            entries.push_back(Pending{std::move(*entry), item.depth + 1});
        }
        work.insert(work.begin(), entries.begin(), entries.end());
    }

    if (out.empty()) {
        // Errors matter only when nothing at all was found. A partial result hides every failed
        // name.
        co_return fail(first_error.value_or(Error("no addresses found")));
    }
    co_return out;
}

}  // namespace p2p::transport
