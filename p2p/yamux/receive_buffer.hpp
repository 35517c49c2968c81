// Bytes received on one stream and not yet read. The session's reader fills the
// free tail in place (prepare/commit) while a reader may consume from the front,
// so the storage never moves while a fill is in progress.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace p2p::yamux {

class ReceiveBuffer {
public:
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }

    // Room for `n` more bytes at the tail; commit() or abandon() must follow. The
    // storage doubles as it fills but stays within `limit` (the stream's window),
    // so that what a peer makes us allocate is no more than it may send.
    std::span<std::uint8_t> prepare(std::size_t n, std::size_t limit) {
        assert(!filling_);
        if (storage_.size() - end_ < n) {
            if (begin_ > 0) {
                std::memmove(storage_.data(), storage_.data() + begin_, size());
                end_ -= begin_;
                begin_ = 0;
            }
            if (storage_.size() - end_ < n) storage_.resize(std::max(end_ + n, std::min(storage_.size() * 2, limit)));
        }
        filling_ = true;
        return {storage_.data() + end_, n};
    }
    void commit(std::size_t n) {
        assert(filling_);
        filling_ = false;
        end_ += n;
    }
    void abandon() { filling_ = false; }

    // Copies up to out.size() bytes out of the front.
    std::size_t read(std::span<std::uint8_t> out) {
        std::size_t n = std::min(out.size(), size());
        if (n == 0) return 0;
        std::memcpy(out.data(), storage_.data() + begin_, n);
        begin_ += n;
        if (begin_ == end_ && !filling_) begin_ = end_ = 0;
        return n;
    }

    void clear() {
        if (!filling_) begin_ = end_ = 0;
        else begin_ = end_;
    }

private:
    std::vector<std::uint8_t> storage_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool filling_ = false;
};

}  // namespace p2p::yamux
