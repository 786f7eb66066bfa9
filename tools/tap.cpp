// qxmsg tap: a relay between the clients that connect to LISTEN and the service at TARGET that
// lists each message as it passes. The bytes are never changed: each direction reads into a
// ring buffer only once the last read has been written on, so a side that does not read holds
// back the other after one bounded read, and the listing looks at a copy of what was read.
#include "count.h"
#include "listing.h"
#include "net.h"
#include "report.h"
#include "stop.h"
#include "text.h"
#include "tool.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace qxmsg_tool {
namespace {

// Bytes that one direction holds at most: one read's worth, written on before the next read.
constexpr uint32_t kHeldPerDirection = 1u << 20;
static_assert(kHeldPerDirection % QX_RINGBUF_CHUNK_SIZE == 0);

enum Side : int { kClient = 0, kTarget = 1 };
constexpr const char *kDirectionName[] = {"c2s", "s2c"};
constexpr const char *kDirectionMark[] = {">", "<"};
constexpr const char *kSideName[] = {"client", "target"};

// Listing held for a reader that has fallen behind, past which frames go unlisted rather than
// hold up the relay: room for a pager's pause of some seconds at full listing speed.
constexpr std::size_t kListingBound = std::size_t{64} << 20;

struct TapOptions {
    bool json;
    bool quiet;
    bool lossless; // the relay waits for the listing's reader instead
    Selection selection;
};

// Says on standard error, once, that the listing's reader has fallen behind.
void note_listing_behind() {
    static bool noted = false;
    if (noted)
        return;
    noted = true;
    std::fprintf(stderr,
                 "qxmsg tap: the listing's reader is %zu MiB behind: frames go unlisted until it "
                 "catches up, and each close line says how many (--lossless waits instead)\n",
                 kListingBound >> 20);
}

// Passes frames on to a listing while the listing held for its reader is within the bound;
// past it, each frame that would be listed is counted instead.
class BoundedListing : public FrameEvents {
  public:
    BoundedListing(std::unique_ptr<FrameEvents> listing, const Selection &selection)
        : listing_(std::move(listing)), selection_(selection) {}

    void message(uint64_t offset, const qx_msg_t &msg) override {
        if (selection_.wants(msg.cmd) && room())
            listing_->message(offset, msg);
    }
    void broken(uint64_t offset, const FrameHeader &header, uint32_t dropped,
                uint32_t left) override {
        if (room())
            listing_->broken(offset, header, dropped, left);
    }
    void partial_header(uint64_t offset, uint32_t have, uint32_t missing) override {
        if (room())
            listing_->partial_header(offset, have, missing);
    }
    void partial_message(uint64_t offset, const FrameHeader &header, uint32_t have,
                         uint32_t missing) override {
        if (room())
            listing_->partial_message(offset, header, have, missing);
    }
    void unframed(uint64_t offset, uint64_t bytes) override {
        if (room())
            listing_->unframed(offset, bytes);
    }
    void before_warning() override { listing_->before_warning(); }

    uint64_t unlisted() const { return unlisted_; }

  private:
    bool room() {
        if (held_out() < kListingBound)
            return true;
        note_listing_behind();
        ++unlisted_;
        return false;
    }

    std::unique_ptr<FrameEvents> listing_;
    const Selection &selection_;
    uint64_t unlisted_ = 0;
};

// What one direction's bytes show: each frame listed as the scanner cuts it, or with --quiet
// the counts alone.
class DirectionListing {
  public:
    DirectionListing(const TapOptions &options, uint64_t conn, Side from) {
        if (options.quiet)
            return;
        std::unique_ptr<FrameEvents> listing;
        if (options.json)
            listing = std::make_unique<JsonListing>(
                options.selection, "\"conn\": " + std::to_string(conn) + ", \"dir\": \"" +
                                       kDirectionName[from] + "\", ");
        else
            listing = std::make_unique<Listing>(options.selection, std::to_string(conn) + " " +
                                                                       kDirectionMark[from] + " ");
        if (options.lossless) {
            listing_ = std::move(listing);
        } else {
            auto bounded = std::make_unique<BoundedListing>(std::move(listing), options.selection);
            bounded_ = bounded.get();
            listing_ = std::move(bounded);
        }
    }

