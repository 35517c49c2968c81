// Session: the owner's handle on the session machinery.
#include "p2p/yamux/session.hpp"

#include "p2p/stream/stream_errors.hpp"

namespace p2p::yamux {

namespace asio = boost::asio;

// The core is shared with every Stream handed out, so it outlives this handle while streams
// remain. start() runs only after make_shared has given the core an owner, because its loops call
// shared_from_this().
Session::Session(ByteStreamPtr inner, Role role, YamuxConfig config)
    : core_(std::make_shared<SessionCore>(std::move(inner), role, config)) {
    core_->start();
}

Session::~Session() {
    // core_ is null in a moved-from Session, so destroying one ends nothing.
    if (core_) core_->shutdown();
}

asio::awaitable<Result<StreamPtr>> Session::open_stream() {
    // The local copy keeps the core alive across the suspension even if the Session is moved or
    // destroyed meanwhile.
    auto core = core_;
    auto state = co_await core->open();
    if (!state) co_return state.error().context("Failed to open yamux stream");
    co_return std::make_unique<Stream>(core, std::move(*state));
}

std::optional<Result<StreamPtr>> Session::poll_accept(const rt::Waker& waker) {
    if (auto state = core_->take_inbound()) return Result<StreamPtr>(std::make_unique<Stream>(core_, std::move(state)));
    if (core_->closed()) return Result<StreamPtr>(core_->close_reason());
    // Only one waker is kept; a later poll replaces the earlier one.
    core_->set_accept_waker(waker);
    return std::nullopt;
}

asio::awaitable<Result<StreamPtr>> Session::accept() {
    auto core = core_;
    for (;;) {
        if (auto state = core->take_inbound()) co_return std::make_unique<Stream>(core, std::move(state));
        if (core->closed()) co_return core->close_reason();
        // Woken by a new inbound stream and by terminate(), so the loop rechecks both conditions.
        co_await core->inbound_signal().wait();
    }
}

asio::awaitable<Result<void>> Session::close() {
    auto core = core_;
    // The normal code keeps queued frames, so the go-away goes out after them.
    core->terminate(Error("yamux session closed locally", make_error_code(StreamError::closed)), GoAwayCode::normal);
    co_await core->wait_writer_done();
    // Set by the write-deadline handler, which aborts the inner stream instead of letting the
    // flush finish.
    if (core->write_timed_out()) {
        co_return stream_error(StreamError::timed_out, "yamux session aborted: the peer read nothing for the write time-out");
    }
    co_return Result<void>{};
}

}  // namespace p2p::yamux
