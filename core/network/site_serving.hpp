// Serves files of the node's site directory to peers that ask for them with a
// "content_request" direct message. Stateless: the directory is looked up afresh
// from the environment for every request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/dm_record.hpp"
#include "core/network/dm_codec.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace vorn {

struct SiteServingConfig {
    // The requester's response read limit: a larger file could never arrive,
    // so it gets the not-found response without being read.
    std::uint64_t max_file_bytes = DmCodec{}.response_limit;
};

// VORN_SITE_DIR when set and valid UTF-8 (even empty), else "<VORN_DATA_DIR>/site"
// with "." standing in for an unset or non-UTF-8 VORN_DATA_DIR.
std::string site_directory();

// Media type chosen by the path's ending (case-sensitive); unknown endings give
// "application/octet-stream".
std::string content_type_for_path(std::string_view path);

// The whole file named by the request's payload, or the 403 / 404 shape.
// Never fails and never throws; logs the request and, when a file is served,
// what was sent.
DmResponse serve_content_request(const p2p::PeerId& peer, const DmRequest& request,
                                 const SiteServingConfig& config = {});

}  // namespace vorn
