// The object cache: its messages, water marks, growth, exhaustion, thread release, the range
// checks and the fatal reports.
#include "support.h"

#include <qxmsg/cache.h>
#include <qxmsg/malloc.h>

#include <algorithm>
#include <cstdarg>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using qxtest::StderrCapture;
using qxtest::VerboseLog;

namespace {

constexpr uint32_t kItemSize = 16;

std::string format(const char *fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

void *&link_of(void *item) {
    return *static_cast<void **>(item);
}

// The byte count that the allocator's header records for a block.
uint32_t block_size(const void *block) {
    return reinterpret_cast<const qx_malloc_hdr_t *>(static_cast<const char *>(block) -
                                                     QX_MALLOC_HDR_SIZE)
        ->size;
}

uint32_t chain_length(void *head) {
    uint32_t n = 0;
    for (; head; head = link_of(head))
        n++;
    return n;
}

// Both counters must match the lists they count.
void expect_counts_match(const qx_cache_t &pool, const qx_cache_thread_t &tc) {
    EXPECT_EQ(chain_length(pool.free_list), pool.pool_avail);
    EXPECT_EQ(chain_length(tc.free_list), tc.count);
}

// A fixed-size cache of 16-byte items with one thread cache; the block goes back at the end.
struct FixedCache {
    qx_cache_t pool{};
    qx_cache_thread_t tc{};
    FixedCache(uint32_t size, uint32_t highwater, uint32_t midwater, uint32_t lowwater) {
        EXPECT_EQ(qx_cache_init(&pool, "Fixed", size, kItemSize, "test_item"), 1);
        qx_cache_thread_init(&pool, &tc, highwater, midwater, lowwater);
    }
    ~FixedCache() { qx_cache_fini(&pool); }
    FixedCache(const FixedCache &) = delete;
    FixedCache &operator=(const FixedCache &) = delete;
    char *item(uint32_t i) const { return static_cast<char *>(pool.data) + i * kItemSize; }
};

// Growth blocks are never released, so caches that grow sit in static storage, where their
// blocks stay reachable for the rest of the process, as the library's own list cache does.
qx_cache_t &growing_cache(uint32_t item_size) {
    static qx_cache_t slots[8];
    static size_t used = 0;
    if (used == std::size(slots))
        std::abort();
    qx_cache_t &cache = slots[used++];
    EXPECT_EQ(qx_cache_init(&cache, "Growing", 0, item_size, "test_item"), 1);
    return cache;
}

TEST(Cache, InitAndThreadInitLogTheirLines) {
    VerboseLog open;
    qx_cache_t pool{};
    qx_cache_thread_t tc{};
    StderrCapture capture;
    ASSERT_EQ(qx_cache_init(&pool, "A name that runs well past thirty-one characters", 3, 24,
                            "test_item"),
              1);
    qx_cache_thread_init(&pool, &tc, 10, 5, 2);
    const std::string text = capture.text();
    qx_cache_fini(&pool);

    EXPECT_STREQ(pool.name, "A name that runs well past thir");
    EXPECT_EQ(text, format("[General:Info] Cache A name that runs well past thir init, data: %p, "
                           "begin: %p, end: %p, size: 3, item_size: 24\n"
                           "[General:Info] Cache A name that runs well past thir thread init: "
                           "highwater: 10, midwater: 5, lowwater: 2, pool-avail: 3\n",
                           pool.data, pool.data, static_cast<char *>(pool.data) + 3 * 24));
    EXPECT_EQ(pool.mem, pool.data);
    EXPECT_EQ(tc.pool, &pool);
    EXPECT_EQ(tc.pool_avail, 3u);
}

TEST(Cache, ItemSizeMustHoldAPointer) {
    VerboseLog open;
    struct Case {
        uint32_t size, item_size;
        int result;
        const char *line;
    };
    const Case cases[] = {
        {4, 7, 0, "[General:Info] Cache C, itemsize is too small\n"},
        {0, 7, 0, "[General:Info] Cache C, itemsize is too small\n"},
        {0, 8, 1,
         "[General:Info] Cache C init, data: (nil), begin: (nil), end: (nil), size: 0, "
         "item_size: 8\n"},
    };
    for (const Case &c : cases) {
        qx_cache_t pool{};
        StderrCapture capture;
        EXPECT_EQ(qx_cache_init(&pool, "C", c.size, c.item_size, "test_item"), c.result);
        EXPECT_EQ(capture.text(), c.line) << c.size << "/" << c.item_size;
        EXPECT_EQ(pool.mem, nullptr) << "nothing is allocated";
    }
}

TEST(Cache, FixedSizeHandsOutEachItemOnceThenNothing) {
    FixedCache f(5, 100, 2, 0);
    EXPECT_EQ(f.pool.pool_avail, 5u);
    EXPECT_EQ(f.pool.free_list, f.item(4)) << "the pool's list runs downwards from the top";
    EXPECT_EQ(f.pool.end, f.item(5)) << "the spare slot is the last address in range";
    EXPECT_EQ(block_size(f.pool.mem), 6 * kItemSize);

    // Each refill of two reverses the pool's order on the thread's stack.
    const std::vector<void *> expected = {f.item(3), f.item(4), f.item(1), f.item(2), f.item(0)};
    std::vector<void *> got;
    for (size_t i = 0; i < expected.size(); i++)
        got.push_back(qx_cache_get(&f.tc));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(qx_cache_get(&f.tc), nullptr);
    EXPECT_EQ(qx_cache_get(&f.tc), nullptr);
    EXPECT_EQ(f.pool.pool_avail, 0u);
    EXPECT_EQ(f.tc.count, 0u);

    // Put back, the items are handed out again; the cache never grew.
    for (void *item : got)
        qx_cache_put(&f.tc, item);
    std::set<void *> again;
    while (void *item = qx_cache_get(&f.tc))
        again.insert(item);
    EXPECT_EQ(again, std::set<void *>(expected.begin(), expected.end()));
    EXPECT_EQ(f.pool.mem, f.pool.data);
}

TEST(Cache, GetRefillsAtTheLowWaterMark) {
    FixedCache f(20, 100, 3, 2);
    EXPECT_NE(qx_cache_get(&f.tc), nullptr);
    EXPECT_EQ(f.tc.count, 2u);
    EXPECT_EQ(f.pool.pool_avail, 17u);

    EXPECT_NE(qx_cache_get(&f.tc), nullptr) << "count == lowwater refills first";
    EXPECT_EQ(f.tc.count, 4u);
    EXPECT_EQ(f.pool.pool_avail, 14u);
    EXPECT_EQ(f.tc.pool_avail, 14u);

    EXPECT_NE(qx_cache_get(&f.tc), nullptr) << "above lowwater nothing moves";
    EXPECT_EQ(f.tc.count, 3u);
    EXPECT_EQ(f.pool.pool_avail, 14u);
    expect_counts_match(f.pool, f.tc);
}

TEST(Cache, PutSpillsAtTheHighWaterMark) {
    struct Case {
        uint32_t highwater, midwater, puts, count, spilled;
    };
    const Case cases[] = {
        {4, 2, 3, 3, 0}, // below the mark
        {4, 2, 4, 2, 2}, // reaching it leaves midwater
        {3, 3, 3, 3, 0}, // midwater == highwater: reaching it moves nothing
        {3, 3, 4, 3, 1}, // ... and each put above it moves the one put
        {5, 1, 5, 1, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "high " << c.highwater << ", mid " << c.midwater << ", puts " << c.puts);
        // A source thread cache takes all ten items, so the pool starts empty.
        FixedCache f(10, 100, 10, 0);
        std::vector<void *> items;
        for (uint32_t i = 0; i < c.puts; i++)
            items.push_back(qx_cache_get(&f.tc));
        qx_cache_thread_t tc{};
        qx_cache_thread_init(&f.pool, &tc, c.highwater, c.midwater, 0);
        for (void *item : items)
            qx_cache_put(&tc, item);

        EXPECT_EQ(tc.count, c.count);
        EXPECT_EQ(f.pool.pool_avail, c.spilled);
        expect_counts_match(f.pool, tc);
        if (c.spilled > 0) {
            EXPECT_EQ(tc.pool_avail, c.spilled);
            // The most recent puts went to the pool, the oldest stayed with the thread.
            EXPECT_EQ(f.pool.free_list, items[c.puts - c.spilled]);
            EXPECT_EQ(tc.free_list, items[c.puts - c.spilled - 1]);
        }
    }
}

TEST(Cache, GrowthAddsBlocksHandedOutInAscendingOrder) {
    qx_cache_t &pool = growing_cache(32);
    qx_cache_thread_t tc{};
    qx_cache_thread_init(&pool, &tc, 8, 4, 0);

    char *first = static_cast<char *>(qx_cache_get(&tc));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pool.begin, first) << "the first get returns the block's first item";
    EXPECT_EQ(pool.end, first + 5 * 32) << "the range covers the spare slot and one past it";
    EXPECT_EQ(block_size(first), 5u * 32);
    EXPECT_EQ(pool.mem, nullptr) << "growth blocks are not the initial block";
    EXPECT_EQ(pool.pool_avail, 0u);
    EXPECT_EQ(tc.count, 3u);
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(qx_cache_get(&tc), first + i * 32);

    char *second = static_cast<char *>(qx_cache_get(&tc));
    ASSERT_NE(second, nullptr);
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(qx_cache_get(&tc), second + i * 32);
    EXPECT_EQ(pool.begin, std::min(first, second));
    EXPECT_EQ(pool.end, std::max(first, second) + 5 * 32);

    // Items of both blocks pass the range check on their way back.
    for (char *block : {first, second})
        for (int i = 0; i < 4; i++)
            qx_cache_put(&tc, block + i * 32);
    EXPECT_EQ(tc.count + pool.pool_avail, 8u);
    expect_counts_match(pool, tc);
}

// A growth that would hold no item, or whose block would not fit in 32 bits, makes no block.
TEST(Cache, GrowthThatWouldMoveNothingOrOverflowIsSkipped) {
    struct Case {
        uint32_t item_size, midwater;
    };
    const Case cases[] = {
        {8, 0},            // midwater 0: the block would hold only its spare slot
        {1u << 20, 4095},  // exactly 2^32 bytes
        {1u << 31, 1},     // 2^32 bytes from a small count
        {8, UINT32_MAX},   // midwater + 1 itself wraps in 32 bits
        {UINT32_MAX, 100}, // far beyond
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.item_size << " x " << c.midwater);
        qx_cache_t pool{};
        ASSERT_EQ(qx_cache_init(&pool, "Huge", 0, c.item_size, "test_item"), 1);
        qx_cache_thread_t tc{};
        qx_cache_thread_init(&pool, &tc, UINT32_MAX, c.midwater, 1);
        EXPECT_EQ(qx_cache_get(&tc), nullptr);
        EXPECT_EQ(pool.begin, nullptr);
        EXPECT_EQ(pool.pool_avail, 0u);
        EXPECT_EQ(tc.count, 0u);
    }
}

