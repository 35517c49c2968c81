// Identify message codec on the generated protobuf classes.
#include "p2p/protocols/identify/info.hpp"

#include "p2p/base/utf8.hpp"
#include "proto/identify.pb.h"

namespace p2p::identify {

namespace {

// Entries that do not parse are dropped silently, and the others keep their order. For example,
// three entries with one bad one give two addresses.
std::vector<Multiaddr> parse_addresses(const google::protobuf::RepeatedPtrField<std::string>& raw) {
    std::vector<Multiaddr> out;
    out.reserve(static_cast<std::size_t>(raw.size()));
    for (const auto& bytes : raw) {
        auto a = Multiaddr::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        if (a) out.push_back(std::move(*a));
    }
    return out;
}

// The key is read from its protobuf encoding. A failure gains the identify context here, so both
// decoders report it the same way.
Result<Ed25519PublicKey> parse_key(const std::string& bytes) {
    auto key = Ed25519PublicKey::from_protobuf(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!key) return key.context("identify: invalid public key");
    return key;
}

// The span's size is cast to int for ParseFromArray. Any parse failure becomes one generic error.
Result<pb::identify::Identify> parse(std::span<const std::uint8_t> bytes) {
    pb::identify::Identify message;
    if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return fail("identify: malformed message");
    return message;
}

// There are three cases: absent gives nullopt, present but unparseable gives an empty Multiaddr,
// and valid gives the address. decode_info turns both of the first two into empty. In a push, the
// second case is a present value, so apply_push replaces the old address with an empty one.
std::optional<Multiaddr> parse_observed(const pb::identify::Identify& m) {
    if (!m.has_observedaddr()) return std::nullopt;
    const auto& b = m.observedaddr();
    auto a = Multiaddr::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    if (!a) return Multiaddr();
    return std::move(*a);
}

// Protocol names are text; one that is not UTF-8 names nothing we could speak.
std::vector<std::string> copy_protocols(const pb::identify::Identify& m) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(m.protocols_size()));
    for (const auto& name : m.protocols())
        if (is_valid_utf8(name)) out.push_back(name);
    return out;
}

// A version is shown and logged as text: one that is not UTF-8 counts as absent.
std::optional<std::string> version_text(bool present, const std::string& value) {
    if (!present || !is_valid_utf8(value)) return std::nullopt;
    return value;
}

}  // namespace

// The versions and the key are always written, even when empty. The observed address is written
// only when non-empty, which matches the Info rule that empty means it was not said.
std::vector<std::uint8_t> encode_info(const Info& info) {
    pb::identify::Identify m;
    m.set_protocolversion(info.protocol_version);
    m.set_agentversion(info.agent_version);
    auto key = info.public_key.to_protobuf();
    m.set_publickey(key.data(), key.size());
    for (const auto& a : info.listen_addrs) {
        auto bytes = a.to_bytes();
        m.add_listenaddrs(bytes.data(), bytes.size());
    }
    if (!info.observed_addr.empty()) {
        auto bytes = info.observed_addr.to_bytes();
        m.set_observedaddr(bytes.data(), bytes.size());
    }
    for (const auto& p : info.protocols) m.add_protocols(p);
    // The buffer is sized with ByteSizeLong first, so the serialization fills it exactly.
    std::vector<std::uint8_t> out(m.ByteSizeLong());
    m.SerializeToArray(out.data(), static_cast<int>(out.size()));
    return out;
}

Result<Info> decode_info(std::span<const std::uint8_t> bytes) {
    auto m = parse(bytes);
    if (!m) return m.error();
    // A full answer without a key is rejected, because the handler checks the key against the peer
    // id.
    if (!m->has_publickey()) return fail("identify: message without public key");
    auto key = parse_key(m->publickey());
    if (!key) return key.error();
    // A missing version or one that is not UTF-8 becomes an empty string.
    Info info{*key,
              version_text(m->has_protocolversion(), m->protocolversion()).value_or(""),
              version_text(m->has_agentversion(), m->agentversion()).value_or(""),
              parse_addresses(m->listenaddrs()),
              copy_protocols(*m),
              parse_observed(*m).value_or(Multiaddr())};
    return info;
}

Result<PushInfo> decode_push_info(std::span<const std::uint8_t> bytes) {
    auto m = parse(bytes);
    if (!m) return m.error();
    PushInfo push;
    if (m->has_publickey()) {
        auto key = parse_key(m->publickey());
        if (!key) return key.error();
        push.public_key = *key;
    }
    push.protocol_version = version_text(m->has_protocolversion(), m->protocolversion());
    push.agent_version = version_text(m->has_agentversion(), m->agentversion());
    // Repeated fields cannot say "absent" on the wire; an empty one means unchanged.
    if (m->listenaddrs_size() > 0) push.listen_addrs = parse_addresses(m->listenaddrs());
    if (m->protocols_size() > 0) push.protocols = copy_protocols(*m);
    push.observed_addr = parse_observed(*m);
    return push;
}

// Each present field overwrites the old one, and each absent field keeps it. The public key may
// change, and callers do no further check.
Info apply_push(Info info, PushInfo push) {
    if (push.public_key) info.public_key = *push.public_key;
    if (push.protocol_version) info.protocol_version = std::move(*push.protocol_version);
    if (push.agent_version) info.agent_version = std::move(*push.agent_version);
    if (push.listen_addrs) info.listen_addrs = std::move(*push.listen_addrs);
    if (push.protocols) info.protocols = std::move(*push.protocols);
    if (push.observed_addr) info.observed_addr = std::move(*push.observed_addr);
    return info;
}

}  // namespace p2p::identify
