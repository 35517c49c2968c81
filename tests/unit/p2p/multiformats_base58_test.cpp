/*
 * Checks the base58 codec against fixed vectors in both directions. It also checks that leading
 * zero bytes become leading '1' characters one for one, and that characters outside the alphabet
 * are refused. It then checks that Multihash encodes and decodes identity and sha2-256 values and
 * rejects malformed bytes.
 */
#include "p2p/multiformats/base58.hpp"

#include <gtest/gtest.h>

#include "hex_helpers.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace {

using test_hex::from_hex;
using test_hex::to_hex;

TEST(Base58, KnownVectorsRoundTrip) {
    const struct {
        const char* hex;
        const char* text;
    } cases[] = {
        {"", ""},
        {"00", "1"},
        {"0000", "11"},
        {"61", "2g"},
        {"626262", "a3gV"},
        {"636363", "aPEr"},
        {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
        {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
        {"0000287fb4cd", "11233QC4"},
        {"ff", "5Q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each vector is checked both ways, comparing bytes as hex text.
        EXPECT_EQ(p2p::base58_encode(from_hex(c.hex)), c.text);
        auto decoded = p2p::base58_decode(c.text);
        ASSERT_TRUE(decoded.ok()) << decoded.error().describe();
        EXPECT_EQ(to_hex(*decoded), c.hex);
    }
}

TEST(Base58, LeadingZeroBytesAreLeadingOnes) {
    for (std::size_t zeros = 0; zeros < 5; ++zeros) {
        std::vector<std::uint8_t> bytes(zeros, 0);
        // The trailing zero byte is not leading, so it must survive the round trip without adding
        // a '1' at the front.
        bytes.push_back(0x39);
        bytes.push_back(0x00);
        const std::string text = p2p::base58_encode(bytes);
        // The count of leading '1's equals the number of leading zero bytes, 0 through 4 here.
        EXPECT_EQ(text.find_first_not_of('1'), zeros) << text;
        EXPECT_EQ(*p2p::base58_decode(text), bytes);
    }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
    // 0, O, I and l are left out of the alphabet on purpose.
    for (const char* text : {"0", "O", "I", "l", "12D3 KooW", "abc+", "é", "1\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(p2p::base58_decode(text).ok());
    }
}

TEST(Multihash, EncodesAndDecodesIdentityAndSha256) {
    const auto data = from_hex("0801");
    // The identity multihash keeps the data itself as its digest, so decoding its encoding gives
    // an equal value.
    const auto id = p2p::Multihash::identity(data);
    EXPECT_EQ(to_hex(id.encode()), "00020801");
    EXPECT_EQ(*p2p::Multihash::decode(id.encode()), id);

    const auto sha = p2p::Multihash::sha2_256(std::vector<std::uint8_t>{'a', 'b', 'c'});
    EXPECT_EQ(to_hex(sha.encode()), "1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(*p2p::Multihash::decode(sha.encode()), sha);
}

TEST(Multihash, RefusesMalformedInput) {
    const char* invalid[] = {
        "",          // nothing
        "00",        // no length
        "0003aabb",  // digest shorter than its length
        "0001aabb",  // bytes after the digest
        "1201aa",    // sha2-256 digest must be 32 bytes
        "1100",      // sha1 is not supported
        "00ffffffffffffffff7f",  // enormous length, no allocation
    };
    // Each malformed input must come back as an error result rather than a value.
    for (const char* hex : invalid) {
        SCOPED_TRACE(hex);
        EXPECT_FALSE(p2p::Multihash::decode(from_hex(hex)).ok());
    }
}

}  // namespace
