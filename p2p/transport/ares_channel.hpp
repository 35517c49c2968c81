// A c-ares channel driven by Asio: c-ares tells us (sock_state_cb) which of its
// sockets to watch, we wait on them with non-owning descriptors and a timer for
// its timeouts, all on one strand, since a channel is not thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/base/result.hpp"

struct ares_channeldata;

namespace p2p::transport {

using IpAddress = std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>>;

enum class IpFamily { v4, v6, any };

class AresChannel : public std::enable_shared_from_this<AresChannel> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    // Reads the system's resolver configuration (resolv.conf, hosts lookups).
    static Result<std::shared_ptr<AresChannel>> create(boost::asio::any_io_executor executor);
    // For tests: asks only the given servers ("127.0.0.1:5300,..."), through
    // DNS alone (no hosts file), with short timeouts.
    static Result<std::shared_ptr<AresChannel>> create_with_servers(boost::asio::any_io_executor executor,
                                                                    const std::string& servers);

    explicit AresChannel(Strand strand);
    ~AresChannel();
    AresChannel(const AresChannel&) = delete;
    AresChannel& operator=(const AresChannel&) = delete;

    // The addresses of `host`; an error when there are none.
    boost::asio::awaitable<Result<std::vector<IpAddress>>> lookup_ip(std::string host, IpFamily family);
    // The TXT records of `name`, each record's strings joined; at most `limit`.
    boost::asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string name, std::size_t limit);

private:
    struct Watch;
    struct IpOperation;
    struct TxtOperation;

    Result<void> init(bool system_config);
    static void on_socket_state(void* data, int fd, int readable, int writable);
    void socket_state(int fd, bool readable, bool writable);
    void arm(const std::shared_ptr<Watch>& watch);
    void update_timer();

    Strand strand_;
    ares_channeldata* channel_ = nullptr;
    std::map<int, std::shared_ptr<Watch>> watches_;
    boost::asio::steady_timer timer_;
    bool destroying_ = false;
};

}  // namespace p2p::transport
