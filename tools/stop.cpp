// Stop requests: a handler that only sets a flag, and ppoll() with the stop signals let
// through, which closes the gap between looking at the flag and starting to wait. For epoll
// loops, a signalfd that shows a request still pending, so their one wait sees it.
#include "stop.h"

#include "tool.h"

#include <cerrno>
#include <sys/signalfd.h>
#include <unistd.h>

namespace qxmsg_tool {
namespace {

volatile std::sig_atomic_t stop_flag = 0;

bool watching = false;
sigset_t saved_mask; // the mask before the StopSignals object, restored after it
sigset_t wait_mask;  // the mask inside the waits: the stop signals let through
int request_fd = -1; // the signalfd of stop_request_fd(), once made

void request_stop(int) {
    stop_flag = 1;
}

sigset_t stop_set() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    return stops;
}

// A stop signal that came while blocked: a command that never waits must still see it.
bool stop_pending() {
    sigset_t pending;
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1);
}

} // namespace

StopSignals::StopSignals() {
    const sigset_t stops = stop_set();
    sigprocmask(SIG_BLOCK, &stops, &saved_mask);
    wait_mask = saved_mask;
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    struct sigaction action {};
    action.sa_handler = request_stop; // no SA_RESTART: a wait ends with EINTR
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM})
        sigaction(signal, &action, nullptr);
    watching = true;
}

StopSignals::~StopSignals() {
    // The handler stays, so that a request still pending is taken by it, not by the default
    // action that would end the process after its summary.
    watching = false;
    if (request_fd >= 0)
        close(request_fd);
    request_fd = -1;
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
}

bool stop_signals_caught() {
    return watching;
}

bool stop_requested() {
    return stop_flag || (watching && stop_pending());
}

int stop_request_fd() {
    if (watching && request_fd < 0) {
        const sigset_t stops = stop_set();
        request_fd = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
        if (request_fd < 0)
            throw Failure(errno_text("cannot watch for a stop"));
    }
    return request_fd;
}

void note_stop_request() {
    stop_flag = 1;
}

bool stop_request_seen() {
    return stop_flag;
}

bool wait_for(std::span<pollfd> fds, const timespec *timeout) {
    static constexpr timespec kNoWait{0, 0};
    for (;;) {
        int ready = ppoll(fds.data(), fds.size(), stop_requested() ? &kNoWait : timeout,
                          watching ? &wait_mask : nullptr);
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            throw Failure(errno_text("cannot wait"));
        // A stop request ended the wait, or another signal did: look again.
    }
}

} // namespace qxmsg_tool
