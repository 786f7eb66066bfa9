// Load and fault test of the echo service. Starts the service on a free loopback port, opens
// idle connections (each with one round trip, after which the service must hold no chunk for
// them), then well-behaved connections that pipeline random messages of 0 to 32768 bytes and
// check every reply whole and in order, while other connections misbehave: close in the middle
// of a frame, reset, half-close after sending, send a broken frame after good ones (which are
// answered, and then the service closes the connection), or stop reading while sending far
// more than the service may buffer. At the end every connection is gone, the service's
// descriptors are those it started with, its rings hold no chunk and its pool is within its
// limit; then it must end with status 0 on SIGTERM.
//
//   load_client SERVICE [--idle N] [--good N] [--bad N] [--stall N] [--seed N] [-- OPTION...]
//
// Options after "--" go to the service. The run is bounded by its work: it fails when nothing
// moves (no byte either way, no change in the service's status) for kStallLimit, however long
// the whole takes on a slow or loaded machine.
#include "../kit.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStallLimit = std::chrono::seconds(60);
Clock::time_point last_progress = Clock::now();
void progress() {
    last_progress = Clock::now();
}

constexpr uint32_t kMaxPayload = 32768;
// Chunks one connection may hold: its output bound (1 MiB) and the reply that passes it, its
// 256 KiB input ring, each of them possibly straddling one more chunk boundary.
constexpr int kMaxChunksPerConnection = 8;
// What a stalled connection sends without reading: more than the kernel's buffers on both
// sides and the service's output bound can take together.
constexpr size_t kStallBytes = 32u << 20;
// A slow half-closing connection sends this much and reads at most kSlowRead a tick, so that
// the service still holds replies for it when it sees the end of the stream.
constexpr size_t kSlowHalfCloseBytes = 6u << 20;
constexpr size_t kSlowRead = 256u << 10;

pid_t service_pid = -1;

[[noreturn]] void fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("load_client: FAIL: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    if (service_pid > 0)
        kill(service_pid, SIGKILL);
    std::exit(1);
}

bool stalled() {
    return Clock::now() - last_progress > kStallLimit;
}

void check_progress(const char *phase) {
    if (stalled())
        fail("nothing moved for %lld s while %s", static_cast<long long>(kStallLimit.count()),
             phase);
}

// ---- the service process ----

struct Status {
    int connections = -1, chunks = -1, max_chunks = -1, pool = -1, pool_limit = -1;
};

// The service under test; any trouble with it fails the run.
class Service {
  public:
    Service(const char *path, const std::vector<std::string> &options) : process_(path, options) {
        service_pid = process_.pid();
        if (process_.port() == 0)
            fail("the service said '%s' instead of its port", process_.first_line().c_str());
    }

    uint16_t port() const { return process_.port(); }

    Status status() {
        kill(process_.pid(), SIGUSR1);
        std::string text;
        const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kStallLimit);
        if (!process_.line(&text, static_cast<int>(limit_ms.count())))
            fail("the service printed no status line (so far '%s')", text.c_str());
        Status s;
        if (std::sscanf(text.c_str(), "connections %d chunks %d max_chunks %d pool %d limit %d",
                        &s.connections, &s.chunks, &s.max_chunks, &s.pool, &s.pool_limit) != 5)
            fail("the service's status line was '%s'", text.c_str());
        if (text != last_status_)
            progress();
        last_status_ = text;
        return s;
    }

    int descriptors() const { return static_cast<int>(process_.descriptors().size()); }

    // The service's open descriptors, by what they are.
    std::string descriptor_list() const {
        std::string list;
        for (const std::string &d : process_.descriptors())
            list += " " + d;
        return list;
    }

    // Sends SIGTERM and waits for the exit status, at most 20 s.
    int stop() {
        const int status = process_.stop(20000);
        if (status == -1)
            fail("the service did not end within 20 s of SIGTERM");
        service_pid = -1;
        return status;
    }

  private:
    qxkit::EchoProcess process_;
    std::string last_status_;
};

// ---- client connections ----

enum class Kind { Idle, Good, Broken, Stall, HalfClose, CloseMidFrame, Reset };
const char *const kind_names[] = {
    "idle", "good", "broken frame", "stall", "half-close", "close mid-frame", "reset"};

