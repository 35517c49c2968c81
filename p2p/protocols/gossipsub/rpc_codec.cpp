// Conversion between our RPC values and the protobuf messages.
#include "p2p/protocols/gossipsub/rpc_codec.hpp"

#include "p2p/multiformats/varint.hpp"
#include "p2p/stream/stream_errors.hpp"
#include "proto/gossipsub.pb.h"

namespace p2p::gossipsub {
namespace {

namespace pb = p2p::pb::gossipsub;

// Byte vectors and protobuf bytes fields are held as std::string, and these two helpers copy byte
// for byte in each direction with no encoding applied.
std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Only fields present in the RawMessage are set, so an absent optional stays absent on the wire
// instead of becoming an empty field. With `with_signature` false, signature and key are left out,
// which gives the bytes an author signs.
void fill_message(pb::Message& out, const RawMessage& m, bool with_signature) {
    if (m.source) out.set_from(as_string(*m.source));
    if (m.data) out.set_data(as_string(*m.data));
    if (m.sequence_number) out.set_seqno(as_string(*m.sequence_number));
    if (m.topic) out.set_topic(*m.topic);
    if (with_signature) {
        if (m.signature) out.set_signature(as_string(*m.signature));
        if (m.key) out.set_key(as_string(*m.key));
    }
}

// Each field is copied only when the protobuf has it, so a missing field and an empty one stay
// distinct and a signature can be checked over exactly the fields that were sent.
RawMessage read_message(const pb::Message& in) {
    RawMessage m;
    if (in.has_from()) m.source = as_bytes(in.from());
    if (in.has_data()) m.data = as_bytes(in.data());
    if (in.has_seqno()) m.sequence_number = as_bytes(in.seqno());
    if (in.has_topic()) m.topic = in.topic();
    if (in.has_signature()) m.signature = as_bytes(in.signature());
    if (in.has_key()) m.key = as_bytes(in.key());
    return m;
}

// ByteSizeLong both sizes the buffer and caches the sizes that SerializeWithCachedSizesToArray
// then relies on. The two calls must stay in this order, on the same unchanged message.
Bytes serialize(const google::protobuf::MessageLite& m) {
    Bytes out(m.ByteSizeLong());
    m.SerializeWithCachedSizesToArray(out.data());
    return out;
}

// The control sub-message is created only when some control list is non-empty, so an RPC without
// control items encodes no empty control field.
pb::RPC to_pb(const Rpc& rpc) {
    pb::RPC out;
    for (const auto& s : rpc.subscriptions) {
        auto* o = out.add_subscriptions();
        o->set_subscribe(s.subscribe);
        o->set_topic_id(s.topic.text);
    }
    for (const auto& m : rpc.messages) fill_message(*out.add_publish(), m, true);
    if (!rpc.ihave.empty() || !rpc.iwant.empty() || !rpc.graft.empty() || !rpc.prune.empty()) {
        auto* c = out.mutable_control();
        for (const auto& ih : rpc.ihave) {
            auto* o = c->add_ihave();
            o->set_topic_id(ih.topic.text);
            for (const auto& id : ih.message_ids) o->add_message_ids(as_string(id.bytes));
        }
        for (const auto& iw : rpc.iwant) {
            auto* o = c->add_iwant();
            for (const auto& id : iw.message_ids) o->add_message_ids(as_string(id.bytes));
        }
        for (const auto& g : rpc.graft) c->add_graft()->set_topic_id(g.topic.text);
        for (const auto& p : rpc.prune) {
            auto* o = c->add_prune();
            o->set_topic_id(p.topic.text);
            // A prune without a backoff leaves the field unset, and decode_rpc reads that back as
            // nullopt.
            if (p.backoff_seconds) o->set_backoff(*p.backoff_seconds);
        }
    }
    return out;
}

std::vector<MessageId> read_ids(const google::protobuf::RepeatedPtrField<std::string>& ids) {
    std::vector<MessageId> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.push_back(MessageId{as_bytes(id)});
    return out;
}

// This builds the whole protobuf just to measure it; split_ids and split_rpc call it once per
// piece.
std::size_t encoded_size(const Rpc& rpc) { return to_pb(rpc).ByteSizeLong(); }

// Bytes one id adds inside a repeated bytes field.
std::size_t id_cost(const MessageId& id) { return 1 + varint_length(id.bytes.size()) + id.bytes.size(); }

// Cuts an id list into pieces whose RPC (built by `make`) stays within `limit`.
template <class Make>
void split_ids(std::vector<MessageId> ids, std::size_t limit, Make make, std::vector<Rpc>& pieces) {
    // `base` is the size of the wrapper RPC with no ids: for an IHAVE, its topic and the field
    // tags.
    std::size_t base = encoded_size(make(std::vector<MessageId>{}));
    std::vector<MessageId> part;
    // Margin for the longer length prefixes of a fuller list.
    std::size_t used = base + 2 * max_varint_bytes;
    for (auto& id : ids) {
        std::size_t cost = id_cost(id);
        // The `!part.empty()` check lets a single id go over the limit on its own, so each piece
        // holds at least one id. Example: 20-byte ids each cost 1 + 1 + 20 = 22. With limit 100
        // and a starting `used` of 40, the first id brings it to 62 and the second to 84. The
        // third would make 106, so the piece closes with two ids.
        if (!part.empty() && used + cost > limit) {
            pieces.push_back(make(std::move(part)));
            part.clear();
            used = base + 2 * max_varint_bytes;
        }
        used += cost;
        part.push_back(std::move(id));
    }
    // An IHAVE or IWANT with an empty id list pushes no piece, so it disappears when the RPC is
    // split.
    if (!part.empty()) pieces.push_back(make(std::move(part)));
}

}  // namespace

Bytes encode_rpc(const Rpc& rpc) { return serialize(to_pb(rpc)); }

Result<Rpc> decode_rpc(std::span<const std::uint8_t> body) {
    pb::RPC in;
    // The size check comes first, so the cast to the int that ParseFromArray takes only sees
    // values that fit.
    if (body.size() > static_cast<std::size_t>(INT32_MAX) ||
        !in.ParseFromArray(body.data(), static_cast<int>(body.size())))
        return stream_error(StreamError::protocol, "Malformed gossipsub RPC");
    Rpc rpc;
    for (const auto& s : in.subscriptions()) {
        if (!s.has_topic_id()) continue;  // a subscription to nothing changes nothing
        rpc.subscriptions.push_back(Subscription{s.subscribe(), TopicHash{s.topic_id()}});
    }
    for (const auto& m : in.publish()) rpc.messages.push_back(read_message(m));
    if (in.has_control()) {
        const auto& c = in.control();
        // Control items are taken as given: a missing topic_id yields an empty topic text, whereas
        // subscriptions without one are skipped above.
        for (const auto& ih : c.ihave()) rpc.ihave.push_back(IHave{TopicHash{ih.topic_id()}, read_ids(ih.message_ids())});
        for (const auto& iw : c.iwant()) rpc.iwant.push_back(IWant{read_ids(iw.message_ids())});
        for (const auto& g : c.graft()) rpc.graft.push_back(Graft{TopicHash{g.topic_id()}});
        for (const auto& p : c.prune()) {
            Prune prune{TopicHash{p.topic_id()}, std::nullopt};
            // `has_backoff` keeps an absent backoff apart from an explicit zero.
            if (p.has_backoff()) prune.backoff_seconds = p.backoff();
            rpc.prune.push_back(std::move(prune));
        }
    }
    return rpc;
}

Bytes encode_message(const RawMessage& message) {
    pb::Message out;
    fill_message(out, message, true);
    return serialize(out);
}

Bytes encode_message_for_signing(const RawMessage& message) {
    pb::Message out;
    fill_message(out, message, false);
    return serialize(out);
}

// The limit adds the publish field's tag byte and the varint length prefix to the message size.
// Example: max_transmit_size 1000 needs a 2-byte varint, so the limit is 1000 + 1 + 2 = 1003.
std::size_t rpc_size_limit(std::size_t max_transmit_size) {
    return max_transmit_size + 1 + varint_length(max_transmit_size);
}

std::vector<Rpc> split_rpc(Rpc rpc, std::size_t limit) {
    // An RPC that already fits is returned unchanged as the single piece.
    if (encoded_size(rpc) <= limit) return {std::move(rpc)};
    // Every item alone as an RPC, then packed greedily. The sum of the items'
    // own sizes is never below the size of the RPC that holds them together.
    std::vector<Rpc> pieces;
    // Each item becomes a one-item RPC. The order of kinds here (subscriptions, messages, IHAVE,
    // IWANT, GRAFT, PRUNE) is the order the items have in the output.
    for (auto& s : rpc.subscriptions) {
        Rpc r;
        r.subscriptions.push_back(std::move(s));
        pieces.push_back(std::move(r));
    }
    for (auto& m : rpc.messages) {
        Rpc r;
        r.messages.push_back(std::move(m));
        pieces.push_back(std::move(r));
    }
    for (auto& ih : rpc.ihave) {
        // The topic is copied before the id list is moved out. The lambda captures this copy by
        // reference and is only called inside split_ids, while the copy lives.
        TopicHash topic = ih.topic;
        split_ids(std::move(ih.message_ids), limit,
                  [&](std::vector<MessageId> ids) {
                      Rpc r;
                      r.ihave.push_back(IHave{topic, std::move(ids)});
                      return r;
                  },
                  pieces);
    }
    for (auto& iw : rpc.iwant) {
        split_ids(std::move(iw.message_ids), limit,
                  [&](std::vector<MessageId> ids) {
                      Rpc r;
                      r.iwant.push_back(IWant{std::move(ids)});
                      return r;
                  },
                  pieces);
    }
    for (auto& g : rpc.graft) {
        Rpc r;
        r.graft.push_back(std::move(g));
        pieces.push_back(std::move(r));
    }
    for (auto& p : rpc.prune) {
        Rpc r;
        r.prune.push_back(std::move(p));
        pieces.push_back(std::move(r));
    }

    // Greedy packing: `used` sums each piece's own encoded size. A combined RPC is never larger
    // than that sum, so `current` stays within the limit whenever `used` does. Example: pieces of
    // 40, 50 and 30 bytes with limit 100 give 40, then 90, then 120, so [40, 50] is flushed and 30
    // starts the next RPC.
    std::vector<Rpc> out;
    Rpc current;
    std::size_t used = 0;
    auto append = [](Rpc& into, Rpc&& from) {
        auto move_all = [](auto& dst, auto& src) {
            for (auto& x : src) dst.push_back(std::move(x));
        };
        move_all(into.subscriptions, from.subscriptions);
        move_all(into.messages, from.messages);
        move_all(into.ihave, from.ihave);
        move_all(into.iwant, from.iwant);
        move_all(into.graft, from.graft);
        move_all(into.prune, from.prune);
    };
    for (auto& piece : pieces) {
        std::size_t size = encoded_size(piece);
        // The `!current.empty()` check sends a piece that alone exceeds the limit, such as an
        // oversized message, in an RPC of its own.
        if (!current.empty() && used + size > limit) {
            out.push_back(std::move(current));
            current = Rpc{};
            used = 0;
        }
        used += size;
        append(current, std::move(piece));
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

}  // namespace p2p::gossipsub
