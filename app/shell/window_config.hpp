// The fixed desktop configuration: package data and the single chat window.
// Nothing here changes at run time.
#pragma once

#include <string_view>

namespace vorn {

struct PackageInfo {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view description;
    std::string_view package_name;
    // Authors: none are listed.
};

inline constexpr PackageInfo package_info{
    .product_name = "VORN",
    .version = "0.1.1",
    .identifier = "org.vorn.app",
    .description = "VORN Desktop App — Orvane",
    .package_name = "vorn-app",
};

struct WindowConfig {
    std::string_view label;
    std::string_view url;
    std::string_view title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    // No maximum size and no position: the window manager places the window.
};

inline constexpr WindowConfig main_window{
    .label = "main",
    // The chat page of the local web server; "localhost" is the loopback host name.
    .url = "http://localhost:9090/",
    .title = "VORN Chat — Powered by VORN Protocol",
    .width = 1200,
    .height = 800,
    .min_width = 800,
    .min_height = 600,
};

}  // namespace vorn
