// What identify exchanges: a peer's key, versions, addresses and protocols, and
// their protobuf form (the Identify message).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/multiaddr.hpp"

namespace p2p::identify {

// A full answer to an identify request.
struct Info {
    Ed25519PublicKey public_key;
    std::string protocol_version;
    std::string agent_version;
    std::vector<Multiaddr> listen_addrs;
    std::vector<std::string> protocols;
    // How the answering peer sees us; empty when it did not say.
    Multiaddr observed_addr;

    bool operator==(const Info&) const = default;
};

// A push carries only what changed; absent fields keep their old values.
struct PushInfo {
    std::optional<Ed25519PublicKey> public_key;
    std::optional<std::string> protocol_version;
    std::optional<std::string> agent_version;
    std::optional<std::vector<Multiaddr>> listen_addrs;
    std::optional<std::vector<std::string>> protocols;
    std::optional<Multiaddr> observed_addr;
};

std::vector<std::uint8_t> encode_info(const Info& info);

// Addresses that do not parse are skipped rather than failing the whole message
// (other stacks announce transports we do not know), and so are protocol names
// that are not UTF-8; a version that is not UTF-8 reads as empty. The public
// key is required.
Result<Info> decode_info(std::span<const std::uint8_t> bytes);
// As above with every field optional (a version that is not UTF-8 reads as
// absent); a present key must still be valid.
Result<PushInfo> decode_push_info(std::span<const std::uint8_t> bytes);

// `info` with the pushed fields applied.
Info apply_push(Info info, PushInfo push);

}  // namespace p2p::identify
