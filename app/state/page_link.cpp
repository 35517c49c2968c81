// The page wait limit, one process-wide setting.
#include "app/state/page_link.hpp"

namespace vorn {

namespace {
std::atomic<std::chrono::steady_clock::rep> wait_limit_ticks{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(5)).count()};
}  // namespace

std::chrono::steady_clock::duration page_wait_limit() {
    return std::chrono::steady_clock::duration(wait_limit_ticks.load());
}

void set_page_wait_limit(std::chrono::steady_clock::duration limit) { wait_limit_ticks.store(limit.count()); }

}  // namespace vorn
