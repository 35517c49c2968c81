// Namespace and bridge set-up with `ip`; removing a namespace removes its veths.
#include "tests/integration/scenario_support/bridged_namespaces.hpp"

#include <unistd.h>

#include <chrono>

#include "tests/integration/shell_support/child_process.hpp"

namespace vorn::test {
namespace {

// Any failure to start the command, a timeout or a nonzero exit counts as false.
bool ok(const std::vector<std::string>& argv) { return run(argv, std::chrono::seconds(10)) == 0; }

}  // namespace

std::unique_ptr<BridgedNamespaces> BridgedNamespaces::create(const std::string& tag, int count,
                                                             const std::set<int>& unlinked) {
    if (geteuid() != 0) return nullptr;
    const std::string hub = tag + "-hub";
    // The hub namespace holds only the bridge, so hosts reach each other through it and not
    // through this host's networks.
    if (!ok({"ip", "netns", "add", hub})) return nullptr;
    // Made right after the hub exists, so any later nullptr return destroys lan, and its
    // destructor deletes the hub and every host added so far.
    std::unique_ptr<BridgedNamespaces> lan(new BridgedNamespaces(hub));
    if (!ok({"ip", "-n", hub, "link", "add", "br0", "type", "bridge"}) ||
        !ok({"ip", "-n", hub, "link", "set", "br0", "up"}))
        return nullptr;
    for (int i = 0; i < count; ++i) {
        const std::string ns = tag + "-" + std::to_string(i);
        if (!ok({"ip", "netns", "add", ns})) return nullptr;
        // Recorded before its first configuration step, so cleanup covers a host whose set-up
        // fails part way.
        lan->hosts_.push_back(ns);
        if (!ok({"ip", "-n", ns, "link", "set", "lo", "up"})) return nullptr;
        // Hosts listed in unlinked keep loopback only until link(i) is called.
        if (!unlinked.contains(i) && !lan->link(i)) return nullptr;
    }
    return lan;
}

bool BridgedNamespaces::link(int i) {
    const std::string& ns = host(i);
    const std::string port = "port" + std::to_string(i);
    // Both ends are made inside their namespaces, so no device appears on the host.
    return ok({"ip", "link", "add", port, "netns", hub_, "type", "veth", "peer", "name", "eth0", "netns", ns}) &&
           ok({"ip", "-n", hub_, "link", "set", port, "master", "br0"}) &&
           ok({"ip", "-n", hub_, "link", "set", port, "up"}) &&
           ok({"ip", "-n", ns, "addr", "add", address(i) + "/24", "dev", "eth0"}) &&
           ok({"ip", "-n", ns, "link", "set", "eth0", "up"}) &&
           // mDNS goes to 224.0.0.251: multicast leaves through the LAN device.
           ok({"ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0"});
}

BridgedNamespaces::~BridgedNamespaces() {
    // Hosts are deleted first, then the hub. Deleting a namespace removes its veth ends, so no
    // separate link deletion is needed.
    for (const auto& ns : hosts_) ok({"ip", "netns", "del", ns});
    ok({"ip", "netns", "del", hub_});
}

}  // namespace vorn::test
