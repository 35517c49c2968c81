// Handing one text to every connected page, in client-list order.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/state/page_link.hpp"

namespace vorn {

// Sends a copy of `text` to each page in turn, waiting while its channel is full,
// but never longer than page_wait_limit(): a page that stays full is cut off.
// Pages that are gone are skipped. The list itself is left as it is. Callers hold
// the lock of AppState, which keeps `clients` alive and unchanged meanwhile.
boost::asio::awaitable<void> broadcast(const std::vector<PageLink>& clients, const std::string& text);

}  // namespace vorn