using qxkit::frame;

class Traffic {
  public:
    explicit Traffic(uint64_t seed) : rng_(seed) {}
    std::mt19937_64 &rng() { return rng_; }
    uint64_t below(uint64_t n) { return rng_() % n; }

    // Sizes that matter: empty, small, around the chunk pieces, and the limit itself.
    uint32_t payload_size() {
        switch (below(8)) {
        case 0:
            return 0;
        case 1:
            return kMaxPayload;
        case 2:
        case 3:
            return static_cast<uint32_t>(below(64));
        case 4:
        case 5:
            return static_cast<uint32_t>(below(4096));
        default:
            return static_cast<uint32_t>(below(kMaxPayload + 1));
        }
    }
    std::string bytes(size_t n) {
        std::string s(n, '\0');
        for (auto &c : s)
            c = static_cast<char>(rng_());
        return s;
    }
    std::string message() {
        const auto cmd = static_cast<uint32_t>(rng_());
        return frame(cmd, bytes(payload_size()));
    }

  private:
    std::mt19937_64 rng_;
};

struct Conn {
    int fd = -1;
    Kind kind = Kind::Good;
    int index = 0;
    std::string out; // bytes still to send, from out_at on
    size_t out_at = 0;
    std::string expect; // replies still to come, from expect_at on
    size_t expect_at = 0;
    std::deque<size_t> frames; // sizes of the replies still to come
    int to_send = 0;           // messages not yet queued
    int window = 1;            // messages in flight at most
    bool reading = true;
    bool wrote_all = false;        // the whole stream went out (a stall or half-close ends it)
    bool blocked = false;          // a send found the socket full
    size_t read_budget = SIZE_MAX; // bytes it may still read before the next tick
    Clock::time_point stall_until{};
    bool done = false;
};

