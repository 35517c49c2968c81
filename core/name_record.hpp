// The name record that ties a registered name to a peer id, its hash-table key and
// its JSON text (the form that peers exchange through the Kademlia hash table).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_cursor.hpp"
#include "core/utc_date_time.hpp"
#include "p2p/base/result.hpp"

namespace vorn {

struct NameRecord {
    std::string name;     // lower-cased by create(); kept as stored when read
    std::string peer_id;  // base58 peer id text, neither parsed nor checked here
    UtcDateTime registered;
    UtcDateTime last_refreshed;  // equal to `registered` in every record we create
    std::vector<std::uint8_t> signature;  // empty in every record we create; never verified

    // A record for `name` (lower-cased here) stamped with one reading of the system clock.
    static NameRecord create(std::string_view name, std::string peer_id_text);

    friend bool operator==(const NameRecord&, const NameRecord&) = default;
};

// SHA-256 of "vorn/name/" followed by the lower-cased name: the record's hash-table key.
std::array<std::uint8_t, 32> name_record_key(std::string_view name);

// Compact JSON: {"name":..,"peer_id":..,"registered":..,"last_refreshed":..,"signature":[..]}.
// Fails only for a record that no JSON text can carry (texts that are not UTF-8, a
// fraction of a second out of range).
p2p::Result<std::vector<std::uint8_t>> encode_name_record(const NameRecord& record);

// Reads one record, in object or five-element array form, starting at the cursor's
// next token; leaves the cursor just after it.
p2p::Result<NameRecord> read_name_record(JsonCursor& in);

// read_name_record over the whole of `bytes`; only white space may follow the record.
p2p::Result<NameRecord> decode_name_record(std::span<const std::uint8_t> bytes);

}  // namespace vorn