TEST(Cache, SkippedGrowthStillHandsOutWhatTheThreadHolds) {
    qx_cache_t &pool = growing_cache(1u << 20);
    qx_cache_thread_t small{}, big{};
    qx_cache_thread_init(&pool, &small, 100, 2, 0);
    qx_cache_thread_init(&pool, &big, 10000, 4095, 1);
    void *item = qx_cache_get(&small); // a block of 3 MiB
    ASSERT_NE(item, nullptr);
    qx_cache_put(&big, item);

    EXPECT_EQ(qx_cache_get(&big), item) << "the refill found nothing, the stack still had one";
    EXPECT_EQ(qx_cache_get(&big), nullptr);
    EXPECT_EQ(pool.end, static_cast<char *>(pool.begin) + 3 * (1u << 20)) << "no second block";
}

TEST(Cache, ThreadFiniGivesEveryItemBack) {
    FixedCache f(10, 100, 6, 0);
    void *item = qx_cache_get(&f.tc);
    EXPECT_EQ(f.tc.count, 5u);
    EXPECT_EQ(f.pool.pool_avail, 4u);

    qx_cache_thread_fini(&f.pool, &f.tc);
    EXPECT_EQ(f.pool.pool_avail, 9u);
    EXPECT_EQ(chain_length(f.pool.free_list), 9u);
    EXPECT_EQ(f.tc.free_list, nullptr);
    EXPECT_EQ(f.tc.count, 5u) << "the thread cache keeps its old count";
    EXPECT_EQ(f.tc.pool_avail, 4u);

    // A fresh thread cache finds all nine in the pool, and the one handed out comes back.
    qx_cache_thread_t tc{};
    qx_cache_thread_init(&f.pool, &tc, 100, 10, 0);
    qx_cache_put(&tc, item);
    qx_cache_thread_fini(&f.pool, &tc);
    EXPECT_EQ(f.pool.pool_avail, 10u);
}

