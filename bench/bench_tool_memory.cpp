// The tool's peak memory beside the limits its manual gives: `qxmsg stats` at most 64 bytes a
// distinct command (text and JSON), `qxmsg hex decode` at most 1.5 times the longest word; and
// `qxmsg stats` on commands crafted to collide, in time beside as many spread ones. Each
// row runs the tool as a child fed through a pipe by a generator, so that neither the input
// nor this process's pages count, and takes the child's peak from wait4 less the peak of the
// same command on an empty input. A row over its limit is an error. The default rows are small
// enough for the suite's smoke run; QXMSG_BENCH_FULL=1 adds the sizes of the manual's figures
// (16.7 million commands, a 256 MiB word; about 1 GB of memory and a minute).
#include "kit.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Hands out the input a block at a time; an empty block ends it.
using Blocks = std::function<std::string()>;

// What a run of the tool cost: its peak resident bytes (-1 when it failed) and its processor
// time.
struct Cost {
    long peak;
    double cpu_seconds;
};

// The cost of the tool run with `args` on the blocks as its standard input.
Cost run_tool(const std::vector<std::string> &args, const Blocks &blocks) {
    int in[2];
    if (pipe(in) != 0)
        return {-1, 0};
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid =
        qxkit::start_program(QXMSG_TOOL, args, {.in = in[0], .out = null, .err = null});
    close(null);
    close(in[0]);
    for (std::string block = blocks(); !block.empty(); block = blocks())
        for (std::size_t at = 0; at < block.size();) {
            ssize_t n = write(in[1], block.data() + at, block.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
    close(in[1]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {WIFEXITED(status) ? usage.ru_maxrss * 1024 : -1,
            seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

long peak_bytes(const std::vector<std::string> &args, const Blocks &blocks) {
    return run_tool(args, blocks).peak;
}

Blocks nothing() {
    return [] { return std::string(); };
}

// Empty messages with `count` distinct commands, the i-th of them command(i).
Blocks empty_messages(uint32_t count, std::function<uint32_t(uint32_t)> command) {
    return [count, command = std::move(command), next = 0u]() mutable {
        std::string block;
        for (; next < count && block.size() < 65536; ++next)
            block += qxkit::header(command(next), 0);
        return block;
    };
}

// Distinct commands spread by an odd factor.
Blocks distinct_commands(uint32_t count) {
    return empty_messages(count, [](uint32_t i) { return i * 2654435761u; });
}

// One word of library hex of `size` characters, then a newline.
Blocks one_word(std::size_t size) {
    return [left = size, done = false]() mutable {
        if (left == 0) {
            std::string end = done ? "" : "\n";
            done = true;
            return end;
        }
        std::string block;
        for (std::size_t i = 0; i < 16384 && left; ++i, left -= 4)
            block += "8696";
        return block;
    };
}

void BM_StatsPerCommand(benchmark::State &state, const char *json) {
    const auto commands = static_cast<uint32_t>(state.range(0));
    std::vector<std::string> args = {"stats"};
    if (*json)
        args.push_back(json);
    long peak = 0;
    long empty = peak_bytes(args, nothing());
    for (auto _ : state)
        peak = peak_bytes(args, distinct_commands(commands));
    const double per_command = static_cast<double>(peak - empty) / commands;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["bytes_per_command"] = per_command;
    state.counters["of_limit_64"] = per_command / 64;
    if (peak < 0 || empty < 0 || per_command > 64)
        state.SkipWithError("stats holds more than 64 bytes a distinct command");
}

void BM_HexDecodeWord(benchmark::State &state) {
    const auto word = static_cast<std::size_t>(state.range(0));
    long peak = 0;
    long empty = peak_bytes({"hex", "decode"}, nothing());
    for (auto _ : state)
        peak = peak_bytes({"hex", "decode"}, one_word(word));
    const double of_word = static_cast<double>(peak - empty) / static_cast<double>(word);
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["peak_per_word"] = of_word;
    state.counters["of_limit_1.5"] = of_word / 1.5;
    if (peak < 0 || empty < 0 || of_word > 1.5)
        state.SkipWithError("hex decode holds more than 1.5 times its word");
}

// Commands crafted to meet in one run of slots under an unkeyed hash, against as many spread
// ones: the same memory a command, and at most 4 times the processor time (with the unkeyed
// hash of 14.1 it was about 200 times).
void BM_StatsCraftedCommands(benchmark::State &state) {
    const auto commands = static_cast<uint32_t>(state.range(0));
    const std::vector<uint32_t> crafted = qxkit::commands_in_one_run(commands);
    const long empty = peak_bytes({"stats"}, nothing());
    Cost spread{}, cost{};
    for (auto _ : state) {
        spread = run_tool({"stats"}, distinct_commands(commands));
        cost =
            run_tool({"stats"}, empty_messages(commands, [&](uint32_t i) { return crafted[i]; }));
    }
    const double per_command = static_cast<double>(cost.peak - empty) / commands;
    const double of_spread = cost.cpu_seconds / spread.cpu_seconds;
    state.counters["bytes_per_command"] = per_command;
    state.counters["peak_MB"] = static_cast<double>(cost.peak) / 1e6;
    state.counters["cpu_s"] = cost.cpu_seconds;
    state.counters["spread_cpu_s"] = spread.cpu_seconds;
    state.counters["of_spread_time"] = of_spread;
    if (cost.peak < 0 || spread.peak < 0 || empty < 0 || per_command > 64)
        state.SkipWithError("stats holds more than 64 bytes a crafted command");
    else if (of_spread > 4)
        state.SkipWithError("crafted commands take stats over 4 times as long as spread ones");
}

void register_rows(bool full) {
    for (const char *json : {"", "--json"}) {
        auto *row = benchmark::RegisterBenchmark(*json ? "BM_StatsPerCommand/json"
                                                       : "BM_StatsPerCommand/text",
                                                 BM_StatsPerCommand, json);
        row->Arg(1 << 18)->Iterations(1)->Unit(benchmark::kMillisecond);
        if (full)
            row->Arg(1 << 24);
    }
    benchmark::RegisterBenchmark("BM_StatsCraftedCommands", BM_StatsCraftedCommands)
        ->Arg(1 << 18)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    auto *row = benchmark::RegisterBenchmark("BM_HexDecodeWord", BM_HexDecodeWord);
    row->Arg(16 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);
    if (full)
        row->Arg(256 << 20);
}

} // namespace

int main(int argc, char **argv) {
    const char *full = std::getenv("QXMSG_BENCH_FULL");
    register_rows(full && std::string(full) == "1");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
