// Fuzzes the XX handshake with arbitrary messages 2 and 3, and the payload
// check with arbitrary payloads carried inside well-formed messages.
//
// The first byte picks the mode; the rest is the message or the payload:
//   0: message 2 as the initiator reads it    1: message 3 as the responder reads it
//   2: payload of a valid message 2            3: payload of a valid message 3
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/noise/handshake.hpp"
#include "p2p/noise/payload.hpp"

namespace {

using p2p::X25519Keypair;
using p2p::noise::Role;
using p2p::noise::XxHandshake;

X25519Keypair fixed_key(std::uint8_t fill) {
    std::uint8_t secret[32];
    for (auto& b : secret) b = fill;
    return *X25519Keypair::from_secret(secret);
}

struct Pair {
    XxHandshake initiator{Role::initiator, fixed_key(1), {}, fixed_key(2)};
    XxHandshake responder{Role::responder, fixed_key(3), {}, fixed_key(4)};
};

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void verify(XxHandshake& reader, std::span<const std::uint8_t> message) {
    auto payload = reader.read_message(message);
    if (!payload) {
        check(!reader.split());
        return;
    }
    check(reader.remote_static().has_value());
    (void)p2p::noise::verify_payload(*payload, *reader.remote_static());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0] % 4;
    std::span<const std::uint8_t> input(data + 1, size - 1);
    if (input.size() > p2p::noise::kMaxMessageSize) return 0;

    Pair p;
    auto m1 = p.initiator.write_message({});
    check(m1.ok() && p.responder.read_message(*m1).ok());
    if (mode == 0) {
        verify(p.initiator, input);
        return 0;
    }
    if (mode == 2) {
        auto m2 = p.responder.write_message(input);
        if (m2) verify(p.initiator, *m2);
        return 0;
    }
    auto m2 = p.responder.write_message({});
    check(m2.ok() && p.initiator.read_message(*m2).ok());
    if (mode == 1) {
        verify(p.responder, input);
        return 0;
    }
    auto m3 = p.initiator.write_message(input);
    if (m3) verify(p.responder, *m3);
    return 0;
}
