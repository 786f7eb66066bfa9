// What qxmsg tap costs in the middle of loopback connections, beside socat relaying the same
// bytes, beside a plain epoll relay (relay_plain.c: the limit of any relay's hop) and beside no
// relay at all, with traffic both ways: the load generator (load.h) drives an echo service
// (echo_plain, the limit) through each of them, checking every reply byte.
//
// Rows: request/response (16 messages in flight per connection) and streaming (256 KiB in
// flight per connection, a stream both ways), 16 B and 4 KiB payloads, 1 and 64 connections;
// and the round trip of one 16-byte frame, whose p50 and p99 each relay adds to the direct
// connection's. Each row runs in rounds; a round measures the five paths in turn (the order
// rotating), and the ratios are taken within it; the table at the end gives each ratio's median
// and range. The memory row relays idle connections (one round trip each) through a fresh tap
// and reports its resident memory per connection, and what it keeps once they have gone.
//
// The relays are the processes operators run: `qxmsg tap --quiet`, `qxmsg tap` listing in text
// to /dev/null, and `socat TCP-LISTEN:PORT,bind=127.0.0.1,reuseaddr,fork,backlog=128
// TCP:127.0.0.1:SERVICE` (Debian's socat with its default options otherwise; fork, for more
// than one connection, and a backlog that takes 64 connects at once); beside them the plain
// relay, which does nothing but relay, shows what is left once a hop's wake-ups are paid.
//
// The suite runs it with --benchmark_min_time=0.0001: one short round, a hundred connections
// for the memory row; results are checked, not timed.
#include "warm_up.h"

#include "kit.h"
#include "load.h"
#include "measure.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <sys/wait.h>

