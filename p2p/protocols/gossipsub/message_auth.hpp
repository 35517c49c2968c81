// Message authorship: building our messages (signed as the libp2p pubsub
// specification defines), validating the author fields of incoming ones, and
// the message id.
#pragma once

#include "p2p/base/result.hpp"
#include "p2p/protocols/gossipsub/authenticity.hpp"
#include "p2p/protocols/gossipsub/config.hpp"
#include "p2p/protocols/gossipsub/types.hpp"

namespace p2p::gossipsub {

// Refuses combinations under which our own messages would be refused by peers
// that validate as we do.
Result<void> check_authenticity(const MessageAuthenticity& authenticity, ValidationMode mode);

// The id: base58 text of the source peer id followed by the decimal sequence
// number. Without source the peer id bytes 00 01 00 stand in, without
// sequence number 0.
MessageId default_message_id(const Message& message);

// The prefix put before the encoded message when signing.
inline constexpr std::string_view signing_prefix = "libp2p-pubsub:";

RawMessage build_message(const MessageAuthenticity& authenticity, const TopicHash& topic, Bytes data,
                         std::uint64_t sequence_number);

// Checks the author fields by `mode` and gives the message as delivered:
// read_message, then verify_message.
Result<Message> validate_message(const RawMessage& raw, ValidationMode mode);
// The checks that need no crypto: fields present and well formed as `mode` asks.
Result<Message> read_message(const RawMessage& raw, ValidationMode mode);
// The signature check of a message that passed read_message, when `mode` checks one.
Result<void> verify_message(const RawMessage& raw, const Message& message, ValidationMode mode);

// Big-endian 8 bytes, as the pubsub specification sends sequence numbers.
Bytes encode_sequence_number(std::uint64_t n);

}  // namespace p2p::gossipsub
