// Building and reading the mDNS packets of libp2p peer discovery.
#include "p2p/protocols/mdns/mdns_packets.hpp"

#include <algorithm>
#include <random>
#include <unordered_map>
#include <unordered_set>

namespace p2p::mdns {
namespace {

// The TXT string prefix that marks a libp2p address entry; build_responses writes it in front of
// each address and read_announcements strips it before parsing.
constexpr std::string_view dnsaddr_prefix = "dnsaddr=";

// Joins the label and the service with a dot; for example, "abc" and "svc.local" give
// "abc.svc.local", the name that the PTR answer points at and that the TXT records carry.
std::string peer_record_name(std::string_view peer_name, std::string_view service) {
    std::string name(peer_name);
    name.push_back('.');
    name.append(service);
    return name;
}

// Needs at least one character, then a dot, then the service; for example, "x.svc" against "svc"
// passes (size 5 > 4, and name[1] is '.'). The service itself or ".svc" is rejected.
bool ends_with_service(std::string_view name, std::string_view service) {
    if (name.size() <= service.size() + 1) return false;
    return name[name.size() - service.size() - 1] == '.' &&
           dns_name_equal(name.substr(name.size() - service.size()), service);
}

}  // namespace

// A single PTR question of class IN for the service; an encoding failure yields an empty vector
// rather than an error.
std::vector<std::uint8_t> build_query(std::string_view service) {
    DnsMessage m;
    m.questions.push_back(DnsQuestion{std::string(service), dns_type::ptr, dns_class_in});
    auto bytes = encode_dns_message(m);
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// Responses never count as queries. An ANY question matches as well as a PTR one, as long as its
// name equals the service under dns_name_equal.
bool is_service_query(const DnsMessage& message, std::string_view service) {
    if (message.is_response()) return false;
    return std::any_of(message.questions.begin(), message.questions.end(), [&](const DnsQuestion& q) {
        return (q.type == dns_type::ptr || q.type == dns_type::any) && dns_name_equal(q.name, service);
    });
}

std::string random_peer_name() {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One generator per thread, seeded once from random_device, so concurrent callers never share
    // its state.
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> length(32, max_label_length);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string name(length(rng), ' ');
    for (auto& c : name) c = alphabet[pick(rng)];
    return name;
}

std::vector<std::vector<std::uint8_t>> build_responses(std::string_view service, const PeerId& peer,
                                                       std::string_view peer_name,
                                                       std::span<const Multiaddr> addresses,
                                                       std::chrono::seconds ttl, std::size_t max_packet_size) {
    // Negative TTLs become 0, and values above 0x7fffffff are capped so they fit the 32-bit field;
    // for example, -5 s gives 0.
    const auto ttl_seconds = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ttl.count(), 0, 0x7fffffff));
    const std::string record_name = peer_record_name(peer_name, service);

    // Every packet is a copy of this PTR-only message with TXT records added to its additionals.
    DnsMessage base;
    base.flags = dns_flag_response | dns_flag_authoritative;
    base.answers.push_back(DnsRecord{std::string(service), dns_type::ptr, dns_class_in, ttl_seconds,
                                     PtrData{record_name}});

