// NoiseStream framing over an in-memory stream with short reads: exact bytes at
// frame boundaries, batching, and each way a frame can be bad.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>


#include "noise_test_support.hpp"
#include "p2p/noise/frame_format.hpp"
#include "p2p/noise/handshake.hpp"
#include "p2p/noise/noise_stream.hpp"
#include "p2p/stream/stream_errors.hpp"

namespace p2p::noise {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

using test::handshake_keys;
using test::random_bytes;

// Both helpers draw on `keys`: `wire_for` seals with `keys.first` and `read_all` opens with
// `keys.second`, so a wire made by one is readable by the other only while both hold keys from the
// same handshake.
struct Fixture {
    asio::io_context io;
    std::pair<TransportKeys, TransportKeys> keys = handshake_keys();

    // Everything the sending side puts on the wire for these writes.
    Bytes wire_for(const std::vector<Bytes>& writes, int* inner_writes = nullptr) {
        // Shared so the captured bytes outlive the MemoryStream, which the sender owns and
        // destroys when this function returns; the empty input means the sender has nothing to
        // read.
        auto out = std::make_shared<Bytes>();
        auto inner = std::make_unique<test::MemoryStream>(io.get_executor(), Bytes{}, 1, out);
        // Taken before the move so the inner write count stays reachable; it points into the
        // sender, so it is read only while `sender` is alive.
        auto* raw = inner.get();
        NoiseStream sender(std::move(inner), keys.first.send, keys.first.receive);
        for (const auto& w : writes) {
            std::optional<Result<void>> r;
            // Each write runs to completion before the next starts, so the frames of successive
            // writes reach the wire in call order.
            test::spawn_into(io, sender.write_all(w), r);
            EXPECT_TRUE(test::run_bounded(io));
            EXPECT_TRUE(r && *r);
        }
        if (inner_writes) *inner_writes = raw->writes;
        return *out;
    }

    // Reads the receiving side to its end (or first error) through reads of `read_size`.
    struct ReadAll {
        Bytes data;
        std::optional<Error> error;
    };
    // `chunk` caps the bytes the inner stream serves per read, and `read_size` sets the buffer
    // handed to each `read_some`.
    ReadAll read_all(Bytes wire, std::size_t chunk, std::size_t read_size = 70000) {
        auto inner = std::make_unique<test::MemoryStream>(io.get_executor(), std::move(wire), chunk,
                                                          std::make_shared<Bytes>());
        NoiseStream receiver(std::move(inner), keys.second.send, keys.second.receive);
        ReadAll out;
        std::optional<bool> done;
        // The coroutine captures locals by reference; `run_bounded` below drains the io_context
        // before they go out of scope.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                Bytes buffer(read_size);
                // The iteration cap ends the loop even if reads never report an end.
                for (int i = 0; i < 1'000'000; ++i) {
                    auto n = co_await receiver.read_some(buffer);
                    if (!n) {
                        out.error = n.error();
                        // The error sticks.
                        auto again = co_await receiver.read_some(buffer);
                        EXPECT_FALSE(again);
                        break;
                    }
                    // A zero-length read is the clean end of stream; errors are handled above and
                    // never counted as data.
                    if (*n == 0) break;
                    out.data.insert(out.data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
                }
                done = true;
            },
            asio::detached);
        EXPECT_TRUE(test::run_bounded(io));
        // `done` is set only when the loop exits, so this fails if the coroutine was still waiting
        // when the time limit hit.
        EXPECT_TRUE(done);
        return out;
    }
};

