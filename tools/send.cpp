// qxmsg send: a client for a service that speaks framed messages. Lines are packed as pack
// packs them and each message goes out as soon as its line is read; what the service sends
// back is listed as dump lists it, while the lines are still being read. When the input ends
// the connection is half-closed, and send ends when the service closes its side. SIGINT and
// SIGTERM keep their usual effect, which ends send wherever it is: what it listed is written
// out before each wait, so nothing listed is held back.
#include "listing.h"
#include "net.h"
#include "pack_text.h"
#include "report.h"
#include "stop.h"
#include "tool.h"
#include "writer.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace qxmsg_tool {
namespace {

class Session {
  public:
    Session(const Address &address, FrameEvents &listing)
        : address_(address), listing_(listing), fd_(connect(address)) {}
    ~Session() { close(fd_); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Sends all n bytes, listing replies while the service does not take more.
    void send_all(const uint8_t *bytes, std::size_t n);
    // Up to n bytes of input, listing replies while waiting for them; 0 at its end.
    std::size_t read_input(const Input &input, char *into, std::size_t n);
    // Half-closes, then lists replies until the service closes; returns the replies' totals.
    const Totals &finish();

  private:
    static int connect(const Address &address);
    // Waits for `events` on the socket or for the input (none: -1), listing the replies that
    // arrive; true when the input is ready.
    bool wait(short events, int input_fd = -1);
    void take_replies();

    const Address &address_;
    FrameEvents &listing_;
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

bool Session::wait(short events, int input_fd) {
    // Once the service has closed its side, only writing is waited for, if at all.
    const short want = closed_ ? static_cast<short>(events & ~POLLIN) : events;
    pollfd fds[] = {{want ? fd_ : -1, want, 0}, {input_fd, POLLIN, 0}, output_watch()};
    finish_out();
    wait_for(fds);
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
    // A regular file is always ready; a pipe or terminal may wait while replies come in.
    while (!input.regular() && !wait(POLLIN, input.fd())) {
    }
    return input.read_some(into, n);
}

const Totals &Session::finish() {
    if (shutdown(fd_, SHUT_WR) != 0)
        throw Failure(errno_text("cannot end the input to " + address_.text));
    while (!closed_)
        wait(POLLIN);
    scanner_.finish(listing_);
    return scanner_.totals();
}

template <typename Output>
int send(const Address &address, const Input &input, const Selection &selection) {
    Output output(selection);
    Session session(address, output);
    StreamWriter writer([&](const uint8_t *bytes, std::size_t n) { session.send_all(bytes, n); });
    TextReader lines([&](char *into, std::size_t n) {
        writer.drain();
        return session.read_input(input, into, n);
    });
    const uint64_t bad_lines = pack_lines(lines, writer, "qxmsg send", input.name());
    const Totals &totals = session.finish();
    output.finish(totals);
    return bad_lines ? kExitProblem : stream_status(totals);
}

} // namespace

int run_send(const Operands &operands) {
    if (operands.values.empty() || operands.values.size() > 2)
        throw UsageError("want ADDR and at most one FILE");
    const Selection selection(operands);
    const Address address = parse_address(operands.values[0]);
    auto command = operands.has(kJsonOption.name) ? send<JsonListing> : send<Listing>;
    std::vector<std::string> input(operands.values.begin() + 1, operands.values.end());
    std::signal(SIGPIPE, SIG_IGN);
    return run_on_input(input, [&](const Input &in) { return command(address, in, selection); });
}

} // namespace qxmsg_tool
