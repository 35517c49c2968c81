// Texts of the publish errors.
#include "p2p/protocols/gossipsub/publish_error.hpp"

#include <string>

namespace p2p::gossipsub {
namespace {

// Turns each PublishError value into its text for std::error_code; a number outside the enum falls
// out of the switch and gets the generic text.
class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "gossipsub publish"; }
    std::string message(int code) const override {
        switch (static_cast<PublishError>(code)) {
        case PublishError::duplicate: return "Duplicate";
        case PublishError::insufficient_peers: return "InsufficientPeers";
        case PublishError::message_too_large: return "MessageTooLarge";
        }
        return "Unknown publish error";
    }
};

}  // namespace

// One function-local static instance, because categories compare by address: every code from
// make_error_code must point at the same object to compare equal.
const std::error_category& publish_error_category() {
    static const Category category;
    return category;
}

Error publish_error(PublishError e) { return Error(make_error_code(e)); }

}  // namespace p2p::gossipsub
