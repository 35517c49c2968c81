// Per-interface mDNS socket and loops.
#include "p2p/protocols/mdns/interface_task.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "p2p/log/log.hpp"
#include "p2p/protocols/mdns/query_schedule.hpp"
#include "p2p/runtime/task.hpp"
#include "p2p/log/targets.hpp"

namespace p2p::mdns {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The four bytes are read in network order, first byte first.
asio::ip::address_v4 to_address(const std::array<std::uint8_t, 4>& bytes) { return asio::ip::address_v4(bytes); }

// Sets an integer option that asio has no type for, and reports errno as a system error code.
Result<void> set_int_option(udp::socket& socket, int level, int name, int value) {
    if (::setsockopt(socket.native_handle(), level, name, &value, sizeof value) != 0)
        return fail(std::error_code(errno, std::system_category()));
    return {};
}

// Our listen addresses as seen from this interface: an unspecified IPv4
// address stands for every interface, so here it becomes this one's.
std::vector<Multiaddr> announced_addresses(std::vector<Multiaddr> addresses, const std::array<std::uint8_t, 4>& own) {
    for (auto& address : addresses) {
        // An empty address has no first component to read.
        if (address.empty()) continue;
        const auto ip = address.components().front().ip4_address();
        if (!ip || *ip != std::array<std::uint8_t, 4>{0, 0, 0, 0}) continue;
        auto components = address.components();
        components.front() = Component::ip4(own);
        address = Multiaddr(std::move(components));
    }
    return addresses;
}

// The reference rides in the coroutine's parameters: a lambda's captures
// would be gone once the lambda object is.
asio::awaitable<void> keep_running(std::shared_ptr<InterfaceTask> task, asio::awaitable<void> (InterfaceTask::*loop)()) {
    // Holding the shared_ptr also keeps the task alive until the loop returns, even after every
    // other owner has let it go.
    co_await ((*task).*loop)();
}

}  // namespace

InterfaceTask::InterfaceTask(Strand strand, const Config& config, const PeerId& local_peer,
                             const AddressEvent& interface, std::shared_ptr<Mailbox> mailbox)
    : strand_(strand),
      config_(config),
      local_peer_(local_peer),
      interface_(interface),
      mailbox_(std::move(mailbox)),
      socket_(strand),
      timer_(strand) {}

Result<std::shared_ptr<InterfaceTask>> InterfaceTask::start(asio::any_io_executor executor, const Config& config,
                                                            const PeerId& local_peer, const AddressEvent& interface,
                                                            std::shared_ptr<Mailbox> mailbox) {
    // Each task gets a strand of its own, so its two loops and the work posted by stop never run
    // at once.
    auto task = std::make_shared<InterfaceTask>(asio::make_strand(executor), config, local_peer, interface,
                                                std::move(mailbox));
    // If any socket step fails, neither loop is started and the task is released along with the
    // error.
    if (auto opened = task->open_socket(); !opened) return opened.error();
    rt::spawn_detached(task->strand_, keep_running(task, &InterfaceTask::query_loop), log::target::kMdns);
    rt::spawn_detached(task->strand_, keep_running(task, &InterfaceTask::receive_loop), log::target::kMdns);
    return task;
}

// Each step stops at the first error and adds context to it. The reuse options are set before bind
// so the port can be shared, and both join_group and outbound_interface pick this interface by its
// own address.
Result<void> InterfaceTask::open_socket() {
    boost::system::error_code ec;
    const auto group = asio::ip::make_address_v4(config_.multicast_address, ec);
    if (ec || !group.is_multicast()) return fail("invalid mDNS multicast address " + config_.multicast_address);
    group_ = udp::endpoint(group, config_.port);
    const auto own = to_address(interface_.address);

    // Turns the error_code left by the previous call into an error carrying what was being done.
    auto step = [&](const char* what) -> Result<void> {
        if (!ec) return {};
        return fail(Error(ec.message(), ec).context(what));
    };
    socket_.open(udp::v4(), ec);
    if (auto r = step("cannot open the mDNS socket"); !r) return r;
    // Every mDNS responder on the host shares port 5353.
    socket_.set_option(udp::socket::reuse_address(true), ec);
    if (auto r = step("cannot set SO_REUSEADDR"); !r) return r;
    if (auto r = set_int_option(socket_, SOL_SOCKET, SO_REUSEPORT, 1); !r) return r.context("cannot set SO_REUSEPORT");
    // Without this a socket sees the group's traffic of every interface that
    // any socket on the host joined it on.
    if (auto r = set_int_option(socket_, IPPROTO_IP, IP_MULTICAST_ALL, 0); !r)
        return r.context("cannot clear IP_MULTICAST_ALL");
    // Bound to the wildcard address on the mDNS port, so that datagrams sent to the group reach
    // the socket.
    socket_.bind(udp::endpoint(asio::ip::address_v4::any(), config_.port), ec);
    if (auto r = step("cannot bind the mDNS port"); !r) return r;
    socket_.set_option(asio::ip::multicast::join_group(group, own), ec);
    if (auto r = step("cannot join the mDNS group"); !r) return r;
    socket_.set_option(asio::ip::multicast::outbound_interface(own), ec);
    if (auto r = step("cannot set IP_MULTICAST_IF"); !r) return r;
    // Looped back so that other nodes on this host hear us (and we hear our
    // own query, which we answer like anyone else's).
    socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (auto r = step("cannot set IP_MULTICAST_LOOP"); !r) return r;
    socket_.set_option(asio::ip::multicast::hops(255), ec);
    if (auto r = step("cannot set IP_MULTICAST_TTL"); !r) return r;
    // Non-blocking, so send_to returns an error instead of waiting when the datagram cannot go out
    // at once.
    socket_.non_blocking(true, ec);
    return step("cannot make the mDNS socket non-blocking");
}

