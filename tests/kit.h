// What the tests and the benchmarks repeat, written once and free of any test framework so that
// both use it: a program of the build started in a child with exactly the descriptors it is
// given, which ends with the process that started it however that one ends, a run of one to
// its end with its input fed and both outputs collected, frames built
// byte by byte (apart from the library's encoder, so that a test holds the code to the wire),
// the example echo service on a free loopback port, with loopback connections to it, and a
// program's accept failing on demand through a preloaded shim.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qxkit {

// ---- Frames ----

// A frame's six-byte header: the command, then the length, both big-endian.
inline std::string header(uint32_t cmd, uint16_t len) {
    const char bytes[] = {static_cast<char>(cmd >> 24), static_cast<char>(cmd >> 16),
                          static_cast<char>(cmd >> 8),  static_cast<char>(cmd),
                          static_cast<char>(len >> 8),  static_cast<char>(len)};
    return std::string(bytes, sizeof bytes);
}

// A whole frame: the header for the payload's size (at most 65535 bytes), then the payload.
inline std::string frame(uint32_t cmd, std::string_view payload) {
    return header(cmd, static_cast<uint16_t>(payload.size())).append(payload);
}

// ---- Commands that flood a hash ----

// `count` (at most 2^18) distinct commands that a table hashing commands with the 32-bit mix
// below (an unkeyed bijection) puts in one run of slots: all in one of 256 shards, and all in
// the same count/32 slots of any capacity up to 2^19. Inserting them one after another costs
// such a table time quadratic in `count`; a keyed hash spreads them as any others.
//   h ^= h >> 16; h *= 0x85ebca6b; h ^= h >> 13; h *= 0xc2b2ae35; h ^= h >> 16;
inline std::vector<uint32_t> commands_in_one_run(uint32_t count) {
    auto inverse = [](uint32_t odd) { // of an odd factor modulo 2^32, by Newton's steps
        uint32_t x = odd;
        for (int i = 0; i < 5; ++i)
            x *= 2 - odd * x;
        return x;
    };
    std::vector<uint32_t> commands;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t x = ((i & 31) << 19) | (i >> 5); // the mix's output: shard 0, slot i / 32
        x ^= x >> 16;
        x *= inverse(0xc2b2ae35u);
        x ^= (x >> 13) ^ (x >> 26);
        x *= inverse(0x85ebca6bu);
        x ^= x >> 16;
        commands.push_back(x);
    }
    return commands;
}

// ---- Programs in a child ----

// How a started program begins: each of in, out and err is a descriptor of the caller's to
// become its standard input, output or error, or -1 to leave the caller's own there. Nothing
// else of the caller's stays open in it.
struct ChildSetup {
    int in = -1, out = -1, err = -1;
    bool default_sigpipe = false; // SIGPIPE back to its default, as a shell leaves it
    bool new_session = false;     // a session of its own (setsid), as on a terminal of its own
    unsigned alarm_seconds = 0;   // when set, a program still running then ends on SIGALRM
};