class Client {
  public:
    Client(uint16_t port, Traffic &traffic) : port_(port), traffic_(traffic) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0)
            fail("epoll_create1: %s", std::strerror(errno));
    }
    ~Client() {
        for (auto &c : conns_)
            if (c->fd >= 0)
                close(c->fd);
        close(epoll_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    Conn &open(Kind kind) {
        auto c = std::make_unique<Conn>();
        c->kind = kind;
        c->index = static_cast<int>(conns_.size());
        c->fd = qxkit::connect_loopback(port_);
        if (c->fd < 0)
            fail("connect: %s", std::strerror(errno));
        epoll_event ev{};
        ev.data.ptr = c.get();
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &ev) != 0)
            fail("epoll_ctl: %s", std::strerror(errno));
        plan(*c);
        conns_.push_back(std::move(c));
        Conn &ref = *conns_.back();
        kinds_[static_cast<int>(kind)]++;
        pump(ref);
        return ref;
    }

    // Runs the connections until `until` says stop; every `tick` it calls `on_tick`.
    template <typename Until, typename Tick>
    void run(const char *phase, Until until, Tick on_tick) {
        epoll_event events[256];
        auto next_tick = Clock::now();
        while (!until()) {
            check_progress(phase);
            const int n = epoll_wait(epoll_, events, 256, 10);
            if (n < 0 && errno != EINTR)
                fail("epoll_wait: %s", std::strerror(errno));
            for (int i = 0; i < n; i++)
                pump(*static_cast<Conn *>(events[i].data.ptr));
            // By index: resuming may add to the list.
            for (size_t i = 0; i < stalled_.size(); i++)
                if (!stalled_[i]->done && !stalled_[i]->reading &&
                    Clock::now() >= stalled_[i]->stall_until)
                    resume(*stalled_[i]);
            if (Clock::now() >= next_tick) {
                for (Conn *c : paced_) {
                    c->read_budget = kSlowRead;
                    pump(*c);
                }
                on_tick();
                next_tick = Clock::now() + std::chrono::milliseconds(50);
            }
        }
    }

    int open_count(Kind kind) const {
        int n = 0;
        for (const auto &c : conns_)
            n += c->kind == kind && !c->done;
        return n;
    }
    bool idle_settled() const {
        for (const auto &c : conns_)
            if (c->kind == Kind::Idle && !c->frames.empty())
                return false;
        return true;
    }
    void close_all() {
        for (auto &c : conns_)
            finish(*c);
    }
    uint64_t messages() const { return messages_; }
    uint64_t bytes() const { return bytes_; }
    const int *kinds() const { return kinds_; }
    const std::vector<Conn *> &stalled() const { return stalled_; }

  private:
    void queue(Conn &c, const std::string &message, bool answered) {
        c.out += message;
        if (answered) {
            c.expect += message;
            c.frames.push_back(message.size());
        }
    }

    // What the connection will send, by kind.
    void plan(Conn &c) {
        switch (c.kind) {
        case Kind::Idle:
            c.to_send = 1;
            break;
        case Kind::Good:
            c.to_send = 20 + static_cast<int>(traffic_.below(41));
            c.window = 1 + static_cast<int>(traffic_.below(16));
            break;
        case Kind::Broken: {
            // Good messages, then a broken frame's header: the good ones come back, then the
            // end of the stream. Half of these send nothing after some of the broken frame's
            // announced bytes (the service must not wait for the rest); the others send it all
            // and more good messages, which are not answered.
            for (int i = static_cast<int>(traffic_.below(4)); i > 0; i--)
                queue(c, traffic_.message(), true);
            const auto len =
                static_cast<uint32_t>(kMaxPayload + 1 + traffic_.below(65535 - kMaxPayload));
            std::string broken = frame(static_cast<uint32_t>(traffic_.rng()()), "");
            broken[4] = static_cast<char>(len >> 8);
            broken[5] = static_cast<char>(len);
            if (traffic_.below(2)) {
                queue(c, broken + traffic_.bytes(traffic_.below(len)), false);
                break;
            }
            queue(c, broken + traffic_.bytes(len), false);
            for (int i = 1 + static_cast<int>(traffic_.below(4)); i > 0; i--)
                queue(c, traffic_.message(), false);
            break;
        }
        case Kind::Stall:
            while (c.out.size() < kStallBytes)
                queue(c, large_message(), true);
            c.reading = false;
            c.stall_until = Clock::now() + std::chrono::milliseconds(300);
            stalled_.push_back(&c);
            break;
        case Kind::HalfClose:
            // Some messages, then the half-close; one in four sends a long stream that it
            // reads slowly, so that replies are due when the service sees the end of it.
            for (int i = static_cast<int>(traffic_.below(6)); i > 0; i--)
                queue(c, traffic_.message(), true);
            if (traffic_.below(4) == 0) {
                while (c.out.size() < kSlowHalfCloseBytes)
                    queue(c, large_message(), true);
                c.read_budget = kSlowRead;
                paced_.push_back(&c);
            }
            break;
        case Kind::CloseMidFrame:
        case Kind::Reset: {
            c.reading = false; // gone before any reply is due
            for (int i = static_cast<int>(traffic_.below(4)); i > 0; i--)
                queue(c, traffic_.message(), false);
            const std::string partial = traffic_.message();
            if (traffic_.below(2) || c.kind == Kind::CloseMidFrame)
                c.out += partial.substr(0, 1 + traffic_.below(partial.size() - 1));
            break;
        }
        }
    }

    std::string large_message() {
        return frame(static_cast<uint32_t>(traffic_.rng()()), traffic_.bytes(kMaxPayload));
    }

    void top_up(Conn &c) {
        while (c.to_send > 0 && static_cast<int>(c.frames.size()) < c.window) {
            queue(c, traffic_.message(), true);
            c.to_send--;
        }
    }

    void send_some(Conn &c) {
        while (c.out_at < c.out.size()) {
            const ssize_t n =
                send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN) {
                    c.blocked = true;
                    return;
                }
                fail("%s connection %d: send: %s", kind_names[static_cast<int>(c.kind)], c.index,
                     std::strerror(errno));
            }
            c.out_at += static_cast<size_t>(n);
            progress();
        }
        c.out.clear();
        c.out_at = 0;
    }

    void receive(Conn &c) {
        char buf[65536];
        while (c.read_budget > 0) {
            const ssize_t n = recv(c.fd, buf, std::min(sizeof buf, c.read_budget), 0);
            if (n < 0 && errno == EAGAIN)
                return;
            const char *name = kind_names[static_cast<int>(c.kind)];
            if (n < 0)
                fail("%s connection %d: recv: %s", name, c.index, std::strerror(errno));
            if (n == 0) {
                if ((c.kind != Kind::HalfClose && c.kind != Kind::Broken) || !c.frames.empty())
                    fail("%s connection %d: end of stream with %zu replies missing", name, c.index,
                         c.frames.size());
                finish(c);
                return;
            }
            const auto got = static_cast<size_t>(n);
            if (c.read_budget != SIZE_MAX)
                c.read_budget -= got;
            if (c.expect.size() - c.expect_at < got ||
                std::memcmp(buf, c.expect.data() + c.expect_at, got) != 0)
                fail("%s connection %d: a reply differs from its message, %zu bytes into the "
                     "replies still due",
                     name, c.index, c.expect_at);
            c.expect_at += got;
            bytes_ += got;
            progress();
            // Whole replies are done; drop what was checked.
            size_t whole = 0;
            while (!c.frames.empty() && whole + c.frames.front() <= c.expect_at) {
                whole += c.frames.front();
                c.frames.pop_front();
                messages_++;
            }
            c.expect.erase(0, whole);
            c.expect_at -= whole;
        }
    }

    void finish(Conn &c) {
        if (c.done)
            return;
        c.done = true;
        close(c.fd);
        c.fd = -1;
    }

    void resume(Conn &c) {
        c.reading = true;
        pump(c);
    }

    // Moves the connection on as far as it goes without waiting, then sets what epoll watches.
    void pump(Conn &c) {
        if (c.done)
            return;
        top_up(c);
        send_some(c);
        if (c.out.empty() && !c.wrote_all && c.to_send == 0) {
            c.wrote_all = true;
            if (!misbehave(c))
                return;
        }
        if (c.reading)
            receive(c);
        if (c.done)
            return;
        if (c.frames.empty() && c.to_send == 0 && c.kind != Kind::Idle &&
            c.kind != Kind::HalfClose && c.kind != Kind::Broken) {
            finish(c); // every reply is in
            return;
        }
        top_up(c);
        send_some(c);
        epoll_event ev{};
        ev.events =
            (c.reading && c.read_budget > 0 ? EPOLLIN : 0u) | (c.out.empty() ? 0u : EPOLLOUT);
        ev.data.ptr = &c;
        if (epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev) != 0)
            fail("epoll_ctl: %s", std::strerror(errno));
    }

    // The end of a misbehaving connection once its bytes are out; false when it is gone.
    bool misbehave(Conn &c) {
        switch (c.kind) {
        case Kind::HalfClose:
            shutdown(c.fd, SHUT_WR);
            return true;
        case Kind::Reset: {
            const linger now{1, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            finish(c);
            return false;
        }
        case Kind::CloseMidFrame:
            finish(c);
            return false;
        default:
            return true;
        }
    }

    uint16_t port_;
    Traffic &traffic_;
    int epoll_ = -1;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<Conn *> stalled_;
    std::vector<Conn *> paced_; // connections that read at most kSlowRead a tick
    uint64_t messages_ = 0, bytes_ = 0;
    int kinds_[7] = {};
};

