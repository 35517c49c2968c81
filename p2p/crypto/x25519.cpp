// X25519 key generation and DH on libsodium.
#include "p2p/crypto/x25519.hpp"

#include <sodium.h>

namespace p2p {

namespace {

// sodium_init runs once, on the first call, through the function-local static. Later calls reuse
// the stored outcome, so a failed initialisation stays failed for the life of the process.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

Result<X25519Keypair> X25519Keypair::generate() {
    if (!sodium_ready()) return fail("libsodium failed to initialise");
    X25519Keypair pair;
    // The 32 random bytes are used as they are, because X25519 clamps the scalar inside the
    // multiplication.
    randombytes_buf(pair.secret_.data(), pair.secret_.size());
    if (crypto_scalarmult_base(pair.public_.data(), pair.secret_.data()) != 0)
        return fail("X25519 public key derivation failed");
    return pair;
}

// The size is checked after initialisation, so a bad length still reports the libsodium failure
// first when initialisation failed.
Result<X25519Keypair> X25519Keypair::from_secret(std::span<const std::uint8_t> secret) {
    if (!sodium_ready()) return fail("libsodium failed to initialise");
    if (secret.size() != size) return fail("X25519 secret must be 32 bytes");
    X25519Keypair pair;
    std::copy(secret.begin(), secret.end(), pair.secret_.begin());
    if (crypto_scalarmult_base(pair.public_.data(), pair.secret_.data()) != 0)
        return fail("X25519 public key derivation failed");
    return pair;
}

// Only the secret is wiped; sodium_memzero is not optimised away as a plain memset could be. Every
// copy runs this destructor on its own array.
X25519Keypair::~X25519Keypair() { sodium_memzero(secret_.data(), secret_.size()); }

// The result lives in a local array and is returned by value; on the low-order failure nothing is
// handed back.
Result<X25519Key> x25519(const X25519Keypair& ours, std::span<const std::uint8_t, 32> theirs) {
    X25519Key shared{};
    // libsodium returns -1 exactly when the output is all zeros.
    if (crypto_scalarmult(shared.data(), ours.secret().data(), theirs.data()) != 0)
        return fail("X25519 with a low-order public key");
    return shared;
}

}  // namespace p2p
