// The XX message patterns over SymmetricState.
#include "p2p/noise/handshake.hpp"

#include <algorithm>

namespace p2p::noise {

namespace {

// The size of an X25519 public key in a handshake message. write_step reserves space by it, and
// read_step cuts the ephemeral key and the static key by it.
constexpr std::size_t key_size = 32;

// Copies only the first key_size bytes and ignores the rest. The caller must already have checked
// the length: read_e checks that rest holds at least key_size bytes before passing the whole
// remainder here.
X25519Key take_key(std::span<const std::uint8_t> bytes) {
    X25519Key key{};
    std::copy_n(bytes.begin(), key_size, key.begin());
    return key;
}

}  // namespace

// The symmetric state starts from the protocol name, and the prologue is then mixed into its hash.
// Both peers must pass the same prologue: the hash is bound into every later encryption, so a
// mismatch makes the first encrypted token fail to decrypt.
XxHandshake::XxHandshake(Role role, X25519Keypair static_key, std::span<const std::uint8_t> prologue,
                         std::optional<X25519Keypair> ephemeral)
    : role_(role), symmetric_(protocol_name), static_(std::move(static_key)), ephemeral_(std::move(ephemeral)) {
    symmetric_.mix_hash(prologue);
}

// step_ counts the messages done so far, so steps 0 and 2 belong to the initiator and step 1 to
// the responder. For example, a responder at step 1 gets initiator_turn false, which equals (role
// == initiator) being false, so the result is true.
bool XxHandshake::is_my_turn() const noexcept {
    if (failed_ || is_finished()) return false;
    // The initiator writes messages 1 and 3, the responder message 2.
    const bool initiator_turn = step_ % 2 == 0;
    return initiator_turn == (role_ == Role::initiator);
}

// If the DH computation fails, nothing is mixed in and the error goes back through write_step or
// read_step. write_message or read_message then sets failed_.
Result<void> XxHandshake::mix_dh(const X25519Keypair& ours, const X25519Key& theirs) {
    auto shared = x25519(ours, theirs);
    if (!shared) return shared.error();
    symmetric_.mix_key(*shared);
    return {};
}

// step_ advances only after a message was fully built and fits the 65535-byte limit. The size
// check comes after the symmetric state has already absorbed the message, so an oversized message
// cannot be retried. The handshake is marked failed instead.
Result<std::vector<std::uint8_t>> XxHandshake::write_message(std::span<const std::uint8_t> payload) {
    if (!is_my_turn()) return fail("Noise handshake: not our turn to write");
    auto out = write_step(payload);
    if (!out) {
        failed_ = true;
        return out;
    }
    if (out->size() > kMaxMessageSize) {
        failed_ = true;
        return fail("Noise handshake message over 65535 bytes");
    }
    ++step_;
    return out;
}

// A read that comes when we should write, or after the end, is refused without setting failed_. A
// message that is too long or fails to parse does set failed_, because the symmetric state may
// already have changed.
Result<std::vector<std::uint8_t>> XxHandshake::read_message(std::span<const std::uint8_t> message) {
    if (failed_ || is_finished() || is_my_turn()) return fail("Noise handshake: no message expected");
    if (message.size() > kMaxMessageSize) {
        failed_ = true;
        return fail("Noise handshake message over 65535 bytes");
    }
    auto payload = read_step(message);
    if (!payload) {
        failed_ = true;
        return payload;
    }
    ++step_;
    return payload;
}

// An ephemeral key passed to the constructor is used as is. Otherwise a new one is generated on
// the first e token. Each side writes e only once, so the key never changes mid-handshake.
Result<void> XxHandshake::write_e(std::vector<std::uint8_t>& out) {
    if (!ephemeral_) {
        auto e = X25519Keypair::generate();
        if (!e) return e.error();
        ephemeral_ = std::move(*e);
    }
    const auto& e = ephemeral_->public_key();
    out.insert(out.end(), e.begin(), e.end());
    symmetric_.mix_hash(e);
    return {};
}

// The reserve covers at most one ephemeral key, one encrypted static key with its tag, and the
// payload's tag. Within each step the order matters: the static key is encrypted only after ee has
// been mixed in, so it travels under the ee-derived key. On step 1, remote_ephemeral_ was set by
// reading message 0.
Result<std::vector<std::uint8_t>> XxHandshake::write_step(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(2 * key_size + 2 * chachapoly_tag_size + payload.size());
    if (step_ == 0) {  // -> e
        if (auto r = write_e(out); !r) return r.error();
    } else if (step_ == 1) {  // <- e, ee, s, es
        if (auto r = write_e(out); !r) return r.error();
        if (auto r = mix_dh(*ephemeral_, *remote_ephemeral_); !r) return r.error();
        if (auto r = symmetric_.encrypt_and_hash(static_.public_key(), out); !r) return r.error();
        if (auto r = mix_dh(static_, *remote_ephemeral_); !r) return r.error();
    } else {  // -> s, se
        if (auto r = symmetric_.encrypt_and_hash(static_.public_key(), out); !r) return r.error();
        if (auto r = mix_dh(static_, *remote_ephemeral_); !r) return r.error();
    }
    if (auto r = symmetric_.encrypt_and_hash(payload, out); !r) return r.error();
    return out;
}

// rest is consumed token by token. Whatever remains after the tokens is the encrypted payload, so
// extra bytes never spill over and are all authenticated as payload.
Result<std::vector<std::uint8_t>> XxHandshake::read_step(std::span<const std::uint8_t> message) {
    auto rest = message;
    auto read_e = [&]() -> Result<void> {
        if (rest.size() < key_size) return fail("Noise handshake message too short for an ephemeral key");
        remote_ephemeral_ = take_key(rest);
        symmetric_.mix_hash(rest.first(key_size));
        rest = rest.subspan(key_size);
        return {};
    };
    auto read_s = [&]() -> Result<void> {
        // The encrypted static key takes key_size bytes plus the tag that the current key adds. By
        // steps 1 and 2, ee has already set a key.
        const std::size_t size = key_size + symmetric_.overhead();
        if (rest.size() < size) return fail("Noise handshake message too short for a static key");
        auto s = symmetric_.decrypt_and_hash(rest.first(size));
        if (!s) return s.error().context("Noise handshake: static key");
        remote_static_ = take_key(*s);
        rest = rest.subspan(size);
        return {};
    };

    if (step_ == 0) {  // -> e
        if (auto r = read_e(); !r) return r.error();
    } else if (step_ == 1) {  // <- e, ee, s, es
        if (auto r = read_e(); !r) return r.error();
        if (auto r = mix_dh(*ephemeral_, *remote_ephemeral_); !r) return r.error();
        if (auto r = read_s(); !r) return r.error();
        // For the initiator this is es: its own ephemeral key with the responder's static key,
        // which mirrors the responder's mix_dh(static_, remote_ephemeral_) in write_step.
        if (auto r = mix_dh(*ephemeral_, *remote_static_); !r) return r.error();
    } else {  // -> s, se
        if (auto r = read_s(); !r) return r.error();
        // For the responder this is se: its own ephemeral key with the initiator's static key,
        // which matches the initiator's static key with the remote ephemeral key.
        if (auto r = mix_dh(*ephemeral_, *remote_static_); !r) return r.error();
    }
    auto payload = symmetric_.decrypt_and_hash(rest);
    if (!payload) return payload.error().context("Noise handshake: payload");
    return payload;
}

// The first cipher of split() is always initiator-to-responder, so the responder swaps the pair to
// get its own send and receive. remote_static_ is set by this point on both sides: the initiator
// reads it in message 2 and the responder in message 3.
Result<TransportKeys> XxHandshake::split() const {
    if (!is_finished() || failed_) return fail("Noise handshake not finished");
    auto [initiator_to_responder, responder_to_initiator] = symmetric_.split();
    if (role_ == Role::initiator)
        return TransportKeys{initiator_to_responder, responder_to_initiator, *remote_static_,
                             symmetric_.handshake_hash()};
    return TransportKeys{responder_to_initiator, initiator_to_responder, *remote_static_,
                         symmetric_.handshake_hash()};
}

}  // namespace p2p::noise
