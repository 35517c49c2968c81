// The log target of each layer of the stack: every line a layer writes, and
// every task it spawns, names the layer by its constant here.
#pragma once

#include <string_view>

namespace p2p::log::target {

inline constexpr std::string_view kRuntime = "p2p::runtime";
inline constexpr std::string_view kTransport = "p2p::transport";
inline constexpr std::string_view kNoise = "p2p::noise";
inline constexpr std::string_view kYamux = "p2p::yamux";
inline constexpr std::string_view kSwarm = "p2p::swarm";
inline constexpr std::string_view kIdentify = "p2p::identify";
inline constexpr std::string_view kKad = "p2p::kad";
inline constexpr std::string_view kGossipsub = "p2p::gossipsub";
inline constexpr std::string_view kMdns = "p2p::mdns";
inline constexpr std::string_view kRequestResponse = "p2p::request_response";

}  // namespace p2p::log::target
