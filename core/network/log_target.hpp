// The log target of the node library's network side: the node loop, its
// construction and site serving.
#pragma once

#include <string_view>

namespace vorn {

inline constexpr std::string_view kNetworkLogTarget = "vorn_core::network";

}  // namespace vorn
