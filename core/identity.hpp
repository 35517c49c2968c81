// The node's identity key file: one ed25519 key pair kept for the node's whole
// life in "identity.key" (32-byte secret seed, then the 32-byte public key).
#pragma once

#include <filesystem>

#include "p2p/base/result.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace vorn {

struct NodeIdentity {
    std::filesystem::path key_path;
    p2p::Ed25519Keypair keypair;
    p2p::PeerId peer_id;
};

inline constexpr const char* identity_key_file_name = "identity.key";

// Loads the key pair from data_dir/identity.key, or creates the directory and a
// new key file (mode 0600) when none is there. A file that is present but does
// not decode is reported and left untouched.
p2p::Result<NodeIdentity> load_or_create_identity(const std::filesystem::path& data_dir);

// The 64-byte file content to and from a key pair.
p2p::Result<p2p::Ed25519Keypair> decode_identity_key(std::span<const std::uint8_t> bytes);

}  // namespace vorn
