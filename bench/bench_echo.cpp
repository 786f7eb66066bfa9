// The echo service end to end, four ways over loopback, driven by one load generator (load.h):
// the library's example service (examples/echo), the same service on libuv (echo_libuv.c) and
// on libevent's bufferevents (echo_libevent.c), and a plain byte echo without framing
// (echo_plain.c, the limit).
//
// Each load row (payload size x connections) runs in rounds. A round connects to every service
// at once with the same load (16 messages in flight on every connection, every reply byte
// checked) and lets them take turns in short slices, the order rotating from round to round, so
// that all are measured across the same stretch of a shared machine's time. It counts each
// one's replies and user and kernel CPU time (/proc/PID/stat) in its own slices, then runs a
// shorter pass per service with the kernel's syscall tracepoints attached to it for its system
// calls per reply, so that counting does not slow the measured pass. The library's ratios to
// each peer are taken within a round; the table at the end gives their medians and ranges.
//
// The memory rows start a fresh process of each service per row and report the growth of its
// resident memory per connection for 10,000 idle connections (one round trip each), for 10,000
// that each hold the first byte of a header, and for 100 that send and never read; and the
// resident memory left once the last of those has gone.
//
// The suite runs it with --benchmark_min_time=0.0001: one short round, a few hundred
// connections for the memory rows; results are checked, not timed.
#include "warm_up.h"

#include "kit.h"
#include "load.h"
#include "measure.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <map>

