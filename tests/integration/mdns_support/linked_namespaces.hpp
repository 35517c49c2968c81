// Two network namespaces joined by a veth pair, for mDNS tests: multicast sent
// there never reaches this host's own networks. Root only; made and removed
// with `ip`.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vorn::test {

class LinkedNamespaces {
public:
    // Nothing when namespaces cannot be made here (not root, no `ip`).
    static std::unique_ptr<LinkedNamespaces> create(const std::string& tag);
    ~LinkedNamespaces();

    const std::string& first() const { return first_; }
    const std::string& second() const { return second_; }
    // The veth address in each namespace.
    static constexpr const char* first_address = "10.77.0.1";
    static constexpr const char* second_address = "10.77.0.2";

private:
    LinkedNamespaces(std::string first, std::string second) : first_(std::move(first)), second_(std::move(second)) {}
    std::string first_;
    std::string second_;
};

// Runs `body` on a thread that joined namespace `name` (threads it starts
// inherit it); false when the namespace cannot be joined.
bool run_inside(const std::string& name, const std::function<void()>& body);

}  // namespace vorn::test
