// Asking the hash table for the records of the well-known names.
#include "app/events/well_known_names.hpp"

#include "app/startup/logging_setup.hpp"
#include "core/name_record.hpp"
#include "p2p/log/log.hpp"

namespace vorn {

boost::asio::awaitable<void> lookup_well_known_names(p2p::rt::Sender<NodeCommand> cmd_tx) {
    for (std::string_view name : kWellKnownNames) {
        const auto key = name_record_key(name);
        NodeCommand lookup = GetRecord{Bytes(key.begin(), key.end())};
        const bool sent = co_await cmd_tx.send(std::move(lookup));
        if (!sent) p2p::log::debug(kAppLogTarget, "Lookup of {} dropped: the node takes no more commands", name);
    }
}

}  // namespace vorn
