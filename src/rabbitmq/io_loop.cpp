// The connection's I/O thread: it sleeps in poll() on the socket and an
// eventfd, runs the work other threads post, reads what the broker sends,
// keeps the heartbeats and the requests' time limits, and ends the connection.
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "common/logger.hpp"
#include "common/strprintf.hpp"
#include "rabbitmq/amqp_wire.hpp"
#include "rabbitmq/connection_core.hpp"

namespace tillpod::rabbitmq::detail {

namespace {

// Frames handled in one wake-up of the loop at most. A broker that floods the
// connection (a backlog pushed onto a consumer without a prefetch limit) keeps
// rabbitmq-c's buffer full: without a budget the loop would never get back to
// heartbeats and posted work.
constexpr int kFramesPerWake = 256;

}  // namespace

void failCalls(std::deque<PendingCall>& calls, const Error& error) {
    for (auto& call : std::exchange(calls, {})) call.done(tillpod::fail(error));
}

bool ConnectionCore::post(std::function<void()> work) {
    bool wasIdle = false;
    {
        std::lock_guard lock(requestsMutex);
        if (!accepting) return false;
        wasIdle = requests.empty();
        requests.push_back(std::move(work));
    }
    // One wake-up per batch: the I/O thread takes the whole queue at once.
    if (wasIdle) {
        const std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }
    return true;
}

void ConnectionCore::run() {
    ioThread.store(std::this_thread::get_id());
    // Log entries of this thread (a consumer's, a failed publish) never wait
    // for the log's destination.
    const NonBlockingLogScope nonBlockingLog;
    // Whatever a consumer or a posted request throws (say, memory running out)
    // ends this connection, which is then redialled, and not the process.
    try {
        loop();
    } catch (const std::exception& thrown) {
        ioThreadFailed(thrown.what());
    } catch (...) {
        ioThreadFailed("unknown exception");
    }
    std::vector<std::function<void()>> late;
    {
        std::lock_guard lock(requestsMutex);
        accepting = false;
        late.swap(requests);
    }
    running.clear();
    for (auto& request : late) {  // each fails: the connection is gone
        try {
            request();
        } catch (...) {
        }
    }
    ioThread.store(std::thread::id{});
}

void ConnectionCore::ioThreadFailed(const char* what) {
    logPrintf("AMQP connection ended by an error on its I/O thread: %s", what);
    failConnection(Error(std::string("error on the connection's I/O thread: ") + what));
}

void ConnectionCore::loop() {
    while (alive()) {
        runRequests();
        if (!alive() || !checkDeadlines() || !keepAlive()) break;
        // Frames that the library already holds (read during an earlier wake,
        // say the deliveries right behind a consume-ok) do not make the socket
        // readable: handle them before sleeping.
        int budget = kFramesPerWake;
        if (!readFrames(budget, /*readSocket=*/false)) break;
        // Budget spent with frames still buffered: only look for posted work
        // and due heartbeats, then come straight back.
        const bool backlog = budget == 0 && framesBuffered();
        if (!backlog) amqp_maybe_release_buffers(state);

        pollfd waiting[2] = {{amqp_get_sockfd(state), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        const int ready = ::poll(waiting, 2, backlog ? 0 : pollTimeoutMs());
        if (ready < 0 && errno != EINTR) {
            failConnection(Error::fromErrno(errno, "poll"));
            break;
        }
        if (waiting[1].revents != 0) {
            std::uint64_t count;
            (void)!::read(wake.get(), &count, sizeof count);
        }
        if (ready > 0 && waiting[0].revents != 0) heartbeats.received(HeartbeatClock::Clock::now());
        // Read when the socket says so, and when the loop woke by itself: a
        // TLS layer may hold data that the socket no longer shows.
        if (!backlog && (ready == 0 || waiting[0].revents != 0)) {
            budget = kFramesPerWake;
            if (!readFrames(budget, /*readSocket=*/true)) break;
        }
    }
}

void ConnectionCore::runRequests() {
    // Two vectors trade places, so that neither allocates once warm.
    {
        std::lock_guard lock(requestsMutex);
        if (requests.empty()) return;
        running.swap(requests);
    }
    for (auto& request : running) request();
    running.clear();
}

bool ConnectionCore::nextFrame(amqp_frame_t& frame, bool& got) {
    // One microsecond, not zero: rabbitmq-c 0.10 reads a zero timeval as
    // "immediately" and 0.11 as "now"; both read this one as "almost now".
    timeval almostNow{0, 1};
    const int status = amqp_simple_wait_frame_noblock(state, &frame, &almostNow);
    got = status == AMQP_STATUS_OK;
    if (got || status == AMQP_STATUS_TIMEOUT) return true;
    failConnection(libraryError(status));
    return false;
}

bool ConnectionCore::framesBuffered() const {
    return alive() && (amqp_frames_enqueued(state) || amqp_data_in_buffer(state));
}

bool ConnectionCore::readFrames(int& budget, bool readSocket) {
    // With `readSocket` the first frame may come from the socket; the others
    // only while the library holds more. A frame cut in two by the buffer's
    // end makes the library read the socket again, which a flood would do for
    // ever: hence the budget.
    bool any = false;
    while (alive() && budget > 0 && (readSocket || framesBuffered())) {
        readSocket = false;
        amqp_frame_t frame;
        bool got = false;
        if (!nextFrame(frame, got)) return false;
        // Only part of a frame was there: the rest comes with the next read.
        if (!got) break;
        --budget;
        any = true;
        handleFrame(frame);
    }
    if (any && alive()) heartbeats.received(HeartbeatClock::Clock::now());
    return alive();
}

bool ConnectionCore::keepAlive() {
    const auto now = HeartbeatClock::Clock::now();
    // A broker under a resource alarm may stop reading and go quiet; it said
    // so, so its silence alone does not end the connection. A dead socket
    // still does (a failed send or read).
    if (blocked) heartbeats.received(now);
    if (heartbeats.lost(now)) {
        failConnection(Error(strprintf("missed heartbeats: nothing from the broker for %lld ms",
                                       static_cast<long long>(heartbeats.interval().count()) *
                                           HeartbeatClock::kMissedIntervals),
                             AMQP_STATUS_HEARTBEAT_TIMEOUT));
        return false;
    }
    if (!heartbeats.heartbeatDue(now)) return true;
    return sendHeartbeat().has_value();
}

bool ConnectionCore::checkDeadlines() {
    const auto now = HeartbeatClock::Clock::now();
    const auto overdue = [&](const std::deque<PendingCall>& calls) {
        return !calls.empty() && calls.front().deadline <= now;
    };
    const auto late = [&] {
        return Error(strprintf("no answer from the broker within %lld ms", static_cast<long long>(rpcTimeout.count())),
                     AMQP_STATUS_TIMEOUT);
    };
    if (overdue(pending)) {
        // connection.close unanswered: it was asked for, so the end is clean.
        failCalls(pending, late());
        endCleanly();
        return false;
    }
    for (const auto& [id, open] : channels) {
        // A late answer would complete the wrong request: the connection ends.
        if (overdue(open->pending)) {
            failConnection(late());
            return false;
        }
    }
    return true;
}

int ConnectionCore::pollTimeoutMs() const {
    const auto now = HeartbeatClock::Clock::now();
    auto wait = heartbeats.untilNextCheck(now);
    const auto consider = [&](const std::deque<PendingCall>& calls) {
        if (calls.empty()) return;
        const auto left = std::max(calls.front().deadline - now, HeartbeatClock::Clock::duration::zero());
        if (!wait || left < *wait) wait = left;
    };
    consider(pending);
    for (const auto& [id, open] : channels) consider(open->pending);
    if (!wait) return -1;
    // Rounded up: waking a little early would only mean another wait.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

void ConnectionCore::endChannels(const CloseReason& reason) {
    for (auto& [id, open] : std::exchange(channels, {})) open->end(reason);
}

void ConnectionCore::failConnection(const Error& error) {
    if (state == nullptr) return;
    if (closing) {
        // The close was asked for: whatever went wrong on the way, the end is
        // clean (the close's own call hears of the error).
        failCalls(pending, error);
        endCleanly();
        return;
    }
    forgetSocket();
    amqp_destroy_connection(state);
    state = nullptr;
    closed.close(error);
    endChannels(error);
    failCalls(pending, error);
}

void ConnectionCore::endCleanly() {
    if (state == nullptr) return;
    forgetSocket();
    amqp_destroy_connection(state);
    state = nullptr;
    closed.close(std::nullopt);
    endChannels(std::nullopt);
    failCalls(pending, notOpenError());
}

}  // namespace tillpod::rabbitmq::detail
