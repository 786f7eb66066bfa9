// Library start-up and shut-down: what each flag does, what shut-down releases (counted at the
// guarded allocator's entry points, which the test wraps), and a restart after shut-down.
#include "support.h"

#include <qxmsg/init.h>
#include <qxmsg/list.h>
#include <qxmsg/malloc.h>
#include <qxmsg/msg.h>
#include <qxmsg/ringbuf.h>

#include <cstring>
#include <set>
#include <string>

#ifdef QXTEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

using qxtest::LogState;

namespace {

// What the library allocated and released while counting was on.
struct Calls {
    bool on = false;
    int mallocs = 0;
    void *freed[16] = {};
    int frees = 0;
} calls;

} // namespace

extern "C" {
void *__real_qx_malloc(const char *tag, uint64_t n);
void *__real_qx_zalloc(const char *tag, uint64_t n);
void __real_qx_free(void *p);

void *__wrap_qx_malloc(const char *tag, uint64_t n) {
    if (calls.on)
        calls.mallocs++;
    return __real_qx_malloc(tag, n);
}

void *__wrap_qx_zalloc(const char *tag, uint64_t n) {
    if (calls.on)
        calls.mallocs++;
    return __real_qx_zalloc(tag, n);
}

void __wrap_qx_free(void *p) {
    if (calls.on && p && calls.frees < static_cast<int>(std::size(calls.freed)))
        calls.freed[calls.frees++] = p;
    __real_qx_free(p);
}
}

namespace {

// Counts the library's allocator calls for its lifetime.
class Counting {
  public:
    Counting() { calls = Calls{true}; }
    ~Counting() { calls.on = false; }
    Counting(const Counting &) = delete;
    Counting &operator=(const Counting &) = delete;
};

// The blocks released while counting was last on.
std::set<void *> freed_blocks() {
    return std::set<void *>(calls.freed, calls.freed + calls.frees);
}

#ifdef QXTEST_ASAN
using LeakIgnored = __lsan::ScopedDisabler;
#else
struct LeakIgnored {};
#endif

// Runs one list allocation and release, which grows the list cache by its first block. Blocks
// are never released, and a restart forgets those of the list cache, so the leak checker is
// told to ignore them.
void use_lists() {
    [[maybe_unused]] LeakIgnored growth;
    qx_list_t *list = qx_list_append(1, nullptr, nullptr);
    list = qx_list_append(2, list, nullptr);
    EXPECT_EQ(qx_list_length(list), 2u);
    qx_list_free(list);
}

TEST(Init, FlagsChooseThresholdsAndPool) {
    struct Case {
        uint32_t flags;
        bool lowers_thresholds, pool;
        int mallocs; // the message pool's FIFO and block
    };
    const Case cases[] = {
        {6, true, false, 0}, // what the Python module passes
        {0, false, false, 0}, {1, false, true, 2}, {2, false, false, 0}, {5, true, true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags);
        LogState restore;
        uint32_t before[QX_LOG_AREA_COUNT];
        std::memcpy(before, qx_log_area_levels, sizeof before);
        {
            Counting counting;
            ASSERT_EQ(qx_init(c.flags), 1);
            EXPECT_EQ(calls.mallocs, c.mallocs) << "the list cache allocates nothing yet";
        }
        EXPECT_EQ(qx_init_flags, c.flags);
        for (uint32_t area = 0; area < QX_LOG_AREA_COUNT; area++)
            EXPECT_EQ(qx_log_area_levels[area],
                      c.lowers_thresholds ? uint32_t{QX_LOG_ERROR} : before[area])
                << "area " << area;
        EXPECT_EQ(qx_msg_use_pool, c.pool);
        if (c.pool) {
            EXPECT_EQ(qx_fifo_used(qx_msg_pool_fifo), QX_MSG_POOL_SIZE);
        }

        EXPECT_STREQ(qx_list_cache.name, "List Cache");
        EXPECT_EQ(qx_list_cache.size, 0u);
        EXPECT_EQ(qx_list_cache.item_size, 32u);
        EXPECT_STREQ(qx_list_cache.tag, "qx_list_t");
        EXPECT_EQ(qx_list_thread_cache.pool, &qx_list_cache);
        EXPECT_EQ(qx_list_thread_cache.highwater, 100000u);
        EXPECT_EQ(qx_list_thread_cache.midwater, 50000u);
        EXPECT_EQ(qx_list_thread_cache.lowwater, 100u);
        qx_fini();
    }
}

TEST(Init, FiniReleasesOnlyWhatThePoolsHeld) {
    for (uint32_t flags : {6u, 1u}) {
        SCOPED_TRACE(testing::Message() << "flags " << flags);
        ASSERT_EQ(qx_init(flags), 1);
        use_lists();
        qx_ringbuf_pool_prealloc(0); // one chunk waits in the chunk pool
        ASSERT_EQ(qx_ringbuf_pool_count, 1);
        std::set<void *> held = {qx_ringbuf_pool_head};
        if (flags & QX_INIT_MSG_POOL)
            held.insert({qx_msg_pool_block, qx_msg_pool_fifo});
        const uint32_t nodes = qx_list_thread_cache.count + qx_list_cache.pool_avail;

        {
            Counting counting;
            qx_fini();
        }
        EXPECT_EQ(freed_blocks(), held);
        EXPECT_EQ(calls.mallocs, 0);
        EXPECT_EQ(qx_ringbuf_pool_head, nullptr);
        // The default thread cache gave its nodes back; the list cache keeps its block.
        EXPECT_EQ(qx_list_thread_cache.free_list, nullptr);
        EXPECT_EQ(qx_list_cache.pool_avail, nodes);
    }
}

// The pool's blocks (its record block is large enough to be mapped on its own) went back at
// the first shut-down; the second reports them instead of reading released memory.
TEST(Init, SecondFiniReportsThePoolsBlocksAsFreed) {
    qxtest::VerboseLog open;
    ASSERT_EQ(qx_init(QX_INIT_MSG_POOL), 1);
    qx_fini();
    const auto report = [](const void *p) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "[General:Warning] QX-BADNESS at malloc:227/qx_free(): FREE: pointer %p is "
                      "already freed\n",
                      p);
        return std::string(text);
    };
    qxtest::StderrCapture capture;
    qx_fini();
    EXPECT_EQ(capture.text(), report(qx_msg_pool_block) + report(qx_msg_pool_fifo));
}

TEST(Init, RestartAfterFiniGivesWorkingLists) {
    LogState restore;
    qxtest::VerboseLog open(QX_LOG_CRITICAL); // a fault report would show on the way out
    ASSERT_EQ(qx_init(6), 1);
    use_lists();
    qx_fini();
    ASSERT_EQ(qx_init(6), 1);
    EXPECT_EQ(qx_list_thread_cache.count, 0u) << "a fresh default thread cache";
    use_lists();
    EXPECT_EQ(qx_list_thread_cache.count + qx_list_cache.pool_avail, QX_LIST_MIDWATER);
    qx_fini();
}

} // namespace
