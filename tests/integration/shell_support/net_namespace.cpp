// Network namespaces through `ip netns`; sockets are opened inside by a thread
// that joins the namespace, which leaves the rest of the test process alone.
#include "tests/integration/shell_support/net_namespace.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/integration/shell_support/child_process.hpp"

namespace vorn::test {

std::unique_ptr<NetNamespace> NetNamespace::create(const std::string& name) {
    if (geteuid() != 0) return nullptr;
    using std::chrono::seconds;
    if (run({"ip", "netns", "add", name}, seconds(10)) != 0) return nullptr;
    std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
    if (run({"ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"}, seconds(10)) != 0) return nullptr;
    return ns;
}

NetNamespace::~NetNamespace() { run({"ip", "netns", "del", name_}, std::chrono::seconds(10)); }

int NetNamespace::listen_tcp(const char* ipv4, std::uint16_t port) const {
    int result = -1;
    std::thread inside([&] {
        const int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        const bool joined = setns(ns, CLONE_NEWNET) == 0;
        close(ns);
        if (!joined) return;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        inet_pton(AF_INET, ipv4, &address.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 16) == 0)
            result = fd;
        else
            close(fd);
    });
    inside.join();  // the thread ends, so its namespace change goes with it
    return result;
}

}  // namespace vorn::test
