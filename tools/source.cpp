// Reading a stream input. The waits of a followed input go through wait_for(), so that a stop
// request ends them, and they watch the output too, so that `dump --follow F | head` ends
// when head does, without waiting for F to grow.
#include "source.h"

#include "stop.h"

#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qxmsg_tool {

StreamSource::StreamSource(const Input &input, bool follow)
    : input_(input), follow_(follow), live_(follow || !input.regular()) {
    if (!follow_ || !input_.regular())
        return;
    // Wakes the wait as soon as the file grows or shrinks; without it, the wait polls.
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(input_.fd());
    if (inotify_ >= 0 && inotify_add_watch(inotify_, path.c_str(), IN_MODIFY) < 0) {
        close(inotify_);
        inotify_ = -1;
    }
}

StreamSource::~StreamSource() {
    if (inotify_ >= 0)
        close(inotify_);
}

std::size_t StreamSource::read(void *into, std::size_t n) {
    for (;;) {
        if (live_)
            finish_out();
        if (follow_ && !input_.regular())
            wait_for_input();
        if (follow_ && stop_requested())
            return 0;
        std::size_t got = input_.read_some(into, n);
        if (got || !follow_ || !input_.regular())
            return got;
        if (truncated()) {
            truncated_ = true;
            return 0;
        }
        wait_for_growth();
    }
}

bool StreamSource::restart() {
    if (!truncated_)
        return false;
    truncated_ = false;
    if (lseek(input_.fd(), 0, SEEK_SET) < 0)
        throw Failure(errno_text("cannot read " + input_.name()));
    return true;
}

// As tail -f tells: the file is now shorter than what has been read of it.
bool StreamSource::truncated() const {
    struct stat st;
    off_t at = lseek(input_.fd(), 0, SEEK_CUR);
    return fstat(input_.fd(), &st) == 0 && at >= 0 && st.st_size < at;
}

// A blocking read could not see a stop request, so a followed pipe is polled first.
void StreamSource::wait_for_input() {
    pollfd fds[] = {{input_.fd(), POLLIN, 0}, output_watch()};
    while (!wait_for(fds))
        if (stop_requested())
            return;
    end_if_reader_gone(fds[1]);
}

void StreamSource::wait_for_growth() {
    pollfd fds[] = {{inotify_, POLLIN, 0}, output_watch()};
    const timespec timeout{inotify_ >= 0 ? 1 : 0, inotify_ >= 0 ? 0 : 100'000'000};
    if (!wait_for(fds, &timeout))
        return;
    end_if_reader_gone(fds[1]);
    char events[4096];
    while (inotify_ >= 0 && ::read(inotify_, events, sizeof events) > 0) {
    }
}

} // namespace qxmsg_tool
