// Who our messages name as their author, and whether we sign them.
#pragma once

#include <variant>

#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p::gossipsub {

// Our peer id as source, a sequence number and a signature by this key.
struct Signed {
    Ed25519Keypair keypair;
};
// This peer id as source and a sequence number, no signature.
struct Author {
    PeerId peer;
};
// No source, sequence number or signature.
struct Anonymous {};
using MessageAuthenticity = std::variant<Signed, Author, Anonymous>;

inline bool is_signing(const MessageAuthenticity& a) { return std::holds_alternative<Signed>(a); }
inline bool is_anonymous(const MessageAuthenticity& a) { return std::holds_alternative<Anonymous>(a); }

}  // namespace p2p::gossipsub
