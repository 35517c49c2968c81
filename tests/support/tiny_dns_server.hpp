// A DNS server of the test's own on 127.0.0.1 (UDP, system-chosen port): answers
// A, AAAA and TXT questions from a fixed zone, so resolution is tested without
// real servers.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/protocols/mdns/dns_message.hpp"

namespace vorn_test {

namespace mdns = p2p::mdns;

// Answers A, AAAA and TXT questions from a fixed zone; unknown names get NXDOMAIN.
class TinyDnsServer {
public:
    // Binds a UDP socket to the loopback address with port 0, then reads back the port the system
    // chose so address() can report it. The socket exists before start(), so a client can be given
    // the address before any query is served.
    TinyDnsServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    // Setting stop_ ends the serve loop within one 50 ms poll interval. Joining the thread before
    // close keeps it from reading a closed descriptor.
    ~TinyDnsServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

    // Records are kept per name in insertion order, each with class IN and TTL 60. Several records
    // with one name and type are all answered.
    void add(const std::string& name, std::uint16_t type, mdns::RecordData data) {
        zone_[name].push_back(mdns::DnsRecord{name, type, mdns::dns_class_in, 60, std::move(data)});
    }
    // One TXT record per entry, as dnsaddr zones hold them.
    void add_dnsaddr(const std::string& name, const std::vector<std::string>& entries) {
        // Each entry becomes its own TXT record, holding "dnsaddr=" followed by the entry.
        for (const auto& e : entries) add(name, mdns::dns_type::txt, mdns::TxtData{{"dnsaddr=" + e}});
    }
    void start() { thread_ = std::thread([this] { serve(); }); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Counts the well-formed single-question queries received for a name, including those answered
    // with NXDOMAIN. A name never asked reads as 0.
    int questions_for(const std::string& name) {
        std::lock_guard lock(mutex_);
        return asked_[name];
    }

private:
    void serve() {
        std::vector<std::uint8_t> buffer(4096);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout lets the loop recheck stop_ when no query arrives; a timeout or a
            // poll error just starts the loop again.
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            auto query = mdns::decode_dns_message(std::span(buffer).first(static_cast<std::size_t>(n)));
            // A datagram that does not decode, or a query with zero or several questions, is
            // neither counted nor answered.
            if (!query || query->questions.size() != 1) continue;
            const auto& q = query->questions[0];
            {
                std::lock_guard lock(mutex_);
                ++asked_[q.name];
            }
            mdns::DnsMessage reply;
            reply.id = query->id;
            reply.flags = 0x8180;  // response, recursion desired and available
            // The question section is echoed back with the same id as the query.
            reply.questions = query->questions;
            auto it = zone_.find(q.name);
            if (it == zone_.end()) {
                reply.flags |= 3;  // NXDOMAIN
            } else {
                // Only records whose type equals the asked type are answered. A known name asked
                // for another type, such as A on a name holding only TXT, gets a reply with no
                // answers and no NXDOMAIN flag.
                for (const auto& r : it->second) {
                    if (r.type == q.type) reply.answers.push_back(r);
                }
            }
            auto bytes = mdns::encode_dns_message(reply);
            // The reply goes back to the sender's address; if encoding fails, nothing is sent.
            if (bytes) ::sendto(fd_, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::map<std::string, std::vector<mdns::DnsRecord>> zone_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, int> asked_;
};

}  // namespace vorn_test
