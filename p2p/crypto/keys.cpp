// Ed25519 keys on libsodium and the libp2p PublicKey protobuf form.
#include "p2p/crypto/keys.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "proto/crypto.pb.h"

namespace p2p {
namespace {

void ensure_sodium() {
    // sodium_init is idempotent and thread-safe; a failure leaves no usable crypto.
    static const bool ready = [] {
        if (sodium_init() < 0) std::abort();
        return true;
    }();
    (void)ready;
}

// The libp2p encoding of an Ed25519 PublicKey is 36 bytes; anything much
// longer is another key type or garbage and is not worth parsing.
constexpr std::size_t max_public_key_protobuf = 1024;

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    ensure_sodium();
    std::array<std::uint8_t, 32> out{};
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Result<Ed25519PublicKey> Ed25519PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
    ensure_sodium();
    if (bytes.size() != size) return fail(fmt::format("ed25519 public key of {} bytes, expected 32", bytes.size()));
    if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) return fail("not a valid ed25519 public key");
    Ed25519PublicKey key;
    std::memcpy(key.bytes_.data(), bytes.data(), size);
    return key;
}

std::vector<std::uint8_t> Ed25519PublicKey::to_protobuf() const {
    // Fields in number order with fixed sizes: 08 01 12 20 <32 bytes>, the
    // canonical encoding every implementation hashes into the same peer id.
    pb::PublicKey message;
    message.set_type(pb::Ed25519);
    message.set_data(bytes_.data(), bytes_.size());
    std::vector<std::uint8_t> out(message.ByteSizeLong());
    message.SerializeWithCachedSizesToArray(out.data());
    return out;
}

Result<Ed25519PublicKey> Ed25519PublicKey::from_protobuf(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > max_public_key_protobuf) {
        return fail(fmt::format("public key message of {} bytes is too large", bytes.size()));
    }
    pb::PublicKey message;
    // Partial parsing keeps a missing or unknown type apart from malformed bytes.
    if (!message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return fail("malformed public key message");
    }
    if (!message.has_type()) return fail("public key message has no known key type");
    if (message.type() != pb::Ed25519) {
        return fail(fmt::format("unsupported key type {}, only Ed25519 is accepted",
                                pb::KeyType_Name(message.type())));
    }
    if (!message.has_data()) return fail("public key message has no key data");
    const std::string& data = message.data();
    return from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

bool Ed25519PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
    ensure_sodium();
    if (signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), bytes_.data()) == 0;
}

Ed25519Keypair Ed25519Keypair::generate() {
    ensure_sodium();
    std::array<std::uint8_t, secret_size> seed;
    randombytes_buf(seed.data(), seed.size());
    auto pair = from_secret(seed);
    sodium_memzero(seed.data(), seed.size());
    return std::move(pair).value();
}

Result<Ed25519Keypair> Ed25519Keypair::from_secret(std::span<const std::uint8_t> seed) {
    ensure_sodium();
    if (seed.size() != secret_size) return fail(fmt::format("ed25519 secret key of {} bytes, expected 32", seed.size()));
    Ed25519Keypair pair;
    crypto_sign_seed_keypair(pair.public_.bytes_.data(), pair.expanded_.data(), seed.data());
    return pair;
}

Ed25519Keypair::~Ed25519Keypair() { sodium_memzero(expanded_.data(), expanded_.size()); }

Ed25519Signature Ed25519Keypair::sign(std::span<const std::uint8_t> message) const {
    Ed25519Signature sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
    return sig;
}

}  // namespace p2p
