// One connection at a time, each answered and closed: enough for a page and its reports.
#include "tests/integration/shell_support/page_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::test {

// The serving thread starts in the constructor and immediately uses listen_fd_ and page_.
PageServer::PageServer(int listen_fd, std::string page)
    : listen_fd_(listen_fd), page_(std::move(page)), thread_([this] { serve(); }) {}

PageServer::~PageServer() {
    {
        std::lock_guard lock(mutex_);
        // serve notices stopping_ within one 100 ms poll, so the join below waits at most that
        // long plus one answer.
        stopping_ = true;
    }
    thread_.join();
    // Closed only after the join, so serve never polls a closed descriptor.
    close(listen_fd_);
}

std::optional<std::string> PageServer::wait_for_report(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // n is zero-based: the call waits until report n has arrived and returns a copy of it.
    if (!reported_.wait_for(lock, limit, [&] { return reports_.size() > n; })) return std::nullopt;
    return reports_[n];
}

void PageServer::serve() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        pollfd p{listen_fd_, POLLIN, 0};
        // The 100 ms timeout is what bounds shutdown; poll errors are retried the same way.
        if (poll(&p, 1, 100) <= 0) continue;  // wakes up to look at stopping_
        const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        answer(client);
        close(client);
    }
}

void PageServer::answer(int client) {
    std::string request;
    // Reads until the end of the headers or 16384 bytes, with each read waiting at most 2 s. A
    // silent or closed client gets no answer, and any request body is ignored.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return;
        char buf[2048];
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, n);
    }
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    // "GET /report?ok=1 HTTP/1.1" gives the path "/report?ok=1".
    const std::string path = request.substr(first_space + 1, second_space - first_space - 1);

    std::string response;
    if (path == "/") {
        response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                   "Content-Length: " + std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
    } else if (path.rfind("/report?", 0) == 0) {
        {
            std::lock_guard lock(mutex_);
            // substr(8) drops "/report?", so the example above is stored as "ok=1".
            reports_.push_back(path.substr(8));
        }
        // Notified after the lock is released, so a woken wait_for_report does not block on it
        // again.
        reported_.notify_all();
        response = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    } else {
        response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE in the test process.
    send(client, response.data(), response.size(), MSG_NOSIGNAL);
}

}  // namespace vorn::test
