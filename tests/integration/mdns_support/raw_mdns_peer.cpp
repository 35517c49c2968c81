// The raw mDNS socket of the hostile-peer tests.
#include "tests/integration/mdns_support/raw_mdns_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/integration/mdns_support/linked_namespaces.hpp"

namespace vorn::test {
namespace {

constexpr std::uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";

bool set_int(int fd, int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof value) == 0; }

// Binds port 5353 on all local addresses, then joins the mDNS group on the given interface
// address.
int open_socket(const std::string& address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    in_addr own{}, group{};
    inet_pton(AF_INET, address.c_str(), &own);
    inet_pton(AF_INET, kMdnsGroup, &group);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(kMdnsPort);
    ip_mreq membership{group, own};
    // The reuse options let it share port 5353 with other mDNS sockets. IP_MULTICAST_ALL off
    // limits it to groups this socket joined, and outgoing multicast goes through the own address
    // with TTL 255.
    const bool ok = set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) && set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1) &&
                    set_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0) &&
                    bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
                    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0 &&
                    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own) == 0 &&
                    set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255) &&
                    // Not looped back: a flood of our own would fill the receive buffer.
                    set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 0);
    // Any failed step closes the socket and reports -1.
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The socket is made on a thread inside netns and keeps that namespace after the thread ends.
std::unique_ptr<RawMdnsPeer> RawMdnsPeer::open(const std::string& netns, const std::string& address) {
    int fd = -1;
    // The socket keeps the namespace it was made in, whatever thread uses it.
    if (!run_inside(netns, [&] { fd = open_socket(address); }) || fd < 0) return nullptr;
    return std::unique_ptr<RawMdnsPeer>(new RawMdnsPeer(fd));
}

RawMdnsPeer::~RawMdnsPeer() { close(fd_); }

// Sends to the mDNS group on port 5353; true only when the whole packet went out.
bool RawMdnsPeer::send(std::span<const std::uint8_t> packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, kMdnsGroup, &to.sin_addr);
    return sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(packet.size());
}

// Waits up to `wait` for a packet; with 0 ms it returns at once, which the draining loops rely on.
std::optional<std::vector<std::uint8_t>> RawMdnsPeer::receive(std::chrono::milliseconds wait) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    // 65536 bytes holds any UDP datagram; the vector is then cut to the received length.
    std::vector<std::uint8_t> packet(65536);
    // MSG_DONTWAIT keeps recv from blocking even if the data is gone after poll reported it.
    const ssize_t n = recv(fd_, packet.data(), packet.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    packet.resize(static_cast<std::size_t>(n));
    return packet;
}

}  // namespace vorn::test
