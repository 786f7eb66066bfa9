// The load generator of the end-to-end benchmarks (bench_echo, bench_tap): loopback TCP
// connections that each keep a window of framed messages in flight, as real clients do, and
// check every byte that comes back.
//
// Every connection sends the same stream: a cycle of kCycle messages of one payload size, each
// with its own command and payload, so that a reply lost, repeated, reordered or changed shows
// as a mismatch at its offset. A connection sends while it has fewer than `window` messages
// unanswered, so a window of 16 is request/response with 16 in flight and a window of a few
// hundred KiB is a stream both ways. Each thread drives its share of the connections with one
// epoll set; every received byte is compared with the stream at its offset. Several loads (one
// per service or relay) can take turns over the same stretch of time (drive_in_turn).
#pragma once

#include "kit.h"

#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <numeric>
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
            std::string body(payload, '\0');
            for (size_t j = 0; j < payload; j++)
                body[j] = static_cast<char>('a' + (i * 7 + j) % 26);
            bytes_ += qxkit::frame(0x51000000u + i, body);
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

// A load whose generator threads run on `cpus`, one thread per CPU given (two when none are).
inline Load load_on(const std::vector<int> &cpus, uint16_t port, size_t payload, int conns,
                    uint64_t window) {
    Load l;
    l.port = port;
    l.conns = conns;
    l.payload = payload;
    l.window = window;
    l.cpus = cpus;
    l.threads = cpus.empty() ? 2 : static_cast<int>(cpus.size());
    return l;
}

// What a measured interval gave.
struct Result {
    uint64_t replies = 0;  // whole messages back, checked, within the interval
    uint64_t answered = 0; // all of them, warm-up included
    double seconds = 0;    // the interval's length
    uint64_t errors = 0;   // mismatched bytes, lost connections, failed connects
    std::string first_error;
    std::vector<uint32_t> latency_ns; // one per reply of the interval, when asked for
};