namespace {

using qxload::Clients;
using qxmeasure::Spread;

qxmeasure::Options options;
int idle_conns = 10000; // idle and held-header-byte rows
// Connections that never read: 100, not 1,000. The kernel holds about 10 MiB of socket buffers
// for each before the service's own output bound is reached (its send buffer grows to
// tcp_wmem's 4 MiB, its receive buffer past that), and 1,000 would pass the system's whole TCP
// memory limit, stalling every other program's connections on the machine.
int never_read_conns = 100;
constexpr uint64_t kWindow = 16;

struct ServiceKind {
    const char *name;
    const char *path; // null when the peer was not built
};
#ifndef QXBENCH_ECHO_LIBUV
#define QXBENCH_ECHO_LIBUV nullptr
#endif
const ServiceKind kServices[] = {
    {"qxmsg", QXBENCH_QXECHO},
    {"libuv", QXBENCH_ECHO_LIBUV},
    {"libevent", QXBENCH_ECHO_LIBEVENT},
    {"plain", QXBENCH_ECHO_PLAIN},
};
constexpr int kCount = 4;
enum { kQx, kUv, kEv, kPlain };

// The program of a service; QXBENCH_<NAME> in the environment (for example a script that runs
// it under a profiler) takes its place.
const char *program(int which) {
    std::string name = std::string("QXBENCH_") + kServices[which].name;
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    const char *path = std::getenv(name.c_str());
    return path ? path : kServices[which].path;
}

std::unique_ptr<qxkit::EchoProcess> start(int which) {
    auto p = std::make_unique<qxkit::EchoProcess>(program(which));
    qxload::pin_to(options.service_cpus, p->pid());
    return p;
}

// The long-running process of each service, for the load rows.
qxkit::EchoProcess *service(int which) {
    static std::unique_ptr<qxkit::EchoProcess> running[kCount];
    if (!kServices[which].path)
        return nullptr;
    if (!running[which])
        running[which] = start(which);
    return running[which]->port() ? running[which].get() : nullptr;
}

// ---- the load rows ----

struct Figures {
    double rate = 0;                      // replies per second
    double user_ns = 0, kernel_ns = 0;    // CPU per reply
    double busy = 0;                      // the service's CPU over the interval, in cores
    double user_seconds = 0, replies = 0; // what the ratios above came from
    qxmeasure::Syscalls::Counts calls;    // per reply; all 0 when not counted
};

// Per row (payload size, connections): each service's figures by round, and the ratios taken within
// rounds.
struct Row {
    Spread rate[kCount], user_ns[kCount], kernel_ns[kCount], busy[kCount];
    Spread calls[kCount], reads[kCount], writes[kCount], waits[kCount], ctl[kCount];
    Spread vs_uv, vs_ev, vs_plain;
    // User CPU comes in ticks of 10 ms, a few per slice: it is compared over all rounds at once.
    double user_seconds[kCount] = {}, replies[kCount] = {};
};
std::map<std::pair<size_t, int>, Row> rows;
// Replies each service gave in all, warm-ups and counting passes included: a profile of a
// service over a run (see QXBENCH_<NAME> above) divides its instructions by this.
uint64_t answered[kCount];
bool syscalls_counted = true;

qxload::Load load_of(uint16_t port, size_t size, int conns) {
    return qxload::load_on(options.client_cpus, port, size, conns, kWindow);
}

// A service's system calls per reply, counted in a pass of its own; false when the load
// failed, true (with nothing counted) when the kernel would not count.
bool count_syscalls(int which, size_t size, int conns, Figures *f, std::string *error) {
    const qxkit::EchoProcess &s = *service(which);
    qxmeasure::Syscalls counter(s.pid());
    if (!counter.available()) {
        syscalls_counted = false;
        return true;
    }
    const qxload::Result c =
        qxload::drive(load_of(s.port(), size, conns), options.warm, options.seconds * 0.3,
                      [&](bool starting) { starting ? counter.start() : counter.stop(); });
    answered[which] += c.answered;
    if (c.errors || c.replies == 0) {
        *error = c.errors ? c.first_error : "no reply came back while counting";
        return false;
    }
    const auto n = counter.counts();
    const double per = 1.0 / static_cast<double>(c.replies);
    f->calls = {n.all * per, n.reads * per, n.writes * per, n.waits * per, n.epoll_ctl * per};
    return true;
}

// One round of a row: the services in `order` measured in turn, in slices across the same
// stretch of time, with the CPU each used in its own slices; then, when asked, their system
// calls.
bool measure_round(const std::vector<int> &order, size_t size, int conns, bool count_calls,
                   Figures *f, std::string *error) {
    std::vector<qxload::Load> loads;
    for (int which : order)
        loads.push_back(load_of(service(which)->port(), size, conns));
    std::vector<qxmeasure::Cpu> used(order.size()), at(order.size());
    const std::vector<qxload::Result> results =
        qxload::drive_in_turn(loads, options.slices, options.warm, options.seconds / options.slices,
                              [&](size_t i, bool starting) {
                                  const qxmeasure::Cpu now =
                                      qxmeasure::cpu_of(service(order[i])->pid());
                                  if (starting) {
                                      at[i] = now;
                                      return;
                                  }
                                  used[i].user += now.user - at[i].user;
                                  used[i].kernel += now.kernel - at[i].kernel;
                              });
    for (size_t i = 0; i < order.size(); i++) {
        const qxload::Result &r = results[i];
        *error = std::string(kServices[order[i]].name) + ": ";
        if (r.errors || r.replies == 0) {
            *error += r.errors ? r.first_error : "no reply came back";
            return false;
        }
        Figures &g = f[order[i]];
        const double replies = static_cast<double>(r.replies);
        g.rate = replies / r.seconds;
        g.user_ns = used[i].user * 1e9 / replies;
        g.kernel_ns = used[i].kernel * 1e9 / replies;
        g.busy = (used[i].user + used[i].kernel) / r.seconds;
        g.user_seconds = used[i].user;
        g.replies = replies;
        answered[order[i]] += r.answered;
        if (count_calls && !count_syscalls(order[i], size, conns, &g, error))
            return false;
    }
    return true;
}

void BM_Load(benchmark::State &state, size_t size, int conns) {
    Row &row = rows[{size, conns}];
    int round = 0;
    for (auto _ : state) {
        // The services there are, in an order that rotates from round to round.
        std::vector<int> order;
        for (int k = 0; k < kCount; k++) {
            const int which = (k + round) % kCount;
            if (!kServices[which].path)
                continue; // a peer that was not built: its rows are left out
            if (!service(which)) {
                state.SkipWithError(
                    (std::string(kServices[which].name) + " did not start").c_str());
                return;
            }
            order.push_back(which);
        }
        Figures f[kCount];
        std::string error;
        // The suite's run counts system calls once, in its first row: each count costs a
        // fraction of a second to tear down.
        const bool count_calls = !options.quick || (size == 16 && conns == 1);
        if (!measure_round(order, size, conns, count_calls, f, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        for (int which : order) {
            row.rate[which].add(f[which].rate);
            row.user_ns[which].add(f[which].user_ns);
            row.kernel_ns[which].add(f[which].kernel_ns);
            row.busy[which].add(f[which].busy);
            row.user_seconds[which] += f[which].user_seconds;
            row.replies[which] += f[which].replies;
            if (!count_calls || !syscalls_counted)
                continue;
            row.calls[which].add(f[which].calls.all);
            row.reads[which].add(f[which].calls.reads);
            row.writes[which].add(f[which].calls.writes);
            row.waits[which].add(f[which].calls.waits);
            row.ctl[which].add(f[which].calls.epoll_ctl);
        }
        if (kServices[kUv].path)
            row.vs_uv.add(f[kQx].rate / f[kUv].rate);
        row.vs_ev.add(f[kQx].rate / f[kEv].rate);
        row.vs_plain.add(f[kQx].rate / f[kPlain].rate);
        round++;
        state.SetIterationTime(options.seconds * static_cast<double>(order.size()));
    }
    for (int which = 0; which < kCount; which++)
        if (!row.rate[which].empty())
            state.counters[std::string(kServices[which].name) + "/s"] = row.rate[which].median();
}

// ---- the memory rows ----

// True when every connection is still open: no end of file, no reset.
bool all_open(const Clients &c) {
    char byte;
    return std::all_of(c.fds.begin(), c.fds.end(), [&](int fd) {
        const ssize_t n = recv(fd, &byte, 1, MSG_PEEK);
        return n > 0 || (n < 0 && errno == EAGAIN); // a byte echo sends the byte back
    });
}

struct Memory {
    Spread idle, header, never_read, after_mib;
};
Memory memory[kCount];

// One round trip of one message on a fresh connection: the service still answers.
bool answers(uint16_t port) {
    Clients c;
    return c.open(port, 1) && qxload::round_trip_each(c, qxload::Stream(16));
}

// Idle connections, after one round trip on each.
bool idle_row(int which, double *per_conn, std::string *error) {
    auto s = start(which);
    const long before = qxmeasure::settled_resident_of(s->pid());
    Clients c;
    if (!s->port() || !c.open(s->port(), idle_conns)) {
        *error = "the idle connections could not be made";
        return false;
    }
    if (!qxload::round_trip_each(c, qxload::Stream(16))) {
        *error = "an idle connection did not get its reply";
        return false;
    }
    *per_conn = static_cast<double>(qxmeasure::settled_resident_of(s->pid()) - before) / idle_conns;
    return true;
}

// Connections that each sent the first byte of a header and nothing more.
bool header_row(int which, double *per_conn, std::string *error) {
    auto s = start(which);
    const qxload::Stream stream(16);
    const long before = qxmeasure::settled_resident_of(s->pid());
    Clients c;
    if (!s->port() || !c.open(s->port(), idle_conns)) {
        *error = "the connections could not be made";
        return false;
    }
    for (int fd : c.fds)
        if (!qxload::send_whole(fd, stream.at(0), 1)) {
            *error = "a header byte could not be sent";
            return false;
        }
    const long after = qxmeasure::settled_resident_of(s->pid());
    if (!all_open(c)) {
        *error = "the service closed a connection that held a header byte";
        return false;
    }
    *per_conn = static_cast<double>(after - before) / idle_conns;
    return true;
}

// Connections that send 4 KiB messages until the service stops taking them, and never read;
// then the resident memory once they have all gone.
bool never_read_row(int which, double *per_conn, double *after_mib, std::string *error) {
    auto s = start(which);
    const qxload::Stream stream(4096);
    const long before = qxmeasure::settled_resident_of(s->pid());
    Clients c;
    // A small receive buffer: the service's replies pile up in the service, not in this end.
    if (!s->port() || !c.open(s->port(), never_read_conns, 4096)) {
        *error = "the connections could not be made";
        return false;
    }
    // Per connection: past what the kernel's buffers and every service's output bound (1 MiB)
    // and input buffer take, and no more.
    constexpr uint64_t kMost = 12u << 20;
    std::vector<uint64_t> sent(c.fds.size());
    for (int pass = 0, idle_passes = 0; pass < 400 && idle_passes < 3; pass++) {
        bool moved = false;
        for (size_t i = 0; i < c.fds.size(); i++)
            while (sent[i] < kMost) {
                const ssize_t w = send(c.fds[i], stream.at(sent[i]), qxload::kPiece, MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                sent[i] += static_cast<uint64_t>(w);
                moved = true;
            }
        idle_passes = moved ? 0 : idle_passes + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const long held = qxmeasure::settled_resident_of(s->pid());
    for (int fd : c.fds)
        qxload::close_now(fd);
    c.fds.clear();
    const long gone = qxmeasure::settled_resident_of(s->pid());
    if (!answers(s->port())) {
        *error = "the service did not answer after the connections that never read had gone";
        return false;
    }
    *per_conn = static_cast<double>(held - before) / never_read_conns;
    *after_mib = static_cast<double>(gone - before) / (1 << 20);
    return true;
}

void BM_Memory(benchmark::State &state, int which) {
    Memory &m = memory[which];
    for (auto _ : state) {
        double idle = 0, header = 0, never_read = 0, after = 0;
        std::string error;
        if (!idle_row(which, &idle, &error) || !header_row(which, &header, &error) ||
            !never_read_row(which, &never_read, &after, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        m.idle.add(idle);
        m.header.add(header);
        m.never_read.add(never_read);
        m.after_mib.add(after);
    }
    state.counters["idle B/conn"] = m.idle.median();
    state.counters["header B/conn"] = m.header.median();
    state.counters["never-read B/conn"] = m.never_read.median();
    state.counters["after MiB"] = m.after_mib.median();
}

void register_rows() {
    for (size_t size : {size_t{16}, size_t{256}, size_t{4096}})
        for (int conns : {1, 64, 1024})
            benchmark::RegisterBenchmark(
                ("BM_Echo/" + std::to_string(size) + "B/" + std::to_string(conns) + "conn").c_str(),
                BM_Load, size, conns)
                ->Iterations(options.rounds)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    for (int which = 0; which < kCount; which++)
        if (kServices[which].path)
            benchmark::RegisterBenchmark(
                ("BM_Memory/" + std::string(kServices[which].name)).c_str(), BM_Memory, which)
                ->Iterations(options.quick ? 1 : std::min(options.rounds, 3))
                ->Unit(benchmark::kMillisecond);
}

// ---- the summary ----

// A ratio's cell: "1.23 (1.10-1.31) holds", or a dash when a peer was left out.
std::string cell(const Spread &s, double target, bool at_least = true) {
    if (s.empty())
        return "-";
    return s.text() + " " + qxmeasure::verdict(s, target, at_least);
}

// User CPU per reply of the library's service over the libuv peer's, all rounds pooled.
std::string pooled_user_ratio(const Row &row) {
    if (row.replies[kQx] == 0 || row.replies[kUv] == 0 || row.user_seconds[kUv] == 0)
        return "-";
    const double ratio =
        (row.user_seconds[kQx] / row.replies[kQx]) / (row.user_seconds[kUv] / row.replies[kUv]);
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %s", ratio, ratio <= 1.0 ? "holds" : "MISSED");
    return text;
}

void print_load_rows() {
    std::printf("\nRates: the library's service against each peer in the same round; median "
                "(range) over the rounds. User CPU per reply against libuv's: all rounds "
                "pooled.\n\n");
    std::printf(
        "| Payload | Conns | / libuv (>= 1.0) | / plain (>= 0.95) | / libevent | user CPU / "
        "libuv (<= 1.0) |\n|---|---|---|---|---|---|\n");
    for (const auto &[key, row] : rows) {
        const auto [size, conns] = key;
        std::printf("| %zu B | %d | %s | %s | %s | %s |\n", size, conns,
                    cell(row.vs_uv, 1.0).c_str(), cell(row.vs_plain, 0.95).c_str(),
                    row.vs_ev.text().c_str(), pooled_user_ratio(row).c_str());
    }
    std::printf("\nEach service's medians over the rounds: replies per second, CPU per reply "
                "(user, kernel), the cores it kept busy, and system calls per reply (%s).\n\n",
                syscalls_counted ? "all, then read-family, write-family, epoll_wait, epoll_ctl"
                                 : "not counted: no syscall tracepoint");
    std::printf("| Payload | Conns | Service | replies/s | user ns | kernel ns | busy | system "
                "calls |\n|---|---|---|---|---|---|---|---|\n");
    for (const auto &[key, row] : rows)
        for (int which = 0; which < kCount; which++) {
            if (row.rate[which].empty())
                continue;
            std::printf("| %zu B | %d | %s | %.0f k | %.0f | %.0f | %.2f |", key.first, key.second,
                        kServices[which].name, row.rate[which].median() / 1000,
                        row.user_ns[which].median(), row.kernel_ns[which].median(),
                        row.busy[which].median());
            if (!row.calls[which].empty())
                std::printf(" %.3f: %.3f / %.3f / %.3f / %.3f", row.calls[which].median(),
                            row.reads[which].median(), row.writes[which].median(),
                            row.waits[which].median(), row.ctl[which].median());
            std::printf(" |\n");
        }
}

void print_answered() {
    std::printf("\nReplies answered in all (for a profile of the whole run):");
    for (int which = 0; which < kCount; which++)
        if (kServices[which].path)
            std::printf(" %s %llu", kServices[which].name,
                        static_cast<unsigned long long>(answered[which]));
    std::printf("\n");
}

void print_memory_rows() {
    std::printf("\nMemory: resident growth per connection (bytes), median (range) over the "
                "rounds; %d idle and held-header connections, %d that never read\n\n",
                idle_conns, never_read_conns);
    std::printf("| Service | idle | one header byte | never reads | after they left (MiB) "
                "|\n|---|---|---|---|---|\n");
    for (int which = 0; which < kCount; which++) {
        const Memory &m = memory[which];
        if (m.idle.empty())
            continue;
        std::printf("| %s | %s | %s | %s | %s |\n", kServices[which].name, m.idle.text(0).c_str(),
                    m.header.text(0).c_str(), m.never_read.text(0).c_str(),
                    m.after_mib.text(1).c_str());
    }
    const Memory &q = memory[kQx];
    const Memory &e = memory[kEv];
    if (q.header.empty() || e.header.empty())
        return;
    Spread vs_ev;
    for (size_t i = 0; i < q.header.values.size() && i < e.header.values.size(); i++)
        vs_ev.add(q.header.values[i] / std::max(1.0, e.header.values[i]));
    std::printf("\nheld header byte: qxmsg %s B (<= 8192: %s), against libevent %s (<= 1.0: %s)\n",
                q.header.text(0).c_str(), qxmeasure::verdict(q.header, 8192, false),
                vs_ev.text().c_str(), qxmeasure::verdict(vs_ev, 1.0, false));
}

} // namespace

int main(int argc, char **argv) {
    options.take(&argc, argv);
    if (options.quick) {
        idle_conns = 300;
        never_read_conns = 10;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const long limit = qxmeasure::raise_descriptor_limit();
    if (limit < idle_conns + 100) {
        std::printf("descriptor limit %ld: the memory rows use %ld connections, not %d\n", limit,
                    limit - 100, idle_conns);
        idle_conns = static_cast<int>(limit - 100);
        never_read_conns = std::min(never_read_conns, idle_conns);
    }
    if (!kServices[kUv].path)
        std::printf("libuv was not found at build time: its rows are left out\n");
    register_rows();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    print_load_rows();
    print_answered();
    print_memory_rows();
    benchmark::Shutdown();
    return 0;
}