    void pass(const uint8_t *bytes, uint32_t n) {
        if (!listing_) {
            counter_.feed(bytes, n);
            return;
        }
        while (n > 0) {
            uint32_t step = std::min(n, scanner_.space());
            scanner_.feed(bytes, step);
            scanner_.scan(*listing_);
            bytes += step;
            n -= step;
        }
    }
    void finish() {
        if (listing_)
            scanner_.finish(*listing_);
        else
            counter_.finish();
    }
    const Totals &totals() const { return listing_ ? scanner_.totals() : counter_.totals(); }
    // Frames left out because the listing's reader had fallen behind.
    uint64_t unlisted() const { return bounded_ ? bounded_->unlisted() : 0; }

  private:
    std::unique_ptr<FrameEvents> listing_;
    BoundedListing *bounded_ = nullptr; // listing_, when it is bounded
    FrameScanner scanner_;
    FrameCounter counter_;
};

struct Direction {
    Direction(const TapOptions &options, uint64_t conn, Side from)
        : ring(qx_ringbuf_new(kHeldPerDirection)), listing(options, conn, from) {}

    qx::ringbuf_ptr ring; // read from its side, not yet written to the other
    DirectionListing listing;
    bool ended = false; // its side's end of file was read
    bool shut = false;  // and passed on, once everything before it was written
};

// A socket that is not in the epoll set.
constexpr uint32_t kNotPolled = UINT32_MAX;

struct Connection {
    Connection(const TapOptions &options, uint64_t number, int client_fd)
        : id(number), dirs{{options, number, kClient}, {options, number, kTarget}} {
        fd[kClient] = client_fd;
    }

    uint64_t id;
    int fd[2] = {-1, -1};
    uint32_t interest[2] = {0, 0};    // the events registered with epoll, or kNotPolled
    bool hung_up[2] = {false, false}; // epoll reported EPOLLHUP
    bool connecting = true;
    std::string peer;
    Direction dirs[2]; // indexed by the side the bytes come from
};

// The sums over every connection, for the summary.
struct Sums {
    uint64_t connections = 0;
    uint64_t not_connected = 0;
    Totals dirs[2];          // by the side the bytes come from
    uint64_t unlisted[2]{0}; // frames left out of the listing, by side
};

// A direction's totals in a close line or the summary; the frames left out of the listing are
// said only when there were some, so that a listing that kept up reads as it always has.
std::string direction_text(const Totals &totals, uint64_t unlisted) {
    std::string text = summary_text(totals);
    if (unlisted > 0)
        text += ", " + std::to_string(unlisted) + " unlisted";
    return text;
}

std::string direction_json(const Totals &totals, uint64_t unlisted) {
    std::string members = json_totals(totals);
    if (unlisted > 0)
        members += ", \"unlisted\": " + std::to_string(unlisted);
    return "{" + members + "}";
}

class Tap {
  public:
    Tap(const TapOptions &options, const Address &listen, Address target);
    ~Tap();
    Tap(const Tap &) = delete;
    Tap &operator=(const Tap &) = delete;

    // Relays until a stop is requested (SIGINT or SIGTERM, caught by the caller's
    // StopSignals); returns the exit status.
    int run();

  private:
    static constexpr uint64_t kListenTag = UINT64_MAX;

    void poll_fd(int fd, uint32_t events, uint64_t tag, int op = EPOLL_CTL_ADD);
    void accept_all();
    void open_connection(int client_fd);
    void on_event(uint64_t tag, uint32_t events);
    void finish_connect(Connection &conn);
    // The target refused: the client sees its connection reset, as it would without the tap.
    void fail_connect(Connection &conn, int error);
    // Moves what each direction can; false once the connection is gone.
    bool pump(Connection &conn);
    bool step(Connection &conn, Side from);
    bool flush(Connection &conn, Side from);
    void update_interest(Connection &conn);
    // Ends the connection: `end` says how ("closed", "reset by client", ...).
    void end(Connection &conn, const std::string &end);
    // A side is gone with an error: the other side is reset too, after what could be written.
    void pass_reset(Connection &conn, Side gone, int error);
    void list_open(const Connection &conn);
    void list_close(const Connection &conn, const std::string &end);
    void list_summary();

