// Arbitrary bytes on a few inbound Kademlia streams of one connection, through
// the handler into a behaviour and its answers back, as the swarm would carry
// them. Asserts what a hostile peer cannot do: make a stream queue more than
// one request for the behaviour, or grow the store past any of its bounds.
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

#include "p2p/protocols/kad/behaviour.hpp"
#include "p2p/testing/memory_pipe.hpp"
#include "tests/support/run_coroutine.hpp"

namespace {

using namespace p2p::kad;

constexpr std::size_t kStreams = 3;
constexpr p2p::swarm::ConnectionId kConnection = 1;

// A fixed remote, so that seeds can carry ADD_PROVIDER requests it may send.
p2p::PeerId remote_peer() {
    std::vector<std::uint8_t> bytes{0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
    bytes.resize(bytes.size() + 32, 0x11);
    return *p2p::PeerId::from_bytes(bytes);
}

void require(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::asio::io_context io;
    auto local = p2p::PeerId::random();
    StoreConfig limits;
    limits.max_records = 4;
    limits.max_provided_keys = 4;
    limits.max_providers_per_key = 2;
    limits.max_value_bytes = 1024;
    Config config;
    config.local_peer = local;
    config.store = limits;
    config.max_provider_addresses = 3;
    config.max_streams_per_connection = kStreams;
    auto created = Behaviour::create(config);
    require(created.ok());
    Behaviour& behaviour = *created;
    const auto remote = remote_peer();
    std::set<Bytes> provided_keys;
    {
        Handler handler(HandlerSettings::from(config));
        // The input cut into one part per stream, each read in small chunks.
        std::size_t chunk = 1 + size % 29;
        for (std::size_t i = 0; i < kStreams; ++i) {
            std::vector<std::uint8_t> part(data + i * size / kStreams, data + (i + 1) * size / kStreams);
            handler.on_inbound_stream(config.protocol_names.front(),
                                      std::make_unique<p2p::testing::MemoryStream>(io.get_executor(), std::move(part), chunk));
        }
        p2p::swarm::HandlerContext hcx{p2p::rt::Waker(), io.get_executor()};
        p2p::swarm::PollContext bcx{p2p::rt::Waker(), io.get_executor()};
        for (int round = 0; round < 100'000; ++round) {
            bool busy = false;
            std::size_t requests = 0;
            while (auto action = handler.poll(hcx)) {
                busy = true;
                auto* notify = std::get_if<p2p::swarm::NotifyBehaviour>(&*action);
                if (!notify) continue;
                requests += notify->event.holds<handler::ToBehaviour>() &&
                            std::holds_alternative<handler::InboundRequest>(*notify->event.get_if<handler::ToBehaviour>()) ? 1 : 0;
                behaviour.on_connection_handler_event(remote, kConnection, std::move(notify->event));
            }
            // Each stream waits for its request's answer before reading the next.
            require(requests <= kStreams);
            while (auto action = behaviour.poll(bcx)) {
                busy = true;
                if (auto* n = std::get_if<p2p::swarm::NotifyHandler>(&*action)) {
                    handler.on_behaviour_command(std::move(n->command));
                } else if (auto* e = std::get_if<p2p::swarm::GenerateEvent<Event>>(&*action)) {
                    if (auto* in = std::get_if<InboundRequest>(&e->event))
                        if (auto* add = std::get_if<InboundRequest::AddProvider>(&in->request))
                            provided_keys.insert(add->key);
                }
            }
            io.restart();
            if (io.poll() > 0) busy = true;
            if (!busy) break;
        }
    }
    io.restart();
    for (int i = 0; i < 100'000 && io.poll() > 0; ++i) {
    }

    auto& store = behaviour.store();
    require(store.num_records() <= limits.max_records);
    for (const auto& record : store.records()) require(record.value.size() < limits.max_value_bytes);
    std::size_t keys_with_providers = 0;
    for (const auto& key : provided_keys) {
        auto providers = store.providers(key);
        keys_with_providers += providers.empty() ? 0 : 1;
        require(providers.size() <= limits.max_providers_per_key);
        for (const auto& p : providers) require(p.addresses.size() <= config.max_provider_addresses);
    }
    require(keys_with_providers <= limits.max_provided_keys);
    return 0;
}