void InterfaceTask::stop() {
    // The work is posted to the strand because the socket and timer are only touched there.
    // Closing ends a pending receive, and cancelling wakes the query loop, so both loops return.
    // The captured self keeps the task alive until this runs.
    asio::post(strand_, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->socket_.close(ignored);
        self->timer_.cancel();
    });
}

asio::awaitable<void> InterfaceTask::query_loop() {
    // The jitter is drawn once per interface.
    thread_local std::mt19937 rng{std::random_device{}()};
    // A query_jitter of 500 ms draws 0 to 499 ms; zero or less adds nothing. The generator is
    // thread_local, so tasks on one thread share it.
    const auto jitter_ms = config_.query_jitter.count() > 0
                               ? std::uniform_int_distribution<std::int64_t>(0, config_.query_jitter.count() - 1)(rng)
                               : 0;
    // The jitter is added to the repeating interval given to the schedule, not to the first gap.
    QuerySchedule schedule(config_.first_query_gap, config_.query_interval + std::chrono::milliseconds(jitter_ms));
    const auto query = build_query(config_.service_name);
    // The first query goes out before any wait. The loop ends once stop has closed the socket or
    // the wait fails, for example when stop cancels it.
    while (socket_.is_open()) {
        send(query);
        timer_.expires_after(schedule.next_gap());
        boost::system::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
}

asio::awaitable<void> InterfaceTask::receive_loop() {
    // One byte more than we accept, to tell an oversized datagram from a full one.
    std::vector<std::uint8_t> buffer(config_.max_packet_size + 1);
    udp::endpoint from;
    // A socket that keeps failing is given up rather than spun on.
    int failures_in_a_row = 0;
    // 100 failures in a row end the loop; any successful receive resets the count.
    while (failures_in_a_row < 100) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await socket_.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
        // After stop, the pending receive ends with operation_aborted or the socket is already
        // closed; either ends the loop without counting as a failure.
        if (ec == asio::error::operation_aborted || !socket_.is_open()) break;
        if (ec) {
            log::debug(log::target::kMdns, "receive failed on {}: {}", to_address(interface_.address).to_string(),
                          ec.message());
            ++failures_in_a_row;
            continue;
        }
        failures_in_a_row = 0;
        // With a max_packet_size of 9000 the buffer holds 9001 bytes, so n = 9001 means the
        // datagram was longer than allowed; it is dropped rather than decoded cut short.
        if (n > config_.max_packet_size) continue;
        handle_packet(std::span(buffer).first(n));
    }
}

// Packets that fail to decode are dropped without a word. A query for the service is answered and
// is not searched for announcements.
void InterfaceTask::handle_packet(std::span<const std::uint8_t> packet) {
    auto message = decode_dns_message(packet, config_.max_packet_entries);
    if (!message) return;
    if (is_service_query(*message, config_.service_name)) {
        answer_query();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& announcement : read_announcements(*message, config_.service_name, config_.max_addresses_per_peer)) {
        // Our own answers come back through multicast loopback and are skipped here.
        if (announcement.peer == local_peer_) continue;
        // Every announcement from one packet carries the same receive time.
        mailbox_->post(HeardAnnouncement{std::move(announcement), now});
    }
}

// Limited to one answer per answer_interval since the last answer actually sent. When there are no
// addresses to announce, nothing is sent and the interval does not start. random_peer_name() is
// called again for each answer.
void InterfaceTask::answer_query() {
    const auto now = std::chrono::steady_clock::now();
    if (last_answer_ && now - *last_answer_ < config_.answer_interval) return;
    const auto addresses = announced_addresses(mailbox_->listen_addresses(), interface_.address);
    if (addresses.empty()) return;
    last_answer_ = now;
    for (const auto& packet : build_responses(config_.service_name, local_peer_, random_peer_name(), addresses,
                                              config_.ttl, config_.max_packet_size))
        send(packet);
}

void InterfaceTask::send(std::span<const std::uint8_t> packet) {
    // A datagram that does not go out at once is dropped: the next query or
    // answer repeats it.
    boost::system::error_code ec;
    // The error_code overload does not throw; a failed send is only logged at debug level.
    socket_.send_to(asio::buffer(packet.data(), packet.size()), group_, 0, ec);
    if (ec)
        log::debug(log::target::kMdns, "send failed on {}: {}", to_address(interface_.address).to_string(), ec.message());
}

}  // namespace p2p::mdns