// The keeper of the started programs: a process of its own that leads the process group they
// join and waits on a pipe whose only writer is the process that started them. When the pipe
// ends, that process has ended, however it ended (a failed check, a crash, SIGKILL, Ctrl-C),
// and the keeper kills the whole group and itself with it: the programs and the children they
// forked of their own, which would otherwise keep running (socat's per connection, re-parented
// when socat dies, hold their ports and load the pinned cores). The leader's life keeps the
// group's id from being taken by another group, as a closed group's could be. Only calls that
// are safe in the child of a threaded process are made here.
[[noreturn]] inline void keep_group(int lifeline, int ready) {
    setpgid(0, 0);
    prctl(PR_SET_NAME, "qxkit keeper"); // what ps lists it as, beside its starter
    const pid_t group = getpid();
    (void)!write(ready, &group, sizeof group); // once it leads the group, so that it can be joined
    dup2(lifeline, 0);
    closefrom(1);
    for (;;) {
        char byte;
        const ssize_t n = read(0, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    kill(0, SIGKILL);
    _exit(0);
}

// The group that the programs this process starts join, its keeper started on first use (one
// per process: a forked copy that starts programs gets its own); 0 when none could be started.
// The keeper is forked from a child that ends at once, so that it is nobody's child here; the
// write end of its pipe stays open here, unused, for as long as this process lives.
inline pid_t keeper_group() {
    static std::mutex mutex;
    static pid_t owner = 0, group = 0;
    const std::lock_guard<std::mutex> lock(mutex);
    if (owner == getpid())
        return group;
    owner = getpid();
    group = 0;
    int life[2], ready[2];
    if (pipe2(life, O_CLOEXEC) != 0)
        return 0;
    if (pipe2(ready, O_CLOEXEC) != 0) {
        close(life[0]);
        close(life[1]);
        return 0;
    }
    const pid_t middle = fork();
    if (middle == 0) {
        close(life[1]);
        if (fork() == 0)
            keep_group(life[0], ready[1]);
        _exit(0);
    }
    close(life[0]);
    close(ready[1]);
    if (middle > 0) {
        waitpid(middle, nullptr, 0);
        pid_t id = 0;
        ssize_t n;
        do
            n = read(ready[0], &id, sizeof id);
        while (n < 0 && errno == EINTR);
        if (n == sizeof id)
            group = id;
    }
    close(ready[0]);
    if (group == 0)
        close(life[1]);
    return group;
}

// Starts `path` with `args` after it in a forked child set up as `setup` says; a program that
// cannot start exits 127. Returns the child's id, or -1 when fork fails.
//
// The child ends with this process: it joins the keeper's group, out of this process's own (a
// Ctrl-C or timeout's signal to that group reaches the child as this process's end), and, when
// started from the main thread, the kernel kills it too as this process ends (the parent-death
// signal comes when the thread that forked ends, so a child started from another thread, which
// may end first, leaves it to the keeper). One in a session of its own is outside the group and
// has the signal alone.
inline pid_t start_program(const char *path, const std::vector<std::string> &args,
                           const ChildSetup &setup = {}) {
    // Built before the fork: the child of a threaded process must not allocate.
    std::vector<char *> argv{const_cast<char *>(path)};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t group = keeper_group();
    const pid_t parent = getpid();
    const bool main_thread = gettid() == parent;
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (main_thread)
        prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setup.new_session)
        setsid();
    else if (group > 0 && setpgid(0, group) != 0)
        _exit(127); // the group has gone: its keeper ends it once this process has ended
    if (getppid() != parent)
        _exit(127); // this process ended before the signal or the group could take the child
    if (setup.default_sigpipe)
        std::signal(SIGPIPE, SIG_DFL);
    // Each descriptor is first copied above 2, so that placing one cannot overwrite another
    // still to be placed (an err given as 1, say).
    const int given[3] = {setup.in, setup.out, setup.err};
    int above[3];
    for (int target = 0; target < 3; ++target)
        above[target] = given[target] >= 0 ? fcntl(given[target], F_DUPFD, 3) : -1;
    for (int target = 0; target < 3; ++target)
        if (above[target] >= 0)
            dup2(above[target], target);
    closefrom(3);
    if (setup.alarm_seconds != 0)
        alarm(setup.alarm_seconds);
    execv(path, argv.data());
    _exit(127);
}

// A wait status as a shell gives it: the exit status, or 128 + the signal that ended it.
inline int shell_status(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Waits for the child and returns its status as a shell gives it.
inline int wait_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return shell_status(status);
}

// Appends what one read of fd delivers to sink; at its end or on an error, closes fd and sets
// it to -1.
inline void drain_into(int &fd, std::string &sink) {
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        sink.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
    }
}

// Hands out a program's standard input piece by piece; an empty piece ends it.
using InputSource = std::function<std::string_view()>;

// The whole of `text` as one piece.
inline InputSource from_string(std::string text) {
    return [text = std::move(text), done = false]() mutable -> std::string_view {
        if (done)
            return {};
        done = true;
        return text;
    };
}

struct Finished {
    int status; // as a shell gives it
    std::string out;
    std::string err;
    long max_rss_kib; // its peak resident memory
};

