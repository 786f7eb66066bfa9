// Standard output: one buffer, written with write(2). A descriptor that would block is waited
// on with poll, as a blocking write would wait. While stop signals are caught, every write
// waits for room first and takes no more than a pipe accepts whole, so that it cannot block
// past a stop request; after a stop the reader is given a grace while it goes on taking.
// Held output is written only as far as the output takes it at once, through a descriptor
// opened anew without blocking, so that the flag is not set on a description that a shell or
// another process shares.
#include "output.h"

#include "stop.h"
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qxmsg_tool {
namespace {

// Held output above this much capacity is given back once it has all been written.
constexpr std::size_t kKeptCapacity = 16 * kIoBlock;

timespec monotonic_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// What is left of the time from `start` to `start` + `seconds`, or nothing once it has passed.
bool time_left(const timespec &start, int seconds, timespec &left) {
    const timespec now = monotonic_now();
    long long ns =
        (start.tv_sec + seconds - now.tv_sec) * 1'000'000'000LL + (start.tv_nsec - now.tv_nsec);
    if (ns <= 0)
        return false;
    left = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    return true;
}

// A growing block of bytes. Unlike a string's, its room for text made in place is not cleared
// first: the listings of large payloads write their hex dumps there, some 18 KB for 4 KiB.
class Bytes {
  public:
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    const char *data() const { return data_.get(); }

    // Room for n more bytes at the end, which the caller fills.
    char *grow(std::size_t n) {
        if (n > capacity_ - size_)
            reallocate(std::max(size_ + n, 2 * capacity_));
        char *room = data_.get() + size_;
        size_ += n;
        return room;
    }
    void append(std::string_view bytes) {
        if (!bytes.empty())
            std::memcpy(grow(bytes.size()), bytes.data(), bytes.size());
    }
    void erase_front(std::size_t n) {
        std::memmove(data_.get(), data_.get() + n, size_ - n);
        size_ -= n;
    }
    void clear() { size_ = 0; }
    // Gives the memory back.
    void release() {
        data_.reset();
        size_ = capacity_ = 0;
    }

  private:
    void reallocate(std::size_t capacity) {
        auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ > 0)
            std::memcpy(fresh.get(), data_.get(), size_);
        data_ = std::move(fresh);
        capacity_ = capacity;
    }

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// How held output reaches the reader without waiting.
enum class HeldWrite {
    Plain,    // a descriptor that does not block: write as much as it takes
    Send,     // a socket: send with MSG_DONTWAIT
    Stepwise, // no such descriptor could be had: a pipe's atomic step after poll says room
};

class Output {
  public:
    void write(std::string_view bytes) {
        if (held_) {
            buffer_.append(bytes);
            if (held() >= kIoBlock)
                write_ready();
            return;
        }
        if (buffer_.size() + bytes.size() > kIoBlock)
            flush();
        if (bytes.size() >= kIoBlock)
            send(bytes);
        else
            buffer_.append(bytes);
    }

    // As write() leaves the buffer, but the n bytes are made in place by the caller.
    char *room(std::size_t n) {
        if (!held_ && buffer_.size() + n > kIoBlock)
            flush();
        return buffer_.grow(n);
    }
    void made() {
        if (held_ ? held() >= kIoBlock : buffer_.size() >= kIoBlock)
            flush();
    }

    void flush() {
        if (held_) {
            write_ready();
            return;
        }
        send({buffer_.data() + sent_, buffer_.size() - sent_});
        buffer_.clear();
        sent_ = 0;
    }

    void hold() {
        if (held_)
            return;
        flush();
        regular_ = is_regular_file(STDOUT_FILENO);
        const int flags = fcntl(STDOUT_FILENO, F_GETFL);
        struct stat st;
        if (regular_ || (flags >= 0 && (flags & O_NONBLOCK))) {
            how_ = HeldWrite::Plain; // a file never waits for a reader
        } else if (fstat(STDOUT_FILENO, &st) == 0 && S_ISSOCK(st.st_mode)) {
            how_ = HeldWrite::Send;
        } else {
            // A pipe, FIFO or terminal opened again: the same file, a description of our own.
            fd_ = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            how_ = fd_ >= 0 ? HeldWrite::Plain : HeldWrite::Stepwise;
            if (fd_ < 0)
                fd_ = STDOUT_FILENO;
        }
        held_ = true;
    }

    void release() { held_ = false; }
    bool holding() const { return held_; }

    std::size_t held() const { return buffer_.size() - sent_; }

    pollfd held_watch() const {
        const bool waits = held_ && !regular_;
        return {waits ? fd_ : -1, static_cast<short>(held() > 0 ? POLLOUT : 0), 0};
    }

    // Writes what the output takes now, without waiting.
    void write_ready() {
        while (held() > 0 && !given_up_) {
            const char *rest = buffer_.data() + sent_;
            ssize_t put = -1;
            if (how_ == HeldWrite::Send) {
                put = ::send(fd_, rest, held(), MSG_DONTWAIT);
            } else if (how_ == HeldWrite::Plain) {
                put = ::write(fd_, rest, held());
            } else {
                pollfd out{fd_, POLLOUT, 0};
                if (poll(&out, 1, 0) <= 0)
                    break;
                put = ::write(fd_, rest, std::min<std::size_t>(held(), PIPE_BUF));
            }
            if (put >= 0)
                sent_ += static_cast<std::size_t>(put);
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            else if (errno != EINTR)
                fail();
        }
        compact();
    }

    bool failed() const { return failed_; }

  private:
    void send(std::string_view bytes) {
        while (!bytes.empty() && !given_up_) {
            const bool careful = stop_signals_caught() && !is_regular_file(fd_);
            if (careful && !wait_for_room()) {
                given_up_ = true; // a stop came and the reader takes no more
                return;
            }
            std::size_t step =
                careful ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size();
            ssize_t put = ::write(fd_, bytes.data(), step);
            if (put >= 0) {
                bytes.remove_prefix(static_cast<std::size_t>(put));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking descriptor: wait as a blocking write would.
                if (!wait_for_room())
                    given_up_ = true; // only a stop request ends that wait
            } else if (errno != EINTR) {
                fail();
            }
        }
    }

    [[noreturn]] void fail() {
        failed_ = true;
        throw Failure(errno_text("cannot write the output"));
    }

    // Room for a write; false only when a stop came and then the reader took nothing for
    // the grace.
    bool wait_for_room() const {
        pollfd out{fd_, POLLOUT, 0};
        if (wait_for({&out, 1}))
            return true;
        const timespec start = monotonic_now();
        for (timespec left; time_left(start, kStopGraceSeconds, left);) {
            // The stop signals stay blocked here: one more changes nothing.
            int ready = ppoll(&out, 1, &left, nullptr);
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                throw Failure(errno_text("cannot wait"));
        }
        return false;
    }

    // Written bytes leave the buffer once they are half of it, so each byte moves at most once
    // more; a large buffer emptied is given back.
    void compact() {
        if (sent_ == buffer_.size()) {
            if (buffer_.capacity() > kKeptCapacity)
                buffer_.release();
            buffer_.clear();
            sent_ = 0;
        } else if (sent_ >= kIoBlock && sent_ >= buffer_.size() / 2) {
            buffer_.erase_front(sent_);
            sent_ = 0;
        }
    }

    Bytes buffer_;
    std::size_t sent_ = 0; // bytes at the buffer's front already written, while held
    int fd_ = STDOUT_FILENO;
    bool held_ = false;
    bool regular_ = false;
    HeldWrite how_ = HeldWrite::Plain;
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

char *out_room(std::size_t n) {
    return output.room(n);
}

void out_made() {
    output.made();
}

void hold_out() {
    output.hold();
}

void release_out() {
    output.release();
}

std::size_t held_out() {
    return output.held();
}

pollfd output_watch() {
    if (output.holding())
        return output.held_watch();
    // Standard output stays the same file for the whole run: looked at once, not at each wait.
    static const bool has_reader = [] {
        struct stat st;
        return fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    }();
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
