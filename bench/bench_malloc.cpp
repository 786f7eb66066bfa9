// The guarded allocator side by side with the C library's malloc and free of the same block
// (the request plus the 17 guard bytes): one block at a time of each size class, at one and two
// threads; bursts of many live blocks; message records with the pool off, as the Python module
// runs; and the growth of an object cache by one block. Heap/* reports what the heap holds per
// live block, guard bytes included, and what the process holds resident per block, which
// counts the map of granules too (its tables are mappings of their own, outside the heap).
#include "allocators.h"
#include "resident.h"

#include <qxmsg/cache.h>
#include <qxmsg/log.h>
#include <qxmsg/malloc.h>
#include <qxmsg/msg.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <vector>

namespace {

using qxbench::Guarded;
using qxbench::kGuardBytes;
using qxbench::Libc;

template <class Alloc>
void BM_OneBlock(benchmark::State &state) {
    const auto n = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        void *p = Alloc::get(n);
        benchmark::DoNotOptimize(p);
        Alloc::put(p);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Many blocks live at once, so the map of granules grows and its bytes miss the cache.
template <class Alloc>
void BM_Burst(benchmark::State &state) {
    std::vector<void *> blocks(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (void *&p : blocks)
            p = Alloc::get(32);
        benchmark::DoNotOptimize(blocks.data());
        for (void *p : blocks)
            Alloc::put(p);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * blocks.size()));
}

size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Bytes the heap holds per live 32-byte block, measured once 10^6 of them are live.
template <class Alloc>
void BM_Heap(benchmark::State &state) {
    constexpr size_t kBlocks = 1000000;
    std::vector<void *> blocks(kBlocks);
    double per_block = 0;
    double resident_per_block = 0;
    for (auto _ : state) {
        const size_t before = heap_in_use();
        const size_t resident_before = qxbench::resident_bytes();
        for (void *&p : blocks)
            p = Alloc::get(32);
        per_block = static_cast<double>(heap_in_use() - before) / kBlocks;
        resident_per_block =
            static_cast<double>(qxbench::resident_bytes() - resident_before) / kBlocks;
        for (void *p : blocks)
            Alloc::put(p);
        malloc_trim(0); // so that the next row's blocks are counted as they become resident
    }
    state.counters["bytes_per_block"] = per_block;
    state.counters["resident_per_block"] = resident_per_block;
}

// A record as the module makes one per newMsg, the pool being off.
void BM_MsgNewFree(benchmark::State &state) {
    for (auto _ : state) {
        qx_msg_t *m = qx_msg_new(5);
        benchmark::DoNotOptimize(m);
        qx_msg_free(m);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_MsgMallocFree(benchmark::State &state) {
    for (auto _ : state) {
        void *m = std::malloc(sizeof(qx_msg_t) + kGuardBytes);
        benchmark::DoNotOptimize(m);
        std::free(m);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// One growth of a cache of size 0 by a block of 64 items of 32 bytes; the block is released
// afterwards (growth blocks otherwise live until the process ends) so that the run stays flat.
constexpr uint32_t kMidwater = 64;
constexpr uint32_t kItemSize = 32;

void BM_CacheGrowth(benchmark::State &state) {
    qx_log_set_all_levels(QX_LOG_ERROR); // as the module starts: the init lines are not formatted
    for (auto _ : state) {
        qx_cache_t pool{};
        qx_cache_thread_t tc{};
        qx_cache_init(&pool, "Bench", 0, kItemSize, "bench");
        qx_cache_thread_init(&pool, &tc, 2 * kMidwater, kMidwater, 0);
        benchmark::DoNotOptimize(qx_cache_get(&tc));
        qx_free(pool.begin);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_CacheGrowthCalloc(benchmark::State &state) {
    for (auto _ : state) {
        void *block = std::calloc(1, (kMidwater + 1) * kItemSize + kGuardBytes);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// First, while the map of granules is still empty, so that its whole growth is counted.
BENCHMARK_TEMPLATE(BM_Heap, Guarded)->Iterations(1);
BENCHMARK_TEMPLATE(BM_Heap, Libc)->Iterations(1);
BENCHMARK_TEMPLATE(BM_OneBlock, Guarded)->Arg(32)->Arg(4096)->Arg(300000)->Threads(1)->Threads(2);
BENCHMARK_TEMPLATE(BM_OneBlock, Libc)->Arg(32)->Arg(4096)->Arg(300000)->Threads(1)->Threads(2);
BENCHMARK_TEMPLATE(BM_Burst, Guarded)->Arg(100000);
BENCHMARK_TEMPLATE(BM_Burst, Libc)->Arg(100000);
BENCHMARK(BM_MsgNewFree);
BENCHMARK(BM_MsgMallocFree);
BENCHMARK(BM_CacheGrowth);
BENCHMARK(BM_CacheGrowthCalloc);

} // namespace

BENCHMARK_MAIN();
