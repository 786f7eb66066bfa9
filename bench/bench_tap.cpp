// What qxmsg tap costs in the middle of a loopback connection, side by side with socat relaying
// the same bytes and with no relay at all. Throughput rows send batches of 4 KiB or 16 B frames
// to a sink that counts them; latency rows time one 16-byte frame's round trip through an
// echo, and report its p50 and p99. The services run on threads of this process, the relays
// as the processes that operators run; every row checks that all its bytes came through.
#include "warm_up.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kBatchBytes = 1u << 20; // per iteration of a throughput row
constexpr uint32_t kFrameHeader = 6;

void no_delay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A listening socket on a free loopback port.
struct Listener {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    Listener() {
        sockaddr_in a = loopback(0);
        socklen_t size = sizeof a;
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 16);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
};

// A connection to the port, retried for up to 5 s while a relay starts.
int connect_to(uint16_t port) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            no_delay(fd);
            timeval t{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
            return fd;
        }
        close(fd);
        usleep(10000);
    }
    return -1;
}

bool send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool recv_exactly(int fd, char *p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One connection served on a thread of its own: a sink that counts bytes, or an echo.
class Service {
  public:
    enum class Kind { Sink, Echo };
    explicit Service(Kind kind) : kind_(kind), thread_([this] { serve(); }) {}
    ~Service() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return listener_.port; }

    // Waits until the sink has counted `total` bytes; false after 10 s without them.
    bool wait_for(uint64_t total) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return received_ >= total; });
    }

  private:
    void serve() {
        pollfd p{listener_.fd, POLLIN, 0};
        while (!stop_ && poll(&p, 1, 20) == 0) {
        }
        if (stop_)
            return;
        int fd = accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        no_delay(fd);
        timeval t{0, 20000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        std::vector<char> buf(1 << 18);
        while (!stop_) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n == 0)
                break;
            if (n < 0)
                continue; // the timeout: look at stop_ again
            if (kind_ == Kind::Echo) {
                send_all(fd, buf.data(), static_cast<size_t>(n));
                continue;
            }
            std::lock_guard lock(mutex_);
            received_ += static_cast<uint64_t>(n);
            arrived_.notify_one();
        }
        close(fd);
    }

    const Kind kind_;
    Listener listener_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    uint64_t received_ = 0;
    std::thread thread_; // last: it starts once the rest is there
};

// How the client reaches the service.
enum class Via { Direct, Socat, TapQuiet, TapListing };

// A relay process in front of a service port, stopped with SIGTERM at the end.
class Relay {
  public:
    Relay(Via via, uint16_t target) {
        if (via == Via::Direct) {
            port_ = target;
            return;
        }
        const std::string to = "127.0.0.1:" + std::to_string(target);
        std::vector<std::string> args;
        int err[2] = {-1, -1};
        if (via == Via::Socat) {
            Listener free_port; // a port that is free now; socat binds it once this closes
            port_ = free_port.port;
            args = {QXMSG_SOCAT,
                    "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr",
                    "TCP:" + to};
        } else {
            args = {QXMSG_TOOL, "tap"};
            if (via == Via::TapQuiet)
                args.push_back("--quiet");
            args.insert(args.end(), {"127.0.0.1:0", to});
            if (pipe(err) != 0)
                return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err[1] >= 0 ? err[1] : null, 2);
            std::vector<char *> argv;
            for (std::string &arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (err[0] >= 0) {
            // "qxmsg tap: listening on 127.0.0.1:PORT, relaying to ..."
            close(err[1]);
            std::string line;
            char c;
            while (read(err[0], &c, 1) == 1 && c != '\n')
                line += c;
            close(err[0]);
            size_t colon = line.find("127.0.0.1:");
            if (colon != line.npos)
                port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 10)));
        }
    }
    ~Relay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// Frames of `payload` bytes, as many as fill the batch.
std::string batch_of(uint32_t payload) {
    std::string frame(kFrameHeader + payload, 'p');
    const uint32_t cmd = htonl(7);
    const uint16_t len = htons(static_cast<uint16_t>(payload));
    std::memcpy(frame.data(), &cmd, 4);
    std::memcpy(frame.data() + 4, &len, 2);
    std::string batch;
    while (batch.size() + frame.size() <= kBatchBytes)
        batch += frame;
    return batch;
}

void BM_Throughput(benchmark::State &state, Via via) {
    const auto payload = static_cast<uint32_t>(state.range(0));
    const std::string batch = batch_of(payload);
    Service sink(Service::Kind::Sink);
    Relay relay(via, sink.port());
    int fd = connect_to(relay.port());
    if (fd < 0) {
        state.SkipWithError("cannot connect to the relay");
        return;
    }
    uint64_t sent = 0;
    for (auto _ : state) {
        if (!send_all(fd, batch.data(), batch.size()) || !sink.wait_for(sent += batch.size())) {
            state.SkipWithError("the bytes sent did not all arrive");
            break;
        }
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(sent));
    state.SetItemsProcessed(static_cast<int64_t>(sent / (kFrameHeader + payload)));
}

void BM_RoundTrip(benchmark::State &state, Via via) {
    Service echo(Service::Kind::Echo);
    Relay relay(via, echo.port());
    int fd = connect_to(relay.port());
    if (fd < 0) {
        state.SkipWithError("cannot connect to the relay");
        return;
    }
    const std::string frame = batch_of(10).substr(0, kFrameHeader + 10);
    std::string back(frame.size(), '\0');
    std::vector<double> times;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!send_all(fd, frame.data(), frame.size()) ||
            !recv_exactly(fd, back.data(), back.size()) || back != frame) {
            state.SkipWithError("the echo did not come back whole");
            break;
        }
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    close(fd);
    if (times.empty())
        return;
    std::sort(times.begin(), times.end());
    state.counters["p50_us"] = times[times.size() / 2];
    state.counters["p99_us"] = times[times.size() * 99 / 100];
}

BENCHMARK_CAPTURE(BM_Throughput, direct, Via::Direct)->Arg(4096)->Arg(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_Throughput, socat, Via::Socat)->Arg(4096)->Arg(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_Throughput, tap_quiet, Via::TapQuiet)->Arg(4096)->Arg(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_Throughput, tap_listing, Via::TapListing)->Arg(4096)->Arg(16)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTrip, direct, Via::Direct)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTrip, socat, Via::Socat)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTrip, tap_quiet, Via::TapQuiet)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
