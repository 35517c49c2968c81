// A tiny HTTP server for the window tests: serves one page at "/" and records
// the query of every "/report?..." request the page makes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

class PageServer {
public:
    // Takes ownership of the listening socket.
    PageServer(int listen_fd, std::string page);
    ~PageServer();

    // The query of the n-th report (counted from 0), once it has come.
    std::optional<std::string> wait_for_report(std::size_t n, std::chrono::milliseconds limit);

private:
    void serve();
    void answer(int client);

    int listen_fd_;
    std::string page_;
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable reported_;
    std::vector<std::string> reports_;
    std::thread thread_;
};

}  // namespace vorn::test
