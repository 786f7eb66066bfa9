// Reading a stream input. The waits of a followed input go through wait_for(), so that a stop
// request ends them, and they watch the output too, so that `dump --follow F | head` ends
// when head does, without waiting for F to grow.
#include "source.h"

#include "stop.h"

#include <algorithm>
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
        const bool followed_file = follow_ && input_.regular();
        // Looked at before each read, so that a file rewritten whole while it was waited on
        // is not read on from the old offset.
        if (followed_file && rewritten()) {
            truncated_ = true;
            return 0;
        }
        std::size_t got = input_.read_some(into, n);
        if (!followed_file || got) {
            if (followed_file)
                remember(into, got);
            return got;
        }
        wait_for_growth();
    }
}

bool StreamSource::restart() {
    if (!truncated_)
        return false;
    truncated_ = false;
    seen_size_ = 0;
    if (lseek(input_.fd(), 0, SEEK_SET) < 0)
        throw Failure(errno_text("cannot read " + input_.name()));
    return true;
}

// The file is now shorter than what has been read of it, as tail -f tells a truncation, or
// the bytes read last are no longer there, as when it was truncated and written again at once.
bool StreamSource::rewritten() const {
    struct stat st;
    off_t at = lseek(input_.fd(), 0, SEEK_CUR);
    if (fstat(input_.fd(), &st) != 0 || at < 0)
        return false;
    if (st.st_size < at)
        return true;
    std::array<char, 16> now;
    auto size = static_cast<off_t>(seen_size_);
    return seen_size_ && (pread(input_.fd(), now.data(), seen_size_, at - size) != size ||
                          !std::equal(now.begin(), now.begin() + size, seen_.begin()));
}

void StreamSource::remember(const void *bytes, std::size_t n) {
    const char *from = static_cast<const char *>(bytes);
    std::size_t keep = std::min(seen_.size() - std::min(n, seen_.size()), seen_size_);
    std::copy(seen_.begin() + static_cast<std::ptrdiff_t>(seen_size_ - keep),
              seen_.begin() + static_cast<std::ptrdiff_t>(seen_size_), seen_.begin());
    std::size_t take = std::min(n, seen_.size());
    std::copy(from + n - take, from + n, seen_.begin() + static_cast<std::ptrdiff_t>(keep));
    seen_size_ = keep + take;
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