TEST(NoiseStream, DeliversExactBytesAtFrameBoundaries) {
    // Sizes straddle the frame limit: one below it, exactly at it and one above it, exactly two
    // frames and one byte more, plus a large input of many frames.
    const std::size_t sizes[] = {1, 2, 1000, kMaxFramePlaintext - 1, kMaxFramePlaintext, kMaxFramePlaintext + 1,
                                 2 * kMaxFramePlaintext, 2 * kMaxFramePlaintext + 1, 1 << 20};
    Fixture f;
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        // Seeding with the size gives each case different bytes.
        Bytes data = random_bytes(size, static_cast<unsigned>(size));
        Bytes wire = f.wire_for({data});
        // Ceiling division: a size of kMaxFramePlaintext + 1 gives two frames, and a size of 1
        // gives one.
        const std::size_t frames = (size + kMaxFramePlaintext - 1) / kMaxFramePlaintext;
        // Each frame costs a 2-byte length prefix and one tag; for size 1000 the wire is 1000 + 2
        // + chachapoly_tag_size bytes.
        EXPECT_EQ(wire.size(), size + frames * (2 + chachapoly_tag_size));
        // The first frame is maximal unless all data fits in one.
        const std::size_t first = std::min(size, kMaxFramePlaintext) + chachapoly_tag_size;
        // The prefix is big-endian and counts the sealed frame, plaintext plus tag, but not
        // itself; for size 1 it reads 1 + chachapoly_tag_size.
        EXPECT_EQ((std::size_t{wire[0]} << 8) | wire[1], first);
        // A large chunk hands the wire over in few reads, while 4093 cuts prefixes, ciphertexts
        // and tags at varying offsets.
        for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4093}}) {
            if (size == 1 << 20 && chunk == 4093) continue;  // enough covered by the smaller sizes
            // A 7000-byte buffer makes the reader hand out any frame holding more plaintext than
            // that over several reads.
            auto got = f.read_all(wire, chunk, 7000);
            EXPECT_FALSE(got.error) << got.error->describe();
            EXPECT_EQ(got.data, data);
        }
        // Fresh keys for the next size: nonces continue per stream otherwise.
        f.keys = handshake_keys();
    }
}

TEST(NoiseStream, SeveralWritesKeepOrderAndGoOutFrameByFrame) {
    Fixture f;
    Bytes big = random_bytes(10 * kMaxFramePlaintext, 1);
    int inner_writes = 0;
    // The empty write puts nothing on the wire, so the expected count is one frame for {1, 2, 3},
    // ten full frames for `big` and one for {4}.
    Bytes wire = f.wire_for({Bytes{1, 2, 3}, Bytes{}, big, Bytes{4}}, &inner_writes);
    // Each write's frames go out whole, one to an inner write as it is sealed.
    EXPECT_EQ(inner_writes, 1 + 10 + 1);
    // 1500-byte chunks split frames across many inner reads.
    auto got = f.read_all(wire, 1500);
    ASSERT_FALSE(got.error);
    Bytes expected = {1, 2, 3};
    expected.insert(expected.end(), big.begin(), big.end());
    expected.push_back(4);
    EXPECT_EQ(got.data, expected);
}

