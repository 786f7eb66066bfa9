// qxmsg tap: a relay between the clients that connect to LISTEN and the service at TARGET that
// lists each message as it passes. The bytes are never changed. Each direction streams through
// one bounded ring buffer: a side is read once per wake-up while its ring has room, and the
// other side is written straight from the ring, so a side that does not read holds the other
// back once the ring is full. Frames are counted where they lie in the ring; only the listing
// takes a copy. At the descriptor limit the tap keeps relaying and resets the clients past it
// (one descriptor is held in reserve to accept them); short of memory for a new socket it stops
// accepting for a while, relaying on; and a client that leaves while its connection to TARGET
// is pending cancels that connect.
#include "count.h"
#include "listing.h"
#include "net.h"
#include "report.h"
#include "stop.h"
#include "text.h"
#include "tool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace qxmsg_tool {
namespace {

// Bytes that one direction holds at most, read but not yet written on.
constexpr uint32_t kHeldPerDirection = 1u << 20;
static_assert(kHeldPerDirection % QX_RINGBUF_CHUNK_SIZE == 0);
// Emptied chunks kept for the next reads; past these they go back to the system, so that the
// memory of a load is given back once it has passed.
constexpr int kPooledChunks = 8;
// While accepting is paused, for want of a descriptor or of memory, how long before it is tried
// again.
constexpr int kAcceptRetryMs = 1000;

enum Side : int { kClient = 0, kTarget = 1 };
constexpr Side opposite(Side side) {
    return side == kClient ? kTarget : kClient;
}
constexpr const char *kDirectionName[] = {"c2s", "s2c"};
constexpr const char *kDirectionMark[] = {">", "<"};
constexpr const char *kSideName[] = {"client", "target"};

// Listing held for a reader that has fallen behind, in MiB, past which frames go unlisted
// rather than hold up the relay: room for a pager's pause of some seconds at full listing
// speed. Open and close lines go on being held up to twice as much, so that the close lines
// can say what went unlisted; past that they too are left out, as a client that opens
// connection after connection would otherwise grow the listing without bound.
constexpr uint64_t kDefaultListingBoundMiB = 64;
constexpr uint64_t kMostListingBoundMiB = uint64_t{1} << 20;

struct TapOptions {
    bool json;
    bool quiet;
    bool lossless;             // the relay waits for the listing's reader instead
    std::size_t listing_bound; // bytes held for the reader past which frames go unlisted
    Selection selection;
};

// Says on standard error, once, that the listing's reader has fallen behind.
void note_listing_behind(std::size_t bound) {
    static bool noted = false;
    if (noted)
        return;
    noted = true;
    std::fprintf(stderr,
                 "qxmsg tap: the listing's reader is %zu MiB behind: frames go unlisted until it "
                 "catches up, and each close line says how many (--lossless waits instead)\n",
                 bound >> 20);
}

// Passes frames on to a listing while the listing held for its reader is within the bound;
// past it, each frame that would be listed is counted instead.
class BoundedListing : public FrameEvents {
  public:
    BoundedListing(std::unique_ptr<FrameEvents> listing, const Selection &selection,
                   std::size_t bound)
        : listing_(std::move(listing)), selection_(selection), bound_(bound) {}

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
        if (held_out() < bound_)
            return true;
        note_listing_behind(bound_);
        ++unlisted_;
        return false;
    }

