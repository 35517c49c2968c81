// The protocol-list check of request_response::validate_config.
#include "p2p/protocols/request_response/config.hpp"

#include <set>

namespace p2p::request_response::detail {

// An empty list fails first. A name must be at least two characters and start with "/", so "/"
// alone fails, and duplicates are exact string matches. The first problem found is the one
// returned.
Result<void> validate_protocols(const std::vector<ProtocolEntry>& protocols) {
    if (protocols.empty()) return fail("the protocol list must not be empty");
    std::set<std::string_view> seen;
    for (const auto& p : protocols) {
        if (p.name.size() < 2 || p.name.front() != '/')
            return fail("invalid protocol name \"" + p.name + "\": must begin with \"/\"");
        if (!seen.insert(p.name).second) return fail("protocol \"" + p.name + "\" is listed twice");
    }
    return {};
}

}  // namespace p2p::request_response::detail
