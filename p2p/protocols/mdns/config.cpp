// The checks mdns::Behaviour::create makes on its settings.
#include "p2p/protocols/mdns/config.hpp"

#include <boost/asio/ip/address_v4.hpp>

namespace p2p::mdns {

Result<void> validate_config(const Config& config) {
    if (!config.local_peer) return fail("the local peer id is missing");
    if (config.service_name.empty()) return fail("the service name must not be empty");
    if (config.ttl.count() <= 0 || config.max_ttl.count() <= 0) return fail("the TTLs must not be zero");
    if (config.query_interval.count() <= 0 || config.first_query_gap.count() <= 0)
        return fail("the query intervals must not be zero");
    boost::system::error_code ec;
    const auto group = boost::asio::ip::make_address_v4(config.multicast_address, ec);
    if (ec || !group.is_multicast()) return fail("invalid multicast address " + config.multicast_address);
    if (config.max_packet_size == 0 || config.max_discovered == 0) return fail("the size bounds must not be zero");
    return {};
}

}  // namespace p2p::mdns