    std::vector<std::vector<std::uint8_t>> packets;
    DnsMessage current = base;
    // A packet is emitted only if it holds at least one TXT record, so a packet with the PTR alone
    // is never sent. A packet that fails to encode is dropped. Either way current starts again
    // from base.
    auto flush = [&] {
        if (current.additionals.empty()) return;
        if (auto bytes = encode_dns_message(current)) packets.push_back(std::move(*bytes));
        current = base;
    };
    // Greedy packing: each address's record is added to the current packet. If the packet then
    // exceeds the limit, the record is taken back out, the packet so far is flushed and the record
    // starts a new one. For example, with limit 100 and a packet of 80 bytes holding A, adding B
    // gives 120, so [A] is flushed and B alone (70) starts the next packet.
    for (const auto& address : addresses) {
        // An address that with_p2p cannot extend is skipped.
        auto full = address.with_p2p(peer);
        if (!full) continue;
        DnsRecord txt{record_name, dns_type::txt, dns_class_in, ttl_seconds,
                      TxtData{{std::string(dnsaddr_prefix) + full->to_string()}}};
        current.additionals.push_back(txt);
        // Each record costs one full encode of the packet built so far, since the size is only
        // known after encoding.
        auto bytes = encode_dns_message(current);
        if (bytes && bytes->size() <= max_packet_size) continue;
        current.additionals.pop_back();
        flush();
        // Alone in a packet it may still fit; if not, it is left out.
        current.additionals.push_back(std::move(txt));
        auto alone = encode_dns_message(current);
        // If the record does not fit even alone, current goes back to the bare base, so the next
        // flush skips it.
        if (!alone || alone->size() > max_packet_size) current.additionals.pop_back();
    }
    // Emits the last partial packet; with no usable addresses the result is empty.
    flush();
    return packets;
}

std::vector<PeerAnnouncement> read_announcements(const DnsMessage& message, std::string_view service,
                                                 std::size_t max_addresses) {
    std::vector<PeerAnnouncement> found;
    // A query carries no announcements.
    if (!message.is_response()) return found;
    // Each record is looked at once, whatever the packet repeats: the TXT
    // records are grouped by name first, and each peer name is read once.
    std::unordered_map<std::string, std::vector<const TxtData*>> txt_by_name;
    // TXT records from both sections are keyed by dns_name_key, the same key used below for PTR
    // targets, so the lookup compares names in one form.
    for (const auto* section : {&message.answers, &message.additionals}) {
        for (const auto& record : *section) {
            if (const auto* txt = std::get_if<TxtData>(&record.data)) txt_by_name[dns_name_key(record.name)].push_back(txt);
        }
    }
    std::unordered_set<std::string> names_read;
    for (const auto& answer : message.answers) {
        const auto* ptr = std::get_if<PtrData>(&answer.data);
        // Only PTR answers whose owner name is the service itself count; both the record type and
        // the data variant must be PTR.
        if (!ptr || answer.type != dns_type::ptr || !dns_name_equal(answer.name, service)) continue;
        // The target must lie under the service, so a PTR pointing elsewhere is ignored.
        if (!ends_with_service(ptr->name, service)) continue;
        // A name answered twice keeps its first answer's TTL.
        auto name = dns_name_key(ptr->name);
        // A repeated target is skipped here, before any of its TXT records is read again.
        if (!names_read.insert(name).second) continue;
        const auto records = txt_by_name.find(name);
        // A PTR whose target has no TXT records produces no announcement.
        if (records == txt_by_name.end()) continue;

        std::optional<PeerId> peer;
        std::vector<Multiaddr> addresses;
        for (const auto* txt : records->second) {
            for (const auto& entry : txt->strings) {
                // The cap counts across all TXT records of this name. Once it is reached, each
                // remaining record breaks out at once.
                if (addresses.size() >= max_addresses) break;
                if (!entry.starts_with(dnsaddr_prefix)) continue;
                auto address = Multiaddr::from_string(std::string_view(entry).substr(dnsaddr_prefix.size()));
                if (!address) continue;
                auto id = address->peer_id();
                // The first valid /p2p id fixes the peer. Later entries with a different id, and
                // entries with no id, are skipped.
                if (!id || (peer && *id != *peer)) continue;
                peer = *id;
                // Removes the trailing /p2p component. An entry that was only that component
                // becomes empty and is dropped, but the peer it named is still kept.
                address->pop();
                if (address->empty()) continue;
                // A linear search keeps addresses unique; max_addresses bounds its length.
                if (std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
                    addresses.push_back(std::move(*address));
            }
        }
        // A peer can be reported with no addresses if all of its entries were bare /p2p ids. The
        // TTL comes from the PTR answer, so a zero TTL passes through unchanged.
        if (peer) found.push_back(PeerAnnouncement{*peer, std::move(addresses), std::chrono::seconds(answer.ttl)});
    }
    return found;
}

}  // namespace p2p::mdns
