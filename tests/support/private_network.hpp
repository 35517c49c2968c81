// A network of one's own for a test that runs a whole node (mDNS included):
// a fresh network namespace where only loopback is up, so nothing the node
// sends can leave it. Root only (CAP_SYS_ADMIN).
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

namespace vorn_test {

// Runs `body` on a thread that moved into a new network namespace; threads and
// processes it starts stay there. False (and `body` not run) when that fails.
inline bool run_in_private_network(const std::function<void()>& body) {
    bool entered = false;
    std::thread inside([&] {
        if (unshare(CLONE_NEWNET) != 0) return;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
            request.ifr_flags |= IFF_UP;
            entered = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        }
        close(fd);
        if (entered) body();
    });
    inside.join();  // the namespace goes once nothing started inside is left
    return entered;
}

}  // namespace vorn_test
