/*
 * Turns termination signals into ordinary calls on the Qt event loop. The signal handler writes
 * the signal's number as one byte into a pipe, the socket notifier wakes the loop, and drain()
 * passes each byte to the owner's handler. The write end is a process-wide variable, since a
 * signal handler has no object to work with.
 */
#include "LoginItem/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace sentrel {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler may only write to the pipe; everything else happens on the main thread.
std::atomic<int> gWriteEnd{-1};

extern "C" void onTerminationSignal(int signal) {
    // write() may change errno, and the interrupted code may be about to read it.
    const int saved = errno;
    const int fd = gWriteEnd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> handler)
    : handler_(std::move(handler)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readEnd_.reset(fds[0]);
    writeEnd_.reset(fds[1]);
    // Published before the handlers are installed, so the first signal already finds the pipe.
    gWriteEnd.store(writeEnd_.get());

    notifier_ = std::make_unique<QSocketNotifier>(readEnd_.get(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { drain(); });

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_ = true;
    for (int signal : kSignals)
        installed_ = ::sigaction(signal, &action, nullptr) == 0 && installed_;
}

// The default actions return before the descriptor is withdrawn, and the members close the pipe
// only after that.
TerminationSignals::~TerminationSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
    gWriteEnd.store(-1);
}

void TerminationSignals::drain() {
    unsigned char received[16];
    ssize_t n;
    // The read end does not block, so the loop stops once the pipe is empty. Two signals waiting
    // mean two calls.
    while ((n = ::read(readEnd_.get(), received, sizeof received)) > 0) {
        for (ssize_t i = 0; i < n; ++i)
            if (handler_) handler_(received[i]);
    }
}

const char* TerminationSignals::nameOf(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

}  // namespace sentrel
