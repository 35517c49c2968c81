// A small private LAN for multi-host tests: several network namespaces, each with
// one veth into a bridge that lives in a namespace of its own, so nothing sent
// there (multicast included) reaches this host's networks. Root only.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vorn::test {

class BridgedNamespaces {
public:
    // `count` host namespaces named "<tag>-0", "<tag>-1", …; nothing when
    // namespaces cannot be made here (not root, no `ip`, no bridge support).
    // The hosts in `unlinked` start with loopback only, until `link` plugs them in.
    static std::unique_ptr<BridgedNamespaces> create(const std::string& tag, int count,
                                                     const std::set<int>& unlinked = {});
    ~BridgedNamespaces();

    // Gives host i its veth into the bridge, its LAN address and multicast route.
    bool link(int i);

    const std::string& host(int i) const { return hosts_.at(i); }
    // The address of host i on the LAN (10.78.0.<i+1>/24).
    static std::string address(int i) { return "10.78.0." + std::to_string(i + 1); }

private:
    explicit BridgedNamespaces(std::string hub) : hub_(std::move(hub)) {}
    std::string hub_;
    std::vector<std::string> hosts_;
};

}  // namespace vorn::test
