// Included first by the benchmark programs: on this machine the first row of a process runs
// up to half again as slow as the same row run later (clock and caches still settling), so a
// throw-away row of plain copies comes first and takes that cost.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

void BM_WarmUp(benchmark::State &state) {
    static char from[4096], to[4096];
    for (auto _ : state) {
        std::memcpy(to, from, sizeof to);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_WarmUp)->MinTime(0.3);

} // namespace
