// Fuzzes the length-prefixed frame scan and the RPC decoder, and feeds every decoded
// RPC to a router, as a connection's bytes would be.
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/protocols/gossipsub/router.hpp"
#include "p2p/protocols/gossipsub/rpc_codec.hpp"
#include "p2p/stream/length_prefixed.hpp"

using namespace p2p::gossipsub;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto key = p2p::Ed25519Keypair::generate();
    static const auto local = p2p::PeerId::from_public_key(key.public_key());
    static const auto remote = p2p::PeerId::random();
    Config config;
    config.validation_mode = ValidationMode::permissive;
    config.max_transmit_size = 4096;
    config.authenticity = Signed{key};
    Router router(local, config, 1);
    router.add_peer(remote, false);
    (void)router.subscribe(TopicHash{"t"}, Clock::time_point{});

    std::span<const std::uint8_t> input(data, size);
    auto now = Clock::time_point{} + std::chrono::seconds(1);
    while (!input.empty()) {
        auto scan = p2p::scan_length_prefixed(input, rpc_size_limit(config.max_transmit_size));
        if (!scan || !*scan) break;
        if ((*scan)->consumed > input.size() || (*scan)->body.size() >= (*scan)->consumed) __builtin_trap();
        auto rpc = decode_rpc((*scan)->body);
        input = input.subspan((*scan)->consumed);
        if (!rpc) continue;
        // What we decode we must encode back to the same value.
        auto again = decode_rpc(encode_rpc(*rpc));
        if (!again || !(*again == *rpc)) __builtin_trap();
        for (const auto& m : rpc->messages) (void)validate_message(m, ValidationMode::strict);
        router.handle_rpc(remote, std::move(*rpc), now);
        router.heartbeat(now);
        while (router.next_output()) {
        }
        now += std::chrono::seconds(1);
    }
    return 0;
}
