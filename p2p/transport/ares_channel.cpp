// c-ares on Asio. Every call into the channel happens on the strand; results go
// back to the awaiting coroutine through its own executor.
#include "p2p/transport/ares_channel.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <netinet/in.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace p2p::transport {
namespace asio = boost::asio;

namespace {

// Turns a c-ares status code into an Error carrying the library's own message for it.
Error ares_error(int status) { return Error(ares_strerror(status)); }

// ares_library_init runs once per process; its status is kept, so every later channel reports the
// same failure.
Result<void> init_library() {
    static std::once_flag once;
    static int status = ARES_SUCCESS;
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (status != ARES_SUCCESS) return fail(ares_error(status).context("cannot initialise c-ares"));
    return {};
}

// Hands `value` to `handler` on the handler's own executor, never inline:
// we are inside c-ares' processing, which must not be re-entered.
// The handler runs on its own executor, never inline: we are inside c-ares'
// processing, which must not be re-entered. The channel reference is dropped on
// the strand afterwards, so the channel is never released inside that processing.
template <class T>
void complete(asio::any_completion_handler<void(T)> handler, asio::any_io_executor executor, T value,
              std::shared_ptr<AresChannel> channel, AresChannel::Strand strand) {
    asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
    });
    // The two posts go to different executors, so the handler may run before or after the channel
    // reference is dropped.
    asio::post(strand, [channel = std::move(channel)] {});
}

}  // namespace

// A socket c-ares asked us to watch. The descriptor does not own it: c-ares
// closes its sockets itself, after telling us to stop watching.
struct AresChannel::Watch {
    // The descriptor is bound to the strand, so its wait completions run there.
    Watch(Strand& strand, int fd) : descriptor(strand, fd), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    int fd;
    // want_* hold what c-ares last asked for; reading and writing mark a wait in flight, so arm
    // never starts a second one; closed makes pending completions do nothing.
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
    bool closed = false;
};

struct AresChannel::IpOperation {
    std::shared_ptr<AresChannel> self;  // the channel lives while a query is open
    asio::any_completion_handler<void(Result<std::vector<IpAddress>>)> handler;
    asio::any_io_executor executor;  // where the handler runs

    // c-ares calls this once per query; the operation allocated in lookup_ip is taken back into a
    // unique_ptr, so it is freed on every path.
    static void done(void* arg, int status, int, ares_addrinfo* info) {
        std::unique_ptr<IpOperation> op(static_cast<IpOperation*>(arg));
        Result<std::vector<IpAddress>> result = fail(ares_error(status));
        if (status == ARES_SUCCESS) {
            std::vector<IpAddress> addresses;
            // Keeps IPv4 and IPv6 addresses in the order given and skips other families and short
            // sockaddrs; a repeated address is kept only once.
            for (auto* node = info ? info->nodes : nullptr; node; node = node->ai_next) {
                IpAddress address;
                if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
                    std::array<std::uint8_t, 4> a{};
                    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(node->ai_addr)->sin_addr, 4);
                    address = a;
                } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6)) {
                    std::array<std::uint8_t, 16> a{};
                    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(node->ai_addr)->sin6_addr, 16);
                    address = a;
                } else {
                    continue;
                }
                if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
                    addresses.push_back(address);
            }
            // A successful lookup that yields no usable address is turned into a failure.
            result = addresses.empty() ? Result<std::vector<IpAddress>>(fail("no address records"))
                                       : Result<std::vector<IpAddress>>(std::move(addresses));
        }
        if (info) ares_freeaddrinfo(info);
        // The strand is copied out before op->self is moved away, which empties it.
        auto strand = op->self->strand_;
        complete(std::move(op->handler), op->executor, std::move(result), std::move(op->self), strand);
    }
};

struct AresChannel::TxtOperation {
    std::shared_ptr<AresChannel> self;
    std::size_t limit;
    asio::any_completion_handler<void(Result<std::vector<std::string>>)> handler;
    asio::any_io_executor executor;

