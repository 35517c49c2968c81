// NoiseStream with sealing and opening on crypto pools (none, or threads): the
// wire stays exactly that of sequential sealing, readers get bytes in order,
// and failures, resets and cancellations leave only whole frames behind.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>

#include "noise_test_support.hpp"
#include "p2p/noise/frame_format.hpp"
#include "p2p/noise/handshake.hpp"
#include "p2p/noise/noise_stream.hpp"
#include "p2p/noise/receive_pipe.hpp"
#include "p2p/noise/send_pipe.hpp"
#include "p2p/stream/stream_errors.hpp"

namespace p2p::noise {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
// Plaintext bytes per full frame, so a write of n bytes becomes ceil(n / frame) frames. For
// example, frame + 1 bytes gives two frames of frame and 1 bytes.
constexpr std::size_t frame = kMaxFramePlaintext;
// Wire size of one full frame. The bulk-error test relies on every frame being full, so frame k
// starts at byte k * full_frame_bytes.
constexpr std::size_t full_frame_bytes = kMaxFrameSize;

using test::handshake_keys;
using test::random_bytes;

// Joins the writes in order; this is what a reader must see after all of them.
Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What one-frame-at-a-time sealing puts on the wire: each write cut into
// maximal frames, one nonce after the other.
Bytes seal_sequentially(CipherState cipher, const std::vector<Bytes>& writes) {
    Bytes wire;
    for (const auto& w : writes) {
        // A zero-length write runs no iterations and so adds no frame. Each write is split on its
        // own, so a short write is never merged with the next one.
        for (std::size_t at = 0; at < w.size(); at += frame) {
            const std::size_t n = std::min(frame, w.size() - at);
            // Each frame is a two-byte big-endian length, then n bytes of ciphertext, then the
            // tag. The length counts ciphertext plus tag but not the prefix itself.
            const std::size_t length = n + chachapoly_tag_size;
            wire.push_back(static_cast<std::uint8_t>(length >> 8));
            wire.push_back(static_cast<std::uint8_t>(length));
            const std::size_t body = wire.size();
            wire.resize(body + length);
            auto out = std::span(wire).subspan(body, n);
            auto tag = std::span(wire).subspan(body + n).first<chachapoly_tag_size>();
            // Encrypting through the same by-value cipher moves its nonce forward by one per
            // frame. That gives the one-nonce-after-the-other order that the pipelined sender must
            // reproduce byte for byte.
            EXPECT_TRUE(cipher.encrypt_to({}, std::span(w).subspan(at, n), out, tag));
        }
    }
    return wire;
}

// Opens a wire one frame at a time, stopping at the first bad or partial frame.
struct Opened {
    Bytes data;
    bool whole = true;      // no partial frame at the end
    bool authentic = true;  // every frame opened
};
// Takes the cipher and wire by value, so each caller's keys and bytes stay untouched. The result
// keeps every plaintext byte opened before the first problem.
Opened open_sequentially(CipherState cipher, Bytes wire) {
    Opened out;
    std::size_t at = 0;
    while (at < wire.size()) {
        // A single trailing byte cannot hold a length prefix, so the wire ends inside a frame.
        if (wire.size() - at < 2) return out.whole = false, out;
        const std::size_t length = (std::size_t{wire[at]} << 8) | wire[at + 1];
        // A length below the tag size, or one running past the end of the wire, is reported as not
        // whole rather than as not authentic.
        if (length < chachapoly_tag_size || wire.size() - at - 2 < length) return out.whole = false, out;
        auto body = std::span(wire).subspan(at + 2, length - chachapoly_tag_size);
        auto tag = std::span<const std::uint8_t>(wire).subspan(at + 2 + body.size()).first<chachapoly_tag_size>();
        // A failed open stops here without adding the body, so data holds only the frames before
        // the bad one.
        if (!cipher.decrypt_in_place({}, body, tag)) return out.authentic = false, out;
        out.data.insert(out.data.end(), body.begin(), body.end());
        at += 2 + length;
    }
    return out;
}

// Zero threads, which the test cases name as no pool threads. The pool is function-static, so
// every test shares one instance.
rt::CryptoPool& inline_pool() {
    static rt::CryptoPool pool(0);
    return pool;
}
// Three worker threads, so sealing and opening can finish out of order. The tests check that the
// stream still keeps frame order.
rt::CryptoPool& threaded_pool() {
    static rt::CryptoPool pool(3);
    return pool;
}
struct PoolCase {
    const char* name;
    rt::CryptoPool& (*pool)();
};
// Every pipeline test runs once for each entry, so both pool shapes must give the same wire and
// the same reads.
const PoolCase pools[] = {{"no pool threads", inline_pool}, {"three pool threads", threaded_pool}};

// Reads to the end or the first error; the error must repeat on the next read.
struct ReadAll {
    Bytes data;
    std::optional<Error> error;
};
// Gathers bytes until read_some returns 0 or an error. read_size sets the caller's buffer, so
// small values force many partial reads of one frame.
asio::awaitable<ReadAll> read_all(ByteStream& stream, std::size_t read_size) {
    ReadAll out;
    Bytes buffer(read_size);
    // The iteration cap only keeps a stream that never ends from hanging the test; results are
    // checked after the loop.
    for (int i = 0; i < 10'000'000; ++i) {
        auto n = co_await stream.read_some(buffer);
        if (!n) {
            // After the first error, a second read must fail with the same code. Errors are
            // expected to stick rather than clear.
            out.error = n.error();
            auto again = co_await stream.read_some(buffer);
            EXPECT_FALSE(again);
            if (!again) {
                EXPECT_EQ(again.error().code(), out.error->code());
            }
            break;
        }
        // A zero-length successful read is taken as end of stream.
        if (*n == 0) break;
        out.data.insert(out.data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return out;
}

// Reads the undecrypted bytes of a transport, so a test can compare what actually crossed the
// wire.
asio::awaitable<Bytes> read_raw_to_end(ByteStream& stream) {
    Bytes out;
    Bytes buffer(1 << 16);
    for (int i = 0; i < 10'000'000; ++i) {
        auto n = co_await stream.read_some(buffer);
        // Unlike read_all, an error is treated like end of stream here, and whatever arrived
        // before it is returned.
        if (!n || *n == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return out;
}

// Owns one io_context and one handshake key pair. A writer using keys.first and a reader using
// keys.second then talk as the two ends of a session.
struct Memory {
    asio::io_context io;
    std::pair<TransportKeys, TransportKeys> keys = handshake_keys();

    // The wire a sender on `pool` produces for these writes (each must succeed).
    Bytes wire_for(rt::CryptoPool& pool, const std::vector<Bytes>& writes) {
        // The in-memory transport writes into this shared buffer. After close_write the buffer is
        // the complete wire.
        auto out = std::make_shared<Bytes>();
        NoiseStream sender(std::make_unique<test::MemoryStream>(io.get_executor(), Bytes{}, 1, out), keys.first.send,
                           keys.first.receive, pool);
        for (const auto& w : writes) {
            std::optional<Result<void>> r;
            // Each write is driven to completion before the next starts, so the wire does not
            // depend on how writes interleave.
            test::spawn_into(io, sender.write_all(w), r);
            EXPECT_TRUE(test::run_bounded(io));
            EXPECT_TRUE(r && *r);
        }
        std::optional<Result<void>> closed;
        test::spawn_into(io, sender.close_write(), closed);
        EXPECT_TRUE(test::run_bounded(io));
        EXPECT_TRUE(closed && *closed);
        return *out;
    }

    // chunk is passed to the in-memory transport on the receive side, and read_size is the buffer
    // size given to read_all. The overload taking `receive` lets a test start the receiver at a
    // chosen nonce.
    ReadAll read_back(rt::CryptoPool& pool, Bytes wire, std::size_t chunk, std::size_t read_size,
                      CipherState receive) {
        NoiseStream receiver(std::make_unique<test::MemoryStream>(io.get_executor(), std::move(wire), chunk,
                                                                  std::make_shared<Bytes>()),
                             keys.second.send, std::move(receive), pool);
        std::optional<ReadAll> got;
        test::spawn_into(io, read_all(receiver, read_size), got);
        EXPECT_TRUE(test::run_bounded(io));
        return got ? std::move(*got) : ReadAll{};
    }
    ReadAll read_back(rt::CryptoPool& pool, Bytes wire, std::size_t chunk, std::size_t read_size = 70000) {
        return read_back(pool, std::move(wire), chunk, read_size, keys.second.receive);
    }
};

// The sizes straddle one frame and 16 KiB. This covers empty writes, exact multiples, one-byte
// tails and multi-megabyte bulk.
TEST(NoisePipeline, WireEqualsSequentialSealingAndReadsBackExactly) {
    const std::size_t sizes[] = {0,         1,         frame - 1, frame,   frame + 1,       2 * frame + 1,
                                 16 * 1024 - 1, 16 * 1024, 300'000, (3u << 20) + 7};
    for (const auto& p : pools) {
        SCOPED_TRACE(p.name);
        for (std::size_t size : sizes) {
            SCOPED_TRACE(size);
            Memory m;
            // The seed depends on the size, so each size gets different contents.
            const Bytes data = random_bytes(size, static_cast<unsigned>(size) + 1);
            const Bytes wire = m.wire_for(p.pool(), {data});
            EXPECT_EQ(wire, seal_sequentially(m.keys.first.send, {data}));
            // Each wire is read back with chunk set to 1 MiB and to 4093, an odd value that does
            // not line up with frame boundaries.
            for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4093}}) {
                auto got = m.read_back(p.pool(), wire, chunk);
                EXPECT_FALSE(got.error) << got.error->describe();
                EXPECT_EQ(got.data, data);
            }
        }
        // One stream, many writes: nonces run on across writes, small and bulk mixed.
        Memory m;
        std::vector<Bytes> writes;
        unsigned seed = 100;
        for (std::size_t size : sizes) writes.push_back(random_bytes(size, seed++));
        // These extra writes add small writes around a large one after the sizes list, so the
        // nonces must keep counting across writes of very different sizes.
        for (std::size_t size : {std::size_t{3}, std::size_t{256 * 1024}, std::size_t{17}}) writes.push_back(random_bytes(size, seed++));
        const Bytes wire = m.wire_for(p.pool(), writes);
        EXPECT_EQ(wire, seal_sequentially(m.keys.first.send, writes));
        // A 12-byte read buffer makes the reader hand out each opened frame in many small pieces.
        auto got = m.read_back(p.pool(), wire, 50'000, 12);
        EXPECT_FALSE(got.error);
        EXPECT_EQ(got.data, concat(writes));
    }
}

// Uses a real TCP pair. Each case is read either as raw bytes checked against sequential sealing,
// or through a second NoiseStream.
TEST(NoisePipeline, OverTcpBothReadersGetEverythingAfterCloseWrite) {
    struct Case {
        const char* name;
        std::vector<std::size_t> writes;
    };
    const Case cases[] = {
        {"one large write", {(3u << 20) + 5}},
        {"yamux-sized batches", std::vector<std::size_t>(12, 256 * 1024)},
        {"mixed", {1, 100, 70'000, 17, 1 << 20, 0, 3, 2 * frame, 5}},
    };
    for (const auto& p : pools) {
        for (const auto& c : cases) {
            // The plain reader shows the bytes are in standard frame format. Our reader shows the
            // pipelined receiver gets every byte after close_write.
            for (bool plain_reader : {true, false}) {
                SCOPED_TRACE(std::string(p.name) + ", " + c.name + (plain_reader ? ", plain reader" : ", our reader"));
                asio::io_context io;
                auto keys = handshake_keys();
                std::vector<Bytes> writes;
                unsigned seed = 7;
                for (std::size_t size : c.writes) writes.push_back(random_bytes(size, seed++));
                auto [client, server] = test::make_tcp_pair(io);
                NoiseStream sender(std::move(client), keys.first.send, keys.first.receive, p.pool());

                // Set only after every write and close_write have finished. The asserts below use
                // it to show the sending coroutine ran to its end.
                std::optional<bool> sent;
                asio::co_spawn(
                    io,
                    [&]() -> asio::awaitable<void> {
                        for (const auto& w : writes) {
                            auto r = co_await sender.write_all(w);
                            EXPECT_TRUE(r) << r.error().describe();
                        }
                        auto closed = co_await sender.close_write();
                        EXPECT_TRUE(closed) << closed.error().describe();
                        sent = true;
                    },
                    asio::detached);
                if (plain_reader) {
                    std::optional<Bytes> wire;
                    test::spawn_into(io, read_raw_to_end(*server), wire);
                    ASSERT_TRUE(test::run_bounded(io));
                    ASSERT_TRUE(sent && wire);
                    // The sealing keys are reused here. seal_sequentially takes its cipher by
                    // value, so the sequential sealing starts from the first nonce.
                    EXPECT_EQ(*wire, seal_sequentially(keys.first.send, writes));
                    auto opened = open_sequentially(keys.second.receive, *wire);
                    EXPECT_TRUE(opened.whole && opened.authentic);
                    EXPECT_EQ(opened.data, concat(writes));
                } else {
                    // The receiver is built in this branch only, and takes over the server end of
                    // the pair.
                    NoiseStream receiver(std::move(server), keys.second.send, keys.second.receive, p.pool());
                    std::optional<ReadAll> got;
                    test::spawn_into(io, read_all(receiver, 16 * 1024), got);
                    ASSERT_TRUE(test::run_bounded(io));
                    ASSERT_TRUE(sent && got);
                    EXPECT_FALSE(got->error);
                    EXPECT_EQ(got->data, concat(writes));
                }
            }
        }
    }
}

// Each case spoils a sealed 20-frame wire at one place. Reading must deliver exactly the frames
// before the spoiled one, then fail with the expected error.
TEST(NoisePipeline, BadFrameInBulkEndsReadingAfterEveryEarlierByte) {
    constexpr std::size_t frames = 20;
    Memory m;
    const Bytes data = random_bytes(frames * frame, 3);
    const Bytes good = seal_sequentially(m.keys.first.send, {data});
    // Byte offset where frame k starts. This holds because every frame of `data` is full.
    auto at = [](std::size_t k) { return k * full_frame_bytes; };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
        std::size_t good_frames;  // served before the error
        StreamError expected;
    };
    // Offset at(8) - 1 is the last byte of frame 7's tag, so frames 0 to 6 survive. The
    // shorter-than-tag case sets frame 7's length prefix to 15. Ends inside frame 7 give
    // unexpected_eof rather than protocol.
    const Case cases[] = {
        {"ciphertext of the first frame", [&](Bytes& w) { w[at(0) + 9] ^= 1; }, 0, StreamError::protocol},
        {"ciphertext of the second frame", [&](Bytes& w) { w[at(1) + 2] ^= 0x80; }, 1, StreamError::protocol},
        {"ciphertext in the middle", [&](Bytes& w) { w[at(7) + 30'000] ^= 4; }, 7, StreamError::protocol},
        {"tag of a middle frame", [&](Bytes& w) { w[at(8) - 1] ^= 1; }, 7, StreamError::protocol},
        {"tag of the last frame", [&](Bytes& w) { w.back() ^= 2; }, 19, StreamError::protocol},
        {"a middle frame shorter than its tag", [&](Bytes& w) { w[at(7)] = 0, w[at(7) + 1] = 15; }, 7,
         StreamError::protocol},
        {"two middle frames swapped", [&](Bytes& w) {
             // Swaps the bytes of frames 5 and 6. Frame 5's slot now holds a frame sealed under
             // nonce 6, which fails to open under nonce 5, so 5 frames remain good.
             std::swap_ranges(w.begin() + static_cast<std::ptrdiff_t>(at(5)), w.begin() + static_cast<std::ptrdiff_t>(at(6)),
                              w.begin() + static_cast<std::ptrdiff_t>(at(6)));
         }, 5, StreamError::protocol},
        {"end inside a middle frame", [&](Bytes& w) { w.resize(at(7) + 1000); }, 7, StreamError::unexpected_eof},
        {"end after one length byte", [&](Bytes& w) { w.resize(at(7) + 1); }, 7, StreamError::unexpected_eof},
    };
    for (const auto& p : pools) {
        for (const auto& c : cases) {
            for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{40'000}}) {
                SCOPED_TRACE(std::string(p.name) + ", " + c.name + ", chunk " + std::to_string(chunk));
                Bytes wire = good;
                c.spoil(wire);
                // Each case starts from a fresh copy of the good wire. The 40,000-byte chunk
                // splits frames across transport reads.
                auto got = m.read_back(p.pool(), wire, chunk, 100'000);
                ASSERT_TRUE(got.error);
                EXPECT_EQ(got.error->code(), make_error_code(c.expected)) << got.error->describe();
                // The size is checked with an assert, so the comparison below never reads past the
                // end of `data`.
                ASSERT_EQ(got.data.size(), c.good_frames * frame);
                EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), data.begin()));
            }
        }
    }
}

// The sender starts three nonces below max_nonce. Only nonces max-3, max-2 and max-1 seal frames,
// so a five-frame write must fail after three.
TEST(NoisePipeline, NoncesRunningOutInBulkSendOnlyFramesThatHadOne) {
    for (const auto& p : pools) {
        SCOPED_TRACE(p.name);
        Memory m;
        auto out = std::make_shared<Bytes>();
        CipherState send = m.keys.first.send;
        // seal_sequentially later gets this same copy, still at max-3, so its expected wire uses
        // the same three nonces.
        send.set_nonce(CipherState::max_nonce - 3);
        NoiseStream sender(std::make_unique<test::MemoryStream>(m.io.get_executor(), Bytes{}, 1, out), send,
                           m.keys.first.receive, p.pool());
        const Bytes data = random_bytes(5 * frame, 9);
        const Bytes one{1};
        std::optional<Result<void>> bulk, later, closed;
        test::spawn_into(m.io, sender.write_all(data), bulk);
        ASSERT_TRUE(test::run_bounded(m.io));
        test::spawn_into(m.io, sender.write_all(one), later);
        test::spawn_into(m.io, sender.close_write(), closed);
        ASSERT_TRUE(test::run_bounded(m.io));
        ASSERT_TRUE(bulk && later && closed);
        // The bulk write fails, and the later write and close_write fail too, so exhaustion sticks
        // for the rest of the stream.
        ASSERT_FALSE(*bulk);
        EXPECT_NE(bulk->error().describe().find("nonces exhausted"), std::string::npos);
        EXPECT_FALSE(*later);
        EXPECT_FALSE(*closed);
        // Exactly the three frames the last nonces allow, as sequential sealing makes them.
        EXPECT_EQ(*out, seal_sequentially(send, {Bytes(data.begin(), data.begin() + 3 * frame)}));
    }
}

// Checked for both small frames and full frames. The receiver starts at max-2 and the peer's third
// frame uses max_nonce itself.
TEST(NoisePipeline, ReceiveNoncesRunningOutEndReadingAfterEarlierFrames) {
    for (const auto& p : pools) {
        for (std::size_t size : {std::size_t{100}, frame}) {
            SCOPED_TRACE(std::string(p.name) + ", frames of " + std::to_string(size));
            Memory m;
            // A peer that goes on past the last nonce: frames at max-2, max-1 and max.
            const Bytes data = random_bytes(3 * size, 11);
            CipherState send = m.keys.first.send;
            // The first two frames are sealed with nonces max-2 and max-1 through the normal
            // cipher.
            send.set_nonce(CipherState::max_nonce - 2);
            const auto part = [&](std::size_t i) {
                return Bytes(data.begin() + static_cast<std::ptrdiff_t>(i * size),
                             data.begin() + static_cast<std::ptrdiff_t>((i + 1) * size));
            };
            Bytes wire = seal_sequentially(send, {part(0), part(1)});
            // The frame at max_nonce is built with chachapoly_encrypt and the raw key, then given
            // its own two-byte length prefix.
            const auto last = chachapoly_encrypt(*m.keys.first.send.key(), CipherState::max_nonce, {},
                                                 std::span(data).subspan(2 * size));
            wire.push_back(static_cast<std::uint8_t>(last.size() >> 8));
            wire.push_back(static_cast<std::uint8_t>(last.size()));
            wire.insert(wire.end(), last.begin(), last.end());

            CipherState receive = m.keys.second.receive;
            // The receiver starts at the same nonce as the peer, so the first two frames open. The
            // third must fail as nonces exhausted, not as a bad tag.
            receive.set_nonce(CipherState::max_nonce - 2);
            auto got = m.read_back(p.pool(), wire, 1 << 20, 70'000, receive);
            ASSERT_TRUE(got.error);
            EXPECT_NE(got.error->describe().find("nonces exhausted"), std::string::npos) << got.error->describe();
            // Exactly the first two frames' plaintext arrives before the error.
            EXPECT_EQ(got.data, Bytes(data.begin(), data.begin() + 2 * static_cast<std::ptrdiff_t>(size)));
        }
    }
}

// A pool whose only thread is held until release(): jobs queue behind it.
struct HeldPool {
    // Opened by release(). The first job blocks the single pool thread on this, so every later job
    // waits in the queue.
    std::promise<void> gate;
    rt::CryptoPool pool{1};
    HeldPool() {
        // wait_for caps the block at 20 seconds, so a test that never releases cannot hang the
        // pool forever.
        pool.submit([f = gate.get_future().share()] { f.wait_for(std::chrono::seconds(20)); });
    }
    void release() {
        // released guards against setting the promise twice, which std::promise does not allow.
        if (!released) gate.set_value();
        released = true;
    }
    // Releases before the members are torn down, so the pool's blocked thread is freed before the
    // pool is destroyed.
    ~HeldPool() { release(); }
    bool released = false;
};

// With pool jobs stuck behind HeldPool, the stream is reset or destroyed mid-operation. The
// pending write or read must complete with an error and nothing may reach the transport.
TEST(NoisePipeline, ResetOrDestroyWhileJobsRunFailsCleanly) {
    enum class End { reset, destroy };
    for (End end : {End::reset, End::destroy}) {
        for (bool sending : {true, false}) {
            SCOPED_TRACE(std::string(end == End::reset ? "reset" : "destroyed") + (sending ? " sending" : " receiving"));
            asio::io_context io;
            HeldPool held;
            auto keys = handshake_keys();
            const Bytes data = random_bytes(2 << 20, 5);
            const Bytes wire = seal_sequentially(keys.first.send, {data});
            auto out = std::make_shared<Bytes>();
            auto inner = std::make_unique<test::MemoryStream>(io.get_executor(), sending ? Bytes{} : wire, 1 << 20, out);
            // The sealing and opening keys come from opposite sides, so this stream opens wires
            // that keys.first.send seals.
            auto stream = std::make_unique<NoiseStream>(std::move(inner), keys.first.send, keys.second.receive, held.pool);

            std::optional<Result<void>> wrote;
            std::optional<Result<std::size_t>> read;
            Bytes buffer(1000);
            if (sending) test::spawn_into(io, stream->write_all(data), wrote);
            else test::spawn_into(io, stream->read_some(buffer), read);
            // Bulk waits on the held pool: room or the first frame never comes.
            for (int i = 0; i < 100; ++i) io.poll();
            // restart() is needed because poll() leaves the io_context stopped once it runs out of
            // ready work.
            io.restart();
            EXPECT_FALSE(wrote || read);

            // The reset case keeps the object alive for the checks below. The destroy case frees
            // it while the operation is still pending.
            if (end == End::reset) stream->reset();
            else stream.reset();
            // Polls only until the pending operation completes. It must finish without the held
            // pool ever being released.
            for (int i = 0; i < 100 && !(wrote || read); ++i) io.poll();
            io.restart();
            if (sending) {
                ASSERT_TRUE(wrote);
                EXPECT_FALSE(*wrote);
            } else {
                ASSERT_TRUE(read);
                EXPECT_FALSE(*read);
            }
            // Only after reset does an object remain. Then new writes, close and reads all fail at
            // once.
            if (stream) {
                std::optional<Result<void>> again, closed;
                std::optional<Result<std::size_t>> read_again;
                test::spawn_into(io, stream->write_all(data), again);
                test::spawn_into(io, stream->close_write(), closed);
                test::spawn_into(io, stream->read_some(buffer), read_again);
                ASSERT_TRUE(test::run_bounded(io));
                EXPECT_FALSE(*again);
                EXPECT_FALSE(*closed);
                EXPECT_FALSE(*read_again);
            }
            // Frees the stuck jobs after the stream has ended. Their late results must not write
            // anything to the transport.
            held.release();
            ASSERT_TRUE(test::run_bounded(io));
            // Nothing was sealed before the end, so nothing was written.
            EXPECT_TRUE(out->empty());
        }
    }
}

// A terminal cancellation of a large write over TCP must leave only whole, authentic frames on the
// wire. Cancellation also sticks, so later writes and close fail.
TEST(NoisePipeline, CancelledWriteLeavesWholeFramesAndSticks) {
    for (const auto& p : pools) {
        SCOPED_TRACE(p.name);
        asio::io_context io;
        auto keys = handshake_keys();
        auto [client, server] = test::make_tcp_pair(io);
        NoiseStream sender(std::move(client), keys.first.send, keys.first.receive, p.pool());
        // More than loopback socket buffers hold while nobody reads.
        const Bytes data = random_bytes(48 << 20, 13);

        asio::cancellation_signal cancel;
        std::optional<Result<void>> wrote;
        // The completion handler stores the result. A cancellation slot is bound so the emit calls
        // below reach the write.
        asio::co_spawn(io, sender.write_all(data),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<void> r) { wrote = r; }));
        // Cancellation is sent again after every 2 ms slice until the write completes. This covers
        // a signal that arrives before the write is waiting on the socket.
        for (int i = 0; i < 2000 && !wrote; ++i) {
            io.run_for(std::chrono::milliseconds(2));
            io.restart();
            cancel.emit(asio::cancellation_type::terminal);
        }
        ASSERT_TRUE(wrote);
        ASSERT_FALSE(*wrote);
        EXPECT_EQ(wrote->error().code(), std::make_error_code(std::errc::operation_canceled));

        const Bytes one{1};
        std::optional<Result<void>> later, closed;
        std::optional<Bytes> wire;
        test::spawn_into(io, sender.write_all(one), later);
        test::spawn_into(io, sender.close_write(), closed);
        test::spawn_into(io, read_raw_to_end(*server), wire);
        ASSERT_TRUE(test::run_bounded(io));
        ASSERT_TRUE(later && closed && wire);
        EXPECT_FALSE(*later);
        EXPECT_FALSE(*closed);  // reports the failure, after sending what was taken
        // Opening the raw wire shows that no frame was cut by the cancellation. Some but not all
        // of the data was sent, and all of it as a prefix of `data`.
        auto opened = open_sequentially(keys.second.receive, *wire);
        EXPECT_TRUE(opened.whole);
        EXPECT_TRUE(opened.authentic);
        EXPECT_GT(opened.data.size(), 0u);
        EXPECT_LT(opened.data.size(), data.size());
        EXPECT_TRUE(std::equal(opened.data.begin(), opened.data.end(), data.begin()));
    }
}

// After a 10-byte read, the receiver must stop pulling from the transport at
// ReceivePipe::max_buffered. Then the remaining reads must still deliver the whole 4 MiB in order.
TEST(NoisePipeline, ReadAheadStopsAtItsBoundUntilTheReaderTakesBytes) {
    for (const auto& p : pools) {
        SCOPED_TRACE(p.name);
        Memory m;
        const Bytes data = random_bytes(4 << 20, 17);
        const Bytes wire = seal_sequentially(m.keys.first.send, {data});
        auto inner = std::make_unique<test::MemoryStream>(m.io.get_executor(), wire, 1 << 20, std::make_shared<Bytes>());
        auto* raw = inner.get();
        NoiseStream receiver(std::move(inner), m.keys.second.send, m.keys.second.receive, p.pool());
        Bytes first(10);
        std::optional<Result<std::size_t>> got;
        test::spawn_into(m.io, receiver.read_some(first), got);
        // Gives the receiver about 100 ms to read ahead as far as its bound allows.
        for (int i = 0; i < 50; ++i) m.io.run_for(std::chrono::milliseconds(2));
        m.io.restart();
        ASSERT_TRUE(got && *got);
        EXPECT_GT(raw->consumed(), 0u);
        // consumed() counts bytes taken from the in-memory transport. It is checked to be above
        // zero and at most ReceivePipe::max_buffered.
        EXPECT_LE(raw->consumed(), ReceivePipe::max_buffered);

        std::optional<ReadAll> rest;
        test::spawn_into(m.io, read_all(receiver, 1 << 16), rest);
        ASSERT_TRUE(test::run_bounded(m.io));
        ASSERT_TRUE(rest);
        EXPECT_FALSE(rest->error);
        // The first read filled only **got bytes of `first`. Joined with the rest, it must equal
        // the original data.
        Bytes all(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(**got));
        all.insert(all.end(), rest->data.begin(), rest->data.end());
        EXPECT_EQ(all, data);
    }
}

}  // namespace
}  // namespace p2p::noise
