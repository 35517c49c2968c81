// Builds rtnetlink address messages the way the kernel lays them out, for the
// parsers of interface address changes.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace vorn_test {

// One address message (RTM_NEWADDR / RTM_DELADDR) with its attributes in order.
inline std::vector<std::uint8_t> address_message(
    std::uint16_t type, std::uint8_t family, std::uint32_t index,
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> attrs, std::uint8_t header_flags = 0) {
    std::vector<std::uint8_t> body(NLMSG_ALIGN(sizeof(ifaddrmsg)));
    ifaddrmsg ifa{};
    ifa.ifa_family = family;
    ifa.ifa_flags = header_flags;
    ifa.ifa_index = index;
    std::memcpy(body.data(), &ifa, sizeof ifa);
    for (auto& [attr_type, value] : attrs) {
        rtattr attr{};
        attr.rta_type = attr_type;
        attr.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(value.size()));
        const auto at = body.size();
        body.resize(at + RTA_SPACE(value.size()));
        std::memcpy(body.data() + at, &attr, sizeof attr);
        std::memcpy(body.data() + at + sizeof attr, value.data(), value.size());
    }
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()));
    std::vector<std::uint8_t> out(NLMSG_HDRLEN);
    std::memcpy(out.data(), &header, sizeof header);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace vorn_test