// Runs `path` with `args` to its end, feeding its standard input from `input` while
// collecting both outputs, so that neither side can block the other on a full pipe. With
// alarm_seconds, a program still running then ends on SIGALRM instead of hanging the caller.
inline Finished run_program(const char *path, const std::vector<std::string> &args,
                            const InputSource &input, unsigned alarm_seconds = 0) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        std::abort();
    const pid_t pid = start_program(
        path, args, {.in = in[0], .out = out[1], .err = err[1], .alarm_seconds = alarm_seconds});
    close(in[0]);
    close(out[1]);
    close(err[1]);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    Finished result{};
    int to_child = in[1], from_out = out[0], from_err = err[0];
    std::string_view pending = input();
    if (pending.empty()) {
        close(to_child);
        to_child = -1;
    }
    while (from_out >= 0 || from_err >= 0) {
        pollfd fds[] = {{to_child, POLLOUT, 0}, {from_out, POLLIN, 0}, {from_err, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0)
            continue;
        if (fds[0].revents) {
            const ssize_t n = write(to_child, pending.data(), pending.size());
            if (n > 0)
                pending.remove_prefix(static_cast<size_t>(n));
            if ((n < 0 && errno == EPIPE) || (pending.empty() && (pending = input()).empty())) {
                close(to_child);
                to_child = -1;
            }
        }
        if (fds[1].revents)
            drain_into(from_out, result.out);
        if (fds[2].revents)
            drain_into(from_err, result.err);
    }
    if (to_child >= 0)
        close(to_child);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    result.status = shell_status(status);
    result.max_rss_kib = usage.ru_maxrss;
    return result;
}

inline Finished run_program(const char *path, const std::vector<std::string> &args,
                            const std::string &input = "", unsigned alarm_seconds = 0) {
    return run_program(path, args, from_string(input), alarm_seconds);
}

// ---- The echo service ----

// An echo service process, for the tests and benchmarks that drive one: started on a free
// loopback port (the service prints "listening on 127.0.0.1 PORT" once it accepts), its
// standard output read line by line, its descriptors and resident memory read from /proc, and
// its end on SIGTERM.
class EchoProcess {
  public:
    // Starts `path OPTION... 0`; port() stays 0 when it does not say where it listens within
    // 20 s.
    explicit EchoProcess(const char *path, std::vector<std::string> options = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        options.push_back("0");
        pid_ = start_program(path, options, {.out = fds[1]});
        close(fds[1]);
        out_ = fds[0];
        unsigned port = 0;
        if (pid_ > 0 && line(&first_line_, 20000) &&
            std::sscanf(first_line_.c_str(), "listening on 127.0.0.1 %u", &port) == 1)
            port_ = static_cast<uint16_t>(port);
    }
    // A process still running gets SIGTERM, and SIGKILL 5 s later.
    ~EchoProcess() {
        if (pid_ > 0 && stop(5000) == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    EchoProcess(const EchoProcess &) = delete;
    EchoProcess &operator=(const EchoProcess &) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // What it printed first, for a report when it did not start.
    const std::string &first_line() const { return first_line_; }

    // Reads one line of its standard output into *text; false after timeout_ms or at its end.
    bool line(std::string *text, int timeout_ms) {
        text->clear();
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            char c;
            if (poll(&p, 1, timeout_ms) != 1 || read(out_, &c, 1) != 1)
                return false;
            if (c == '\n')
                return true;
            *text += c;
        }
    }

    // Its open descriptors, each as "number=what it is".
    std::vector<std::string> descriptors() const {
        const std::string dir = "/proc/" + std::to_string(pid_) + "/fd/";
        std::vector<std::string> list;
        DIR *d = opendir(dir.c_str());
        while (const dirent *e = d ? readdir(d) : nullptr) {
            char target[256] = {};
            if (e->d_name[0] != '.' &&
                readlink((dir + e->d_name).c_str(), target, sizeof target - 1) > 0)
                list.push_back(std::string(e->d_name) + "=" + target);
        }
        if (d)
            closedir(d);
        return list;
    }

    // Resident memory in bytes.
    long resident() const {
        const std::string path = "/proc/" + std::to_string(pid_) + "/statm";
        long pages = 0, rss = 0;
        if (std::FILE *f = std::fopen(path.c_str(), "r")) {
            if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2)
                rss = 0;
            std::fclose(f);
        }
        return rss * sysconf(_SC_PAGESIZE);
    }

