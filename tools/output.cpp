// Standard output: one buffer, written with write(2). A descriptor that would block is waited
// on with poll, as a blocking write would wait. While stop signals are caught, every write
// waits for room first and takes no more than a pipe accepts whole, so that it cannot block
// past a stop request.
#include "output.h"

#include "stop.h"
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qxmsg_tool {
namespace {

class Output {
  public:
    void write(std::string_view bytes) {
        if (buffer_.size() + bytes.size() > kIoBlock)
            flush();
        if (bytes.size() >= kIoBlock)
            send(bytes);
        else
            buffer_ += bytes;
    }

    void buffer(std::string_view bytes) { buffer_ += bytes; }

    void flush() {
        send(buffer_);
        buffer_.clear();
    }

    bool failed() const { return failed_; }

  private:
    void send(std::string_view bytes) {
        while (!bytes.empty() && !given_up_) {
            const bool careful = stop_signals_caught() && !is_regular_file(STDOUT_FILENO);
            if (careful && !wait_for_room()) {
                given_up_ = true; // a stop came and the reader takes no more now
                return;
            }
            std::size_t step =
                careful ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size();
            ssize_t put = ::write(STDOUT_FILENO, bytes.data(), step);
            if (put >= 0) {
                bytes.remove_prefix(static_cast<std::size_t>(put));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Someone else's non-blocking descriptor: wait as a blocking write would.
                if (!wait_for_room())
                    given_up_ = true; // only a stop request ends that wait
            } else if (errno != EINTR) {
                failed_ = true;
                throw Failure(errno_text("cannot write the output"));
            }
        }
    }

    static bool wait_for_room() {
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        return wait_for({&out, 1});
    }

    std::string buffer_;
    bool given_up_ = false; // the rest of the output is given up after a stop request
    bool failed_ = false;   // a write failed
};

Output output;

} // namespace

void write_out(const void *data, std::size_t n) {
    output.write({static_cast<const char *>(data), n});
}

void print_out(const char *format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        throw Failure(errno_text("cannot format the output"));
    }
    if (static_cast<std::size_t>(length) < sizeof small) {
        va_end(again);
        write_out(small, static_cast<std::size_t>(length));
        return;
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    write_out(text.data(), static_cast<std::size_t>(length));
}

void finish_out() {
    output.flush();
}

void finish_out_quietly() noexcept {
    if (output.failed())
        return;
    try {
        output.flush();
    } catch (const std::exception &) {
        // The command is failing already; its own reason is the one to report.
    }
}

void buffer_out(std::string_view text) {
    output.buffer(text);
}

pollfd output_watch() {
    struct stat st;
    bool has_reader =
        fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    // No events asked for: poll reports POLLERR and POLLHUP all the same.
    return {has_reader ? STDOUT_FILENO : -1, 0, 0};
}

void end_if_reader_gone(const pollfd &watch) {
    if (watch.fd < 0 || !(watch.revents & (POLLERR | POLLHUP)))
        return;
    raise(SIGPIPE);
    errno = EPIPE;
    throw Failure(errno_text("cannot write the output"));
}

} // namespace qxmsg_tool
