// Full channels everywhere at once: many peers discovered, pages sending, one page
// that never reads. Every task must keep going, and each reading page must learn
// of each discovered peer exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include <nlohmann/json.hpp>

#include "tests/support/app_harness.hpp"

namespace vorn::test {
namespace {

// Each of the three readers must end with exactly 600 distinct peer ids, each announced once.
constexpr int kPeers = 600;
// With i % 3 == 0, peers 0, 3, 6, ... are each followed by a large direct message: 200 of them for
// 600 peers.
constexpr int kBigEvery = 3;                 // a large direct message after every third peer
// 200 such payloads come to 25 MiB in all.
constexpr std::size_t kBigPayload = 128 * 1024;  // so the stuck page's socket buffers fill up
constexpr int kReaders = 3;
// Three readers each sending 40 dm actions means the node must see 3 * 40 = 120 SendDirect
// commands.
constexpr int kDmsPerReader = 40;

// Written only by its reader thread and read by the test body only after that thread is joined, so
// it needs no locking.
struct ReaderResult {
    bool connected = false;
    std::map<std::string, int> discovered;  // peer id text -> times announced
    int own_dm_replies = 0;
    // Stays empty on success, which the test checks against "".
    std::string failure;
};

// A reader waits until the app knows start_after peers, so readers join at 0, 200 and 400 peers.
// Each must still count all 600, which a late reader can only do if peers known before it
// connected are announced to it as well.
void run_reader(AppHarness& app, int index, std::size_t start_after, ReaderResult& result) {
    if (!eventually([&] { return app.peers().size() >= start_after; }, 120s)) {
        result.failure = "the peers never came";
        return;
    }
    auto page = PageClient::connect(app.port());
    if (!page) {
        result.failure = "could not connect";
        return;
    }
    result.connected = true;
    const std::string prefix = "r" + std::to_string(index) + "-";
    int sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    // Ends when all peers are counted and all own replies are seen, or at the 180 s deadline. Each
    // turn sends at most one action and then reads one message, so sending never runs ahead of
    // reading.
    while (std::chrono::steady_clock::now() < deadline &&
           (result.discovered.size() < static_cast<std::size_t>(kPeers) || result.own_dm_replies < kDmsPerReader)) {
        if (sent < kDmsPerReader) {
            const std::string action = R"({"action":"dm","peer_id":")" + p2p::PeerId::random().to_base58() +
                                       R"(","text":")" + prefix + std::to_string(sent) + R"("})";
            if (!page->send(action)) {
                result.failure = "send failed";
                return;
            }
            ++sent;
        }
        // Thirty seconds without any message counts as the page being starved or cut off.
        auto text = page->next(30s);
        if (!text) {
            result.failure = "the page was cut off or starved";
            return;
        }
        auto message = nlohmann::json::parse(*text);
        // Message types other than the two counted below are read and dropped.
        const std::string type = message["type"];
        if (type == "peer_discovered") ++result.discovered[message["peer_id"].get<std::string>()];
        if (type == "dm_sent" && message["text"].get<std::string>().starts_with(prefix)) ++result.own_dm_replies;
    }
}

TEST(AppBackpressure, EveryTaskProgressesAndEachPeerReachesEachPageOnce) {
    // The wait limit is set to 3 s for the whole run and restored only after the inner scope, so
    // the harness and stuck page are gone before the old value returns.
    const auto saved_limit = page_wait_limit();
    set_page_wait_limit(3s);
    {
        AppHarness app(p2p::PeerId::random().to_base58(), 4);
        // This page upgrades but never reads, so what is sent to it piles up.
        StuckPage stuck(app.port());
        ASSERT_TRUE(stuck.upgraded());

        std::vector<ReaderResult> results(kReaders);
        std::vector<std::thread> readers;
        for (int i = 0; i < kReaders; ++i)
            readers.emplace_back(run_reader, std::ref(app), i, static_cast<std::size_t>(i * kPeers / kReaders),
                                 std::ref(results[i]));

        // The node: events as fast as the forwarder takes them, commands taken only
        // now and then, so both channels stay full for long stretches.
        std::atomic<int> get_records{0}, send_directs{0};
        // Drains the command channel without waiting. It counts GetRecord and SendDirect, ignores
        // any other command, and stops at the first try_receive that yields no NodeCommand.
        auto take_commands = [&] {
            for (;;) {
                auto next = app.command_receiver().try_receive();
                auto* command = std::get_if<NodeCommand>(&next);
                if (!command) return;
                if (std::holds_alternative<GetRecord>(*command)) ++get_records;
                if (std::holds_alternative<SendDirect>(*command)) ++send_directs;
            }
        };
        const std::string big(kBigPayload, 'x');
        for (int i = 0; i < kPeers; ++i) {
            ASSERT_TRUE(app.send_event(PeerDiscovered{p2p::PeerId::random()}, 60s)) << "the forwarder stalled at " << i;
            if (i % kBigEvery == 0) {
                DmRequest request;
                request.payload.assign(big.begin(), big.end());
                ASSERT_TRUE(app.send_event(DirectMessage{p2p::PeerId::random(), request}, 60s));
            }
            // Commands are drained only after peers 99, 199, ..., so up to 100 peers' worth of
            // commands back up in between.
            if (i % 100 == 99) take_commands();
        }
        const int expected_directs = kReaders * kDmsPerReader;
        EXPECT_TRUE(eventually(
            [&] {
                take_commands();
                // Three lookups per discovered peer gives 1800 GetRecord in all, next to the 120
                // SendDirect from the readers.
                return get_records == 3 * kPeers && send_directs == expected_directs;
            },
            180s))
            << get_records << " lookups, " << send_directs << " direct messages";

        // Results are read only after every reader thread has finished with them.
        for (auto& t : readers) t.join();
        for (int i = 0; i < kReaders; ++i) {
            SCOPED_TRACE("reader " + std::to_string(i));
            const auto& r = results[i];
            EXPECT_EQ(r.failure, "");
            EXPECT_EQ(r.discovered.size(), static_cast<std::size_t>(kPeers));
            for (const auto& [peer, times] : r.discovered) EXPECT_EQ(times, 1) << peer;
            EXPECT_EQ(r.own_dm_replies, kDmsPerReader);
        }
        // The page that never read was cut off, and the next pruning removed it.
        EXPECT_TRUE(stuck.closed_by_server(60s));
        // The fresh page connects and closes. The count must then reach zero, which covers the
        // stuck page and this one.
        auto late = PageClient::connect(app.port());
        ASSERT_TRUE(late);
        late->close();
        EXPECT_TRUE(eventually([&] { return app.client_count() == static_cast<std::size_t>(0); }, 30s))
            << app.client_count();
    }
    // Restored after the harness is destroyed, so the short limit covers the whole test.
    set_page_wait_limit(saved_limit);
}

}  // namespace
}  // namespace vorn::test
