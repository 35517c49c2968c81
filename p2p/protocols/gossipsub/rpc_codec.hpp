// The gossipsub RPC on the wire: protobuf bodies, each sent as one
// length-prefixed frame (p2p/stream/length_prefixed.hpp); splitting of RPCs
// that would be too big.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/protocols/gossipsub/types.hpp"

namespace p2p::gossipsub {

Bytes encode_rpc(const Rpc& rpc);
// Any bytes: a malformed body is an error, never a crash. Peer records offered
// with PRUNE are not kept (we do no peer exchange).
Result<Rpc> decode_rpc(std::span<const std::uint8_t> body);

// The protobuf form of one message (its size is what the transmit limit counts).
Bytes encode_message(const RawMessage& message);
// The message without signature and key: what its author signs.
Bytes encode_message_for_signing(const RawMessage& message);

// The largest frame body we send or accept: an RPC that carries one message of
// the maximum transmit size, so a message that passed publish's size check also
// fits into the frame that carries it.
std::size_t rpc_size_limit(std::size_t max_transmit_size);

// Splits `rpc` into RPCs whose encoded size stays within `limit`, keeping the
// order of items; long IHAVE/IWANT id lists are cut into several. A single
// message bigger than `limit` goes alone (the caller refuses those earlier).
std::vector<Rpc> split_rpc(Rpc rpc, std::size_t limit);

}  // namespace p2p::gossipsub
