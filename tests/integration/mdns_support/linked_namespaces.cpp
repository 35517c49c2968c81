// Namespace set-up for the mDNS tests.
#include "tests/integration/mdns_support/linked_namespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/integration/shell_support/child_process.hpp"

namespace vorn::test {
namespace {

bool ok(const std::vector<std::string>& argv) { return run(argv, std::chrono::seconds(10)) == 0; }

bool set_up_side(const std::string& ns, const std::string& dev, const std::string& address) {
    return ok({"ip", "-n", ns, "link", "set", "lo", "up"}) &&
           ok({"ip", "-n", ns, "addr", "add", address + "/24", "dev", dev}) &&
           ok({"ip", "-n", ns, "link", "set", dev, "up"}) &&
           ok({"ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", dev});
}

}  // namespace

std::unique_ptr<LinkedNamespaces> LinkedNamespaces::create(const std::string& tag) {
    if (geteuid() != 0) return nullptr;
    const std::string a = "vorn-mdns-" + tag + "-a";
    const std::string b = "vorn-mdns-" + tag + "-b";
    if (!ok({"ip", "netns", "add", a})) return nullptr;
    if (!ok({"ip", "netns", "add", b})) {
        ok({"ip", "netns", "del", a});
        return nullptr;
    }
    std::unique_ptr<LinkedNamespaces> pair(new LinkedNamespaces(a, b));
    // Made inside the namespaces, so the device names never meet the host's.
    if (!ok({"ip", "link", "add", "veth-a", "netns", a, "type", "veth", "peer", "name", "veth-b", "netns", b}) ||
        !set_up_side(a, "veth-a", first_address) || !set_up_side(b, "veth-b", second_address))
        return nullptr;
    return pair;
}

LinkedNamespaces::~LinkedNamespaces() {
    // Removing a namespace removes its end of the pair, and with it the other.
    ok({"ip", "netns", "del", first_});
    ok({"ip", "netns", "del", second_});
}

bool run_inside(const std::string& name, const std::function<void()>& body) {
    bool joined = false;
    std::thread inside([&] {
        const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        joined = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (joined) body();
    });
    inside.join();  // the thread ends, and its namespace change with it
    return joined;
}

}  // namespace vorn::test
