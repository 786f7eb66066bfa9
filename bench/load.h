// The load generator of the end-to-end benchmarks (bench_echo, bench_tap): loopback TCP
// connections that each keep a window of framed messages in flight, as real clients do, and
// check every byte that comes back.
//
// Every connection sends the same stream: a cycle of kCycle messages of one payload size, each
// with its own command and payload, so that a reply lost, repeated, reordered or changed shows
// as a mismatch at its offset. A connection sends while it has fewer than `window` messages
// unanswered, so a window of 16 is request/response with 16 in flight and a window of a few
// hundred KiB is a stream both ways. Each thread drives its share of the connections with one
// epoll set; every received byte is compared with the stream at its offset.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qxload {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeader = 6;
constexpr size_t kPiece = 256 * 1024; // the most one send or receive call moves
constexpr uint32_t kCycle = 61;       // messages in the stream's cycle: prime, unlike windows

// The stream every connection sends, and the replies it must get back.
class Stream {
  public:
    explicit Stream(size_t payload) : message_(kHeader + payload) {
        for (uint32_t i = 0; i < kCycle; i++) {
            const uint32_t cmd = 0x51000000u + i;
            for (int b = 0; b < 4; b++)
                bytes_.push_back(static_cast<char>(cmd >> (24 - 8 * b)));
            bytes_.push_back(static_cast<char>(payload >> 8));
            bytes_.push_back(static_cast<char>(payload));
            for (size_t j = 0; j < payload; j++)
                bytes_.push_back(static_cast<char>('a' + (i * 7 + j) % 26));
        }
        cycle_ = bytes_.size();
        // The cycle's start again after its end, so that every piece is one contiguous run.
        while (bytes_.size() < cycle_ + kPiece)
            bytes_.push_back(bytes_[bytes_.size() - cycle_]);
    }
    const char *at(uint64_t offset) const { return bytes_.data() + offset % cycle_; }
    size_t message() const { return message_; }

  private:
    size_t message_;
    size_t cycle_ = 0;
    std::string bytes_;
};

// What to drive.
struct Load {
    uint16_t port = 0;
    int conns = 1;
    size_t payload = 16;
    uint64_t window = 16;  // messages in flight per connection
    int threads = 2;       // at most; never more than the connections
    bool latency = false;  // time each message's round trip
    std::vector<int> cpus; // where the generator's threads run; empty: anywhere
};

// What a measured interval gave.
struct Result {
    uint64_t replies = 0; // whole messages back, checked, within the interval
    double seconds = 0;   // the interval's length
    uint64_t errors = 0;  // mismatched bytes, lost connections, failed connects
    std::string first_error;
    std::vector<uint32_t> latency_ns; // one per reply of the interval, when asked for
};

inline void pin_to(const std::vector<int> &cpus, pid_t who = 0) {
    if (cpus.empty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    sched_setaffinity(who, sizeof set, &set);
}

// A blocking connect to 127.0.0.1:port, then non-blocking with Nagle's delay off; -1 on failure.
// A receive buffer of `rcvbuf` bytes, when given, is set before the connect.
inline int connect_to(uint16_t port, int rcvbuf = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Closes with a reset: rows open thousands of connections, which would otherwise wait in
// TIME_WAIT and use up the loopback ports.
inline void close_now(int fd) {
    const linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// Connections for the memory rows, each made with a receive buffer of `rcvbuf` bytes (0: the
// default); closed with a reset at the end.
struct Clients {
    std::vector<int> fds;
    Clients() = default;
    Clients(const Clients &) = delete;
    Clients &operator=(const Clients &) = delete;
    ~Clients() {
        for (int fd : fds)
            close_now(fd);
    }
    bool open(uint16_t port, int n, int rcvbuf = 0) {
        for (int i = 0; i < n; i++) {
            const int fd = connect_to(port, rcvbuf);
            if (fd < 0)
                return false;
            fds.push_back(fd);
        }
        return true;
    }
};

// Sends all n bytes on a non-blocking socket, waiting while it is full (10 s at most).
inline bool send_whole(int fd, const char *p, size_t n) {
    for (int tries = 0; n > 0 && tries < 100; tries++) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            pollfd q{fd, POLLOUT, 0};
            poll(&q, 1, 100);
        } else {
            return false;
        }
    }
    return n == 0;
}

// Waits for exactly `want` bytes equal to `expect` on a non-blocking socket (10 s at most).
inline bool receive_exactly(int fd, const char *expect, size_t want) {
    std::string got;
    char buf[4096];
    for (int waits = 0; got.size() < want && waits < 100; waits++) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 100) != 1)
            continue;
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return got.size() == want && std::memcmp(got.data(), expect, want) == 0;
}

