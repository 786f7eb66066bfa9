// The guarded allocator side by side with the C library's malloc and free of the same block
// (the request plus the 17 guard bytes): one block at a time of each size class, at one and two
// threads; bursts of many live blocks; message records with the pool off, as the Python module
// runs; and the growth of an object cache by one block. Heap/* reports what the heap holds per
// live block, guard bytes included, and what the process holds resident per block, which
// counts the map of granules too (its tables are mappings of their own, outside the heap).
// Every row checks what it was handed: each block there and usable over its whole size, the
// blocks of a burst apart from one another, records and cache items as their headers promise,
// and the heap's figures between the bytes asked and the limit below.
#include "allocators.h"
#include "resident.h"

#include <qxmsg/cache.h>
#include <qxmsg/log.h>
#include <qxmsg/malloc.h>
#include <qxmsg/msg.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <vector>

namespace {

using qxbench::Guarded;
using qxbench::kGuardBytes;
using qxbench::Libc;

// Ends the row with an error when a result is not what it must be; returns `bad`.
bool fails(benchmark::State &state, bool bad, const char *why) {
    if (bad)
        state.SkipWithError(why);
    return bad;
}

// A block of n bytes that can be written whole: filled, then read back at both ends.
bool usable(void *p, uint64_t n) {
    if (!p)
        return false;
    auto *bytes = static_cast<unsigned char *>(p);
    std::memset(bytes, 0x5a, n);
    return bytes[0] == 0x5a && bytes[n - 1] == 0x5a;
}

template <class Alloc>
void BM_OneBlock(benchmark::State &state) {
    const auto n = static_cast<uint64_t>(state.range(0));
    void *checked = Alloc::get(n);
    const bool whole = usable(checked, n);
    Alloc::put(checked);
    if (fails(state, !whole, "a block was not there or not usable over its size"))
        return;
    uint64_t missing = 0;
    for (auto _ : state) {
        void *p = Alloc::get(n);
        benchmark::DoNotOptimize(p);
        missing += p == nullptr;
        Alloc::put(p);
    }
    fails(state, missing != 0, "an allocation returned null");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The blocks are all there and no two of them overlap, `size` bytes each.
bool apart(std::vector<void *> blocks, uint64_t size) {
    std::sort(blocks.begin(), blocks.end(), std::less<>());
    for (size_t i = 0; i < blocks.size(); ++i)
        if (!blocks[i] || (i > 0 && reinterpret_cast<uintptr_t>(blocks[i]) -
                                            reinterpret_cast<uintptr_t>(blocks[i - 1]) <
                                        size))
            return false;
    return true;
}

// Many blocks live at once, so the map of granules grows and its bytes miss the cache.
template <class Alloc>
void BM_Burst(benchmark::State &state) {
    std::vector<void *> blocks(static_cast<size_t>(state.range(0)));
    bool all_apart = true;
    for (auto _ : state) {
        for (void *&p : blocks)
            p = Alloc::get(32);
        benchmark::DoNotOptimize(blocks.data());
        state.PauseTiming();
        all_apart = all_apart && apart(blocks, 32);
        state.ResumeTiming();
        for (void *p : blocks)
            Alloc::put(p);
    }
    fails(state, !all_apart, "a burst's blocks were missing or overlapped");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * blocks.size()));
}

size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Bytes the heap holds per live 32-byte block, measured once 10^6 of them are live: at least
// the block with its guard bytes, and at most a malloc chunk of 64 bytes and the map of
// granules' 4.4 bytes a block, with room for the heap's own rounding.
constexpr double kHeapLimitPerBlock = 80;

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
    constexpr double kAsked = 32 + kGuardBytes;
    fails(state,
          per_block < kAsked || per_block > kHeapLimitPerBlock || resident_per_block < kAsked ||
              resident_per_block > kHeapLimitPerBlock,
          "the heap per block is below the bytes asked or over its limit");
}

// A record as the module makes one per newMsg, the pool being off.
void BM_MsgNewFree(benchmark::State &state) {
    uint64_t wrong = 0;
    for (auto _ : state) {
        qx_msg_t *m = qx_msg_new(5);
        benchmark::DoNotOptimize(m);
        wrong += !m || m->cmd != 5 || m->len != 0 || m->rd_pos != 0;
        qx_msg_free(m);
    }
    fails(state, wrong != 0, "a record was null or not as qx_msg_new promises");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_MsgMallocFree(benchmark::State &state) {
    uint64_t missing = 0;
    for (auto _ : state) {
        void *m = std::malloc(sizeof(qx_msg_t) + kGuardBytes);
        benchmark::DoNotOptimize(m);
        missing += m == nullptr;
        std::free(m);
    }
    fails(state, missing != 0, "an allocation returned null");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// One growth of a cache of size 0 by a block of 64 items of 32 bytes; the block is released
// afterwards (growth blocks otherwise live until the process ends) so that the run stays flat.
constexpr uint32_t kMidwater = 64;
constexpr uint32_t kItemSize = 32;

void BM_CacheGrowth(benchmark::State &state) {
    qx_log_set_all_levels(QX_LOG_ERROR); // as the module starts: the init lines are not formatted
    uint64_t outside = 0;
    for (auto _ : state) {
        qx_cache_t pool{};
        qx_cache_thread_t tc{};
        qx_cache_init(&pool, "Bench", 0, kItemSize, "bench");
        qx_cache_thread_init(&pool, &tc, 2 * kMidwater, kMidwater, 0);
        void *item = qx_cache_get(&tc);
        benchmark::DoNotOptimize(item);
        outside += !item || item < pool.begin || item > pool.end;
        qx_free(pool.begin);
    }
    fails(state, outside != 0, "the cache's item was null or outside its pool");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_CacheGrowthCalloc(benchmark::State &state) {
    uint64_t missing = 0;
    for (auto _ : state) {
        void *block = std::calloc(1, (kMidwater + 1) * kItemSize + kGuardBytes);
        benchmark::DoNotOptimize(block);
        missing += block == nullptr;
        std::free(block);
    }
    fails(state, missing != 0, "an allocation returned null");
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
