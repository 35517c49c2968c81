// Writing and reading DmRequest and DmResponse as CBOR maps.
#include "core/dm_record.hpp"

#include <array>
#include <new>
#include <stdexcept>

#include "core/cbor_reader.hpp"
#include "core/cbor_writer.hpp"

namespace vorn {
namespace {

// A key's position here is both its field index in the readers and the order the encoders write it
// in. read_record_map tracks fields as bits of a uint32, so a table can hold at most 32 keys.
constexpr std::array<std::string_view, 5> kRequestKeys = {"from", "payload", "timestamp",
                                                           "signature", "msg_type"};
constexpr std::array<std::string_view, 4> kResponseKeys = {"accepted", "payload", "content_type",
                                                            "status"};

// Linear search that returns N for an unknown key. In kRequestKeys, "timestamp" gives 2 and "to"
// gives 5.
template <std::size_t N>
int field_id(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (keys[i] == key) return static_cast<int>(i);
    }
    return static_cast<int>(N);
}

// Builds "<what> field `<key>`", for example "duplicate field `payload`", and attaches the
// DmDecodeError code for that kind.
p2p::Failure message_error(DmDecodeError kind, std::string_view what, std::string_view key) {
    std::string text(what);
    text += " field `";
    text += key;
    text += '`';
    return p2p::fail(p2p::Error(std::move(text), make_error_code(kind)));
}

// Runs `write` on `out`, undoing a partial append when the buffer cannot grow.
template <class F>
p2p::Result<void> append_or_fail(std::vector<std::uint8_t>& out, F&& write) {
    // The size before writing, kept so a failed append can be cut back to it.
    const std::size_t original = out.size();
    try {
        write();
        return {};
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Drops whatever the failed write had already appended, so on failure `out` holds exactly what
    // the caller passed in.
    out.resize(original);
    return p2p::fail("Failed to grow the encoding buffer");
}

// Reads a text-keyed map, handing each recognised field to `read_field` once.
// Returns the set of fields seen, one bit per field index.
template <std::size_t N, class ReadField>
p2p::Result<std::uint32_t> read_record_map(cbor::Reader& reader,
                                           const std::array<std::string_view, N>& keys,
                                           ReadField&& read_field) {
    return reader.nested([&]() -> p2p::Result<std::uint32_t> {
        auto count = reader.read_map_head();
        if (!count) return count.error();
        std::uint32_t seen = 0;
        // When the head gave a count, the loop stops after that many pairs. When it gave none, the
        // reader is asked for a break marker before each key.
        for (std::uint64_t pair = 0;; ++pair) {
            if (count->has_value()) {
                if (pair == **count) break;
            } else {
                auto done = reader.take_break();
                if (!done) return done.error();
                if (*done) break;
            }
            auto key = reader.read_text();
            if (!key) return key.error();
            const int id = field_id(keys, *key);
            // The value of an unknown key is skipped whole, so extra keys are tolerated and their
            // values are never stored.
            if (id == static_cast<int>(N)) {
                if (auto skipped = reader.skip_item(); !skipped) return skipped.error();
                continue;
            }
            // Field 1 ("payload") is bit 0b10. A second "payload" key finds that bit already set
            // and fails with DuplicateField before its value is read.
            const std::uint32_t bit = 1u << id;
            if (seen & bit) return message_error(DmDecodeError::DuplicateField, "duplicate", keys[id]);
            if (auto r = read_field(id); !r) return r.error();
            // The bit is set only after the value reads successfully; any failure has already
            // ended the whole read.
            seen |= bit;
        }
        return seen;
    });
}

// Stores a successful read into `field`, or passes its error on.
template <class T, class U>
p2p::Result<void> assign(T& field, p2p::Result<U>&& read) {
    // Moves the value in only on success; on failure the field keeps its earlier content.
    if (!read) return std::move(read).error();
    field = std::move(*read);
    return {};
}

}  // namespace

int dm_request_field_id(std::string_view key) { return field_id(kRequestKeys, key); }
int dm_response_field_id(std::string_view key) { return field_id(kResponseKeys, key); }

// Writes a 5-entry map head, then each key followed by its value in kRequestKeys order. payload
// and signature go out through write_byte_list as arrays of integers, not as CBOR byte strings.
p2p::Result<void> encode_dm_request(const DmRequest& request, std::vector<std::uint8_t>& out) {
    return append_or_fail(out, [&] {
        cbor::write_head(out, cbor::Major::Map, kRequestKeys.size());
        cbor::write_text(out, kRequestKeys[0]);
        cbor::write_text(out, request.from);
        cbor::write_text(out, kRequestKeys[1]);
        cbor::write_byte_list(out, request.payload);
        cbor::write_text(out, kRequestKeys[2]);
        cbor::write_int64(out, request.timestamp);
        cbor::write_text(out, kRequestKeys[3]);
        cbor::write_byte_list(out, request.signature);
        cbor::write_text(out, kRequestKeys[4]);
        cbor::write_text(out, request.msg_type);
    });
}

p2p::Result<void> encode_dm_response(const DmResponse& response, std::vector<std::uint8_t>& out) {
    return append_or_fail(out, [&] {
        cbor::write_head(out, cbor::Major::Map, kResponseKeys.size());
        cbor::write_text(out, kResponseKeys[0]);
        cbor::write_bool(out, response.accepted);
        cbor::write_text(out, kResponseKeys[1]);
        cbor::write_byte_list(out, response.payload);
        cbor::write_text(out, kResponseKeys[2]);
        cbor::write_text(out, response.content_type);
        cbor::write_text(out, kResponseKeys[3]);
        // status is written as an unsigned-integer head whose argument is its value, so 200
        // becomes a head with argument 200.
        cbor::write_head(out, cbor::Major::Unsigned, response.status);
    });
}

p2p::Result<DmRequest> decode_dm_request(std::span<const std::uint8_t> input) {
    cbor::Reader reader(input);
    DmRequest request;
    // read_record_map calls this only with ids below 5, so the default case is "msg_type".
    auto seen = read_record_map(reader, kRequestKeys, [&](int id) -> p2p::Result<void> {
        switch (id) {
            case 0: return assign(request.from, reader.read_text());
            case 1: return assign(request.payload, reader.read_byte_list());
            case 2: return assign(request.timestamp, reader.read_int64());
            case 3: return assign(request.signature, reader.read_byte_list());
            default: return assign(request.msg_type, reader.read_text());
        }
    });
    if (!seen) return std::move(seen).error();
    // Required fields are checked in field order, so the first absent one is named.
    for (int id = 0; id < 4; ++id) {
        // Fields 0 to 3 ("from", "payload", "timestamp", "signature") must all be present.
        if (!(*seen & (1u << id))) {
            return message_error(DmDecodeError::MissingField, "missing", kRequestKeys[id]);
        }
    }
    // Only an absent msg_type becomes "dm"; a present but empty text stays empty.
    if (!(*seen & (1u << 4))) request.msg_type = "dm";
    return request;
}

p2p::Result<DmResponse> decode_dm_response(std::span<const std::uint8_t> input) {
    cbor::Reader reader(input);
    DmResponse response;
    auto seen = read_record_map(reader, kResponseKeys, [&](int id) -> p2p::Result<void> {
        switch (id) {
            case 0: return assign(response.accepted, reader.read_bool());
            case 1: return assign(response.payload, reader.read_byte_list());
            case 2: return assign(response.content_type, reader.read_text());
            // Ids here are below 4, so the default case is "status".
            default: return assign(response.status, reader.read_uint16());
        }
    });
    if (!seen) return std::move(seen).error();
    // Only "accepted" is required; the other fields keep their empty defaults.
    if (!(*seen & 1u)) return message_error(DmDecodeError::MissingField, "missing", kResponseKeys[0]);
    return response;
}

}  // namespace vorn
