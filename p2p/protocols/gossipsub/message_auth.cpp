// Signing and checking messages, and their ids.
#include "p2p/protocols/gossipsub/message_auth.hpp"

#include "p2p/multiformats/base58.hpp"
#include "p2p/protocols/gossipsub/rpc_codec.hpp"

namespace p2p::gossipsub {
namespace {

// The same bytes are built when signing in build_message and when verifying, so any change must
// stay identical on both sides.
Bytes signed_payload(const RawMessage& raw) {
    Bytes out(signing_prefix.begin(), signing_prefix.end());
    auto body = encode_message_for_signing(raw);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A key carried in the message must derive the source peer id; without one the key must be inlined
// in the source id itself.
Result<void> verify_signature(const RawMessage& raw, const PeerId& source) {
    std::optional<Ed25519PublicKey> key;
    if (raw.key) {
        auto k = Ed25519PublicKey::from_protobuf(*raw.key);
        if (!k) return k.context("Invalid message key");
        if (PeerId::from_public_key(*k) != source) return fail("Message key does not match its source");
        key = *k;
    } else {
        key = source.extract_public_key();
        if (!key) return fail("Message source has no inline key and the message carries none");
    }
    // Reached only from verify_message, which returns early when raw.signature is absent.
    if (!key->verify(signed_payload(raw), *raw.signature)) return fail("Invalid message signature");
    return {};
}

}  // namespace

// Refuses setups whose own messages the same node would reject: anonymous needs Anonymous
// authenticity, strict needs signing; permissive and none take any.
Result<void> check_authenticity(const MessageAuthenticity& authenticity, ValidationMode mode) {
    switch (mode) {
    case ValidationMode::anonymous:
        if (is_signing(authenticity))
            return fail("Signed messages cannot be published under anonymous validation");
        if (!is_anonymous(authenticity))
            return fail("Published messages would name an author while incoming messages with an author are refused");
        break;
    case ValidationMode::strict:
        if (!is_signing(authenticity))
            return fail("Messages would be published unsigned while incoming unsigned messages are refused");
        break;
    default:
        break;
    }
    return {};
}

// Base58 of the source followed by the decimal sequence number, e.g. sequence 42 appends "42"; a
// missing source uses the base58 of the fixed bytes, a missing number counts as 0.
MessageId default_message_id(const Message& message) {
    static const Bytes no_source{0x00, 0x01, 0x00};
    std::string text = message.source ? message.source->to_base58() : base58_encode(no_source);
    text += std::to_string(message.sequence_number.value_or(0));
    return MessageId::from_text(text);
}

// Big-endian in 8 bytes: 258 gives 00 00 00 00 00 00 01 02.
Bytes encode_sequence_number(std::uint64_t n) {
    Bytes out(8);
    for (int i = 7; i >= 0; --i, n >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
    return out;
}

RawMessage build_message(const MessageAuthenticity& authenticity, const TopicHash& topic, Bytes data,
                         std::uint64_t sequence_number) {
    RawMessage raw;
    raw.data = std::move(data);
    raw.topic = topic.text;
    if (auto* s = std::get_if<Signed>(&authenticity)) {
        // Source and sequence number are set before signing because signed_payload encodes them.
        raw.source = PeerId::from_public_key(s->keypair.public_key()).to_bytes();
        raw.sequence_number = encode_sequence_number(sequence_number);
        auto sig = s->keypair.sign(signed_payload(raw));
        raw.signature = Bytes(sig.begin(), sig.end());
        // Our peer ids inline the ed25519 key, so `key` is left out.
    } else if (auto* a = std::get_if<Author>(&authenticity)) {
        raw.source = a->peer.to_bytes();
        raw.sequence_number = encode_sequence_number(sequence_number);
    }
    // Any other authenticity leaves every author field out.
    return raw;
}

Result<Message> read_message(const RawMessage& raw, ValidationMode mode) {
    if (!raw.topic) return fail("Message without topic");
    Message m;
    m.topic = TopicHash{*raw.topic};
    if (raw.data) m.data = *raw.data;

    // Checked before parsing, so any author field, valid or not, is refused.
    if (mode == ValidationMode::anonymous) {
        if (raw.source || raw.sequence_number || raw.signature || raw.key)
            return fail("Message carries author fields under anonymous validation");
        return m;
    }
    if (raw.source) {
        auto peer = PeerId::from_bytes(*raw.source);
        if (!peer) return peer.context("Invalid message source");
        m.source = std::move(*peer);
    }
    // An empty sequence number counts as none (some peers send it so).
    if (raw.sequence_number && !raw.sequence_number->empty()) {
        if (raw.sequence_number->size() != 8) return fail("Invalid message sequence number");
        std::uint64_t n = 0;
        // Big-endian, the inverse of encode_sequence_number.
        for (auto b : *raw.sequence_number) n = (n << 8) | b;
        m.sequence_number = n;
    }
    // In none a malformed source or sequence number is still refused by the parsing above.
    if (mode == ValidationMode::none) return m;
    if (mode == ValidationMode::strict) {
        if (!m.source) return fail("Message without source");
        if (!m.sequence_number) return fail("Message without sequence number");
        if (!raw.signature) return fail("Message without signature");
    }
    if (raw.signature && !m.source) return fail("Signed message without source");
    return m;
}

Result<void> verify_message(const RawMessage& raw, const Message& message, ValidationMode mode) {
    // Unsigned messages pass here; in strict mode read_message has already refused them.
    if (mode == ValidationMode::none || mode == ValidationMode::anonymous || !raw.signature) return {};
    if (!message.source) return fail("Signed message without source");
    return verify_signature(raw, *message.source);
}

// Parses the fields, then checks the signature; both must succeed.
Result<Message> validate_message(const RawMessage& raw, ValidationMode mode) {
    auto message = read_message(raw, mode);
    if (!message) return message;
    if (auto v = verify_message(raw, *message, mode); !v) return v.error();
    return message;
}

}  // namespace p2p::gossipsub
