// A network namespace of its own, so a test can bind 127.0.0.1:9090 without
// meeting any other program or test on this machine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vorn::test {

class NetNamespace {
public:
    // Nothing when namespaces cannot be made here (not root, no `ip`).
    static std::unique_ptr<NetNamespace> create(const std::string& name);
    ~NetNamespace();
    const std::string& name() const { return name_; }

    // A listening TCP socket inside the namespace, or -1.
    int listen_tcp(const char* ipv4, std::uint16_t port) const;

private:
    explicit NetNamespace(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

}  // namespace vorn::test