    std::unique_ptr<FrameEvents> listing_;
    const Selection &selection_;
    const std::size_t bound_;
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
            auto bounded = std::make_unique<BoundedListing>(std::move(listing), options.selection,
                                                            options.listing_bound);
            bounded_ = bounded.get();
            listing_ = std::move(bounded);
        }
    }

    // The n bytes that a read has just added to `ring`, `offset` bytes after its front; they
    // stay there, untouched, until the call returns.
    void pass(const qx_ringbuf_t *ring, uint32_t offset, uint32_t n) {
        if (!listing_) {
            counter_.count(ring, offset, n);
            return;
        }
        uint8_t piece[kIoBlock];
        while (n > 0) {
            const uint32_t step = std::min({n, scanner_.space(), uint32_t{sizeof piece}});
            qx_ringbuf_peek_at(ring, offset, piece, step);
            scanner_.feed(piece, step);
            scanner_.scan(*listing_);
            offset += step;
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

    bool can_read() const { return !ended && qx_ringbuf_space(ring.get()) > 0; }
    bool holds() const { return qx_ringbuf_used(ring.get()) > 0; }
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
    bool connecting = true;           // the connect to TARGET is pending
    std::string peer;
    Direction dirs[2]; // indexed by the side the bytes come from
};

// The sums over every connection, for the summary.
struct Sums {
    uint64_t connections = 0;
    uint64_t not_connected = 0;
    Totals dirs[2];              // by the side the bytes come from
    uint64_t unlisted[2]{0};     // frames left out of the listing, by side
    uint64_t lines_unlisted = 0; // open and close lines left out of the listing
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

// The socket that LISTEN names, closed with the object; a Unix socket's file is removed then.
struct ListeningSocket {
    explicit ListeningSocket(const Address &address) : fd(listen_on(address)), path(address.path) {}
    ~ListeningSocket() {
        close_now();
        if (!path.empty())
            unlink(path.c_str());
    }
    ListeningSocket(const ListeningSocket &) = delete;
    ListeningSocket &operator=(const ListeningSocket &) = delete;

    void close_now() {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    int fd;
    std::string path;
};

// Standard output in the relay's epoll set, so that the one wait of each round also ends when
// the listing's reader makes room for held output or has gone: registered for what
// output_watch() asks, and changed only when that changes. A regular file or a device such as
// /dev/null cannot join an epoll set; poll says such a file is always writable, so while it
// still holds output the wait only looks.
class OutputInSet {
  public:
    // Brings the registration up to date after finish_out(); false when the wait must not
    // sleep.
    bool update(int epoll_fd, uint64_t tag) {
        const pollfd want = output_watch();
        if (want.fd != watched_.fd) {
            if (watched_.fd >= 0 && !outside_)
                epoll_ctl(epoll_fd, EPOLL_CTL_DEL, watched_.fd, nullptr);
            outside_ = want.fd >= 0 && !watch(epoll_fd, EPOLL_CTL_ADD, want, tag);
        } else if (want.events != watched_.events && want.fd >= 0 && !outside_) {
            watch(epoll_fd, EPOLL_CTL_MOD, want, tag);
        }
        watched_ = want;
        return !(outside_ && (want.events & POLLOUT));
    }

    // An event the wait reported for the output.
    void on_event(uint32_t events) const {
        pollfd seen = watched_;
        seen.revents = static_cast<short>(((events & EPOLLERR) ? POLLERR : 0) |
                                          ((events & EPOLLHUP) ? POLLHUP : 0));
        end_if_reader_gone(seen);
    }

  private:
    // False when epoll cannot watch the descriptor's file.
    static bool watch(int epoll_fd, int op, const pollfd &want, uint64_t tag) {
        epoll_event event{};
        event.events = (want.events & POLLOUT) ? uint32_t{EPOLLOUT} : 0;
        event.data.u64 = tag;
        if (epoll_ctl(epoll_fd, op, want.fd, &event) == 0)
            return true;
        if (errno != EPERM)
            throw Failure(errno_text("cannot watch the output"));
        return false;
    }

    pollfd watched_{-1, 0, 0}; // as registered
    bool outside_ = false;     // watched_.fd could not join the set
};

// A descriptor held in reserve: given up for a moment, it lets a client be accepted and reset
// when the table is full, instead of leaving it to wait unanswered.
int reserve_descriptor() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool table_full(int error) {
    return error == EMFILE || error == ENFILE;
}

// Whether accept failed for the one connection it took: the kernel passes on a network error
// that the connection met before it was accepted, and drops it, so the next one may succeed.
// (EOPNOTSUPP is not among them: it also says that the listener cannot accept at all.)
bool failed_for_one_connection(int error) {
    switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
        return true;
    default:
        return false;
    }
}

// Whether a failed accept leaves the client waiting and the listener ready, so that accepting
// again at once would only fail again: any error but EAGAIN (none waits), EINTR and one of the
// connection taken. ENOMEM and ENOBUFS say the kernel is short of memory for the socket; EPERM,
// that a security module refused before the connection was taken.
bool accepting_must_pause(int error) {
    return error != EAGAIN && error != EWOULDBLOCK && error != EINTR &&
           !failed_for_one_connection(error);
}

// Says on standard error, the first time only, what a shortage met in accepting leads to.
void say_once(bool &told, const char *shortage, int error, const char *outcome) {
    if (told)
        return;
    told = true;
    std::fprintf(stderr, "qxmsg tap: %s (%s): %s\n", shortage, std::strerror(error), outcome);
}

// Why accepting is paused, which says what ends the pause: a descriptor freed (a connection's
// end, or a wait that found nothing to do), or the time.
enum class AcceptPause { kNone, kForDescriptors, kForMemory };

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
    // Tags of the descriptors that are not a connection's socket, above every connection's.
    static constexpr uint64_t kListenTag = UINT64_MAX;
    static constexpr uint64_t kStopTag = UINT64_MAX - 1;
    static constexpr uint64_t kOutputTag = UINT64_MAX - 2;

    void poll_fd(int fd, uint32_t events, uint64_t tag, int op = EPOLL_CTL_ADD);
    void accept_all();
    // At the descriptor limit: accepts one client with the reserved descriptor; false when none
    // was accepted, accepting being paused when there is no reserve or the accept failed too.
    bool accept_with_reserve(int error);
    // Holds a descriptor in reserve again, where one is free.
    void take_reserve();
    // Stops watching the listener, for want of a descriptor or of memory as `error` says.
    void pause_accepting(int error);
    // A descriptor may be free again: the reserve is taken back, and a pause for want of one
    // ends; a pause for want of memory goes on to its time.
    void descriptor_freed();
    void resume_accepting();
    // How long the relay's wait may sleep while accepting is paused (-1: as long as it takes).
    int accept_wait_ms() const;
    void say_table_full(int error);
    void say_short_of_memory(int error);
    void open_connection(int client_fd);
    void on_event(uint64_t tag, uint32_t events);
    // An event on the client while the connect to TARGET is pending.
    void while_connecting(Connection &conn);
    void finish_connect(Connection &conn);
    // TARGET refused, or no socket could be made for it: the client sees its connection reset,
    // as it would without the tap.
    void fail_connect(Connection &conn, int error);
    // Moves what one event on a socket lets move; false once the connection is gone.
    bool relay(Connection &conn, Side side, uint32_t events);
    // One read from a side into its ring; false once the connection is gone.
    bool take(Connection &conn, Side from);
    // Writes what a direction holds to the other side; false once the connection is gone.
    bool flush(Connection &conn, Side from);
    void update_interest(Connection &conn);
    // Ends the connection: `how` says how ("closed", "reset by client", ...).
    void end(Connection &conn, const std::string &how);
    // A side is gone with an error: the other side is reset too, after what could be written.
    void pass_reset(Connection &conn, Side gone, int error);
    // Room for an open or close line in the listing held for its reader; counts one left out.
    bool room_for_line();
    void list_open(const Connection &conn);
    void list_close(const Connection &conn, const std::string &how);
    void list_summary();

    const TapOptions &options_;
    const Address target_;
    ListeningSocket listener_;
    int reserve_fd_ = -1; // -1 while a connection holds it, until one ends
    int epoll_fd_ = -1;
    AcceptPause accept_paused_ = AcceptPause::kNone;
    std::chrono::steady_clock::time_point accept_again_at_; // while paused for want of memory
    bool told_table_full_ = false;
    bool told_short_of_memory_ = false;
    uint64_t next_id_ = 1;
    std::map<uint64_t, std::unique_ptr<Connection>> connections_;
    Sums sums_;
};

Tap::Tap(const TapOptions &options, const Address &listen, Address target)
    : options_(options), target_(std::move(target)), listener_(listen) {
    if (reaches_itself(listener_.fd, listen, target_))
        throw UsageError("TARGET " + target_.text + " is where the tap listens");
    reserve_fd_ = reserve_descriptor();
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (reserve_fd_ < 0 || epoll_fd_ < 0)
        throw Failure(errno_text("cannot set up the relay"));
    poll_fd(listener_.fd, EPOLLIN, kListenTag);
    if (int fd = stop_request_fd(); fd >= 0)
        poll_fd(fd, EPOLLIN, kStopTag);
    std::fprintf(stderr, "qxmsg tap: listening on %s, relaying to %s\n",
                 local_address(listener_.fd).c_str(), target_.text.c_str());
}

Tap::~Tap() {
    for (int fd : {reserve_fd_, epoll_fd_})
        if (fd >= 0)
            close(fd);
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
    // One wait per round, on the epoll set alone: a stop request shows there, as does the
    // listing's output wherever epoll can watch it.
    OutputInSet output;
    while (!stop_request_seen()) {
        finish_out();
        const bool may_sleep = output.update(epoll_fd_, kOutputTag);
        const int timeout = may_sleep ? accept_wait_ms() : 0;
        const int n = epoll_wait(epoll_fd_, events, 64, timeout);
        if (n < 0 && errno != EINTR)
            throw Failure(errno_text("cannot wait for the sockets"));
        if (n == 0 && timeout != 0 && accept_paused_ == AcceptPause::kForDescriptors)
            descriptor_freed();
        // Busy relaying, the wait may never time out: a pause for memory ends by the clock.
        if (accept_paused_ == AcceptPause::kForMemory &&
            std::chrono::steady_clock::now() >= accept_again_at_)
            resume_accepting();
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kListenTag)
                accept_all();
            else if (tag == kStopTag)
                note_stop_request();
            else if (tag == kOutputTag)
                output.on_event(events[i].events);
            else
                on_event(tag, events[i].events);
        }
    }
    listener_.close_now();
    while (!connections_.empty())
        end(*connections_.begin()->second, "stopped");
    list_summary();
    const bool whole = sums_.dirs[kClient].whole() && sums_.dirs[kTarget].whole();
    return whole ? kExitOk : kExitProblem;
}

