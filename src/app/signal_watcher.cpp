#include "app/signal_watcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/logger.hpp"
#include "common/process_exit.hpp"

namespace tillpod {

namespace {

constexpr int kShutdownSignals[] = {SIGINT, SIGTERM, SIGQUIT};

// Write end of the pipe the handler wakes the watcher through.
int shutdownPipe = -1;

// Runs on whichever thread the signal lands on; only async-signal-safe calls.
void onShutdownSignal(int) {
    const int saved = errno;
    const char signalled = 1;
    // Non-blocking: when the pipe is full a wake-up is pending already.
    (void)!::write(shutdownPipe, &signalled, 1);
    errno = saved;
}

}  // namespace

void startSignalWatcher(udev::MonitorStopHandle monitor) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fatal("Unable to create the signal watcher's pipe");
    (void)::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    shutdownPipe = ends[1];

    // A handler rather than a signal mask: threads that are already running
    // (queue servers, libraries' helpers) keep whatever mask they have, and the
    // handler still takes the signal on any of them.
    struct sigaction action {};
    action.sa_handler = onShutdownSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : kShutdownSignals) sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (const int signal : kShutdownSignals) ::sigaction(signal, &action, nullptr);

    // Owned by the process for its whole life by design: it ends the process.
    std::thread([readEnd = ends[0], monitor = std::move(monitor)] {
        char signalled = 0;
        while (::read(readEnd, &signalled, 1) < 0 && errno == EINTR) {
        }
        logPrint("Shutting down Tillpod...");
        monitor.stop();
        endProcess(0);
    }).detach();

    // The signals may have been blocked in this thread by whoever started the
    // process; they must reach the handler.
    sigset_t shutdown;
    sigemptyset(&shutdown);
    for (const int signal : kShutdownSignals) sigaddset(&shutdown, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &shutdown, nullptr);
}

}  // namespace tillpod