TEST(Cache, NullPutIsIgnored) {
    FixedCache f(2, 1, 1, 0);
    qx_cache_put(&f.tc, nullptr);
    EXPECT_EQ(f.tc.count, 0u);
    EXPECT_EQ(f.tc.free_list, nullptr);
}

// The corruption warning for a pointer out of range, then the fatal stop.
std::string corruption(const qx_cache_t &pool, const void *p, unsigned code) {
    return format("[General:Warning] Fixed: cache corruption, %p < %p < %p (%u/%p)\n"
                  "[General:Critical] QX-BUG at cache:13/qx_cache_check(): \n",
                  pool.begin, p, pool.end, code, pool.data);
}

TEST(CacheDeathTest, PointerOutOfRangeEndsTheProcess) {
    // Each case breaks a fresh cache after one get, which leaves items 2 and 3 on the thread's
    // stack (top first) and item 0 in the pool, and returns the pointer the operation must find
    // out of range. Item 1 is the one handed out.
    struct Case {
        unsigned code;
        std::function<void *(FixedCache &)> corrupt;
        std::function<void(FixedCache &)> operation;
    };
    auto put_back = [](FixedCache &f) { qx_cache_put(&f.tc, f.item(1)); };
    auto get = [](FixedCache &f) { qx_cache_get(&f.tc); };
    auto refill = [](FixedCache &f) {
        f.tc.lowwater = 5;
        qx_cache_get(&f.tc);
    };
    const Case cases[] = {
        {1, [](FixedCache &f) { return static_cast<void *>(f.item(4) + 1); },
         [](FixedCache &f) { qx_cache_put(&f.tc, f.item(4) + 1); }},
        {1, [](FixedCache &f) { return static_cast<void *>(f.item(0) - 1); },
         [](FixedCache &f) { qx_cache_put(&f.tc, f.item(0) - 1); }},
        {2, [](FixedCache &f) { return f.tc.free_list = f.item(9); }, put_back},
        {3, [](FixedCache &f) { return link_of(f.tc.free_list) = f.item(9); }, put_back},
        {4, [](FixedCache &f) { return f.pool.free_list = f.item(9); }, refill},
        {5, [](FixedCache &f) { return link_of(f.pool.free_list) = f.item(9); }, refill},
        {6, [](FixedCache &f) { return f.tc.free_list = f.item(9); }, get},
        {7, [](FixedCache &f) { return link_of(f.tc.free_list) = f.item(9); }, get},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        FixedCache f(4, 100, 3, 0);
        qx_cache_get(&f.tc);
        const void *bad = c.corrupt(f);
        VerboseLog open;
        qxtest::expect_fatal([&] { c.operation(f); }, corruption(f.pool, bad, c.code));
    }
}

// The stop does not hang on the warning: with warnings filtered out only the fatal line shows.
TEST(CacheDeathTest, CorruptionEndsTheProcessWithWarningsFilteredOut) {
    FixedCache f(4, 100, 3, 0);
    VerboseLog errors_only(QX_LOG_ERROR);
    qxtest::expect_fatal([&] { qx_cache_put(&f.tc, f.item(4) + 1); },
                         "[General:Critical] QX-BUG at cache:13/qx_cache_check(): \n");
}

TEST(CacheDeathTest, CountThatClaimsMissingItemsEndsTheProcess) {
    FixedCache f(4, 4, 1, 0);
    VerboseLog open;
    // No refill (count is above lowwater), and the stack is empty.
    qxtest::expect_fatal(
        [&] {
            f.tc.count = 3;
            qx_cache_get(&f.tc);
        },
        "[General:Critical] QX-BUG at cache:185/qx_cache_get(): \n");
    // The put brings count to highwater; the spill of three finds only the item just put.
    qxtest::expect_fatal(
        [&] {
            f.tc.count = 3;
            qx_cache_put(&f.tc, f.item(0));
        },
        "[General:Critical] QX-BUG at cache:103/qx_cache_put(): \n");
}

} // namespace
