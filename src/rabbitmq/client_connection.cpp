// ClientConnection: dials, hands the connection to its I/O thread, and passes
// its requests on to that thread.
#include <sys/eventfd.h>

#include <cerrno>

#include "rabbitmq/amqp_client.hpp"
#include "rabbitmq/connection_core.hpp"
#include "rabbitmq/dial.hpp"

namespace tillpod::rabbitmq {

Error notOpenError() { return Error("Exception (504) Reason: \"channel/connection is not open\"", kNotOpenCode); }

// Tells passing failures from refusals that would only repeat. A 406 gives false, so
// Channel::attempt logs it; a negative code, 320 or the not-open code gives true.
bool mayRetry(const Error& error) {
    constexpr int kConnectionForced = 320;
    // Negative codes are rabbitmq-c's: sockets, time-outs, TLS, lost connections.
    return error.code() < 0 || error.code() == kConnectionForced || error.code() == kNotOpenCode;
}

Result<std::shared_ptr<ClientConnection>> ClientConnection::open(std::string_view uri,
                                                                 const ConnectionSettings& settings) {
    auto dialed = detail::dial(uri, settings);
    if (!dialed) return fail(dialed.error());

    auto core = std::make_shared<detail::ConnectionCore>();
    core->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Still owned by `dialed` at this point, the connection state is freed by this return.
    if (!core->wake) return failErrno(errno, "eventfd");
    core->heartbeat = dialed->heartbeat;
    core->heartbeats = HeartbeatClock(dialed->heartbeat, HeartbeatClock::Clock::now());
    core->rpcTimeout = settings.rpcTimeout;
    core->callLimit = std::chrono::milliseconds(settings.rpcTimeout) + kCallMargin;
    // Read before release() below, which leaves `dialed` without the state.
    core->socketFd = amqp_get_sockfd(dialed->state.get());
    core->state = dialed->state.release();
    // Started last, so that run() finds every field above filled in. It gets a plain pointer,
    // because a shared one would let the thread keep its own core alive; the destructor joins it
    // before letting go of the core.
    core->thread = std::thread([core = core.get()] { core->run(); });
    return std::make_shared<ClientConnection>(std::move(core));
}

ClientConnection::ClientConnection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

// The result of close() doesn't matter here, as the connection may have ended already. The join
// does: destroying a std::thread that is still joinable terminates the process.
ClientConnection::~ClientConnection() {
    (void)close();
    if (core_->thread.joinable()) core_->thread.join();
}

Result<std::shared_ptr<ClientChannel>> ClientConnection::openChannel() {
    using Opened = Result<std::shared_ptr<ClientChannel>>;
    auto core = core_;
    // Works in two steps: this function starts the open on the I/O thread, and the inner callback
    // completes the request with the handle or the error.
    return core_->ask<std::shared_ptr<ClientChannel>>([core](std::function<void(Opened)> done) {
        core->openChannel([core, done](Result<std::shared_ptr<detail::ChannelState>> opened) {
            if (!opened) return done(fail(opened.error()));
            // Made here, on the I/O thread, before any delivery can look for it.
            auto channel = std::make_shared<ClientChannel>(core, *opened);
            (*opened)->handle = channel;
            done(std::move(channel));
        });
    });
}

// Asks the I/O thread for a clean close; watchers learn of the end through the core's CloseSignal.
Status ClientConnection::close() {
    auto core = core_;
    return core_->ask<void>([core](std::function<void(Status)> done) { core->closeConnection(std::move(done)); });
}

bool ClientConnection::isClosed() const { return core_->closed.isClosed(); }

std::optional<CloseReason> ClientConnection::waitClosed(std::stop_token stop) const { return core_->closed.wait(stop); }

std::chrono::seconds ClientConnection::heartbeat() const { return core_->heartbeat; }

std::optional<CloseReason> ClientConnection::closeReason() const { return core_->closed.reason(); }

void ClientConnection::onClose(CloseSignal::Listener listener) const { core_->closed.onClose(std::move(listener)); }

}  // namespace tillpod::rabbitmq
