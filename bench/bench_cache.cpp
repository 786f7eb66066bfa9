// Object cache get/put of 32-byte items side by side with glibc's malloc/free and with a bare
// intrusive free list (the limit): one item at a time in steady state, and bursts of 10^5
// items taken and then given back.
#include "warm_up.h"

#include <qxmsg/cache.h>
#include <qxmsg/list.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kItemSize = 32;

// Water marks: the list unit's, which a burst of 10^5 crosses twice each way, and marks whose
// span holds a whole burst, so that after warming up it never leaves the thread cache.
struct ListMarks {
    static constexpr uint32_t high = QX_LIST_HIGHWATER, mid = QX_LIST_MIDWATER,
                              low = QX_LIST_LOWWATER;
};
struct WideMarks {
    static constexpr uint32_t high = 300000, mid = 150000, low = 100;
};

// The form under test: a cache of size 0 that grows as the list cache does. Construction takes
// and returns two bursts, so every block exists before timing starts.
template <class Marks>
struct Cache {
    qx_cache_t pool{};
    qx_cache_thread_t tc{};
    Cache() {
        qx_cache_init(&pool, "Bench Cache", 0, kItemSize, "bench_item");
        qx_cache_thread_init(&pool, &tc, Marks::high, Marks::mid, Marks::low);
        std::vector<void *> warm(200000);
        for (void *&p : warm)
            p = get();
        for (void *p : warm)
            put(p);
    }
    void *get() { return qx_cache_get(&tc); }
    void put(void *p) { qx_cache_put(&tc, p); }
};

struct Malloc {
    void *get() { return std::malloc(kItemSize); }
    void put(void *p) { std::free(p); }
};

// The limit: pop and push on a singly linked list through each item's first word, with no
// checks and no water marks, inlined in the loop.
struct FreeList {
    std::vector<unsigned char> block = std::vector<unsigned char>(200000 * kItemSize);
    void *head = nullptr;
    FreeList() {
        for (size_t i = 0; i < block.size(); i += kItemSize)
            put(&block[i]);
    }
    void *get() {
        void *item = head;
        std::memcpy(&head, item, sizeof head);
        return item;
    }
    void put(void *item) {
        std::memcpy(item, &head, sizeof head);
        head = item;
    }
};

// One source of each kind for the whole run: the cache's growth blocks are never released.
template <class Source>
Source &the() {
    static Source source;
    return source;
}

// Each row ends by checking that the source handed out items, distinct ones in a burst.
void check_items(benchmark::State &state, std::vector<void *> items) {
    std::sort(items.begin(), items.end());
    if (items.front() == nullptr || std::adjacent_find(items.begin(), items.end()) != items.end())
        state.SkipWithError("an item was null or handed out twice");
}

template <class Source>
void BM_SteadyGetPut(benchmark::State &state) {
    Source &source = the<Source>();
    for (auto _ : state) {
        void *p = source.get();
        benchmark::DoNotOptimize(p);
        source.put(p);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    void *p = source.get();
    check_items(state, {p});
    source.put(p);
}

template <class Source>
void BM_Burst(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    Source &source = the<Source>();
    std::vector<void *> items(n);
    for (auto _ : state) {
        for (void *&p : items)
            p = source.get();
        benchmark::DoNotOptimize(items.data());
        for (void *p : items)
            source.put(p);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    check_items(state, items);
}

BENCHMARK_TEMPLATE(BM_SteadyGetPut, Cache<ListMarks>);
BENCHMARK_TEMPLATE(BM_SteadyGetPut, Malloc);
BENCHMARK_TEMPLATE(BM_SteadyGetPut, FreeList);
BENCHMARK_TEMPLATE(BM_Burst, Cache<ListMarks>)->Arg(100000);
BENCHMARK_TEMPLATE(BM_Burst, Cache<WideMarks>)->Arg(100000);
BENCHMARK_TEMPLATE(BM_Burst, Malloc)->Arg(100000);
BENCHMARK_TEMPLATE(BM_Burst, FreeList)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