// Every connection has sent one message of the stream and got it back.
inline bool round_trip_each(const Clients &c, const Stream &stream) {
    for (int fd : c.fds)
        if (!send_whole(fd, stream.at(0), stream.message()))
            return false;
    for (int fd : c.fds)
        if (!receive_exactly(fd, stream.at(0), stream.message()))
            return false;
    return true;
}

// One thread's share of the connections.
class Worker {
  public:
    Worker(const Load &load, const Stream &stream, int conns)
        : load_(load), stream_(stream), conns_(static_cast<size_t>(conns)) {}

    std::atomic<uint64_t> replies{0};
    std::atomic<uint64_t> errors{0};
    std::atomic<bool> ready{false};
    std::string first_error; // read after join
    std::vector<uint32_t> latency_ns;

    void run(const std::atomic<bool> &go, const std::atomic<bool> &measuring,
             const std::atomic<bool> &stop) {
        pin_to(load_.cpus);
        epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
        for (Conn &c : conns_) {
            c.fd = connect_to(load_.port);
            if (c.fd < 0) {
                fail("a connection could not be made");
                break;
            }
            epoll_event ev{EPOLLIN, {.ptr = &c}};
            epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd, &ev);
        }
        ready.store(true);
        while (!go.load() && !stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        buffer_.resize(kPiece);
        for (Conn &c : conns_)
            if (c.fd >= 0)
                send_more(c);
        epoll_event events[256];
        while (!stop.load(std::memory_order_relaxed)) {
            measuring_ = measuring.load(std::memory_order_relaxed);
            const int n = epoll_wait(epoll_fd_, events, 256, 50);
            for (int i = 0; i < n; i++) {
                Conn &c = *static_cast<Conn *>(events[i].data.ptr);
                if (events[i].events & EPOLLOUT)
                    send_more(c);
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    take_replies(c);
            }
        }
        for (Conn &c : conns_)
            if (c.fd >= 0)
                close_now(c.fd);
        close(epoll_fd_);
    }

  private:
    struct Conn {
        int fd = -1;
        uint64_t sent = 0, received = 0; // stream bytes
        bool watching_out = false;
        std::deque<std::pair<uint64_t, Clock::time_point>> sends; // end offset, when sent
    };

    void fail(const char *what) {
        if (errors.load() == 0)
            first_error = what;
        errors.fetch_add(1);
    }

    void lose(Conn &c, const char *what) {
        fail(what);
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
        close_now(c.fd);
        c.fd = -1;
    }