    // Joins TXT pieces per record, where record_start marks a new record; with limit 1 and pieces
    // A(start), B, C(start), the result is "AB"; limit 0 gives an empty list.
    static void done(void* arg, int status, int, unsigned char* answer, int length) {
        std::unique_ptr<TxtOperation> op(static_cast<TxtOperation*>(arg));
        Result<std::vector<std::string>> result = fail(ares_error(status));
        if (status == ARES_SUCCESS) {
            ares_txt_ext* txt = nullptr;
            const int parsed = ares_parse_txt_reply_ext(answer, length, &txt);
            if (parsed == ARES_SUCCESS) {
                std::vector<std::string> records;
                for (auto* t = txt; t; t = t->next) {
                    if (t->record_start || records.empty()) {
                        if (records.size() >= op->limit) break;
                        records.emplace_back();
                    }
                    records.back().append(reinterpret_cast<const char*>(t->txt), t->length);
                }
                result = std::move(records);
            } else {
                result = fail(ares_error(parsed));
            }
            if (txt) ares_free_data(txt);
        }
        auto strand = op->self->strand_;
        complete(std::move(op->handler), op->executor, std::move(result), std::move(op->self), strand);
    }
};

// The timer is bound to the strand, like every watch, so timeout processing also runs there.
AresChannel::AresChannel(Strand strand) : strand_(strand), timer_(strand) {}

AresChannel::~AresChannel() {
    // Nothing is waiting on us any more (open queries keep us alive), so only
    // our watches remain: drop them before c-ares closes their sockets.
    destroying_ = true;
    // destroying_ makes socket_state ignore the callbacks that ares_destroy issues; release leaves
    // the sockets open for c-ares to close.
    for (auto& [fd, watch] : watches_) {
        watch->closed = true;
        (void)watch->descriptor.release();
    }
    watches_.clear();
    if (channel_) ares_destroy(channel_);
}

Result<std::shared_ptr<AresChannel>> AresChannel::create(asio::any_io_executor executor) {
    auto channel = std::make_shared<AresChannel>(asio::make_strand(executor));
    if (auto r = channel->init(true); !r) return r.error();
    return channel;
}

// Starts from the built-in defaults instead of the system configuration, then sets the servers
// from a comma-separated list.
Result<std::shared_ptr<AresChannel>> AresChannel::create_with_servers(asio::any_io_executor executor,
                                                                      const std::string& servers) {
    auto channel = std::make_shared<AresChannel>(asio::make_strand(executor));
    if (auto r = channel->init(false); !r) return r.error();
    if (const int status = ares_set_servers_ports_csv(channel->channel_, servers.c_str()); status != ARES_SUCCESS)
        return fail(ares_error(status).context("cannot set the DNS servers"));
    return channel;
}

Result<void> AresChannel::init(bool system_config) {
    if (auto r = init_library(); !r) return r;
    ares_options options{};
    int mask = ARES_OPT_SOCK_STATE_CB;
    options.sock_state_cb = &AresChannel::on_socket_state;
    // c-ares keeps this raw pointer for its callbacks, so the channel must stay at one address, as
    // create ensures by making it shared.
    options.sock_state_cb_data = this;
    // A char array, because ares_options.lookups is a non-const char pointer.
    char dns_only[] = "b";
    if (!system_config) {
        // Without the system configuration, the mask names each field set below: 500 ms timeout, 2
        // tries, no search domains.
        mask |= ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS;
        options.lookups = dns_only;
        options.timeout = 500;
        options.tries = 2;
        options.flags = ARES_FLAG_NOSEARCH;
    }
    const int status = ares_init_options(&channel_, &options, mask);
    if (status != ARES_SUCCESS) {
        // Resetting channel_ makes the destructor skip ares_destroy.
        channel_ = nullptr;
        return fail(ares_error(status).context("cannot read the resolver configuration"));
    }
    return {};
}

void AresChannel::on_socket_state(void* data, int fd, int readable, int writable) {
    static_cast<AresChannel*>(data)->socket_state(fd, readable != 0, writable != 0);
}

void AresChannel::socket_state(int fd, bool readable, bool writable) {
    if (destroying_) return;
    auto it = watches_.find(fd);
    // Neither readable nor writable means c-ares has stopped watching this socket.
    if (!readable && !writable) {
        if (it == watches_.end()) return;
        it->second->closed = true;
        (void)it->second->descriptor.release();  // cancels our waits; c-ares closes the socket
        watches_.erase(it);
        return;
    }
    // A new socket gets a Watch; arm then starts a wait only for each side that is wanted and not
    // already in flight.
    if (it == watches_.end()) it = watches_.emplace(fd, std::make_shared<Watch>(strand_, fd)).first;
    it->second->want_read = readable;
    it->second->want_write = writable;
    arm(it->second);
}

