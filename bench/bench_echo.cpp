// The echo service end to end, three ways over loopback, driven by one load generator: the
// library's example service (examples/echo), the same service on libevent's bufferevents
// (echo_libevent.c) and a plain byte echo without framing (echo_plain.c, the limit).
//
// Each row keeps `window` messages of one size in flight on every connection for a fixed time
// and reports replies per second and the p50/p99 round-trip latency; every reply is checked
// (command, length, payload). The idle rows open 10,000 connections, make one round trip on
// each, and report the service's resident memory per connection. After the rows, a table gives
// the library's figures as ratios to the two others, measured in this same run.
//
// The suite runs it with --benchmark_min_time=0.0001: every row then runs for a few
// milliseconds and the idle rows open 1,000 connections; results are checked, not timed.
#include "warm_up.h"

#include "echo_process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kCmd = 0x0a0b0c0d;
constexpr size_t kHeader = 6;
constexpr int kWindow = 16;    // messages in flight per connection
constexpr int kMaxThreads = 4; // load generator threads
bool brief = false;            // the suite's smoke run
double row_seconds = 1.0;      // how long each load row runs
int idle_connections = 10000;

// ---- the services ----

struct ServiceKind {
    const char *name;
    const char *path;
};
const ServiceKind kServices[] = {
    {"qxmsg", QXBENCH_QXECHO},
    {"libevent", QXBENCH_ECHO_LIBEVENT},
    {"plain", QXBENCH_ECHO_PLAIN},
};

// The program of a service; QXBENCH_<NAME> in the environment (for example a script that runs
// it under a profiler) takes its place.
const char *program(int which) {
    std::string name = std::string("QXBENCH_") + kServices[which].name;
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    const char *path = std::getenv(name.c_str());
    return path ? path : kServices[which].path;
}

qxnet::EchoProcess &service(int which) {
    static std::unique_ptr<qxnet::EchoProcess> running[3];
    if (!running[which])
        running[which] = std::make_unique<qxnet::EchoProcess>(program(which));
    return *running[which];
}

// ---- the load generator ----

std::string request(size_t size) {
    std::string f(kHeader + size, 'p');
    for (int i = 0; i < 4; i++)
        f[i] = static_cast<char>(kCmd >> (24 - 8 * i));
    f[4] = static_cast<char>(size >> 8);
    f[5] = static_cast<char>(size);
    for (size_t i = 0; i < size; i++)
        f[kHeader + i] = static_cast<char>('a' + i % 26);
    return f;
}

struct Conn {
    int fd = -1;
    std::string out;
    size_t out_at = 0;
    std::string in;
    std::deque<Clock::time_point> sent;
};

struct LoadResult {
    uint64_t replies = 0;
    uint64_t bad = 0; // replies that differ from their message, or connections lost
    std::vector<uint32_t> latency_ns;
};