void Tap::accept_all() {
    while (accept_paused_ == AcceptPause::kNone) {
        const int fd = accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            open_connection(fd);
        } else if (table_full(errno)) {
            if (!accept_with_reserve(errno))
                return;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else if (accepting_must_pause(errno)) {
            pause_accepting(errno);
        }
        // EINTR, or an error of the one connection taken: on to the next
    }
}

bool Tap::accept_with_reserve(int error) {
    if (reserve_fd_ < 0) {
        pause_accepting(error);
        return false;
    }
    close(reserve_fd_);
    reserve_fd_ = -1;
    const int fd = accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int failure = errno;
    // Its connect finds the table full again and sheds it, unless a descriptor freed meanwhile;
    // the shed connection's end takes the reserve back.
    if (fd >= 0)
        open_connection(fd);
    take_reserve();
    // Short of memory as well, or out of descriptors even with the reserve given up: the client
    // is still waiting, and trying again at once would only fail again.
    if (fd < 0 && accepting_must_pause(failure))
        pause_accepting(failure);
    return fd >= 0;
}

void Tap::take_reserve() {
    if (reserve_fd_ < 0)
        reserve_fd_ = reserve_descriptor();
}

void Tap::pause_accepting(int error) {
    if (table_full(error)) {
        say_table_full(error);
        accept_paused_ = AcceptPause::kForDescriptors;
    } else {
        say_short_of_memory(error);
        accept_paused_ = AcceptPause::kForMemory;
        accept_again_at_ =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptRetryMs);
    }
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listener_.fd, nullptr);
}

