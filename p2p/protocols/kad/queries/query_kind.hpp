// What every query kind provides, so that the engine runs them all alike and a
// kind's whole conduct sits in its own file (checked by QueryKind in query.hpp):
//   Bytes lookup_key() const
//       the key the lookup walks towards;
//   Message request(const QueryHost&) const
//       what each peer is asked in the current phase;
//   ResponseOutcome on_response(QueryHost&, Query&, const PeerId&, const std::optional<Message>&)
//       a peer answered (none: a request that gets no answer went through);
//   bool on_finished(QueryHost&, Query&, const std::vector<PeerId>& closest, Clock::time_point)
//       the iterator ran out: report, or start a next phase (a new iterator) and return true;
//   void on_timeout(QueryHost&, const Query&, const std::vector<PeerId>& closest) const
//       the query's time ran out: report what it has.
// `closest` is what a lookup iterator found (empty for a fixed list of peers).
#pragma once

namespace p2p::kad {

class QueryHost;
struct Query;

struct ResponseOutcome {
    bool accepted = true;  // counts as the peer's success for the iterator
    bool finish = false;   // the query has what it needs: nobody else is asked
};

}  // namespace p2p::kad