    const TapOptions &options_;
    const Address target_;
    int listen_fd_;
    int epoll_fd_ = -1;
    std::string listen_path_; // of a Unix socket made here, removed at the end
    bool accept_paused_ = false;
    uint64_t next_id_ = 1;
    std::map<uint64_t, std::unique_ptr<Connection>> connections_;
    std::vector<uint8_t> copy_; // what the last read brought, for the listing
    Sums sums_;
};

Tap::Tap(const TapOptions &options, const Address &listen, Address target)
    : options_(options), target_(std::move(target)), listen_fd_(listen_on(listen)),
      copy_(kHeldPerDirection) {
    listen_path_ = listen.path;
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0)
        throw Failure(errno_text("cannot set up the relay"));
    poll_fd(listen_fd_, EPOLLIN, kListenTag);
    std::fprintf(stderr, "qxmsg tap: listening on %s, relaying to %s\n",
                 local_address(listen_fd_).c_str(), target_.text.c_str());
}

Tap::~Tap() {
    for (int fd : {listen_fd_, epoll_fd_})
        if (fd >= 0)
            close(fd);
    if (!listen_path_.empty())
        unlink(listen_path_.c_str());
}

void Tap::poll_fd(int fd, uint32_t events, uint64_t tag, int op) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    if (epoll_ctl(epoll_fd_, op, fd, &event) != 0)
        throw Failure(errno_text("cannot watch a socket"));
}

int Tap::run() {
    epoll_event events[64];
    // The epoll set is waited on through wait_for(), the one wait that a stop request ends; a
    // stop that came while the listing waited for room in the output is seen there too.
    pollfd waits[] = {{epoll_fd_, POLLIN, 0}, output_watch()};
    while (!stop_requested()) {
        finish_out();
        if (!wait_for(waits))
            continue;
        end_if_reader_gone(waits[1]);
        int n = epoll_wait(epoll_fd_, events, 64, 0);
        if (n < 0 && errno != EINTR)
            throw Failure(errno_text("cannot wait for the sockets"));
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kListenTag)
                accept_all();
            else
                on_event(events[i].data.u64, events[i].events);
        }
    }
    close(listen_fd_);
    listen_fd_ = -1;
    while (!connections_.empty())
        end(*connections_.begin()->second, "stopped");
    list_summary();
    const bool whole = sums_.dirs[kClient].whole() && sums_.dirs[kTarget].whole();
    return whole ? kExitOk : kExitProblem;
}

void Tap::accept_all() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            open_connection(fd);
            continue;
        }
        if (errno == EMFILE || errno == ENFILE) {
            // Out of descriptors: wait for a connection to end before accepting again.
            std::fprintf(stderr, "qxmsg tap: %s\n", errno_text("cannot accept").c_str());
            epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
            accept_paused_ = true;
        }
        return; // EAGAIN, or a connection that went away before it was accepted
    }
}

void Tap::open_connection(int client_fd) {
    const uint64_t id = next_id_++;
    auto owned = std::make_unique<Connection>(options_, id, client_fd);
    Connection &conn = *owned;
    connections_[id] = std::move(owned);
    conn.peer = peer_address(client_fd);
    send_at_once(client_fd);
    ++sums_.connections;
    list_open(conn);
    int error = 0;
    conn.fd[kTarget] = connect_to(target_, &error);
    if (conn.fd[kTarget] < 0) {
        fail_connect(conn, error);
        return;
    }
    send_at_once(conn.fd[kTarget]);
    conn.interest[kTarget] = EPOLLOUT;
    poll_fd(conn.fd[kTarget], EPOLLOUT, id << 1 | kTarget);
}

void Tap::on_event(uint64_t tag, uint32_t events) {
    auto found = connections_.find(tag >> 1);
    if (found == connections_.end())
        return; // ended earlier in this round
    Connection &conn = *found->second;
    const auto side = static_cast<Side>(tag & 1);
    if (conn.connecting) {
        finish_connect(conn);
        return;
    }
    if (events & EPOLLHUP)
        conn.hung_up[side] = true;
    // What arrived before an error is passed on first.
    if (!pump(conn))
        return;
    if (events & EPOLLERR) {
        if (int error = socket_error(conn.fd[side])) {
            pass_reset(conn, side, error);
            return;
        }
    }
    update_interest(conn);
}