// Lets the calling thread (who 0) or process `who` run only on `cpus`; none given: anywhere.
inline void pin_to(const std::vector<int> &cpus, pid_t who = 0) {
    if (cpus.empty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    sched_setaffinity(who, sizeof set, &set);
}

// A connection to 127.0.0.1:port (non-blocking, Nagle's delay off), its receive buffer set to
// `rcvbuf` bytes when given; -1 on failure.
inline int connect_to(uint16_t port, int rcvbuf = 0) {
    const int fd = qxkit::connect_loopback(port);
    if (fd >= 0 && rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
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

// One thread's share of the connections of one load. It sends only while active; once made
// inactive it stops refilling windows and answers drain, so that loads can take turns.
class Worker {
  public:
    Worker(const Load &load, const Stream &stream, int conns)
        : load_(load), stream_(stream), conns_(static_cast<size_t>(conns)) {}
    ~Worker() {
        if (wake_fd_ >= 0)
            close(wake_fd_);
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    std::atomic<uint64_t> replies{0};  // counted while measuring
    std::atomic<uint64_t> answered{0}; // all of them, for profiles of the whole run
    std::atomic<uint64_t> errors{0};
    std::atomic<bool> ready{false};  // its connections are made
    std::atomic<bool> active{false}; // it keeps its windows full
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    std::string first_error; // read after join
    std::vector<uint32_t> latency_ns;

    // Makes it look at active and stop now, not at its next timeout.
    void wake() {
        const uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof one) < 0)
            return; // the counter is already set: it wakes anyway
    }

    void run() {
        pin_to(load_.cpus);
        epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
        epoll_event wake_ev{EPOLLIN, {.ptr = nullptr}};
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake_ev);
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
        buffer_.resize(kPiece);
        epoll_event events[256];
        while (!stop.load(std::memory_order_relaxed)) {
            const int n = epoll_wait(epoll_fd_, events, 256, 100);
            measuring_ = measuring.load(std::memory_order_relaxed);
            const bool was_active = active_;
            active_ = active.load(std::memory_order_relaxed);
            if (active_ != was_active)
                for (Conn &c : conns_)
                    if (c.fd >= 0)
                        send_more(c);
            for (int i = 0; i < n; i++) {
                if (!events[i].data.ptr) {
                    take_wake();
                    continue;
                }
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

    // Resets the wake-up counter; flags are read after every wait anyway.
    void take_wake() {
        uint64_t count = 0;
        if (read(wake_fd_, &count, sizeof count) != sizeof count)
            count = 0;
    }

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

    // While active: sends until the window is full or the socket takes no more.
    void send_more(Conn &c) {
        const uint64_t limit =
            active_ ? (c.received / stream_.message() + load_.window) * stream_.message() : 0;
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
        answered.store(answered.load(std::memory_order_relaxed) + whole, std::memory_order_relaxed);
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
    int wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    bool active_ = false, measuring_ = false;
};

// Loads that take turns: all their connections are made first, then each load in turn fills
// its windows for `warm` seconds and has its replies counted for `slice` seconds, and the
// cycle is repeated `slices` times, so that every load is measured across the same stretch of
// the machine's time. mark(i, true) runs just before each counted slice of load i and
// mark(i, false) just after, for figures of the service read around it. A slice lasts until a
// reply of its load has been counted (10 s at most); everything stops by itself.
inline std::vector<Result> drive_in_turn(const std::vector<Load> &loads, int slices, double warm,
                                         double slice,
                                         const std::function<void(size_t, bool)> &mark) {
    struct Party {
        Stream stream;
        std::vector<std::unique_ptr<Worker>> workers;
        explicit Party(size_t payload) : stream(payload) {}
    };
    std::vector<std::unique_ptr<Party>> parties;
    std::vector<std::thread> running;
    for (const Load &load : loads) {
        parties.push_back(std::make_unique<Party>(load.payload));
        Party &p = *parties.back();
        const int threads = std::max(1, std::min(load.conns, load.threads));
        for (int t = 0; t < threads; t++)
            p.workers.push_back(std::make_unique<Worker>(
                load, p.stream, load.conns / threads + (t < load.conns % threads ? 1 : 0)));
        for (auto &w : p.workers)
            running.emplace_back([w = w.get()] { w->run(); });
    }
    const auto every = [&](const Party &p, auto &&what) {
        return std::all_of(p.workers.begin(), p.workers.end(), what);
    };
    const auto all_ready = [&] {
        return std::all_of(parties.begin(), parties.end(), [&](auto &p) {
            return every(*p, [](auto &w) { return w->ready.load(); });
        });
    };
    for (int waited = 0; waited < 30000 && !all_ready(); waited++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool made = all_ready();
    std::vector<Result> results(loads.size());
    const auto set = [&](Party &p, std::atomic<bool> Worker::*flag, bool on) {
        for (auto &w : p.workers) {
            ((*w).*flag).store(on);
            w->wake();
        }
    };
    for (int s = 0; made && s < slices; s++)
        for (size_t i = 0; i < parties.size(); i++) {
            Party &p = *parties[i];
            set(p, &Worker::active, true);
            std::this_thread::sleep_for(std::chrono::duration<double>(warm));
            mark(i, true);
            const uint64_t before =
                std::accumulate(p.workers.begin(), p.workers.end(), uint64_t{0},
                                [](uint64_t n, auto &w) { return n + w->replies.load(); });
            set(p, &Worker::measuring, true);
            const auto start = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(slice));
            const auto counted = [&] {
                return std::any_of(p.workers.begin(), p.workers.end(),
                                   [&](auto &w) { return w->errors.load() != 0; }) ||
                       std::accumulate(p.workers.begin(), p.workers.end(), uint64_t{0},
                                       [](uint64_t n, auto &w) { return n + w->replies.load(); }) >
                           before;
            };
            for (int waited = 0; waited < 1000 && !counted(); waited++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            set(p, &Worker::measuring, false);
            results[i].seconds += std::chrono::duration<double>(Clock::now() - start).count();
            mark(i, false);
            set(p, &Worker::active, false);
        }
    for (auto &p : parties)
        for (auto &w : p->workers) {
            w->stop.store(true);
            w->wake();
        }
    for (auto &t : running)
        t.join();
    for (size_t i = 0; i < parties.size(); i++) {
        Result &r = results[i];
        for (auto &w : parties[i]->workers) {
            r.replies += w->replies.load();
            r.answered += w->answered.load();
            if (r.errors == 0 && w->errors.load() != 0)
                r.first_error = w->first_error;
            r.errors += w->errors.load();
            r.latency_ns.insert(r.latency_ns.end(), w->latency_ns.begin(), w->latency_ns.end());
        }
        if (!made && r.errors == 0) {
            r.errors = 1;
            r.first_error = "the connections were not all made within 30 s";
        }
    }
    return results;
}

// One load alone: one warm-up, one counted interval.
inline Result drive(const Load &load, double warm, double seconds,
                    const std::function<void(bool)> &mark) {
    return drive_in_turn({load}, 1, warm, seconds, [&](size_t, bool starting) { mark(starting); })
        .front();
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