namespace {

using qxmeasure::Spread;

qxmeasure::Options options;
int idle_conns = 2000;

// How the clients reach the echo service.
enum Via { kDirect, kSocat, kQuiet, kListing, kPlain };
constexpr int kVias = 5;
const char *const kViaNames[kVias] = {"direct", "socat", "tap --quiet", "tap listing",
                                      "plain relay"};

// The echo service behind every relay.
qxkit::EchoProcess &echo() {
    static qxkit::EchoProcess process(QXBENCH_ECHO_PLAIN);
    static const bool pinned = (qxload::pin_to(options.target_cpus, process.pid()), true);
    (void)pinned;
    return process;
}

// A relay process in front of the echo service, pinned to the service CPUs, stopped with
// SIGTERM at the end; port() is 0 when it did not start.
class Relay {
  public:
    Relay(Via via, uint16_t target) {
        if (via == kDirect) {
            port_ = target;
            return;
        }
        if (via == kPlain) {
            plain_ = std::make_unique<qxkit::EchoProcess>(
                QXBENCH_RELAY_PLAIN, std::vector<std::string>{std::to_string(target)});
            pid_ = plain_->pid();
            qxload::pin_to(options.service_cpus, pid_);
            port_ = plain_->port();
            return;
        }
        const std::string to = "127.0.0.1:" + std::to_string(target);
        std::vector<std::string> args;
        int err[2] = {-1, -1};
        if (via == kSocat) {
            port_ = free_port();
            args = {QXMSG_SOCAT,
                    "TCP-LISTEN:" + std::to_string(port_) +
                        ",bind=127.0.0.1,reuseaddr,fork,backlog=128",
                    "TCP:" + to};
        } else {
            args = {QXMSG_TOOL, "tap"};
            if (via == kQuiet)
                args.push_back("--quiet");
            args.insert(args.end(), {"127.0.0.1:0", to});
            if (pipe2(err, O_CLOEXEC) != 0)
                return;
        }
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_ = qxkit::start_program(args[0].c_str(), {args.begin() + 1, args.end()},
                                    {.in = null, .out = null, .err = err[1] >= 0 ? err[1] : null});
        close(null);
        qxload::pin_to(options.service_cpus, pid_);
        if (err[0] >= 0) {
            // "qxmsg tap: listening on 127.0.0.1:PORT, relaying to ..."
            close(err[1]);
            std::string line;
            char c;
            while (line.size() < 512 && read(err[0], &c, 1) == 1 && c != '\n')
                line += c;
            close(err[0]);
            const size_t at = line.find("127.0.0.1:");
            port_ = at == line.npos ? 0 : static_cast<uint16_t>(std::atoi(line.c_str() + at + 10));
        }
        if (port_ && !accepting())
            port_ = 0;
    }
    ~Relay() {
        if (pid_ > 0 && !plain_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    // A port that is free now; socat binds it once this socket has closed.
    static uint16_t free_port() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
        close(fd);
        return ntohs(a.sin_port);
    }

    // Waits until the relay accepts a connection (5 s at most).
    bool accepting() const {
        for (int attempt = 0; attempt < 500; attempt++) {
            const int fd = qxload::connect_to(port_);
            if (fd >= 0) {
                qxload::close_now(fd);
                return true;
            }
            usleep(10000);
        }
        return false;
    }

    std::unique_ptr<qxkit::EchoProcess> plain_; // the plain relay, which says its port as the
                                                // echo services do
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// The long-running relay of each path, for the load rows.
Relay *relay(Via via) {
    static std::unique_ptr<Relay> running[kVias];
    if (!echo().port())
        return nullptr;
    if (!running[via])
        running[via] = std::make_unique<Relay>(via, echo().port());
    return running[via]->port() ? running[via].get() : nullptr;
}

qxload::Load load_of(uint16_t port, size_t payload, int conns, uint64_t window) {
    return qxload::load_on(options.client_cpus, port, payload, conns, window);
}

// One round over the five paths: each gets the load `make(port)` makes for its port, and they
// take turns in `slices` slices, the order rotating with the round. False (the row skipped with
// the error) when a relay did not start or a load failed.
bool one_round(benchmark::State &state, int round,
               const std::function<qxload::Load(uint16_t)> &make, qxload::Result (&out)[kVias],
               double (&busy)[kVias], int slices = options.slices) {
    std::vector<Via> order;
    std::vector<qxload::Load> loads;
    for (int k = 0; k < kVias; k++) {
        const auto via = static_cast<Via>((k + round) % kVias);
        Relay *r = relay(via);
        if (!r) {
            state.SkipWithError((std::string(kViaNames[via]) + ": did not start").c_str());
            return false;
        }
        order.push_back(via);
        loads.push_back(make(r->port()));
    }
    std::vector<double> used(order.size());
    std::vector<qxload::Result> results =
        qxload::drive_in_turn(loads, slices, options.warm, options.seconds / options.slices,
                              [&](size_t i, bool starting) {
                                  // What the relay and its children used in its own slices (the
                                  // direct path: none).
                                  const pid_t pid = relay(order[i])->pid();
                                  const qxmeasure::Cpu now =
                                      pid > 0 ? qxmeasure::cpu_of_tree(pid) : qxmeasure::Cpu{};
                                  used[i] += (starting ? -1 : 1) * (now.user + now.kernel);
                              });
    for (size_t i = 0; i < order.size(); i++) {
        if (results[i].errors || results[i].replies == 0) {
            const std::string error =
                results[i].errors ? results[i].first_error : "no reply came back";
            state.SkipWithError((std::string(kViaNames[order[i]]) + ": " + error).c_str());
            return false;
        }
        busy[order[i]] = used[i] / results[i].seconds;
        out[order[i]] = std::move(results[i]);
    }
    return true;
}

// ---- the load rows ----

struct Row {
    Spread rate[kVias];                      // replies per second
    Spread busy[kVias];                      // cores the relay kept busy
    Spread quiet_vs_socat, listing_vs_socat; // within a round
    Spread quiet_vs_direct;
    Spread plain_vs_socat, quiet_vs_plain; // the limit relay against socat, the tap against it
};
std::map<std::tuple<bool, size_t, int>, Row> rows; // streaming?, payload, connections

constexpr uint64_t kStreamBytes = 256 * 1024; // in flight per connection while streaming

void BM_Relay(benchmark::State &state, bool streaming, size_t payload, int conns) {
    Row &row = rows[{streaming, payload, conns}];
    const uint64_t window = streaming ? kStreamBytes / (qxload::kHeader + payload) : 16;
    int round = 0;
    for (auto _ : state) {
        qxload::Result r[kVias];
        double busy[kVias];
        if (!one_round(
                state, round++,
                [&](uint16_t port) { return load_of(port, payload, conns, window); }, r, busy))
            return;
        double rate[kVias];
        for (int via = 0; via < kVias; via++) {
            rate[via] = static_cast<double>(r[via].replies) / r[via].seconds;
            row.rate[via].add(rate[via]);
            row.busy[via].add(busy[via]);
        }
        row.quiet_vs_socat.add(rate[kQuiet] / rate[kSocat]);
        row.listing_vs_socat.add(rate[kListing] / rate[kSocat]);
        row.quiet_vs_direct.add(rate[kQuiet] / rate[kDirect]);
        row.plain_vs_socat.add(rate[kPlain] / rate[kSocat]);
        row.quiet_vs_plain.add(rate[kQuiet] / rate[kPlain]);
        state.SetIterationTime(options.seconds * kVias);
    }
    state.counters["quiet/socat"] = row.quiet_vs_socat.median();
    state.counters["listing/socat"] = row.listing_vs_socat.median();
}

// ---- the round trip ----

struct Latency {
    Spread p50[kVias], p99[kVias];
    Spread added_p50[kVias], added_p99[kVias]; // over the direct connection's, within a round
    Spread timed[kVias];                       // round trips timed in a round
    // (relay - direct) / (socat - direct), p99, within a round: the tap --quiet, the plain relay
    Spread added_p99_vs_socat, plain_added_p99_vs_socat;
};
Latency latency;
constexpr int kLatencySlices = 3; // times the load rows' slices in a round

void BM_RoundTrip(benchmark::State &state) {
    int round = 0;
    for (auto _ : state) {
        qxload::Result r[kVias];
        const auto one_frame = [&](uint16_t port) {
            qxload::Load l = load_of(port, 10, 1, 1); // one 16-byte frame at a time
            l.latency = true;
            return l;
        };
        double busy[kVias];
        // Thrice the slices of a load row, each as long: a p99 over some 9,000 round trips a
        // path rather than 3,000, whose slowest 30 would decide it.
        if (!one_round(state, round++, one_frame, r, busy, kLatencySlices * options.slices))
            return;
        double p50[kVias], p99[kVias];
        for (int via = 0; via < kVias; via++) {
            p50[via] = qxload::quantile_us(r[via].latency_ns, 0.50);
            p99[via] = qxload::quantile_us(r[via].latency_ns, 0.99);
            latency.p50[via].add(p50[via]);
            latency.p99[via].add(p99[via]);
            latency.timed[via].add(static_cast<double>(r[via].latency_ns.size()));
        }
        for (int via = kSocat; via < kVias; via++) {
            latency.added_p50[via].add(p50[via] - p50[kDirect]);
            latency.added_p99[via].add(p99[via] - p99[kDirect]);
        }
        const double socat_added = std::max(0.1, p99[kSocat] - p99[kDirect]);
        latency.added_p99_vs_socat.add((p99[kQuiet] - p99[kDirect]) / socat_added);
        latency.plain_added_p99_vs_socat.add((p99[kPlain] - p99[kDirect]) / socat_added);
        state.SetIterationTime(options.seconds * kLatencySlices * kVias);
    }
    state.counters["added p99 quiet/socat"] = latency.added_p99_vs_socat.median();
}

// ---- the memory row ----

struct Memory {
    Spread per_conn, after_mib;
};
Memory memory[kVias];

// Idle connections through a fresh tap, one round trip each.
void BM_TapIdle(benchmark::State &state, Via via) {
    Memory &m = memory[via];
    for (auto _ : state) {
        Relay tap(via, echo().port());
        if (!tap.port()) {
            state.SkipWithError("the tap did not start");
            return;
        }
        const long before = qxmeasure::settled_resident_of(tap.pid());
        long held = 0;
        {
            qxload::Clients c;
            if (!c.open(tap.port(), idle_conns) ||
                !qxload::round_trip_each(c, qxload::Stream(16))) {
                state.SkipWithError("an idle connection through the tap did not get its reply");
                return;
            }
            held = qxmeasure::settled_resident_of(tap.pid());
        }
        const long gone = qxmeasure::settled_resident_of(tap.pid());
        m.per_conn.add(static_cast<double>(held - before) / idle_conns);
        m.after_mib.add(static_cast<double>(gone - before) / (1 << 20));
    }
    state.counters["B/conn"] = m.per_conn.median();
    state.counters["after MiB"] = m.after_mib.median();
}

void register_rows() {
    for (bool streaming : {false, true})
        for (size_t payload : {size_t{16}, size_t{4096}})
            for (int conns : {1, 64})
                benchmark::RegisterBenchmark(
                    (std::string("BM_Relay/") + (streaming ? "stream/" : "window16/") +
                     std::to_string(payload) + "B/" + std::to_string(conns) + "conn")
                        .c_str(),
                    BM_Relay, streaming, payload, conns)
                    ->Iterations(options.rounds)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_RoundTrip/16B", BM_RoundTrip)
        ->Iterations(options.rounds)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (Via via : {kQuiet, kListing})
        benchmark::RegisterBenchmark(via == kQuiet ? "BM_TapIdle/quiet" : "BM_TapIdle/listing",
                                     BM_TapIdle, via)
            ->Iterations(options.quick ? 1 : 3)
            ->Unit(benchmark::kMillisecond);
}

// ---- the summary ----

void print_summary() {
    std::printf("\nRelays against socat in the same round; median (range) over the rounds.\n\n");
    std::printf("| Traffic | Payload | Conns | tap --quiet / socat | tap listing / socat | tap "
                "--quiet / direct | plain relay / socat | tap --quiet / plain relay "
                "|\n|---|---|---|---|---|---|---|---|\n");
    for (const auto &[key, row] : rows) {
        const auto [streaming, payload, conns] = key;
        const std::string listing =
            row.listing_vs_socat.text() +
            (payload == 4096 ? std::string(" ") + qxmeasure::verdict(row.listing_vs_socat, 0.5)
                             : "");
        std::printf("| %s | %zu B | %d | %s %s | %s | %s | %s | %s |\n",
                    streaming ? "streaming" : "window of 16", payload, conns,
                    row.quiet_vs_socat.text().c_str(),
                    qxmeasure::verdict(row.quiet_vs_socat, streaming ? 1.0 : 1.3), listing.c_str(),
                    row.quiet_vs_direct.text().c_str(), row.plain_vs_socat.text().c_str(),
                    row.quiet_vs_plain.text().c_str());
    }
    std::printf("\nReplies per second, medians over the rounds, and in brackets the cores the "
                "relay (with socat's children) kept busy:\n\n| Traffic | Payload | Conns |");
    for (const char *name : kViaNames)
        std::printf(" %s |", name);
    std::printf("\n|---|---|---|");
    for (int via = 0; via < kVias; via++)
        std::printf("---|");
    std::printf("\n");
    for (const auto &[key, row] : rows) {
        const auto [streaming, payload, conns] = key;
        std::printf("| %s | %zu B | %d |", streaming ? "streaming" : "window of 16", payload,
                    conns);
        std::printf(" %.0f k |", row.rate[kDirect].median() / 1000);
        for (int via = kSocat; via < kVias; via++)
            std::printf(" %.0f k (%.2f) |", row.rate[via].median() / 1000, row.busy[via].median());
        std::printf("\n");
    }
    if (!latency.p99[kDirect].empty()) {
        std::printf("\nRound trip of one 16-byte frame, µs, median (range) over the rounds; "
                    "added: over the direct connection's, within a round.\n\n| Path | round trips "
                    "a round | p50 | p99 | added p50 | added p99 |\n|---|---|---|---|---|---|\n");
        for (int via = 0; via < kVias; via++)
            std::printf("| %s | %.0f | %s | %s | %s | %s |\n", kViaNames[via],
                        latency.timed[via].median(), latency.p50[via].text(1).c_str(),
                        latency.p99[via].text(1).c_str(),
                        via == kDirect ? "-" : latency.added_p50[via].text(1).c_str(),
                        via == kDirect ? "-" : latency.added_p99[via].text(1).c_str());
        std::printf("\nadded p99, tap --quiet / socat: %s (<= 1.0: %s); plain relay / socat: %s\n",
                    latency.added_p99_vs_socat.text().c_str(),
                    qxmeasure::verdict(latency.added_p99_vs_socat, 1.0, false),
                    latency.plain_added_p99_vs_socat.text().c_str());
    }
    std::printf("\nThe tap's resident memory per idle connection, %d connections, median (range) "
                "over the rounds:\n\n| Tap | bytes per connection (<= 16384) | MiB kept after "
                "they left |\n|---|---|---|\n",
                idle_conns);
    for (Via via : {kQuiet, kListing})
        if (!memory[via].per_conn.empty())
            std::printf("| %s | %s %s | %s |\n", kViaNames[via],
                        memory[via].per_conn.text(0).c_str(),
                        qxmeasure::verdict(memory[via].per_conn, 16384, false),
                        memory[via].after_mib.text(1).c_str());
}

} // namespace

int main(int argc, char **argv) {
    options.take(&argc, argv);
    if (options.quick)
        idle_conns = 100;
    std::signal(SIGPIPE, SIG_IGN);
    // Each relayed connection takes two descriptors in the tap and one here and in the echo.
    const long limit = qxmeasure::raise_descriptor_limit();
    if (limit < 2L * idle_conns + 100) {
        idle_conns = static_cast<int>((limit - 100) / 2);
        std::printf("descriptor limit %ld: the memory row uses %d connections\n", limit,
                    idle_conns);
    }
    register_rows();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    print_summary();
    benchmark::Shutdown();
    return 0;
}