void Tap::finish_connect(Connection &conn) {
    if (int error = socket_error(conn.fd[kTarget])) {
        fail_connect(conn, error);
        return;
    }
    conn.connecting = false;
    poll_fd(conn.fd[kClient], 0, conn.id << 1 | kClient);
    conn.interest[kClient] = 0;
    if (pump(conn))
        update_interest(conn);
}

void Tap::fail_connect(Connection &conn, int error) {
    ++sums_.not_connected;
    close_with_reset(conn.fd[kClient]);
    conn.fd[kClient] = -1;
    end(conn, "cannot connect to " + target_.text + ": " + std::strerror(error));
}

bool Tap::pump(Connection &conn) {
    for (Side from : {kClient, kTarget})
        if (!step(conn, from))
            return false;
    if (conn.dirs[kClient].shut && conn.dirs[kTarget].shut) {
        end(conn, "closed");
        return false;
    }
    return true;
}

// One direction: what is held goes out first; only an emptied ring reads again.
bool Tap::step(Connection &conn, Side from) {
    Direction &dir = conn.dirs[from];
    qx_ringbuf_t *ring = dir.ring.get();
    if (!flush(conn, from))
        return false;
    if (qx_ringbuf_used(ring) == 0 && !dir.ended) {
        errno = 0;
        int got = qx_ringbuf_read_fd(ring, conn.fd[from]);
        if (got > 0) {
            // A reset that came behind the bytes is in errno only: the next call would see
            // an end of file. It goes on behind the bytes.
            const int error = errno;
            uint32_t n = qx_ringbuf_peek(ring, copy_.data(), static_cast<uint32_t>(got));
            dir.listing.pass(copy_.data(), n);
            if (!flush(conn, from))
                return false;
            if (error != 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
                pass_reset(conn, from, error);
                return false;
            }
        } else if (got == 0) {
            dir.ended = true;
            dir.listing.finish();
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            pass_reset(conn, from, errno);
            return false;
        }
    }
    if (dir.ended && !dir.shut && qx_ringbuf_used(ring) == 0) {
        shutdown(conn.fd[1 - from], SHUT_WR);
        dir.shut = true;
    }
    return true;
}

bool Tap::flush(Connection &conn, Side from) {
    qx_ringbuf_t *ring = conn.dirs[from].ring.get();
    if (qx_ringbuf_used(ring) == 0)
        return true;
    if (qx_ringbuf_write_fd(ring, conn.fd[1 - from]) >= 0 || errno == EAGAIN ||
        errno == EWOULDBLOCK)
        return true;
    pass_reset(conn, static_cast<Side>(1 - from), errno);
    return false;
}

void Tap::update_interest(Connection &conn) {
    for (Side side : {kClient, kTarget}) {
        const Direction &in = conn.dirs[side];
        const Direction &out = conn.dirs[1 - side];
        uint32_t wanted = 0;
        if (!in.ended && qx_ringbuf_used(in.ring.get()) == 0)
            wanted |= EPOLLIN;
        if (qx_ringbuf_used(out.ring.get()) > 0)
            wanted |= EPOLLOUT;
        // A socket that has hung up and has nothing more to give or take would be reported
        // again and again: it leaves the epoll set.
        if (conn.hung_up[side] && wanted == 0) {
            if (conn.interest[side] != kNotPolled)
                epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn.fd[side], nullptr);
            conn.interest[side] = kNotPolled;
            continue;
        }
        if (wanted != conn.interest[side]) {
            const bool left = conn.interest[side] == kNotPolled;
            poll_fd(conn.fd[side], wanted, conn.id << 1 | side,
                    left ? EPOLL_CTL_ADD : EPOLL_CTL_MOD);
            conn.interest[side] = wanted;
        }
    }
}

void Tap::pass_reset(Connection &conn, Side gone, int error) {
    const Side other = gone == kClient ? kTarget : kClient;
    // What came from the other side before the end has nowhere to go; what the gone side sent
    // before it is written on as far as the other side takes it now.
    Direction &onward = conn.dirs[gone];
    if (qx_ringbuf_used(onward.ring.get()) > 0)
        qx_ringbuf_write_fd(onward.ring.get(), conn.fd[other]);
    close_with_reset(conn.fd[other]);
    conn.fd[other] = -1;
    end(conn, std::string(error == ECONNRESET ? "reset by " : "lost ") + kSideName[gone] + ": " +
                  std::strerror(error));
}