// One thread's share of the connections, for `seconds`.
void drive(uint16_t port, int conns, const std::string &message, double seconds, LoadResult *r) {
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Conn> c(static_cast<size_t>(conns));
    for (auto &conn : c) {
        conn.fd = qxnet::connect_loopback(port);
        if (conn.fd < 0) {
            r->bad++;
            close(epoll_fd);
            return;
        }
        epoll_event ev{EPOLLIN, {.ptr = &conn}};
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, conn.fd, &ev);
    }
    const auto send_out = [&](Conn &conn) {
        while (conn.out_at < conn.out.size()) {
            const ssize_t n = send(conn.fd, conn.out.data() + conn.out_at,
                                   conn.out.size() - conn.out_at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            conn.out_at += static_cast<size_t>(n);
        }
        if (conn.out_at == conn.out.size()) {
            conn.out.clear();
            conn.out_at = 0;
        }
        epoll_event ev{EPOLLIN | (conn.out.empty() ? 0u : EPOLLOUT), {.ptr = &conn}};
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, conn.fd, &ev);
    };
    const auto queue = [&](Conn &conn, int n) {
        const auto now = Clock::now();
        for (int i = 0; i < n; i++) {
            conn.out += message;
            conn.sent.push_back(now);
        }
    };
    for (auto &conn : c) {
        queue(conn, kWindow);
        send_out(conn);
    }
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    r->latency_ns.reserve(1 << 20);
    std::vector<char> buf(1 << 18);
    epoll_event events[256];
    // A row ends at its time, but not before a reply was checked (at most 10 s later).
    const auto last = end + std::chrono::seconds(10);
    while ((Clock::now() < end || r->replies == 0) && Clock::now() < last && r->bad == 0) {
        const int n = epoll_wait(epoll_fd, events, 256, 100);
        for (int i = 0; i < n; i++) {
            Conn &conn = *static_cast<Conn *>(events[i].data.ptr);
            if (events[i].events & EPOLLOUT)
                send_out(conn);
            if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                continue;
            const ssize_t got = recv(conn.fd, buf.data(), buf.size(), 0);
            if (got < 0 && errno == EAGAIN)
                continue;
            if (got <= 0) {
                r->bad++;
                break;
            }
            conn.in.append(buf.data(), static_cast<size_t>(got));
            const auto now = Clock::now();
            size_t at = 0;
            int whole = 0;
            while (conn.in.size() - at >= message.size()) {
                if (std::memcmp(conn.in.data() + at, message.data(), message.size()) != 0)
                    r->bad++;
                at += message.size();
                whole++;
                r->latency_ns.push_back(static_cast<uint32_t>(std::min<int64_t>(
                    UINT32_MAX,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - conn.sent.front())
                        .count())));
                conn.sent.pop_front();
            }
            conn.in.erase(0, at);
            r->replies += static_cast<uint64_t>(whole);
            if (whole > 0) {
                queue(conn, whole);
                send_out(conn);
            }
        }
    }
    for (auto &conn : c)
        close(conn.fd);
    close(epoll_fd);
}

LoadResult run_load(uint16_t port, int conns, size_t size, double seconds) {
    const int threads = std::min(conns, kMaxThreads);
    std::vector<LoadResult> parts(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    const std::string message = request(size);
    for (int t = 0; t < threads; t++) {
        const int share = conns / threads + (t < conns % threads ? 1 : 0);
        workers.emplace_back(drive, port, share, std::cref(message), seconds, &parts[t]);
    }
    LoadResult all;
    for (int t = 0; t < threads; t++) {
        workers[t].join();
        all.replies += parts[t].replies;
        all.bad += parts[t].bad;
        all.latency_ns.insert(all.latency_ns.end(), parts[t].latency_ns.begin(),
                              parts[t].latency_ns.end());
    }
    return all;
}

double percentile_us(std::vector<uint32_t> &v, double p) {
    if (v.empty())
        return 0;
    const auto k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k] / 1000.0;
}

// ---- the rows ----

struct Figures {
    double rate = 0, p50 = 0, p99 = 0, bytes_per_conn = 0;
};
std::map<std::string, Figures> results; // by "service size conns" or "service idle"

std::string key(int which, size_t size, int conns) {
    return std::string(kServices[which].name) + " " + std::to_string(size) + " " +
           std::to_string(conns);
}

void BM_Echo(benchmark::State &state, int which, size_t size, int conns) {
    qxnet::EchoProcess &s = service(which);
    if (s.port() == 0) {
        state.SkipWithError("the service did not start");
        return;
    }
    LoadResult r;
    for (auto _ : state) {
        r = run_load(s.port(), conns, size, row_seconds);
        state.SetIterationTime(row_seconds);
    }
    if (r.bad != 0 || r.replies == 0) {
        state.SkipWithError("a reply differed from its message, or a connection was lost");
        return;
    }
    Figures &f = results[key(which, size, conns)];
    f.rate = static_cast<double>(r.replies) / row_seconds;
    f.p50 = percentile_us(r.latency_ns, 0.50);
    f.p99 = percentile_us(r.latency_ns, 0.99);
    state.counters["msgs/s"] = f.rate;
    state.counters["p50_us"] = f.p50;
    state.counters["p99_us"] = f.p99;
}