    // The read end of its standard output, for a test that reads it otherwise; closing it
    // leaves the service without a reader.
    int output() const { return out_; }
    void close_output() {
        close(out_);
        out_ = -1;
    }

    // Sends SIGTERM and returns the exit status, or -1 when it has not ended within
    // timeout_ms or was not running. One that has ended is not signalled: its pid of -1 would
    // reach every process.
    int stop(int timeout_ms) {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            usleep(10000);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    uint16_t port_ = 0;
    std::string first_line_;
};

// A non-blocking TCP connection to the port on 127.0.0.1 with Nagle's delay off, or -1.
inline int connect_loopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// A listening TCP socket on a free loopback port, its port stored in *port; -1 on failure.
inline int listen_loopback(uint16_t *port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// ---- accept failing on demand ----

// A program's accept4 (or, with `call`, its accept) failing on demand, through the preloaded
// shim at `shim` (tests/net/accept_shim.c): while the shortage is on, each call fails with
// `error`, leaving the connection waiting or, with `takes`, taking it and closing it. The
// failed calls are counted in a file that both the shim and this object map.
class AcceptShortage {
  public:
    AcceptShortage(const char *shim, int error, bool takes, const char *call = "accept4")
        : shim_(shim), error_(error), takes_(takes), call_(call) {
        const char *tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/accept-shortage-XXXXXX";
        if (!mkdtemp(dir.data()))
            return;
        dir_ = dir;
        const int fd = open(count_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ftruncate(fd, sizeof *count_) == 0) {
            void *mapped = mmap(nullptr, sizeof *count_, PROT_READ, MAP_SHARED, fd, 0);
            if (mapped != MAP_FAILED)
                count_ = static_cast<const uint64_t *>(mapped);
        }
        if (fd >= 0)
            close(fd);
    }
    ~AcceptShortage() {
        if (count_)
            munmap(const_cast<uint64_t *>(count_), sizeof *count_);
        if (dir_.empty())
            return;
        end();
        unlink(count_path().c_str());
        rmdir(dir_.c_str());
    }
    AcceptShortage(const AcceptShortage &) = delete;
    AcceptShortage &operator=(const AcceptShortage &) = delete;

    bool ready() const { return count_ != nullptr; }

    // What `start()` returns, the program it starts having the shim preloaded; only that
    // program sees the shim's settings.
    template <typename Start>
    auto start_with_shim(Start start) {
        const char *asan = std::getenv("ASAN_OPTIONS");
        const std::string asan_before = asan ? asan : "";
        std::vector<std::pair<const char *, std::string>> settings = {
            {"LD_PRELOAD", shim_},
            {"QXSHIM_ACCEPT4_FLAG", flag_path()},
            {"QXSHIM_ACCEPT4_ERRNO", std::to_string(error_)},
            {"QXSHIM_ACCEPT4_COUNT", count_path()},
            {"QXSHIM_ACCEPT_CALL", call_},
            // A runtime loaded as a dependency, as GCC's is, must otherwise come first.
            {"ASAN_OPTIONS", asan_before + ":verify_asan_link_order=0"},
        };
        if (takes_)
            settings.emplace_back("QXSHIM_ACCEPT4_TAKES", "1");
        for (const auto &[name, value] : settings)
            setenv(name, value.c_str(), 1);
        auto started = start();
        for (const auto &[name, value] : settings)
            unsetenv(name);
        if (asan)
            setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
        return started;
    }

    void begin() { close(open(flag_path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }
    void end() { unlink(flag_path().c_str()); }

    uint64_t failed() const { return __atomic_load_n(count_, __ATOMIC_SEQ_CST); }
    // Waits until at least n calls have failed, for at most timeout_ms.
    bool wait_failed(uint64_t n, int timeout_ms) const {
        for (int waited = 0; failed() < n && waited < timeout_ms; waited++)
            usleep(1000);
        return failed() >= n;
    }

  private:
    std::string flag_path() const { return dir_ + "/short"; }
    std::string count_path() const { return dir_ + "/failed"; }

    const char *shim_;
    int error_;
    bool takes_;
    const char *call_;
    std::string dir_;
    const uint64_t *count_ = nullptr;
};

} // namespace qxkit