void Tap::descriptor_freed() {
    take_reserve();
    if (accept_paused_ == AcceptPause::kForDescriptors)
        resume_accepting();
}

void Tap::resume_accepting() {
    if (listener_.fd < 0)
        return;
    accept_paused_ = AcceptPause::kNone;
    poll_fd(listener_.fd, EPOLLIN, kListenTag);
}

int Tap::accept_wait_ms() const {
    switch (accept_paused_) {
    case AcceptPause::kNone:
        break;
    case AcceptPause::kForDescriptors:
        return kAcceptRetryMs;
    case AcceptPause::kForMemory: {
        // Rounded up, so that the wait does not end just short of the time and go round idle.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            accept_again_at_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    }
    return -1;
}

void Tap::say_table_full(int error) {
    say_once(told_table_full_, "out of descriptors", error,
             "new clients are reset while the table is full");
}

void Tap::say_short_of_memory(int error) {
    say_once(told_short_of_memory_, "accepting is paused for want of memory", error,
             "new clients wait, and accepting is tried again each second");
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
    // The client is read while the connect is pending, so that one that leaves is seen.
    conn.interest[kClient] = EPOLLIN;
    poll_fd(client_fd, EPOLLIN, id << 1 | kClient);
    conn.interest[kTarget] = EPOLLOUT;
    poll_fd(conn.fd[kTarget], EPOLLOUT, id << 1 | kTarget);
}

void Tap::on_event(uint64_t tag, uint32_t events) {
    auto found = connections_.find(tag >> 1);
    if (found == connections_.end())
        return; // ended earlier in this round
    Connection &conn = *found->second;
    const auto side = static_cast<Side>(tag & 1);
    if (events & EPOLLHUP)
        conn.hung_up[side] = true;
    if (conn.connecting) {
        pollfd target{conn.fd[kTarget], POLLOUT, 0};
        if (side == kTarget || poll(&target, 1, 0) > 0)
            finish_connect(conn);
        else
            while_connecting(conn);
        return;
    }
    if (relay(conn, side, events))
        update_interest(conn);
}

void Tap::while_connecting(Connection &conn) {
    if (!take(conn, kClient))
        return; // it reset
    const Direction &dir = conn.dirs[kClient];
    // A client that sent nothing before its end has left: there is nothing to pass on. One that
    // sent bytes first may wait for the answer to them after a half-close, so it keeps its
    // connect.
    if (dir.ended && !dir.holds()) {
        end(conn, "client left while connecting");
        return;
    }
    update_interest(conn);
}

void Tap::finish_connect(Connection &conn) {
    if (int error = socket_error(conn.fd[kTarget])) {
        fail_connect(conn, error);
        return;
    }
    conn.connecting = false;
    // What the client sent meanwhile, and its end, go on now.
    if (flush(conn, kClient))
        update_interest(conn);
}

void Tap::fail_connect(Connection &conn, int error) {
    close_with_reset(conn.fd[kClient]);
    conn.fd[kClient] = -1;
    if (table_full(error)) {
        say_table_full(error);
        end(conn, std::string("shed: ") + std::strerror(error));
    } else {
        end(conn, "cannot connect to " + target_.text + ": " + std::strerror(error));
    }
}

bool Tap::relay(Connection &conn, Side side, uint32_t events) {
    // The bytes waiting to go into the socket first, to make room on their way; then its own.
    if ((events & EPOLLOUT) && !flush(conn, opposite(side)))
        return false;
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !take(conn, side))
        return false;
    // An error that no read will report: its bytes are all read, or its ring is full.
    if ((events & EPOLLERR) && !conn.dirs[side].can_read()) {
        if (int error = socket_error(conn.fd[side])) {
            pass_reset(conn, side, error);
            return false;
        }
    }
    if (conn.dirs[kClient].shut && conn.dirs[kTarget].shut) {
        end(conn, "closed");
        return false;
    }
    return true;
}

bool Tap::take(Connection &conn, Side from) {
    Direction &dir = conn.dirs[from];
    qx_ringbuf_t *ring = dir.ring.get();
    if (!dir.can_read())
        return true;
    const uint32_t held = qx_ringbuf_used(ring);
    const int got = qx_ringbuf_read_fd_once(ring, conn.fd[from]);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return true;
        pass_reset(conn, from, errno);
        return false;
    }
    if (got > 0) {
        dir.listing.pass(ring, held, static_cast<uint32_t>(got));
    } else {
        dir.ended = true;
        dir.listing.finish();
    }
    // Bytes held from before still wait for the other side to take them: its writability is
    // being waited for, and trying now would only fail.
    return held > 0 || flush(conn, from);
}