// Resident memory per idle connection: one round trip on each, then all of them open.
void BM_Idle(benchmark::State &state, int which) {
    // A fresh process: one that served the load rows reuses the memory they left free.
    qxnet::EchoProcess s(program(which));
    const std::string message = request(16);
    for (auto _ : state) {
        const long before = s.resident();
        std::vector<int> fds;
        size_t done = 0;
        for (int i = 0; i < idle_connections; i++) {
            const int fd = qxnet::connect_loopback(s.port());
            if (fd < 0)
                break;
            fds.push_back(fd);
            if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(message.size()))
                break;
        }
        std::vector<char> buf(message.size());
        for (int fd : fds) {
            size_t got = 0;
            pollfd p{fd, POLLIN, 0};
            while (got < buf.size() && poll(&p, 1, 10000) == 1) {
                const ssize_t n = recv(fd, buf.data() + got, buf.size() - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            done += got == buf.size() && std::memcmp(buf.data(), message.data(), got) == 0;
        }
        usleep(100000); // the service has released what the round trips took
        const long after = s.resident();
        for (int fd : fds)
            close(fd);
        if (done != static_cast<size_t>(idle_connections)) {
            state.SkipWithError("an idle connection did not get its reply");
            return;
        }
        Figures &f = results[std::string(kServices[which].name) + " idle"];
        f.bytes_per_conn = static_cast<double>(after - before) / idle_connections;
        state.counters["bytes/conn"] = f.bytes_per_conn;
        state.counters["conns"] = idle_connections;
    }
}

void register_rows() {
    for (size_t size : {size_t{16}, size_t{256}, size_t{4096}})
        for (int conns : {1, 64, 1024})
            for (int which = 0; which < 3; which++)
                benchmark::RegisterBenchmark(("BM_Echo/" + std::string(kServices[which].name) +
                                              "/" + std::to_string(size) + "B/" +
                                              std::to_string(conns) + "conn")
                                                 .c_str(),
                                             BM_Echo, which, size, conns)
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
    for (int which = 0; which < 3; which++)
        benchmark::RegisterBenchmark(("BM_Idle/" + std::string(kServices[which].name)).c_str(),
                                     BM_Idle, which)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
}

// The library's figures against the two others, from this run.
void print_ratios() {
    std::printf("\nratios (qxmsg / libevent, qxmsg / plain; p99 latency qxmsg / libevent)\n");
    std::printf("%-8s %6s %12s %12s %12s\n", "size", "conns", "rate/libev", "rate/plain",
                "p99/libev");
    for (size_t size : {size_t{16}, size_t{256}, size_t{4096}})
        for (int conns : {1, 64, 1024}) {
            const Figures &q = results[key(0, size, conns)];
            const Figures &e = results[key(1, size, conns)];
            const Figures &p = results[key(2, size, conns)];
            if (q.rate == 0 || e.rate == 0 || p.rate == 0)
                continue;
            std::printf("%-8zu %6d %12.2f %12.2f %12.2f\n", size, conns, q.rate / e.rate,
                        q.rate / p.rate, q.p99 / e.p99);
        }
    for (int which = 0; which < 3; which++) {
        const auto it = results.find(std::string(kServices[which].name) + " idle");
        if (it != results.end())
            std::printf("idle %-9s %8.0f bytes per connection at %d connections\n",
                        kServices[which].name, it->second.bytes_per_conn, idle_connections);
    }
}

// The descriptors 10,000 connections need on both ends (the services inherit the limit).
void raise_descriptor_limit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < static_cast<rlim_t>(idle_connections) + 100)
        idle_connections = static_cast<int>(lim.rlim_cur) - 100;
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], "--benchmark_min_time=", 21) == 0 &&
            std::atof(argv[i] + 21) < 0.01)
            brief = true;
    if (brief) {
        row_seconds = 0.02;
        idle_connections = 1000;
    }
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    register_rows();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    print_ratios();
    benchmark::Shutdown();
    return 0;
}
