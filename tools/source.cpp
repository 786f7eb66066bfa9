// Reading a stream input. While following, SIGINT and SIGTERM are blocked except inside the
// waits, so a stop request is seen at a wait and never cuts a read or a listing line short.
#include "source.h"

#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace qxmsg_tool {
namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM})
        sigaction(signal, &action, nullptr);
}

// Waits for one of the descriptors (none: the timeout alone) or a stop signal; false when a
// signal ended the wait.
bool wait_with_mask(pollfd *fds, nfds_t count, const timespec *timeout, const sigset_t &mask) {
    if (ppoll(fds, count, timeout, &mask) >= 0)
        return true;
    if (errno == EINTR)
        return false;
    throw Failure(errno_text("cannot wait for input"));
}

// A stop signal that came while blocked: an input that never runs dry never reaches a wait.
bool stop_pending() {
    sigset_t pending;
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1);
}

} // namespace

StreamSource::StreamSource(const Input &input, bool follow)
    : input_(input), follow_(follow), live_(follow || !input.regular()) {
    if (!follow_)
        return;
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &saved_mask_);
    wait_mask_ = saved_mask_;
    sigdelset(&wait_mask_, SIGINT);
    sigdelset(&wait_mask_, SIGTERM);
    catch_stop_signals();
    if (input_.regular()) {
        // Wakes the wait as soon as the file grows; without it, the wait polls.
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        std::string path = "/proc/self/fd/" + std::to_string(input_.fd());
        if (inotify_ >= 0 && inotify_add_watch(inotify_, path.c_str(), IN_MODIFY) < 0) {
            close(inotify_);
            inotify_ = -1;
        }
    }
}

StreamSource::~StreamSource() {
    if (inotify_ >= 0)
        close(inotify_);
    if (follow_)
        sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
}

std::size_t StreamSource::read(void *into, std::size_t n) {
    for (;;) {
        if (live_)
            finish_out();
        if (follow_ && !input_.regular())
            wait_for_input();
        if (stop_requested || (follow_ && stop_pending()))
            return 0;
        std::size_t got = input_.read_some(into, n);
        if (got || !follow_ || !input_.regular())
            return got;
        wait_for_growth();
    }
}

// A blocking read could not see a stop signal, so a followed pipe is polled with it first.
void StreamSource::wait_for_input() {
    pollfd input{input_.fd(), POLLIN, 0};
    while (!stop_requested)
        if (wait_with_mask(&input, 1, nullptr, wait_mask_) && input.revents)
            return;
}

void StreamSource::wait_for_growth() {
    pollfd change{inotify_, POLLIN, 0};
    const timespec timeout{inotify_ >= 0 ? 1 : 0, inotify_ >= 0 ? 0 : 100'000'000};
    if (!wait_with_mask(&change, inotify_ >= 0 ? 1 : 0, &timeout, wait_mask_))
        return;
    char events[4096];
    while (inotify_ >= 0 && ::read(inotify_, events, sizeof events) > 0) {
    }
}

} // namespace qxmsg_tool