bool Tap::flush(Connection &conn, Side from) {
    Direction &dir = conn.dirs[from];
    qx_ringbuf_t *ring = dir.ring.get();
    if (conn.connecting)
        return true; // TARGET cannot take bytes yet; the client's wait in its ring
    const int to = conn.fd[opposite(from)];
    if (dir.holds() && qx_ringbuf_write_fd(ring, to) < 0 && errno != EAGAIN &&
        errno != EWOULDBLOCK) {
        pass_reset(conn, opposite(from), errno);
        return false;
    }
    if (dir.holds())
        return true;
    // An idle direction holds no chunk.
    qx_ringbuf_clear(ring);
    if (dir.ended && !dir.shut) {
        shutdown(to, SHUT_WR);
        dir.shut = true;
    }
    return true;
}

void Tap::update_interest(Connection &conn) {
    for (Side side : {kClient, kTarget}) {
        const Direction &in = conn.dirs[side];
        const Direction &out = conn.dirs[opposite(side)];
        uint32_t wanted = 0;
        if (conn.connecting && side == kTarget) {
            wanted = EPOLLOUT; // the connect's end
        } else {
            if (in.can_read())
                wanted |= EPOLLIN;
            if (out.holds())
                wanted |= EPOLLOUT;
        }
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
    const Side other = opposite(gone);
    // What came from the other side before the end has nowhere to go; what the gone side sent
    // before it is written on as far as the other side takes it now.
    Direction &onward = conn.dirs[gone];
    if (!conn.connecting && onward.holds())
        qx_ringbuf_write_fd(onward.ring.get(), conn.fd[other]);
    close_with_reset(conn.fd[other]);
    conn.fd[other] = -1;
    end(conn, std::string(error == ECONNRESET ? "reset by " : "lost ") + kSideName[gone] + ": " +
                  std::strerror(error));
}

void Tap::end(Connection &conn, const std::string &how) {
    if (conn.connecting)
        ++sums_.not_connected;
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
    descriptor_freed();
}

bool Tap::room_for_line() {
    if (options_.lossless || held_out() < 2 * options_.listing_bound)
        return true;
    note_listing_behind(options_.listing_bound);
    ++sums_.lines_unlisted;
    return false;
}

void Tap::list_open(const Connection &conn) {
    if (!room_for_line())
        return;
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
    if (!room_for_line())
        return;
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
    // The lines left out are said only where there were some, as the frames are.
    const uint64_t left_out = sums_.lines_unlisted;
    if (options_.json)
        print_out("{\"kind\": \"summary\", \"connections\": %" PRIu64
                  ", \"not_connected\": %" PRIu64 "%s, \"c2s\": %s, \"s2c\": %s}\n",
                  sums_.connections, sums_.not_connected,
                  left_out ? (", \"lines_unlisted\": " + std::to_string(left_out)).c_str() : "",
                  c2s.c_str(), s2c.c_str());
    else
        print_out("summary: %" PRIu64 " connection%s, %" PRIu64 " not connected%s; > %s; < %s\n",
                  sums_.connections, plural(sums_.connections), sums_.not_connected,
                  left_out
                      ? (", " + std::to_string(left_out) + " line" + plural(left_out) + " unlisted")
                            .c_str()
                      : "",
                  c2s.c_str(), s2c.c_str());
}

// --listing-bound MIB, in bytes.
std::size_t listing_bound(const Operands &operands) {
    auto given = operands.options.find(kListingBoundOption.name);
    if (given == operands.options.end())
        return kDefaultListingBoundMiB << 20;
    std::optional<uint64_t> mib = parse_number(given->second);
    if (!mib || *mib == 0 || *mib > kMostListingBoundMiB)
        throw UsageError("bad --listing-bound '" + given->second +
                         "': want a number of MiB from 1 to " +
                         std::to_string(kMostListingBoundMiB));
    return static_cast<std::size_t>(*mib << 20);
}

} // namespace

int run_tap(const Operands &operands) {
    if (operands.values.size() != 2)
        throw UsageError("want two operands, LISTEN and TARGET");
    const TapOptions options{operands.has(kJsonOption.name), operands.has(kQuietOption.name),
                             operands.has(kLosslessOption.name), listing_bound(operands),
                             Selection(operands)};
    const Address listen = parse_address(operands.values[0]);
    Address target = parse_address(operands.values[1]);
    Library library;
    qx_ringbuf_pool_set_limit(kPooledChunks);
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
