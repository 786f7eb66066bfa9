// What the end-to-end benchmarks read about the processes they drive, and how they sum up
// rounds: CPU time from /proc/PID/stat, resident memory from /proc/PID/statm, system calls
// counted by the kernel's syscall tracepoint (perf events attached to the process during a pass
// of their own, so that counting never slows a measured one), and a ratio's median and range
// over rounds. Also the options the programs share: rounds, seconds, slices, pinning.
#pragma once

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qxmeasure {

// User and kernel CPU seconds a process has used (all its threads).
struct Cpu {
    double user = 0, kernel = 0;
};

// The text of /proc/PID/stat; empty when the process has gone, even between the open and the
// read (where a stream's buffer would throw).
inline std::string stat_text(pid_t pid) {
    std::string text;
    if (std::FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        char buf[4096]; // the file is a few hundred bytes
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        text.assign(buf, std::ferror(f) ? 0 : n);
        std::fclose(f);
    }
    return text;
}

inline Cpu cpu_of(pid_t pid) {
    const std::string text = stat_text(pid);
    const size_t paren = text.rfind(')'); // the command name may hold spaces
    Cpu c;
    if (paren == std::string::npos)
        return c;
    std::istringstream fields(text.substr(paren + 2));
    std::string skip;
    for (int i = 3; i < 14; i++) // fields 3 to 13; utime and stime are 14 and 15
        fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    c.user = utime / tick;
    c.kernel = stime / tick;
    return c;
}

// CPU seconds of a process and of its children still running (socat forks one per
// connection), found by their parent in /proc.
inline Cpu cpu_of_tree(pid_t pid) {
    Cpu total = cpu_of(pid);
    DIR *proc = opendir("/proc");
    while (const dirent *e = proc ? readdir(proc) : nullptr) {
        const pid_t child = static_cast<pid_t>(std::atol(e->d_name));
        if (child <= 0)
            continue;
        const std::string text = stat_text(child);
        const size_t paren = text.rfind(')');
        pid_t parent = 0;
        if (paren != std::string::npos &&
            std::sscanf(text.c_str() + paren + 2, "%*c %d", &parent) == 1 && parent == pid) {
            const Cpu c = cpu_of(child);
            total.user += c.user;
            total.kernel += c.kernel;
        }
    }
    if (proc)
        closedir(proc);
    return total;
}

// Resident bytes of a process; 0 when it cannot be read.
inline long resident_of(pid_t pid) {
    long pages = 0, rss = 0;
    if (std::FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2)
            rss = 0;
        std::fclose(f);
    }
    return rss * sysconf(_SC_PAGESIZE);
}

// Resident bytes once they stop moving (two reads 100 ms apart agree), or after 5 s.
inline long settled_resident_of(pid_t pid) {
    long last = resident_of(pid);
    for (int i = 0; i < 50; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long now = resident_of(pid);
        if (now == last)
            break;
        last = now;
    }
    return last;
}

// System calls of one process, by family, counted while enabled: one perf event per family on
// the raw_syscalls:sys_enter tracepoint, each filtered to its system call numbers. Opening
// them turns on the slow path of every system call on the machine, and closing the last one
// waits for the kernel to take its probe out (a fraction of a second), so a counter is made
// for a pass of its own and closed right after it.
class Syscalls {
  public:
    struct Counts {
        double all = 0, reads = 0, writes = 0, waits = 0, epoll_ctl = 0;
    };

    explicit Syscalls(pid_t pid) {
        const int id = tracepoint_id();
        if (id < 0)
            return;
        for (Family &f : families_) {
            perf_event_attr attr{};
            attr.type = PERF_TYPE_TRACEPOINT;
            attr.size = sizeof attr;
            attr.config = static_cast<uint64_t>(id);
            attr.disabled = 1;
            attr.inherit = 1; // threads it starts later, too
            const long fd = syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC);
            f.fd = static_cast<int>(fd);
            if (f.fd >= 0 && !f.filter.empty() &&
                ioctl(f.fd, PERF_EVENT_IOC_SET_FILTER, f.filter.c_str()) != 0) {
                close(f.fd);
                f.fd = -1;
            }
        }
    }
    ~Syscalls() {
        for (Family &f : families_)
            if (f.fd >= 0)
                close(f.fd);
    }
    Syscalls(const Syscalls &) = delete;
    Syscalls &operator=(const Syscalls &) = delete;

    // False when the kernel would not count (no tracefs, or not allowed).
    bool available() const {
        return std::all_of(families_.begin(), families_.end(), [](auto &f) { return f.fd >= 0; });
    }

    void start() { each(PERF_EVENT_IOC_RESET), each(PERF_EVENT_IOC_ENABLE); }
    void stop() { each(PERF_EVENT_IOC_DISABLE); }

    Counts counts() const {
        return {count(families_[0]), count(families_[1]), count(families_[2]), count(families_[3]),
                count(families_[4])};
    }

  private:
    struct Family {
        std::string filter; // empty: every system call
        int fd = -1;
    };

    static int tracepoint_id() {
        for (const char *root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
            std::ifstream f(std::string(root) + "/events/raw_syscalls/sys_enter/id");
            int id = -1;
            if (f >> id)
                return id;
        }
        return -1;
    }

    // "id == 0 || id == 19 ...": the tracepoint's filter for these system call numbers.
    static std::string numbered(std::initializer_list<long> numbers) {
        std::string filter;
        for (long n : numbers)
            filter += (filter.empty() ? "id == " : " || id == ") + std::to_string(n);
        return filter;
    }

    void each(unsigned long request) {
        for (Family &f : families_)
            ioctl(f.fd, request, 0);
    }

    static double count(const Family &f) {
        uint64_t n = 0;
        return read(f.fd, &n, sizeof n) == sizeof n ? static_cast<double>(n) : 0;
    }

    std::array<Family, 5> families_{{
        {"", -1},
        {numbered({SYS_read, SYS_readv, SYS_recvfrom, SYS_recvmsg}), -1},
        {numbered({SYS_write, SYS_writev, SYS_sendto, SYS_sendmsg}), -1},
#ifdef SYS_epoll_wait
        {numbered({SYS_epoll_wait, SYS_epoll_pwait}), -1},
#else
        {numbered({SYS_epoll_pwait}), -1},
#endif
        {numbered({SYS_epoll_ctl}), -1},
    }};
};