// Raises the soft descriptor limit towards the hard one when `needed` is above it.
void raise_descriptor_limit(rlim_t needed) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur >= needed)
        return;
    lim.rlim_cur = std::min(needed, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < needed)
        fail("need %lu descriptors, the hard limit is %lu", static_cast<unsigned long>(needed),
             static_cast<unsigned long>(lim.rlim_max));
}

// Where the client's own options end: at "--", or at argc.
int own_options_end(int argc, char **argv) {
    for (int i = 2; i < argc; i++)
        if (std::strcmp(argv[i], "--") == 0)
            return i;
    return argc;
}

int option(int argc, char **argv, const char *name, int fallback) {
    for (int i = 2; i + 1 < own_options_end(argc, argv); i++)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: load_client SERVICE [--idle N] [--good N] [--bad N] "
                             "[--stall N] [--seed N] [-- OPTION...]\n");
        return 2;
    }
    const int idle = option(argc, argv, "--idle", 1000);
    const int good = option(argc, argv, "--good", 64);
    const int bad = option(argc, argv, "--bad", 200);
    const int stall = option(argc, argv, "--stall", 2);
    const auto seed = static_cast<uint64_t>(
        option(argc, argv, "--seed", static_cast<int>(std::random_device{}() & 0x7fffffff)));
    std::printf("seed %llu (replay with --seed %llu)\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    // Both processes hold every connection, and the service inherits the limit.
    raise_descriptor_limit(static_cast<rlim_t>(idle + good + bad + stall) + 64);

    const int own_end = own_options_end(argc, argv);
    Service service(argv[1],
                    std::vector<std::string>(argv + std::min(own_end + 1, argc), argv + argc));
    const int descriptors_at_start = service.descriptors();
    const std::string descriptors_at_start_list = service.descriptor_list();
    Traffic traffic(seed);
    Client client(service.port(), traffic);
    const auto no_tick = [] {};

    // Idle connections: one round trip each, after which their rings must hold no chunk.
    for (int i = 0; i < idle; i++)
        client.open(Kind::Idle);
    client.run(
        "idle connections exchange their message", [&] { return client.idle_settled(); }, no_tick);
    for (;;) {
        const Status s = service.status();
        if (s.connections == idle && s.chunks == 0)
            break;
        if (stalled())
            fail("%d idle connections: the service counts %d, holding %d chunks", idle,
                 s.connections, s.chunks);
        usleep(10000);
    }

    // The load, with misbehaving connections opened at random while it runs.
    for (int i = 0; i < good; i++)
        client.open(Kind::Good);
    for (int i = 0; i < stall; i++)
        client.open(Kind::Stall);
    int bad_opened = 0, samples = 0;
    const Kind bad_kinds[] = {Kind::Broken, Kind::HalfClose, Kind::CloseMidFrame, Kind::Reset};
    const auto busy = [&] {
        return client.open_count(Kind::Good) + client.open_count(Kind::Stall) +
                   client.open_count(Kind::Broken) + client.open_count(Kind::HalfClose) >
               0;
    };
    client.run(
        "the load runs", [&] { return bad_opened == bad && !busy(); },
        [&] {
            // A few misbehaving connections each tick, and the service's chunks checked.
            for (int i = 0; i < 8 && bad_opened < bad; i++, bad_opened++)
                client.open(bad_kinds[traffic.below(4)]);
            const Status s = service.status();
            samples++;
            if (s.max_chunks > kMaxChunksPerConnection)
                fail("a connection holds %d chunks, more than its output bound allows",
                     s.max_chunks);
        });
    for (const Conn *c : client.stalled())
        if (c->kind == Kind::Stall && !c->blocked)
            fail("stalled connection %d was never held back", c->index);

    // Everything closed: the service is back where it started.
    client.close_all();
    Status end;
    for (;;) {
        end = service.status();
        if (end.connections == 0 && service.descriptors() == descriptors_at_start)
            break;
        if (stalled())
            fail("after every close the service counts %d connections and %d descriptors "
                 "(%d at the start:%s; now:%s)",
                 end.connections, service.descriptors(), descriptors_at_start,
                 descriptors_at_start_list.c_str(), service.descriptor_list().c_str());
        usleep(10000);
    }
    if (end.chunks != 0)
        fail("with no connection the rings hold %d chunks", end.chunks);
    if (end.pool > end.pool_limit + 1)
        fail("the pool holds %d chunks, over its limit %d", end.pool, end.pool_limit);

    const int status = service.stop();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the service ended with status %d on SIGTERM", status);
    const int *kinds = client.kinds();
    std::printf("ok: %llu replies (%llu bytes) checked; connections: %d idle, %d good, %d stalled, "
                "%d broken frame, %d half-close, %d close mid-frame, %d reset; %d status samples\n",
                static_cast<unsigned long long>(client.messages()),
                static_cast<unsigned long long>(client.bytes()), kinds[0], kinds[1], kinds[3],
                kinds[2], kinds[4], kinds[5], kinds[6], samples);
    return 0;
}
