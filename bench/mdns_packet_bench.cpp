// Cost of reading one hostile mDNS packet (at most 9,000 bytes, the largest we
// accept) the way an interface task does: decode, then read the announcements;
// each without and with the cap on entries per packet. CPU time, median of 30.
// Each shape aims at one place where the work could outgrow the packet.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "p2p/protocols/mdns/config.hpp"
#include "p2p/protocols/mdns/dns_message.hpp"
#include "p2p/protocols/mdns/mdns_packets.hpp"

namespace {

using namespace p2p::mdns;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPacketLimit = 9000;
constexpr std::string_view kService = "_p2p._udp.local";

void put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put_pointer(Bytes& b, std::size_t offset) { put16(b, 0xc000 | offset); }
void put_labels(Bytes& b, std::string_view dotted) {
    while (!dotted.empty()) {
        const auto dot = dotted.find('.');
        const auto label = dotted.substr(0, dot);
        b.push_back(static_cast<std::uint8_t>(label.size()));
        b.insert(b.end(), label.begin(), label.end());
        dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    }
}
void header(Bytes& b, std::uint16_t flags, std::size_t qd, std::size_t an, std::size_t ar) {
    put16(b, 0);
    put16(b, flags);
    put16(b, qd);
    put16(b, an);
    put16(b, 0);
    put16(b, ar);
}
void set_count(Bytes& b, std::size_t at, std::size_t count) {
    b[at] = static_cast<std::uint8_t>(count >> 8);
    b[at + 1] = static_cast<std::uint8_t>(count);
}
// Record header after its name: type, class, TTL, data length.
void record_tail(Bytes& b, std::uint16_t type, std::size_t data_length) {
    put16(b, type);
    put16(b, dns_class_in);
    put16(b, 0);
    put16(b, 120);
    put16(b, data_length);
}

// A name of 253 characters ending in the service, spelled out once.
std::string long_name(char fill) {
    std::string name;
    while (name.size() + 64 + kService.size() < 253) name += std::string(63, fill) + ".";
    name += std::string(253 - kService.size() - 1 - name.size(), fill) + "." + std::string(kService);
    return name;
}

// Questions whose names are each a pointer to the previous one: every name is
// the long name, reached through one more pointer than the one before, up to
// `depth` pointers; the questions after that point at the deepest one.
Bytes pointer_chain(std::size_t depth, std::size_t questions = kPacketLimit) {
    Bytes b;
    header(b, 0, 0, 0, 0);
    std::size_t previous = b.size();
    put_labels(b, long_name('a'));
    b.push_back(0);
    put16(b, dns_type::a);
    put16(b, dns_class_in);
    std::size_t count = 1;
    while (b.size() + 6 <= kPacketLimit && count < questions) {
        const std::size_t here = b.size();
        put_pointer(b, previous);
        put16(b, dns_type::a);
        put16(b, dns_class_in);
        if (count < depth) previous = here;
        ++count;
    }
    set_count(b, 4, count);
    return b;
}

// Many PTR answers naming one long peer name, and many TXT records under
// another name of the same length: each answer meets every record.
Bytes same_length_names() {
    const auto peer = long_name('p');
    const auto other = long_name('q');
    // Both names go in questions (spelled out once) so later records point at them.
    Bytes out;
    header(out, 0x8400, 2, 0, 0);
    const std::size_t s_at = out.size();
    put_labels(out, kService);
    out.push_back(0);
    put16(out, dns_type::ptr);
    put16(out, dns_class_in);
    const std::size_t o_at = out.size();
    put_labels(out, other);
    out.push_back(0);
    put16(out, dns_type::txt);
    put16(out, dns_class_in);
    put_pointer(out, s_at);
    record_tail(out, dns_type::ptr, peer.size() + 2);
    const std::size_t p_at = out.size();
    put_labels(out, peer);
    out.push_back(0);
    std::size_t answers = 1;
    std::size_t records = 0;
    // Half the room for answers (14 bytes each), half for records (13 bytes).
    const std::size_t answers_end = out.size() + (kPacketLimit - out.size()) / 2;
    while (out.size() + 14 <= answers_end) {
        put_pointer(out, s_at);
        record_tail(out, dns_type::ptr, 2);
        put_pointer(out, p_at);
        ++answers;
    }
    while (out.size() + 13 <= kPacketLimit) {
        put_pointer(out, o_at);
        record_tail(out, dns_type::txt, 1);
        out.push_back(0);
        ++records;
    }
    set_count(out, 6, answers);
    set_count(out, 10, records);
    return out;
}

// One peer name in many PTR answers, its TXT records full of entries that
// parse but name another peer, so none counts towards the address cap.
Bytes repeated_peer() {
    const auto peer = p2p::PeerId::random();
    const auto other = p2p::PeerId::random();
    const auto own = *p2p::Multiaddr::from_string("/ip4/10.0.0.1/tcp/4001")->with_p2p(peer);
    const auto foreign = *p2p::Multiaddr::from_string("/ip4/10.0.0.2/tcp/4001")->with_p2p(other);
    DnsMessage m;
    m.flags = dns_flag_response;
    const std::string name = "x." + std::string(kService);
    std::vector<std::string> strings{"dnsaddr=" + own.to_string()};
    // Room is split so that answers x entries is largest.
    for (int i = 0; i < 48; ++i) strings.push_back("dnsaddr=" + foreign.to_string());
    m.additionals.push_back({name, dns_type::txt, dns_class_in, 120, TxtData{strings}});
    for (;;) {
        m.answers.push_back({std::string(kService), dns_type::ptr, dns_class_in, 120, PtrData{name}});
        if (encode_dns_message(m)->size() > kPacketLimit) {
            m.answers.pop_back();
            break;
        }
    }
    return *encode_dns_message(m);
}

// As many distinct peers as fit, one address each: the most announcements.
Bytes many_peers() {
    DnsMessage m;
    m.flags = dns_flag_response;
    for (int i = 0;; ++i) {
        const std::string name = std::to_string(i) + "." + std::string(kService);
        const auto address = *p2p::Multiaddr::from_string("/ip4/10.0.0.1/tcp/" + std::to_string(1000 + i))
                                  ->with_p2p(p2p::PeerId::random());
        m.answers.push_back({std::string(kService), dns_type::ptr, dns_class_in, 120, PtrData{name}});
        m.additionals.push_back(
            {name, dns_type::txt, dns_class_in, 120, TxtData{{"dnsaddr=" + address.to_string()}}});
        if (encode_dns_message(m)->size() > kPacketLimit) {
            m.answers.pop_back();
            m.additionals.pop_back();
            break;
        }
    }
    return *encode_dns_message(m);
}

struct Reading {
    bool decoded = false;
    std::size_t entries = 0;
    std::size_t announcements = 0;
};

Reading read_packet(const Bytes& packet, std::size_t max_entries) {
    Reading r;
    auto m = decode_dns_message(packet, max_entries);
    if (!m) return r;
    r.decoded = true;
    r.entries = m->questions.size() + m->answers.size() + m->additionals.size();
    r.announcements = read_announcements(*m, kService, 32).size();
    return r;
}

// This thread's CPU time: on a shared machine the wall clock mostly measures the others.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Median CPU time of one read.
double measure(const Bytes& packet, std::size_t max_entries, Reading& r) {
    constexpr int kRounds = 30;
    std::vector<double> cpu;
    for (int i = 0; i < kRounds; ++i) {
        const double start = cpu_ms();
        r = read_packet(packet, max_entries);
        cpu.push_back(cpu_ms() - start);
    }
    std::sort(cpu.begin(), cpu.end());
    return cpu[kRounds / 2];
}

// Once as the decoder alone reads it, once with the node's entry cap.
void run(const char* shape, const Bytes& packet) {
    Reading whole, capped;
    const double whole_ms = measure(packet, std::numeric_limits<std::size_t>::max(), whole);
    const double capped_ms = measure(packet, Config{}.max_packet_entries, capped);
    std::printf("%-24s %5zu bytes  no cap: %-7s %5zu entries %4zu announcements %8.3f ms  | cap: %-7s %8.3f ms\n",
                shape, packet.size(), whole.decoded ? "decoded" : "refused", whole.entries, whole.announcements,
                whole_ms, capped.decoded ? "decoded" : "refused", capped_ms);
}

}  // namespace

// mdns_packet_bench [shape]: every shape, or the one whose name starts with it.
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const struct {
        const char* name;
        Bytes (*build)();
    } shapes[] = {
        {"pointer chain", [] { return pointer_chain(kPacketLimit); }},
        {"pointers 128 deep", [] { return pointer_chain(128); }},
        {"pointers 128 deep, 256", [] { return pointer_chain(128, Config{}.max_packet_entries); }},
        {"same-length names", same_length_names},
        {"repeated peer", repeated_peer},
        {"many peers", many_peers},
    };
    for (const auto& shape : shapes) {
        if (std::string_view(shape.name).starts_with(only)) run(shape.name, shape.build());
    }
}
