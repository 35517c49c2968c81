// The Kademlia engine's answers to inbound requests, from the routing table
// and the store.
#include "p2p/protocols/kad/engine.hpp"

#include "p2p/log/log.hpp"
#include "p2p/log/targets.hpp"

namespace p2p::kad {

// Every request gets one reply to the handler keyed by request_id: SendResponse, ResetInbound, or
// InboundHandled for add_provider. For find_node, get_value, put_value, add_provider and
// get_providers it also generates an InboundRequest event for the user. The final wake lets the
// engine deliver both.
void Engine::on_inbound_request(const PeerId& peer, swarm::ConnectionId connection, handler::InboundRequest request,
                                Clock::time_point now) {
    Message& in = request.message;
    auto answer = [&](Message m) { send_to_handler(peer, connection, handler::SendResponse{request.request_id, std::move(m)}); };
    auto refuse = [&] { send_to_handler(peer, connection, handler::ResetInbound{request.request_id}); };
    switch (in.type) {
        case MessageType::find_node: {
            Message out;
            out.type = MessageType::find_node;
            out.key = in.key;
            out.closer_peers = closest_for_answer(in.key, peer);
            answer(std::move(out));
            actions_.generate(InboundRequest{InboundRequest::FindNode{peer}});
            break;
        }
        case MessageType::get_value: {
            Message out;
            out.type = MessageType::get_value;
            out.key = in.key;
            if (const Record* r = store_.get(in.key)) {
                // An expired record is removed on sight and not returned; a live one goes out with
                // key and value, without publisher or expiry.
                if (r->is_expired(now))
                    store_.remove(in.key);
                else
                    out.record = Record{r->key, r->value, std::nullopt, std::nullopt};
            }
            out.closer_peers = closest_for_answer(in.key, peer);
            // Built before `out` is moved into the answer.
            InboundRequest::GetRecord info{peer, out.closer_peers.size(), out.record.has_value()};
            answer(std::move(out));
            actions_.generate(InboundRequest{info});
            break;
        }
        case MessageType::put_value: {
            // A put without a record is refused, which resets the stream.
            if (!in.record) {
                refuse();
                break;
            }
            Record record = *in.record;
            // Our own lifetime replaces whatever the sender meant; without record_ttl the record
            // keeps the expiry it arrived with.
            if (config_.record_ttl) record.expires = now + *config_.record_ttl;
            // Stored as it comes: validating values is the owner's business.
            auto stored = store_.put(record);
            // A store refusal resets the stream instead of echoing the record.
            if (stored) {
                Message out;
                out.type = MessageType::put_value;
                out.key = in.key;
                out.record = in.record;
                answer(std::move(out));
            } else {
                refuse();
            }
            // The event carries the record without the expiry set here, and reports whether
            // storing worked.
            record.expires.reset();
            actions_.generate(InboundRequest{InboundRequest::PutRecord{peer, std::move(record), stored.ok()}});
            break;
        }
        case MessageType::add_provider: {
            for (auto& p : in.provider_peers) {
                // A peer may only announce itself.
                if (p.id != peer) continue;
                // Addresses past max_provider_addresses are dropped.
                if (p.addresses.size() > config_.max_provider_addresses) {
                    p.addresses.resize(config_.max_provider_addresses);
                    // Kept for a day: give back the slots of the addresses cut off.
                    p.addresses.shrink_to_fit();
                }
                ProviderRecord record{in.key, peer, std::nullopt, std::move(p.addresses)};
                if (config_.provider_record_ttl) record.expires = now + *config_.provider_record_ttl;
                if (auto added = store_.add_provider(std::move(record)); !added)
                    log::debug(log::target::kKad, "provider record from {} not stored: {}", peer,
                               added.error().describe());
            }
            // No reply is written for add_provider, even when nothing was stored; the stream is
            // free for the next request.
            send_to_handler(peer, connection, handler::InboundHandled{request.request_id});
            actions_.generate(InboundRequest{InboundRequest::AddProvider{peer, in.key}});
            break;
        }
        case MessageType::get_providers: {
            Message out;
            out.type = MessageType::get_providers;
            out.key = in.key;
            for (const auto& p : store_.providers(in.key)) {
                if (p.is_expired(now)) continue;
                // For our own provider entries the current listen addresses are sent instead of
                // the stored ones.
                auto addresses = p.provider == local_peer_ ? listen_addresses_.addresses() : p.addresses;
                out.provider_peers.push_back(describe_peer(p.provider, std::move(addresses)));
            }
            out.closer_peers = closest_for_answer(in.key, peer);
            InboundRequest::GetProvider info{peer, out.closer_peers.size(), out.provider_peers.size()};
            answer(std::move(out));
            actions_.generate(InboundRequest{info});
            break;
        }
        case MessageType::ping: {
            // Unlike the other cases, a ping generates no event.
            Message out;
            out.type = MessageType::ping;
            answer(std::move(out));
            break;
        }
    }
    actions_.wake();
}

}  // namespace p2p::kad