    // Sends until the window is full or the socket takes no more.
    void send_more(Conn &c) {
        const uint64_t limit = (c.received / stream_.message() + load_.window) * stream_.message();
        while (c.sent < limit) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(limit - c.sent, kPiece));
            const ssize_t w = send(c.fd, stream_.at(c.sent), piece, MSG_NOSIGNAL);
            if (w < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            if (w <= 0) {
                lose(c, "a send failed");
                return;
            }
            c.sent += static_cast<uint64_t>(w);
            if (load_.latency)
                c.sends.emplace_back(c.sent, Clock::now());
        }
        const bool want_out = c.sent < limit;
        if (want_out != c.watching_out) {
            epoll_event ev{EPOLLIN | (want_out ? EPOLLOUT : 0u), {.ptr = &c}};
            epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
            c.watching_out = want_out;
        }
    }

    // Reads once, checks every byte against the stream, and refills the window.
    void take_replies(Conn &c) {
        if (c.fd < 0)
            return;
        const ssize_t n = recv(c.fd, buffer_.data(), buffer_.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0) {
            lose(c, "the service closed a connection");
            return;
        }
        const auto got = static_cast<uint64_t>(n);
        if (c.received + got > c.sent || std::memcmp(buffer_.data(), stream_.at(c.received), got)) {
            lose(c, "a reply differed from its message");
            return;
        }
        const uint64_t before = c.received / stream_.message();
        c.received += got;
        const uint64_t whole = c.received / stream_.message() - before;
        if (measuring_)
            replies.store(replies.load(std::memory_order_relaxed) + whole,
                          std::memory_order_relaxed);
        if (load_.latency)
            time_replies(c, before, whole, measuring_);
        send_more(c);
    }

    // A reply's round trip: from the send that handed over its message's last byte; kept only
    // within the counted interval.
    void time_replies(Conn &c, uint64_t first, uint64_t count, bool keep) {
        const auto now = Clock::now();
        for (uint64_t m = first; m < first + count; m++) {
            const uint64_t end = (m + 1) * stream_.message();
            while (!c.sends.empty() && c.sends.front().first < end)
                c.sends.pop_front();
            if (keep && !c.sends.empty())
                latency_ns.push_back(static_cast<uint32_t>(std::min<int64_t>(
                    UINT32_MAX, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    now - c.sends.front().second)
                                    .count())));
        }
    }

    const Load &load_;
    const Stream &stream_;
    std::vector<Conn> conns_;
    std::vector<char> buffer_;
    int epoll_fd_ = -1;
    bool measuring_ = false;
};

// Connects, fills every window, lets the load settle for `warm` seconds, then counts the
// replies of `seconds`; `mark(true)` runs just before the counted interval and `mark(false)`
// just after, for figures of the service read around it. Everything stops by itself.
inline Result drive(const Load &load, double warm, double seconds,
                    const std::function<void(bool)> &mark) {
    const Stream stream(load.payload);
    const int threads = std::max(1, std::min(load.conns, load.threads));
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < threads; t++)
        workers.push_back(std::make_unique<Worker>(
            load, stream, load.conns / threads + (t < load.conns % threads ? 1 : 0)));
    std::atomic<bool> go{false}, measuring{false}, stop{false};
    std::vector<std::thread> running;
    for (auto &w : workers)
        running.emplace_back([&, w = w.get()] { w->run(go, measuring, stop); });
    const auto all_ready = [&] {
        return std::all_of(workers.begin(), workers.end(), [](auto &w) { return w->ready.load(); });
    };
    for (int waited = 0; waited < 30000 && !all_ready(); waited++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(warm));
    mark(true);
    measuring.store(true);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Not before a reply was counted, however slow the start (10 s at most).
    const auto replied = [&] {
        return std::any_of(workers.begin(), workers.end(),
                           [](auto &w) { return w->replies.load() != 0 || w->errors.load() != 0; });
    };
    for (int waited = 0; waited < 1000 && !replied(); waited++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    measuring.store(false);
    const auto end = Clock::now();
    mark(false);
    stop.store(true);
    for (auto &t : running)
        t.join();
    Result r;
    r.seconds = std::chrono::duration<double>(end - start).count();
    for (auto &w : workers) {
        r.replies += w->replies.load();
        if (r.errors == 0 && w->errors.load() != 0)
            r.first_error = w->first_error;
        r.errors += w->errors.load();
        r.latency_ns.insert(r.latency_ns.end(), w->latency_ns.begin(), w->latency_ns.end());
    }
    if (!all_ready() && r.errors == 0) {
        r.errors = 1;
        r.first_error = "the connections were not all made within 30 s";
    }
    return r;
}

// The p-th quantile (0 to 1) of the round trips, in µs.
inline double quantile_us(std::vector<uint32_t> &v, double p) {
    if (v.empty())
        return 0;
    const auto k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k] / 1000.0;
}

} // namespace qxload
