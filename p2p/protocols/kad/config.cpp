// Checks of the Kademlia settings.
#include "p2p/protocols/kad/config.hpp"

namespace p2p::kad {

// The checks run in order, and the first failure is returned. For example, "ipfs/kad" and an empty
// name both fail the '/' rule. Only zero values of the counts are rejected. No upper bounds and no
// timeouts or intervals are checked.
Result<void> validate_config(const Config& config) {
    if (!config.local_peer) return fail("the Kademlia configuration needs the local peer id");
    if (config.protocol_names.empty()) return fail("at least one Kademlia protocol name is needed");
    for (const auto& name : config.protocol_names)
        if (name.empty() || name.front() != '/') return fail("protocol names must begin with '/': \"" + name + "\"");
    if (config.replication_factor == 0) return fail("the replication factor must not be zero");
    if (config.parallelism == 0) return fail("the parallelism must not be zero");
    if (config.kbucket_size == 0) return fail("the k-bucket size must not be zero");
    if (config.max_packet_size == 0) return fail("the maximum packet size must not be zero");
    return {};
}

}  // namespace p2p::kad
