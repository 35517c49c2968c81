// Fuzzes the name record reader: any input either fails cleanly or yields a record
// whose written form reads back as the same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/name_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto record = vorn::decode_name_record(std::span<const std::uint8_t>(data, size));
    if (!record) return 0;
    auto encoded = vorn::encode_name_record(*record);
    if (!encoded) std::abort();
    auto again = vorn::decode_name_record(*encoded);
    if (!again || !(*again == *record)) std::abort();
    auto encoded_again = vorn::encode_name_record(*again);
    if (!encoded_again || *encoded_again != *encoded) std::abort();
    return 0;
}
