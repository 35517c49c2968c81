// An in-memory network of gossipsub routers for tests: outputs are encoded,
// decoded and handed to the addressed router, time moves only when told.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "p2p/protocols/gossipsub/router.hpp"
#include "p2p/protocols/gossipsub/rpc_codec.hpp"
#include "tests/support/gossip_small_mesh.hpp"

namespace gossipsub_test {

using namespace p2p::gossipsub;

using vorn_test::small_mesh_config;

// Router i uses keys[i] and ids[i]. events[i] and sent[i] record what router i emitted, and index
// maps an id back to i. links holds each connected pair as (smaller, larger), so a lookup works in
// either direction.
struct Net {
    std::vector<p2p::Ed25519Keypair> keys;
    std::vector<p2p::PeerId> ids;
    std::vector<std::unique_ptr<Router>> routers;
    std::vector<std::vector<Event>> events;
    std::vector<std::vector<std::pair<p2p::PeerId, Rpc>>> sent;  // what each router sent, in order
    std::map<p2p::PeerId, std::size_t> index;
    std::set<std::pair<std::size_t, std::size_t>> links;
    Clock::time_point now = Clock::now();

    Net(std::size_t n, const Config& config) {
        for (std::size_t i = 0; i < n; ++i) {
            keys.push_back(p2p::Ed25519Keypair::generate());
            ids.push_back(p2p::PeerId::from_public_key(keys.back().public_key()));
            index[ids.back()] = i;
            Config signed_config = config;
            signed_config.authenticity = Signed{keys.back()};
            // Each router signs with its own key, whatever authenticity the passed config held.
            routers.push_back(std::make_unique<Router>(ids.back(), std::move(signed_config), 1000 + i));
        }
        events.resize(n);
        sent.resize(n);
    }

    Router& at(std::size_t i) { return *routers[i]; }

    // i dialled j.
    void connect(std::size_t i, std::size_t j) {
        links.insert({std::min(i, j), std::max(i, j)});
        // The dialling side adds the peer with true and the dialled side with false. Both sides
        // then mark each other as meshsub v1.1.
        routers[i]->add_peer(ids[j], true);
        routers[j]->add_peer(ids[i], false);
        routers[i]->set_peer_kind(ids[j], PeerKind::meshsub_v1_1);
        routers[j]->set_peer_kind(ids[i], PeerKind::meshsub_v1_1);
    }
    void connect_all() {
        for (std::size_t i = 0; i < routers.size(); ++i)
            for (std::size_t j = i + 1; j < routers.size(); ++j) connect(i, j);
    }

    // Delivers until nobody has anything left (bounded).
    void settle() {
        for (int round = 0; round < 100000; ++round) {
            bool any = false;
            for (std::size_t i = 0; i < routers.size(); ++i) {
                while (auto out = routers[i]->next_output()) {
                    any = true;
                    if (auto* s = std::get_if<SendRpc>(&*out)) {
                        // Each send is logged before the link check, so an RPC addressed to an
                        // unconnected peer shows up in sent but is never delivered.
                        sent[i].emplace_back(s->peer, s->rpc);
                        auto j = index.at(s->peer);
                        if (!links.contains({std::min(i, j), std::max(i, j)})) continue;
                        // Every RPC goes through encode_rpc and decode_rpc, so a router only sees
                        // what survives the wire format.
                        auto decoded = decode_rpc(encode_rpc(s->rpc));
                        ASSERT_TRUE(decoded.ok());
                        // Delivery uses the current now, so time stays still while the network
                        // settles.
                        routers[j]->handle_rpc(ids[i], std::move(*decoded), now);
                    } else if (auto* e = std::get_if<Event>(&*out)) {
                        events[i].push_back(std::move(*e));
                    }
                }
            }
            // A full pass over all routers that produced no output means the network is quiet.
            if (!any) return;
        }
        // This is reached only after 100000 passes that each still produced output.
        FAIL() << "network did not settle";
    }

    void heartbeats(int n) {
        for (int k = 0; k < n; ++k) {
            // Every router advances by router 0's heartbeat interval. All of them heartbeat at the
            // same instant before delivery starts.
            now += routers[0]->config().heartbeat_interval;
            for (auto& r : routers) r->heartbeat(now);
            settle();
        }
    }

    // Returns only the Message events that router i raised, in order.
    std::vector<events::Message> messages(std::size_t i) const {
        std::vector<events::Message> out;
        for (const auto& e : events[i])
            if (auto* m = std::get_if<events::Message>(&e)) out.push_back(*m);
        return out;
    }
};

}  // namespace gossipsub_test