void AresChannel::arm(const std::shared_ptr<Watch>& watch) {
    std::weak_ptr<AresChannel> weak = weak_from_this();
    // Holds a weak pointer, so a pending wait does not keep the channel alive; the in-flight flag
    // is cleared first, so arm can start a new wait.
    auto on_ready = [weak, watch](bool read_side) {
        return [weak, watch, read_side](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!self) return;
            (read_side ? watch->reading : watch->writing) = false;
            if (watch->closed || ec) return;
            // Processes only the side that became ready; the other is passed as ARES_SOCKET_BAD.
            ares_process_fd(self->channel_, read_side ? watch->fd : ARES_SOCKET_BAD,
                            read_side ? ARES_SOCKET_BAD : watch->fd);
            // Processing may have closed the watch through socket_state; it is re-armed only if
            // still open, and the timer is recomputed since timeouts may have moved.
            if (!watch->closed) self->arm(watch);
            self->update_timer();
        };
    };
    if (watch->want_read && !watch->reading) {
        watch->reading = true;
        watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read, on_ready(true));
    }
    if (watch->want_write && !watch->writing) {
        watch->writing = true;
        watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write, on_ready(false));
    }
}

void AresChannel::update_timer() {
    timeval buffer{};
    // With no maximum, ares_timeout gives the time to the next c-ares timeout, or null when
    // nothing is pending, in which case the timer is cancelled.
    const timeval* next = ares_timeout(channel_, nullptr, &buffer);
    if (!next) {
        timer_.cancel();
        return;
    }
    // expires_after cancels the previous wait, whose handler sees an error and returns without
    // processing.
    timer_.expires_after(std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec));
    std::weak_ptr<AresChannel> weak = weak_from_this();
    timer_.async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || ec) return;
        // Both sockets BAD: c-ares only handles expired timeouts.
        ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        self->update_timer();
    });
}

asio::awaitable<Result<std::vector<IpAddress>>> AresChannel::lookup_ip(std::string host, IpFamily family) {
    using Signature = void(Result<std::vector<IpAddress>>);
    auto self = shared_from_this();
    return asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        [self, host = std::move(host), family](auto handler) mutable {
            // The awaiting coroutine's executor is captured for the completion, falling back to
            // the strand; the query itself is dispatched onto the strand.
            asio::any_io_executor executor = asio::get_associated_executor(handler, self->strand_);
            asio::dispatch(self->strand_, [self, host = std::move(host), family, executor,
                                           handler = asio::any_completion_handler<Signature>(std::move(handler))]() mutable {
                ares_addrinfo_hints hints{};
                // Any other family gives AF_UNSPEC, asking for both IPv4 and IPv6; NOSORT keeps
                // the resolver's order.
                hints.ai_family = family == IpFamily::v4 ? AF_INET : family == IpFamily::v6 ? AF_INET6 : AF_UNSPEC;
                hints.ai_flags = ARES_AI_NOSORT;
                // The raw operation is freed by IpOperation::done, which c-ares calls once for
                // this query.
                auto* op = new IpOperation{self, std::move(handler), executor};
                ares_getaddrinfo(self->channel_, host.c_str(), nullptr, &hints, &IpOperation::done, op);
                // Rescheduling right after starting the query makes its timeout drive the timer.
                self->update_timer();
            });
        },
        asio::use_awaitable);
}

asio::awaitable<Result<std::vector<std::string>>> AresChannel::lookup_txt(std::string name, std::size_t limit) {
    using Signature = void(Result<std::vector<std::string>>);
    auto self = shared_from_this();
    return asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        [self, name = std::move(name), limit](auto handler) mutable {
            asio::any_io_executor executor = asio::get_associated_executor(handler, self->strand_);
            asio::dispatch(self->strand_, [self, name = std::move(name), limit, executor,
                                           handler = asio::any_completion_handler<Signature>(std::move(handler))]() mutable {
                auto* op = new TxtOperation{self, limit, std::move(handler), executor};
                // Queries class IN, type TXT; the raw answer is parsed in TxtOperation::done,
                // which also frees op.
                ares_query(self->channel_, name.c_str(), ns_c_in, ns_t_txt, &TxtOperation::done, op);
                self->update_timer();
            });
        },
        asio::use_awaitable);
}

}  // namespace p2p::transport
