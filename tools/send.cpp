// qxmsg send: a client for a service that speaks framed messages. Lines are packed as pack
// packs them and each message goes out as soon as its line is read; what the service sends
// back is listed as dump lists it, while the lines are still being read. When the input ends
// the connection is half-closed, and send ends when the service closes its side, or once the
// --timeout after the input's end has passed. SIGINT and SIGTERM end it at its next wait, with
// what it listed and its summary; what it listed is written out before each wait, so nothing
// listed is held back.
#include "listing.h"
#include "net.h"
#include "pack_text.h"
#include "report.h"
#include "stop.h"
#include "tool.h"
#include "writer.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <ctime>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace qxmsg_tool {
namespace {

// A stop request seen at a wait: the session ends where it is.
struct Stopped {};

class Session {
  public:
    Session(const Address &address, FrameEvents &listing, std::optional<timespec> timeout)
        : address_(address), listing_(listing), timeout_(timeout), fd_(connect(address)) {}
    ~Session() { close(fd_); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Sends all n bytes, listing replies while the service does not take more.
    void send_all(const uint8_t *bytes, std::size_t n);
    // Up to n bytes of input, listing replies while waiting for them; 0 at its end.
    std::size_t read_input(const Input &input, char *into, std::size_t n);
    // Half-closes, then lists replies until the service closes or the timeout has passed;
    // returns the replies' totals.
    const Totals &finish();
    // Ends the listing where it is, after a stop; returns the replies' totals.
    const Totals &stop();

  private:
    static int connect(const Address &address);
    // Waits for `events` on the socket or for the input (none: -1), for at most `timeout`
    // (null: no limit), listing the replies that arrive; true when the input is ready. A stop
    // request ends it with Stopped.
    bool wait(short events, int input_fd = -1, const timespec *timeout = nullptr);
    void take_replies();

    const Address &address_;
    FrameEvents &listing_;
    const std::optional<timespec> timeout_; // of the wait for replies after the input
    int fd_;
    bool closed_ = false; // the service's end of file was read
    FrameScanner scanner_;
};

int Session::connect(const Address &address) {
    int error = 0;
    int fd = connect_to(address, &error);
    if (fd >= 0) {
        pollfd done{fd, POLLOUT, 0};
        wait_for({&done, 1});
        error = socket_error(fd);
    }
    if (error) {
        if (fd >= 0)
            close(fd);
        errno = error;
        throw Failure(errno_text("cannot connect to " + address.text));
    }
    return fd;
}

bool Session::wait(short events, int input_fd, const timespec *timeout) {
    // Once the service has closed its side, only writing is waited for, if at all.
    const short want = closed_ ? static_cast<short>(events & ~POLLIN) : events;
    pollfd fds[] = {{want ? fd_ : -1, want, 0}, {input_fd, POLLIN, 0}, output_watch()};
    finish_out();
    wait_for(fds, timeout);
    if (stop_requested())
        throw Stopped{};
    end_if_reader_gone(fds[2]);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
        take_replies();
    return fds[1].revents != 0;
}

void Session::take_replies() {
    while (!closed_) {
        int got = scanner_.feed_from(fd_);
        if (got > 0) {
            scanner_.scan(listing_);
        } else if (got == 0) {
            closed_ = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else {
            throw Failure(errno_text("cannot read from " + address_.text));
        }
    }
}

void Session::send_all(const uint8_t *bytes, std::size_t n) {
    while (n > 0) {
        ssize_t sent = ::send(fd_, bytes, n, MSG_NOSIGNAL);
        if (sent > 0) {
            bytes += sent;
            n -= static_cast<std::size_t>(sent);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            wait(POLLIN | POLLOUT);
        } else {
            throw Failure(errno_text("cannot send to " + address_.text));
        }
    }
}

std::size_t Session::read_input(const Input &input, char *into, std::size_t n) {
    // A regular file is always ready, so a stop is looked for here; a pipe or terminal may
    // wait while replies come in.
    if (stop_requested())
        throw Stopped{};
    while (!input.regular() && !wait(POLLIN, input.fd())) {
    }
    return input.read_some(into, n);
}

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

constexpr long kNanosPerSecond = 1000000000;

timespec later(const timespec &from, const timespec &by) {
    timespec sum{from.tv_sec + by.tv_sec, from.tv_nsec + by.tv_nsec};
    if (sum.tv_nsec >= kNanosPerSecond) {
        sum.tv_nsec -= kNanosPerSecond;
        ++sum.tv_sec;
    }
    return sum;
}

// The time from `from` to `to`, or zero when `to` is not later.
timespec time_left(const timespec &from, const timespec &to) {
    timespec left{to.tv_sec - from.tv_sec, to.tv_nsec - from.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_nsec += kNanosPerSecond;
        --left.tv_sec;
    }
    return left.tv_sec < 0 ? timespec{0, 0} : left;
}

const Totals &Session::finish() {
    if (shutdown(fd_, SHUT_WR) != 0)
        throw Failure(errno_text("cannot end the input to " + address_.text));
    const timespec deadline = timeout_ ? later(now(), *timeout_) : timespec{};
    while (!closed_) {
        if (!timeout_) {
            wait(POLLIN);
            continue;
        }
        const timespec left = time_left(now(), deadline);
        if (left.tv_sec == 0 && left.tv_nsec == 0)
            break; // what came until then is the reply; a frame cut there is its partial tail
        wait(POLLIN, -1, &left);
    }
    return stop();
}

const Totals &Session::stop() {
    scanner_.finish(listing_);
    return scanner_.totals();
}

// --timeout SECONDS: a number of seconds, fractions allowed, from 0 to a year.
std::optional<timespec> parse_timeout(const Operands &operands) {
    auto given = operands.options.find(kTimeoutOption.name);
    if (given == operands.options.end())
        return std::nullopt;
    const std::string &text = given->second;
    double seconds = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    constexpr double kMaxSeconds = 366.0 * 24 * 3600;
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
        seconds < 0 || seconds > kMaxSeconds)
        throw UsageError("bad --timeout '" + text + "': want a number of seconds from 0 to " +
                         std::to_string(static_cast<long>(kMaxSeconds)));
    const double whole = std::floor(seconds);
    return timespec{static_cast<time_t>(whole),
                    static_cast<long>((seconds - whole) * kNanosPerSecond)};
}

template <typename Output>
int send(const Address &address, const Input &input, const Selection &selection,
         std::optional<timespec> timeout) {
    Output output(selection);
    Session session(address, output, timeout);
    StreamWriter writer([&](const uint8_t *bytes, std::size_t n) { session.send_all(bytes, n); });
    TextReader lines([&](char *into, std::size_t n) {
        writer.drain();
        return session.read_input(input, into, n);
    });
    try {
        const uint64_t bad_lines = pack_lines(lines, writer, "qxmsg send", input.name());
        const Totals &totals = session.finish();
        output.finish(totals);
        return bad_lines ? kExitProblem : stream_status(totals);
    } catch (const Stopped &) {
        // Nothing more is sent or waited for; the replies so far are listed and summed up.
        const Totals &totals = session.stop();
        output.finish(totals);
        return stream_status(totals);
    }
}

} // namespace

int run_send(const Operands &operands) {
    if (operands.values.empty() || operands.values.size() > 2)
        throw UsageError("want ADDR and at most one FILE");
    const Selection selection(operands);
    const std::optional<timespec> timeout = parse_timeout(operands);
    const Address address = parse_address(operands.values[0]);
    auto command = operands.has(kJsonOption.name) ? send<JsonListing> : send<Listing>;
    std::vector<std::string> input(operands.values.begin() + 1, operands.values.end());
    std::signal(SIGPIPE, SIG_IGN);
    // Alive up to the last write, so that a stop ends the summary's wait for room as well.
    StopSignals stops;
    return run_on_input(input,
                        [&](const Input &in) { return command(address, in, selection, timeout); });
}

} // namespace qxmsg_tool
