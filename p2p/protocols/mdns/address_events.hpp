// The interface address events mDNS follows; they live with the transport,
// which follows them too for listeners on an unspecified address.
#pragma once

#include "p2p/transport/address_events.hpp"

namespace p2p::mdns {

using transport::AddressEvent;
using transport::OwnedFd;
using transport::open_address_watch;
using transport::parse_address_messages;
using transport::request_address_dump;

}  // namespace p2p::mdns