TEST(NoiseStream, BadInputEndsReadingWithAnError) {
    Fixture f;
    const Bytes first = random_bytes(100, 7);
    // Each frame is plaintext + 2 + tag bytes: 100 + 2 + 16 and 3 + 2 + 16, so the second frame
    // starts at offset 118 and the wire is 139 bytes.
    const Bytes good = f.wire_for({first, Bytes{5, 6, 7}});  // frames of 118 and 21 bytes
    struct Case {
        const char* name;
        // A factory, so each case changes its own copy of `good`.
        std::function<Bytes()> wire;
        StreamError expected;
        std::size_t delivered;  // plaintext bytes served before the error
    };
    // Offset 10 lies in the first frame's ciphertext, so nothing is delivered; the last byte
    // belongs only to the second frame's tag, so the first frame's 100 bytes arrive first.
    // Truncating to 128 keeps the second prefix but only 8 of the 19 sealed bytes it announces,
    // and 119 keeps a single prefix byte.
    const Case cases[] = {
        {"ciphertext bit flipped", [&] { Bytes w = good; w[10] ^= 0x20; return w; }, StreamError::protocol, 0},
        {"tag of the second frame flipped", [&] { Bytes w = good; w.back() ^= 1; return w; }, StreamError::protocol,
         100},
        {"frames swapped", [&] {
             // The second frame now comes first, but it was sealed under the following nonce, so
             // the receiver's first decryption fails.
             Bytes w(good.begin() + 118, good.end());
             w.insert(w.end(), good.begin(), good.begin() + 118);
             return w;
         }, StreamError::protocol, 0},
        {"frame shorter than a tag", [&] { return Bytes{0, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}; },
         StreamError::protocol, 0},
        {"length announcing more than the stream holds", [&] { Bytes w = good; w.resize(118 + 10); return w; },
         StreamError::unexpected_eof, 100},
        {"a lone length byte", [&] { Bytes w = good; w.resize(119); return w; }, StreamError::unexpected_eof, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 50-byte chunks deliver the 118-byte first frame over three reads before the damaged part
        // is reached.
        auto got = f.read_all(c.wire(), 50);
        ASSERT_TRUE(got.error);
        EXPECT_EQ(got.error->code(), make_error_code(c.expected)) << got.error->describe();
        // Counts the plaintext served before the error, so a failure in the second frame must not
        // hold back the first.
        EXPECT_EQ(got.data.size(), c.delivered);
    }
}

TEST(NoiseStream, EmptyFramesAreSkippedAndCleanEndIsZero) {
    Fixture f;
    // An empty frame carries only a tag; build one with the sender's next nonce.
    CipherState sender = f.keys.first.send;
    std::array<std::uint8_t, chachapoly_tag_size> tag{};
    // Empty associated data and empty plaintext leave only the tag as output.
    ASSERT_TRUE(sender.encrypt_in_place({}, {}, tag));
    // Length 16 announces a frame made of nothing but its tag.
    Bytes wire = {0, 16};
    wire.insert(wire.end(), tag.begin(), tag.end());
    // The empty frame took nonce 0, so the next sender must start at 1 or the receiver's second
    // decryption would fail.
    f.keys.first.send.set_nonce(1);
    Bytes rest = f.wire_for({Bytes{42}});
    wire.insert(wire.end(), rest.begin(), rest.end());
    // 3-byte chunks split both the prefix and the tag across reads.
    auto got = f.read_all(wire, 3);
    EXPECT_FALSE(got.error);
    // Only the 42 arrives: the empty frame yields no zero-length read, which `read_all` would take
    // as the end.
    EXPECT_EQ(got.data, Bytes{42});
}

TEST(NoiseStream, SendingStopsWhenNoncesRunOut) {
    Fixture f;
    auto out = std::make_shared<Bytes>();
    CipherState send = f.keys.first.send;
    // One below `max_nonce` leaves room for exactly one frame.
    send.set_nonce(CipherState::max_nonce - 1);
    NoiseStream stream(std::make_unique<test::MemoryStream>(f.io.get_executor(), Bytes{}, 1, out), send,
                       f.keys.first.receive);
    // Awaitables start lazily: the data must outlive them.
    const Bytes one{1}, two{2}, three{3};
    // Each write runs alone, so the second one sees the nonce state the first one left.
    std::optional<Result<void>> first, second, third;
    test::spawn_into(f.io, stream.write_all(one), first);
    ASSERT_TRUE(test::run_bounded(f.io));
    test::spawn_into(f.io, stream.write_all(two), second);
    ASSERT_TRUE(test::run_bounded(f.io));
    test::spawn_into(f.io, stream.write_all(three), third);
    ASSERT_TRUE(test::run_bounded(f.io));
    EXPECT_TRUE(*first);
    // The second write fails on the exhausted nonce, and the third fails as well, so the failure
    // persists.
    EXPECT_FALSE(*second);
    EXPECT_FALSE(*third);
    // Prefix, one byte of plaintext and the tag of the first write; the failed writes left nothing
    // behind.
    EXPECT_EQ(out->size(), 2u + 1u + chachapoly_tag_size);  // only the first frame left
}

}  // namespace
}  // namespace p2p::noise
