// A hand-driven mDNS endpoint inside a network namespace, for tests that play a
// hostile peer: it sends any bytes to the group and reads what arrives there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorn::test {

class RawMdnsPeer {
public:
    // Bound to the mDNS port in namespace `netns`, joined to the group on the
    // interface with IPv4 address `address`; nothing when that fails.
    static std::unique_ptr<RawMdnsPeer> open(const std::string& netns, const std::string& address);
    ~RawMdnsPeer();

    bool send(std::span<const std::uint8_t> packet);
    // The next datagram that arrives within `wait`.
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait);

private:
    explicit RawMdnsPeer(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace vorn::test
