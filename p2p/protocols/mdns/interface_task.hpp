// The mDNS work of one IPv4 interface: a UDP socket on port 5353 joined to the
// group on that interface only, a query loop on the probing schedule, and a
// receive loop that answers queries for the service and reports what others
// announce. Runs on a strand of its own; `stop` may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "p2p/base/result.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/protocols/mdns/address_events.hpp"
#include "p2p/protocols/mdns/config.hpp"
#include "p2p/protocols/mdns/mailbox.hpp"

namespace p2p::mdns {

class InterfaceTask : public std::enable_shared_from_this<InterfaceTask> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    // Opens and configures the socket, then starts both loops.
    static Result<std::shared_ptr<InterfaceTask>> start(boost::asio::any_io_executor executor, const Config& config,
                                                        const PeerId& local_peer, const AddressEvent& interface,
                                                        std::shared_ptr<Mailbox> mailbox);

    InterfaceTask(Strand strand, const Config& config, const PeerId& local_peer, const AddressEvent& interface,
                  std::shared_ptr<Mailbox> mailbox);

    // Closes the socket; both loops end soon after.
    void stop();

private:
    Result<void> open_socket();
    boost::asio::awaitable<void> query_loop();
    boost::asio::awaitable<void> receive_loop();
    void handle_packet(std::span<const std::uint8_t> packet);
    void answer_query();
    void send(std::span<const std::uint8_t> packet);

    Strand strand_;
    Config config_;
    PeerId local_peer_;
    AddressEvent interface_;
    std::shared_ptr<Mailbox> mailbox_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::steady_timer timer_;
    boost::asio::ip::udp::endpoint group_;
    std::optional<std::chrono::steady_clock::time_point> last_answer_;
};

}  // namespace p2p::mdns