void Tap::end(Connection &conn, const std::string &how) {
    for (Side side : {kClient, kTarget}) {
        Direction &dir = conn.dirs[side];
        if (!dir.ended)
            dir.listing.finish();
        if (conn.fd[side] >= 0)
            close(conn.fd[side]);
        sums_.dirs[side] += dir.listing.totals();
        sums_.unlisted[side] += dir.listing.unlisted();
    }
    list_close(conn, how);
    connections_.erase(conn.id);
    if (accept_paused_ && listen_fd_ >= 0) {
        accept_paused_ = false;
        poll_fd(listen_fd_, EPOLLIN, kListenTag);
    }
}

void Tap::list_open(const Connection &conn) {
    if (options_.json)
        print_out("{\"conn\": %" PRIu64 ", \"kind\": \"open\", \"peer\": %s, \"target\": %s}\n",
                  conn.id, json_quote(conn.peer).c_str(), json_quote(target_.text).c_str());
    else
        print_out("%" PRIu64 " open: client %s, target %s\n", conn.id,
                  escape_bytes(conn.peer).c_str(), escape_bytes(target_.text).c_str());
}

void Tap::list_close(const Connection &conn, const std::string &how) {
    const DirectionListing &c2s = conn.dirs[kClient].listing;
    const DirectionListing &s2c = conn.dirs[kTarget].listing;
    if (options_.json)
        print_out("{\"conn\": %" PRIu64 ", \"kind\": \"close\", \"peer\": %s, \"end\": %s, "
                  "\"c2s\": %s, \"s2c\": %s}\n",
                  conn.id, json_quote(conn.peer).c_str(), json_quote(how).c_str(),
                  direction_json(c2s.totals(), c2s.unlisted()).c_str(),
                  direction_json(s2c.totals(), s2c.unlisted()).c_str());
    else
        print_out("%" PRIu64 " close: %s; > %s; < %s\n", conn.id, escape_bytes(how).c_str(),
                  direction_text(c2s.totals(), c2s.unlisted()).c_str(),
                  direction_text(s2c.totals(), s2c.unlisted()).c_str());
}

void Tap::list_summary() {
    const std::string c2s = options_.json
                                ? direction_json(sums_.dirs[kClient], sums_.unlisted[kClient])
                                : direction_text(sums_.dirs[kClient], sums_.unlisted[kClient]);
    const std::string s2c = options_.json
                                ? direction_json(sums_.dirs[kTarget], sums_.unlisted[kTarget])
                                : direction_text(sums_.dirs[kTarget], sums_.unlisted[kTarget]);
    if (options_.json)
        print_out("{\"kind\": \"summary\", \"connections\": %" PRIu64
                  ", \"not_connected\": %" PRIu64 ", \"c2s\": %s, \"s2c\": %s}\n",
                  sums_.connections, sums_.not_connected, c2s.c_str(), s2c.c_str());
    else
        print_out("summary: %" PRIu64 " connection%s, %" PRIu64 " not connected; > %s; < %s\n",
                  sums_.connections, plural(sums_.connections), sums_.not_connected, c2s.c_str(),
                  s2c.c_str());
}

} // namespace

int run_tap(const Operands &operands) {
    if (operands.values.size() != 2)
        throw UsageError("want two operands, LISTEN and TARGET");
    const TapOptions options{operands.has(kJsonOption.name), operands.has(kQuietOption.name),
                             operands.has(kLosslessOption.name), Selection(operands)};
    const Address listen = parse_address(operands.values[0]);
    Address target = parse_address(operands.values[1]);
    Library library;
    std::signal(SIGPIPE, SIG_IGN);
    // Alive up to the last write, so that neither the relay nor its summary can block past a
    // stop request.
    StopSignals stops;
    Tap tap(options, listen, std::move(target));
    if (!options.lossless)
        hold_out();
    int status = tap.run();
    // What is held goes out now, for as long as the reader takes it.
    release_out();
    finish_out();
    return status;
}

} // namespace qxmsg_tool
