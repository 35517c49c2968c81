// What the Kademlia engine reports to its owner, and what passes between it
// and its connection handlers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "p2p/base/error.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/protocols/kad/key.hpp"
#include "p2p/protocols/kad/message.hpp"
#include "p2p/protocols/kad/record.hpp"

namespace p2p::kad {

using QueryId = std::uint64_t;

// Which report of a query this is; `last` marks its final one.
struct ProgressStep {
    std::size_t count = 1;
    bool last = false;
    ProgressStep next() const { return {count + 1, false}; }
};

struct PeerInfo {
    PeerId peer;
    std::vector<Multiaddr> addresses;
};

// A record and the peer that supplied it (none: found in the local store).
struct PeerRecord {
    std::optional<PeerId> peer;
    Record record;
};

// --- results of outbound queries -------------------------------------------

struct QueryTimeout {};

struct GetClosestPeersOk {
    Bytes key;
    std::vector<PeerInfo> peers;
};
struct GetClosestPeersError {
    Bytes key;
    std::vector<PeerInfo> peers;  // found before the time ran out
};
using GetClosestPeersResult = std::variant<GetClosestPeersOk, GetClosestPeersError>;

struct GetRecordOk {
    struct FoundRecord {
        PeerRecord record;
    };
    // The lookup ended after at least one FoundRecord; `cache_candidates` are
    // the nearest peers that lacked the record (the record was cached there).
    struct FinishedWithNoAdditionalRecord {
        std::map<Distance, PeerId> cache_candidates;
    };
    std::variant<FoundRecord, FinishedWithNoAdditionalRecord> value;
};
struct GetRecordError {
    struct NotFound {
        Bytes key;
        std::vector<PeerId> closest_peers;
    };
    struct Timeout {
        Bytes key;
    };
    std::variant<NotFound, Timeout> value;
};
using GetRecordResult = std::variant<GetRecordOk, GetRecordError>;

struct PutRecordOk {
    Bytes key;
};
struct PutRecordError {
    enum class Kind { quorum_failed, timeout };
    Kind kind = Kind::quorum_failed;
    Bytes key;
    std::vector<PeerId> success;  // the peers that stored it
    std::size_t quorum = 1;
};
using PutRecordResult = std::variant<PutRecordOk, PutRecordError>;

struct BootstrapOk {
    PeerId peer;                 // the target of this step
    std::size_t num_remaining;   // steps still to come
};
struct BootstrapError {
    PeerId peer;
};
using BootstrapResult = std::variant<BootstrapOk, BootstrapError>;

struct StartProvidingOk {
    Bytes key;
};
struct StartProvidingError {
    Bytes key;  // timed out
};
using StartProvidingResult = std::variant<StartProvidingOk, StartProvidingError>;

struct GetProvidersOk {
    struct FoundProviders {
        Bytes key;
        std::vector<PeerId> providers;
    };
    struct FinishedWithNoAdditionalRecord {};
    std::variant<FoundProviders, FinishedWithNoAdditionalRecord> value;
};
struct GetProvidersError {
    Bytes key;  // timed out
};
using GetProvidersResult = std::variant<GetProvidersOk, GetProvidersError>;

using QueryResult = std::variant<GetClosestPeersResult, GetRecordResult, PutRecordResult, BootstrapResult,
                                 StartProvidingResult, GetProvidersResult>;

// --- events -----------------------------------------------------------------

// A peer was inserted into the routing table or its entry changed.
struct RoutingUpdated {
    PeerId peer;
    bool is_new_peer = false;
    std::vector<Multiaddr> addresses;
    std::size_t bucket = 0;                 // k-bucket index, 0 nearest
    std::optional<PeerId> old_peer;         // the entry it replaced
};

// A peer offering the protocol that we know no address for, so it is not in the table.
struct UnroutablePeer {
    PeerId peer;
};

// A peer waits to replace an entry of a full bucket.
struct RoutablePeer {
    PeerId peer;
    Multiaddr address;
};

struct OutboundQueryProgressed {
    QueryId id = 0;
    QueryResult result;
    ProgressStep step;
};

// Inbound requests, reported after they were answered.
struct InboundRequest {
    struct FindNode {
        PeerId source;
    };
    struct GetRecord {
        PeerId source;
        std::size_t num_closer_peers = 0;
        bool present_locally = false;
    };
    struct PutRecord {
        PeerId source;
        Record record;
        bool stored = false;
    };
    struct AddProvider {
        PeerId source;
        Bytes key;
    };
    struct GetProvider {
        PeerId source;
        std::size_t num_closer_peers = 0;
        std::size_t num_provider_peers = 0;
    };
    std::variant<FindNode, GetRecord, PutRecord, AddProvider, GetProvider> request;
};

using Event = std::variant<RoutingUpdated, UnroutablePeer, RoutablePeer, OutboundQueryProgressed, InboundRequest>;

// What a connection handler tells the engine, and what the engine asks of it.
namespace handler {
// The remote speaks the protocol (it opened or accepted one of our streams, or listed it).
struct ProtocolConfirmed {};
struct InboundRequest {
    std::uint64_t request_id = 0;
    Message message;
};
struct Response {
    QueryId query = 0;
    std::optional<Message> message;  // none for requests that get no answer
};
struct RequestFailed {
    QueryId query = 0;
    p2p::Error error;
};
using ToBehaviour = std::variant<ProtocolConfirmed, InboundRequest, Response, RequestFailed>;

struct SendRequest {
    QueryId query = 0;
    Message message;
};
struct SendResponse {
    std::uint64_t request_id = 0;
    Message message;
};
struct ResetInbound {
    std::uint64_t request_id = 0;
};
// An inbound request that gets no answer (ADD_PROVIDER) was taken in: the
// stream reads its next request only now, so a flood waits for the engine.
struct InboundHandled {
    std::uint64_t request_id = 0;
};
using FromBehaviour = std::variant<SendRequest, SendResponse, ResetInbound, InboundHandled>;
}  // namespace handler

}  // namespace p2p::kad