// A figure over rounds: its median and range.
struct Spread {
    std::vector<double> values;

    void add(double v) { values.push_back(v); }
    bool empty() const { return values.empty(); }
    double median() const {
        if (values.empty())
            return 0;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double low() const {
        return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
    }
    double high() const {
        return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    }
    // "1.23 (1.10–1.31)" with `digits` decimals.
    std::string text(int digits = 2) const {
        char s[96];
        std::snprintf(s, sizeof s, "%.*f (%.*f–%.*f)", digits, median(), digits, low(), digits,
                      high());
        return s;
    }
};

// How a figure's rounds stand against a target: "holds" when every round meets it, "median"
// when only the median does, "missed" otherwise. at_least: the figure is to be >= target.
inline const char *verdict(const Spread &s, double target, bool at_least = true) {
    const auto meets = [&](double v) { return at_least ? v >= target : v <= target; };
    if (std::all_of(s.values.begin(), s.values.end(), meets))
        return "holds";
    return meets(s.median()) ? "median" : "MISSED";
}

// The options of the end-to-end benchmarks, taken out of argv before Google Benchmark reads it.
struct Options {
    int rounds = 7;       // each row measures every peer side by side this many times
    double seconds = 1.0; // each peer's counted time in a round
    int slices = 4;       // in which the peers take turns within a round
    double warm = 0.1;    // the load before each slice, not counted
    bool quick = false;   // the test suite's run: small counts, nothing to read from it
    std::vector<int> service_cpus, client_cpus, target_cpus;

    static std::vector<int> cpu_list(const char *text) {
        std::vector<int> cpus;
        std::istringstream in(text);
        std::string item;
        while (std::getline(in, item, ','))
            if (!item.empty())
                cpus.push_back(std::atoi(item.c_str()));
        return cpus;
    }

    // --rounds=N --seconds=S --slices=N --service-cpus=A,B --client-cpus=C,D
    // --target-cpus=E,F; a
    // --benchmark_min_time under 0.01 (the suite's smoke run) means quick.
    void take(int *argc, char **argv) {
        int kept = 1;
        for (int i = 1; i < *argc; i++) {
            const char *a = argv[i];
            const auto value = [&](const char *name) {
                const size_t n = std::strlen(name);
                return std::strncmp(a, name, n) == 0 ? a + n : nullptr;
            };
            if (const char *v = value("--rounds="))
                rounds = std::max(1, std::atoi(v));
            else if (const char *v = value("--seconds="))
                seconds = std::atof(v);
            else if (const char *v = value("--slices="))
                slices = std::max(1, std::atoi(v));
            else if (const char *v = value("--service-cpus="))
                service_cpus = cpu_list(v);
            else if (const char *v = value("--client-cpus="))
                client_cpus = cpu_list(v);
            else if (const char *v = value("--target-cpus="))
                target_cpus = cpu_list(v);
            else {
                if (const char *v = value("--benchmark_min_time="); v && std::atof(v) < 0.01)
                    quick = true;
                argv[kept++] = argv[i];
            }
        }
        *argc = kept;
        if (quick) {
            rounds = 1;
            seconds = 0.02;
            slices = 1;
            warm = 0.01;
        }
    }
};

// The descriptor limit raised to its hard limit (the services started later inherit it);
// returns the limit now in force.
inline long raise_descriptor_limit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
    return static_cast<long>(lim.rlim_cur);
}

} // namespace qxmeasure
