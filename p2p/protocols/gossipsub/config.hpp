// Settings of the gossipsub engine. Parameter names follow the gossipsub
// v1.0/v1.1 specifications; the defaults are this stack's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/protocols/gossipsub/authenticity.hpp"

namespace p2p::gossipsub {

using namespace std::chrono_literals;

// How strictly the author fields of incoming messages are checked.
enum class ValidationMode {
    strict,      // source, sequence number and signature required and valid
    permissive,  // any of them may be missing; those present must be valid
    anonymous,   // none of them may be present
    none,        // nothing checked
};

struct Config {
    // Who our messages name as author. Default anonymous, which the default strict
    // validation refuses: a node that publishes gives its key (Signed).
    MessageAuthenticity authenticity = Anonymous{};
    // Stream protocols, preferred first. Default: v1.1, then v1.0 for older peers.
    std::vector<std::string> protocols{"/meshsub/1.1.0", "/meshsub/1.0.0"};
    // Largest encoded message accepted by publish and from peers. Default 65,536 bytes.
    std::size_t max_transmit_size = 65536;
    // Default strict: unsigned messages are refused.
    ValidationMode validation_mode = ValidationMode::strict;

    // First heartbeat after this delay. Default 5 s, so that connections made at start settle first.
    std::chrono::milliseconds heartbeat_initial_delay = 5s;
    // Mesh maintenance and gossip emission period. Default 1 s (gossipsub specification).
    std::chrono::milliseconds heartbeat_interval = 1s;

    // D: the mesh degree aimed at. Default 6.
    std::size_t d = 6;
    // D_low: fewer mesh peers than this and the heartbeat grafts more. Default 5.
    std::size_t d_low = 5;
    // D_high: more mesh peers than this and the heartbeat prunes some. Default 12.
    std::size_t d_high = 12;
    // D_out: outbound peers kept in a mesh at least, against eclipse by inbound peers. Default 2.
    std::size_t d_out = 2;
    // D_lazy: least number of peers gossip goes to. Default 6.
    std::size_t d_lazy = 6;
    // D_score: peers kept by score when an oversubscribed mesh is pruned. Default 4.
    std::size_t d_score = 4;
    // Share of the eligible non-mesh peers that receive gossip when more than D_lazy. Default 0.25.
    double gossip_factor = 0.25;

    // Heartbeats a message stays in the message cache. Default 5.
    std::size_t history_length = 5;
    // Of those, the newest heartbeats whose ids are gossiped. Default 3.
    std::size_t history_gossip = 3;
    // Bytes the message cache holds, bookkeeping included. A message beyond it is still
    // delivered and forwarded, but neither kept for IWANT nor gossiped, so that the ids
    // already offered by IHAVE stay servable. Default 8 MiB: some 120 messages of the largest
    // size, thousands of chat-sized ones, and a flood cannot hold more.
    std::size_t max_cached_message_bytes = 8 << 20;

    // A fanout set is dropped this long after our last publish to its topic. Default 60 s.
    std::chrono::milliseconds fanout_ttl = 60s;
    // Ids of seen messages are remembered this long against duplicates. Default 60 s.
    std::chrono::milliseconds duplicate_cache_time = 60s;
    // Ids of seen messages remembered at most; past it the oldest is forgotten first.
    // An id costs about 250 bytes (kept twice, map node, expiry queue), so a minute of flood
    // would otherwise hold tens of MB. Default 16,384 (about 4 MiB): a minute of 270 messages
    // a second, while the duplicates of a message come within seconds.
    std::size_t max_seen_messages = 16384;
    // Ids of our own published messages are remembered this long. Default 10 s.
    std::chrono::milliseconds published_message_ids_cache_time = 10s;

    // Backoff given with a PRUNE (and honoured for one received without). Default 60 s.
    std::chrono::milliseconds prune_backoff = 60s;
    // Backoff given with the PRUNEs sent when we unsubscribe. Default 10 s.
    std::chrono::milliseconds unsubscribe_backoff = 10s;
    // Heartbeats added to a backoff before we graft again, against clock skew. Default 1.
    std::uint32_t backoff_slack = 1;
    // A GRAFT this soon after the backoff began counts as flooding. Default 10 s.
    std::chrono::milliseconds graft_flood_threshold = 10s;

    // A peer that offered an id by IHAVE must deliver it this soon after our IWANT. Default 3 s.
    std::chrono::milliseconds iwant_followup_time = 3s;
    // Ids per IHAVE, sent or read. Default 5,000.
    std::size_t max_ihave_length = 5000;
    // IHAVE messages read from one peer per heartbeat. Default 10.
    std::size_t max_ihave_messages = 10;
    // Times one peer is sent the same message in answer to IWANT. Default 3.
    std::uint32_t gossip_retransmission = 3;

    // Heartbeats between opportunistic grafting rounds. Default 60.
    std::uint64_t opportunistic_graft_ticks = 60;
    // Peers grafted per opportunistic round. Default 2.
    std::size_t opportunistic_graft_peers = 2;
    // Heartbeats between reconnection checks of explicit peers. Default 300.
    std::uint64_t check_explicit_peers_ticks = 300;

    // Our own messages go to every subscribed peer, not only the mesh. Default on.
    bool flood_publish = true;
    // Peer exchange on PRUNE. Default off: no peers are offered.
    bool do_px = false;
    // Messages read from one RPC; none: no limit. Default none.
    std::optional<std::size_t> max_messages_per_rpc;
    // Accept messages from others that name us as source. Default off: they are rejected.
    bool allow_self_origin = false;
    // Wait for the owner's verdict before forwarding. Default off: forwarded after validation.
    bool validate_messages = false;

    // Topics one peer is tracked in; its further subscriptions are ignored, as
    // rust-libp2p's subscription filter caps them. Topics we are in are always taken. Default 128.
    std::size_t max_subscriptions_per_peer = 128;
    // Topics tracked over all peers, against a table grown by fresh names from many peers.
    // Topics we are in are always taken. Default 4,096.
    std::size_t max_tracked_topics = 4096;
    // Longest topic a peer's subscription is tracked for, so that the caps above bound
    // bytes and not only entries. Topics we are in are always taken. Default 512 bytes.
    std::size_t max_topic_length = 512;

    // Frames waiting per connection; beyond it forwarded messages and gossip are
    // dropped and the peer reported slow. Default 5,000.
    std::size_t send_queue_size = 5000;
    // Bytes of frames waiting per connection. A queue this full means the peer does not
    // read: the connection's gossip ends rather than the queue grows. Forwarded messages and
    // gossip stop at half, so what may not be dropped has room. Default 8 MiB (128 frames of the largest size).
    std::size_t max_send_queue_bytes = 8 << 20;
    // Attempts at opening the outbound stream of a connection. Default 5.
    std::uint32_t max_outbound_stream_attempts = 5;
};

// Checks, in this order: maximum transmit size at least 100 bytes; history
// length not below history gossip; D_out <= D_low <= D <= D_high; 2 x D_out <= D;
// unsubscribe backoff not zero; the protocol list valid; then that the heartbeat
// interval is not zero and the send queue holds two frames of the largest size.
Result<void> validate_config(const Config& config);

}  // namespace p2p::gossipsub
