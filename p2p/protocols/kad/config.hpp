// Settings of the Kademlia behaviour. The defaults are those of the libp2p
// kad-dht specification and of common implementations; the node may change them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/protocols/kad/record_store.hpp"

namespace p2p::kad {

// Server: answers requests and offers the protocol on every connection.
// Client: only asks. (Switching by confirmed external addresses is not done.)
enum class Mode { client, server };

struct Config {
    // Required: the node's own id, the centre of its routing table.
    std::optional<PeerId> local_peer;
    // The bounds of the record store built for the engine.
    StoreConfig store;
    // "/ipfs/kad/1.0.0": the names spoken and accepted, preferred first; each must begin with "/".
    std::vector<std::string> protocol_names{"/ipfs/kad/1.0.0"};
    // 16 KiB: largest message read or written; enough for k peers with addresses or one record.
    std::size_t max_packet_size = 16 * 1024;
    // 60 s: a query that has not finished by then reports a timeout.
    std::chrono::milliseconds query_timeout{std::chrono::seconds(60)};
    // 20 (k): peers a lookup returns and records are stored at.
    std::size_t replication_factor = 20;
    // 3 (alpha): requests a lookup keeps in flight.
    std::size_t parallelism = 3;
    // 20 (k): entries per k-bucket.
    std::size_t kbucket_size = 20;
    // 60 s: a pending entry waits this long before it replaces an unresponsive oldest entry.
    std::chrono::milliseconds kbucket_pending_timeout{std::chrono::seconds(60)};
    // 10 s: one request's answer (and one inbound request's reading and answering) may take this long.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
    // 32: streams of this protocol at once per connection and direction; beyond, outbound ones
    // wait and inbound ones are refused.
    std::size_t max_streams_per_connection = 32;
    // Server: fixed at creation.
    Mode mode = Mode::server;
    // 48 h: lifetime given to records that carry no expiry. None: they never expire.
    std::optional<std::chrono::seconds> record_ttl{std::chrono::hours(48)};
    // 1 h: records held for others are put again to the closest peers this often.
    std::optional<std::chrono::seconds> record_replication_interval{std::chrono::hours(1)};
    // 22 h: our own records are published again this often (before the 48 h lifetime ends).
    std::optional<std::chrono::seconds> record_publication_interval{std::chrono::hours(22)};
    // 16: addresses kept per provider record (as many as a routing-table entry keeps); an
    // announcer's longer list is cut, so one ADD_PROVIDER cannot hold 16 KiB of addresses.
    std::size_t max_provider_addresses = 16;
    // 48 h: lifetime of provider records.
    std::optional<std::chrono::seconds> provider_record_ttl{std::chrono::hours(48)};
    // 12 h: our own provider records are announced again this often.
    std::optional<std::chrono::seconds> provider_publication_interval{std::chrono::hours(12)};
    // 1: after a successful record lookup the record is stored at this many of the closest
    // peers that did not have it. 0 turns caching off.
    std::size_t caching_max_peers = 1;
    // 5 min: the routing table is refreshed by a bootstrap this often. None: never.
    std::optional<std::chrono::milliseconds> periodic_bootstrap_interval{std::chrono::minutes(5)};
    // 500 ms: a bootstrap triggered by new peers (while the table holds fewer than k) waits
    // this long for more of them, so a burst of inserts starts one bootstrap.
    std::optional<std::chrono::milliseconds> automatic_bootstrap_throttle{std::chrono::milliseconds(500)};
};

// The checks of a configuration, with the reason for a refusal.
Result<void> validate_config(const Config& config);

}  // namespace p2p::kad
