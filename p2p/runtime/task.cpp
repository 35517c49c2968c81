/*
 * Logs the exception that ended a detached task; rethrowing it is the only way to reach its type,
 * so the text of a std::exception can be shown.
 */
#include "p2p/runtime/task.hpp"

#include <stdexcept>

#include "p2p/log/log.hpp"

namespace p2p::rt {

void report_task_exception(std::string_view target, std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::error(target, "task ended by an exception: {}", e.what());
    } catch (...) {
        log::error(target, "task ended by an exception of unknown type");
    }
}

}  // namespace p2p::rt
