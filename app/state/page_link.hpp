// One connected page as the client list holds it: the sending end of its client
// channel and a way to cut the page off when it stops taking messages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "p2p/runtime/channel.hpp"

namespace vorn {

// Room for this many texts waits in each page's client channel.
inline constexpr std::size_t kClientChannelCapacity = 64;

// Closes one page's connection, once, from any thread. After cut() the page is
// skipped at once by every broadcast, before its channel has even closed.
class PageCutoff {
public:
    explicit PageCutoff(std::function<void()> close_connection) : close_(std::move(close_connection)) {}

    void cut() {
        if (!cut_.exchange(true)) close_();
    }
    bool is_cut() const noexcept { return cut_.load(); }

private:
    std::atomic<bool> cut_{false};
    std::function<void()> close_;
};

struct PageLink {
    p2p::rt::Sender<std::string> sender;
    std::shared_ptr<PageCutoff> cutoff;

    // The page can take nothing more: its writer is gone or it has been cut off.
    bool is_gone() const { return sender.is_closed() || cutoff->is_cut(); }
};

// How long a page may leave its channel full (or its greeting unwritten) before it
// is cut off; it reconnects by itself and gets a fresh greeting. Tests lower it.
std::chrono::steady_clock::duration page_wait_limit();
void set_page_wait_limit(std::chrono::steady_clock::duration limit);

}  // namespace vorn
