// The guarded allocator: block layout, double and foreign releases of real blocks of each size
// class, the release check on hand-made headers, releases from several threads and across
// fork, and the fatal out-of-memory report. Built a second time with the allocator's own source
// and its pause points (QX_MALLOC_PAUSE_POINTS), it also runs releases on forced schedules.
#include "support.h"

#include <qxmsg/malloc.h>
#include <qxmsg/ringbuf.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const qx_malloc_hdr_t *header(const void *p) {
    return reinterpret_cast<const qx_malloc_hdr_t *>(static_cast<const char *>(p) - 16);
}

TEST(Malloc, BlockLayout) {
    static_assert(sizeof(qx_malloc_hdr_t) == QX_MALLOC_HDR_SIZE);
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{100}, uint64_t{70000}}) {
        auto *p = static_cast<unsigned char *>(qx_malloc("test", n));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        EXPECT_EQ(header(p)->reserved, 0);
        EXPECT_EQ(header(p)->flags, QX_MALLOC_LIVE);
        EXPECT_EQ(header(p)->size, n);
        EXPECT_EQ(p[n], QX_MALLOC_TRAILER) << n;
        qx_free(p);
    }
}

TEST(Malloc, ZallocAndMemdup) {
    auto *z = static_cast<unsigned char *>(qx_zalloc("test", 64));
    EXPECT_EQ(std::vector<unsigned char>(z, z + 64), std::vector<unsigned char>(64, 0));
    EXPECT_EQ(z[64], QX_MALLOC_TRAILER);
    qx_free(z);

    const char text[] = "payload";
    auto *copy = static_cast<char *>(qx_memdup("test", text, sizeof text));
    EXPECT_STREQ(copy, text);
    EXPECT_EQ(copy[sizeof text], QX_MALLOC_TRAILER);
    qx_free(copy);

    void *empty = qx_memdup("test", text, 0);
    EXPECT_NE(empty, nullptr);
    qx_free(empty);
    EXPECT_EQ(qx_memdup("test", nullptr, 10), nullptr);
}

std::string pointer_text(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

std::string already_freed(const void *p) {
    return "[General:Warning] QX-BADNESS at malloc:227/qx_free(): FREE: pointer " +
           pointer_text(p) + " is already freed\n";
}

std::string not_allocated(const void *p, const char *flags) {
    return "[General:Warning] QX-BADNESS at malloc:229/qx_free(): FREE: pointer " +
           pointer_text(p) + " is not allocated, flags: " + flags + "\n";
}

void set_flags(void *user, uint16_t flags) {
    std::memcpy(static_cast<char *>(user) - 14, &flags, sizeof flags);
}

// Small blocks come from the thread's cache, medium ones from the heap's bins and large ones
// from a mapping of the allocator's own, which the release unmaps: each size class reuses a
// released block's first bytes in its own way.
constexpr uint64_t kSizeClasses[] = {32, 4096, 300000};

TEST(Malloc, SecondReleaseOfARealBlockIsReportedAndFreesNothing) {
    qxtest::VerboseLog open;
    for (uint64_t n : kSizeClasses) {
        SCOPED_TRACE(testing::Message() << n << " bytes");
        void *p = qx_malloc("test", n);
        std::memset(p, 0xa5, n);
        std::string out;
        {
            qxtest::StderrCapture capture;
            qx_free(p);
            out = capture.text();
        }
        EXPECT_EQ(out, "");
        {
            qxtest::StderrCapture capture;
            qx_free(p);
            qx_free(p);
            out = capture.text();
        }
        EXPECT_EQ(out, already_freed(p) + already_freed(p));
        // Had the block gone back twice, the C library would hand it out twice.
        void *a = qx_malloc("test", n);
        void *b = qx_malloc("test", n);
        EXPECT_NE(a, b);
        qx_free(a);
        qx_free(b);
    }
}

// A pointer into the middle of a live block was never handed out, whatever the bytes in front
// of it say; nor is a live block released whose flags word a stray write has overwritten.
TEST(Malloc, ForeignAndOverwrittenPointersAreReportedAndLeftAlone) {
    struct Case {
        uint16_t flags;
        const char *shown;
    };
    const Case cases[] = {
        {0, "0"},
        {0x1234, "1234"},
        {QX_MALLOC_LIVE, "ea32"},
    };
    qxtest::VerboseLog open;
    for (uint64_t n : kSizeClasses) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << n << " bytes, flags " << c.shown);
            auto *block = static_cast<unsigned char *>(qx_malloc("test", n));
            unsigned char *inner = block + 16;
            set_flags(inner, c.flags);
            std::string out;
            {
                qxtest::StderrCapture capture;
                qx_free(inner);
                out = capture.text();
            }
            EXPECT_EQ(out, not_allocated(inner, c.shown));

            set_flags(block, c.flags);
            {
                qxtest::StderrCapture capture;
                qx_free(block);
                out = capture.text();
            }
            if (c.flags == QX_MALLOC_LIVE) {
                EXPECT_EQ(out, "") << "an intact live block is released";
                continue;
            }
            EXPECT_EQ(out, not_allocated(block, c.shown));
            EXPECT_EQ(header(block)->flags, c.flags) << "a rejected release changes nothing";
            set_flags(block, QX_MALLOC_LIVE); // still live: released once its header is whole
            {
                qxtest::StderrCapture capture;
                qx_free(block);
                out = capture.text();
            }
            EXPECT_EQ(out, "");
        }
    }
}

// ---- large blocks ----

constexpr uint64_t kMapFrom = 128 * 1024; // the smallest request that gets a mapping
const uintptr_t kPageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));

// The pages from the one holding the block's header to the one holding its trailer.
struct PageRange {
    uintptr_t start;
    size_t bytes;
    explicit PageRange(const void *user, uint64_t n) {
        const auto first = reinterpret_cast<uintptr_t>(user) - QX_MALLOC_HDR_SIZE;
        const auto last = reinterpret_cast<uintptr_t>(user) + n; // the trailer
        start = first / kPageSize * kPageSize;
        bytes = (last / kPageSize + 1) * kPageSize - start;
    }
    // The resident pages, or -1 once no mapping covers the range (mincore's ENOMEM).
    long resident() const {
        std::vector<unsigned char> pages(bytes / kPageSize);
        if (mincore(reinterpret_cast<void *>(start), bytes, pages.data()) != 0)
            return errno == ENOMEM ? -1 : -2;
        return std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; });
    }
};

// A zeroed large block, a ring buffer's chunk among them, is fresh pages: only the header's and
// the trailer's pages are resident, and a byte written at its start adds none. Its release
// unmaps the pages at once, so they leave the process's resident memory.
TEST(Malloc, LargeBlocksAreFreshPagesThatTheReleaseUnmaps) {
    const uint64_t chunk = QX_RINGBUF_CHUNK_SIZE + 16; // a chunk: its bytes, link and mark
    for (const uint64_t n : {kMapFrom, chunk, uint64_t{5} << 20}) {
        SCOPED_TRACE(testing::Message() << n << " bytes");
        auto *p = static_cast<unsigned char *>(qx_zalloc("test", n));
        const PageRange range(p, n);
        EXPECT_EQ(range.resident(), 2);
        p[0] = 1;
        p[n - 1] = 2;
        EXPECT_EQ(range.resident(), 2);
        EXPECT_EQ(header(p)->flags, QX_MALLOC_LIVE);
        EXPECT_EQ(header(p)->size, n);
        EXPECT_EQ(p[n], QX_MALLOC_TRAILER);
        qx_free(p);
        EXPECT_EQ(range.resident(), -1) << "the released block is still mapped";
    }
}

// The process's resident memory, from /proc.
long resident_kib() {
    long pages = 0, resident = 0;
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    if (statm)
        std::fclose(statm);
    return resident * static_cast<long>(kPageSize / 1024);
}

// Large blocks held at once cost their two pages each and little more: the allocator's map of
// handed-out blocks keeps them in a few shared pages, not a page each (4 MiB for these). Once
// released they leave no more than the map's tables behind.
TEST(Malloc, LargeBlocksCostTheirPagesAndLeaveAfterRelease) {
#ifdef QXTEST_MEMORY_HIDDEN
    GTEST_SKIP() << "a sanitizer's shadow and quarantine hide what the blocks cost";
#endif
    if (qxtest::kEmulated)
        GTEST_SKIP() << "the emulator's own memory is in the count";
    constexpr int kBlocks = 1024;
    constexpr long kTablesKiB = 512; // the map's tables for the range, made once per process
    std::vector<void *> blocks;
    blocks.reserve(kBlocks);
    const long before = resident_kib();
    for (int i = 0; i < kBlocks; i++)
        blocks.push_back(qx_zalloc("test", kMapFrom));
    const long held = resident_kib() - before;
    for (void *p : blocks)
        qx_free(p);
    const long after = resident_kib() - before;
    const long pages_kib = kBlocks * 2 * static_cast<long>(kPageSize / 1024);
    EXPECT_LE(held, pages_kib + kTablesKiB) << "KiB for " << kBlocks << " blocks";
    EXPECT_LE(after, kTablesKiB) << "KiB left after their release";
}

// qx_zalloc's bytes are zero whatever the memory held before, on each side of the threshold.
TEST(Malloc, ZallocZeroesMemoryThatWasUsedBefore) {
    for (const uint64_t n :
         {uint64_t{100}, uint64_t{4096}, kMapFrom - 1, kMapFrom, uint64_t{300000}}) {
        SCOPED_TRACE(testing::Message() << n << " bytes");
        for (int round = 0; round < 3; round++) {
            auto *p = static_cast<unsigned char *>(qx_malloc("test", n));
            std::memset(p, 0xff, n);
            qx_free(p);
            auto *z = static_cast<unsigned char *>(qx_zalloc("test", n));
            EXPECT_EQ(std::count(z, z + n, 0), static_cast<ptrdiff_t>(n));
            EXPECT_EQ(z[n], QX_MALLOC_TRAILER);
            qx_free(z);
        }
    }
}

#ifdef QXTEST_ASAN
// AddressSanitizer checks malloc's blocks by itself; a mapped block's bounds the allocator
// tells it: a write just past the trailer is reported.
TEST(MallocDeathTest, SanitizerSeesAWritePastAMappedBlock) {
    const qxtest::ChildResult r = qxtest::run_in_child([] {
        auto *p = static_cast<volatile unsigned char *>(qx_malloc("test", kMapFrom));
        p[kMapFrom + 1] = 1;
    });
    EXPECT_NE(r.stderr.find("AddressSanitizer: use-after-poison"), std::string::npos) << r.stderr;
}
#endif

// A request of 4 GiB or more keeps only its low 32 bits in the header; a mapped one still goes
// back whole. Only its first and last pages are touched.
TEST(Malloc, MappedBlockPast4GiBIsReleasedWhole) {
#ifdef QXTEST_MEMORY_HIDDEN
    GTEST_SKIP() << "a sanitizer's shadow of 4 GiB of address range";
#endif
    const uint64_t n = (uint64_t{1} << 32) + 200000;
    auto *p = static_cast<unsigned char *>(qx_malloc("test", n));
    EXPECT_EQ(header(p)->size, 200000u);
    EXPECT_EQ(p[n], QX_MALLOC_TRAILER);
    const PageRange tail(p + n - 1, 1);
    EXPECT_EQ(tail.resident(), 1);
    qx_free(p);
    EXPECT_EQ(tail.resident(), -1) << "the mapping's end is still there";
}

// Two threads release one block at the same moment: exactly one of them releases it.
TEST(Malloc, ConcurrentReleasesOfOneBlockFreeItOnce) {
    constexpr int kRounds = 300;
    qxtest::VerboseLog open;
    std::string out;
    {
        qxtest::StderrCapture capture;
        for (int round = 0; round < kRounds; round++) {
            void *p = qx_malloc("test", kSizeClasses[round % 3]);
            std::atomic<int> ready{0};
            auto release = [&] {
                ready++;
                while (ready.load() < 2) {
                }
                qx_free(p);
            };
            std::thread other(release);
            release();
            other.join();
        }
        out = capture.text();
    }
    size_t reports = 0;
    for (size_t at = 0; (at = out.find(" is already freed\n", at)) != std::string::npos; at++)
        reports++;
    EXPECT_EQ(reports, size_t{kRounds});
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kRounds) << "no other report";
}

// Threads that allocate and release many blocks at once each get back exactly what they put in,
// while the map of their addresses grows under them.
TEST(Malloc, ThreadsAllocateAndReleaseAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kBlocks = 20000;
    qxtest::VerboseLog open;
    std::atomic<int> damaged{0};
    std::string out;
    {
        qxtest::StderrCapture capture;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([t, &damaged] {
                std::vector<unsigned char *> blocks;
                for (int i = 0; i < kBlocks; i++) {
                    const uint64_t n = uint64_t{1} + static_cast<uint64_t>(i % 97);
                    auto *p = static_cast<unsigned char *>(qx_malloc("test", n));
                    std::memset(p, t, n);
                    blocks.push_back(p);
                }
                for (size_t i = 0; i < blocks.size(); i++) {
                    const size_t n = 1 + i % 97;
                    if (blocks[i][0] != t || blocks[i][n - 1] != t || blocks[i][n] != '<')
                        damaged++;
                    qx_free(blocks[i]);
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        out = capture.text();
    }
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(out, "") << "every release found its block live";
}

// A child forked while another thread is inside the allocator can still allocate.
TEST(Malloc, ForkWhileAnotherThreadAllocates) {
#ifdef QXTEST_ASAN
    GTEST_SKIP() << "the sanitizer's own allocator can be left locked in a forked child";
#endif
    std::atomic<bool> stop{false};
    std::thread busy([&stop] {
        while (!stop.load()) // from the thread's own cache: the heap's locks never stop it
            qx_free(qx_malloc("test", 32));
    });
    for (int i = 0; i < 50; i++) {
        const qxtest::ChildResult r = qxtest::run_in_child([] {
            alarm(10); // a lock left held by the parent's thread would hang the child
            std::vector<void *> blocks(1000); // at distinct addresses: new tables of the map
            for (void *&p : blocks)
                p = qx_malloc("test", 32);
            for (void *p : blocks)
                qx_free(p);
        });
        const bool ok = WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
        EXPECT_TRUE(ok) << "round " << i << ", status " << r.status << ": " << r.stderr;
        if (!ok)
            break;
    }
    stop = true;
    busy.join();
}

// A block laid out by hand: a pointer that never came from the allocator, whose header the
// test controls.
struct FakeBlock {
    alignas(16) unsigned char bytes[32] = {};
    void *user() { return bytes + 16; }
    void set_flags(uint16_t flags) { std::memcpy(bytes + 2, &flags, sizeof flags); }
    uint16_t flags() const {
        uint16_t f;
        std::memcpy(&f, bytes + 2, sizeof f);
        return f;
    }
};

TEST(Malloc, ReleaseCheckReportsAndLeavesTheBlockAlone) {
    struct Case {
        uint16_t flags;
        std::string message; // after the pointer
    };
    const Case cases[] = {
        {QX_MALLOC_FREED, "FREE: pointer %s is already freed"},
        {0, "FREE: pointer %s is not allocated, flags: 0"},
        {0x1234, "FREE: pointer %s is not allocated, flags: 1234"},
        {QX_MALLOC_LIVE, "FREE: pointer %s is not allocated, flags: ea32"},
    };
    qxtest::VerboseLog open;
    for (const Case &c : cases) {
        FakeBlock block;
        block.set_flags(c.flags);
        const int line = c.flags == QX_MALLOC_FREED ? 227 : 229;
        std::string message = c.message;
        message.replace(message.find("%s"), 2, pointer_text(block.user()));
        qxtest::StderrCapture capture;
        qx_free(block.user());
        EXPECT_EQ(capture.text(), "[General:Warning] QX-BADNESS at malloc:" + std::to_string(line) +
                                      "/qx_free(): " + message + "\n");
        EXPECT_EQ(block.flags(), c.flags) << "a rejected release must not touch the header";
    }
}

TEST(Malloc, ReleaseCheckIsSilentBelowWarningAndForNull) {
    qxtest::VerboseLog open;
    qxtest::StderrCapture capture;
    qx_free(nullptr);
    qx_log_set_area_level(QX_LOG_GENERAL, QX_LOG_ERROR);
    FakeBlock block;
    block.set_flags(QX_MALLOC_FREED);
    qx_free(block.user());
    EXPECT_EQ(capture.text(), "");
}

TEST(MallocDeathTest, ImpossibleRequestsEndTheProcess) {
    qxtest::VerboseLog open;
    std::vector<uint64_t> sizes = {UINT64_MAX, UINT64_MAX - 16};
#ifndef QXTEST_ASAN
    // AddressSanitizer's allocator aborts with its own report on a request this large.
    sizes.push_back(uint64_t{1} << 62);
#endif
    for (uint64_t n : sizes)
        qxtest::expect_fatal([n] { qx_malloc("test", n); },
                             "[General:Critical] QX-BUG at malloc:150/qx_malloc(): \n");
}

#ifdef QX_MALLOC_PAUSE_POINTS
// Holds the thread that armed it at the allocator's pause point of that name, once, until the
// test lets it go.
class Hold {
  public:
    explicit Hold(const char *point) : point_(point) {}
    void arm() { armed = this; }
    void wait_reached() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return reached_; });
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    static void at(const char *point) {
        Hold *hold = armed;
        if (!hold || std::strcmp(point, hold->point_) != 0)
            return;
        armed = nullptr;
        std::unique_lock lock(hold->mutex_);
        hold->reached_ = true;
        hold->changed_.notify_all();
        hold->changed_.wait(lock, [hold] { return hold->released_; });
    }

  private:
    static thread_local Hold *armed;
    const char *point_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
};
thread_local Hold *Hold::armed = nullptr;

// A holds its release just after it has marked the block; B, releasing it too, meets that mark
// and is held there until A has finished and got the same address back from malloc. B must
// report the block as already freed and free nothing: A's new block stays A's.
TEST(MallocSchedule, ReleaseThatMeetsAnotherReleasesMarkFreesNothing) {
    qxtest::VerboseLog open;
    Hold a_marked("claimed");
    Hold b_met_mark("contended");
    void *p = nullptr;
    void *again = nullptr;
    std::vector<void *> others;
    std::string out;
    {
        qxtest::StderrCapture capture;
        std::thread a([&] {
            p = qx_malloc("test", 32);
            a_marked.arm();
            qx_free(p);
            // malloc hands the address out again after at most the few blocks that its cache
            // for this size held already (glibc keeps seven).
            for (int i = 0; i < 16 && again != p; i++) {
                void *block = qx_malloc("test", 32);
                if (block == p)
                    again = block;
                else
                    others.push_back(block);
            }
        });
        a_marked.wait_reached();
        std::thread b([&] {
            b_met_mark.arm();
            qx_free(p);
        });
        b_met_mark.wait_reached();
        a_marked.release();
        a.join();
        b_met_mark.release();
        b.join();
        out = capture.text();
    }
    for (void *block : others)
        qx_free(block);
    if (again != p) {
        GTEST_SKIP() << "malloc did not hand the address out again (AddressSanitizer keeps "
                        "released blocks aside): the schedule cannot happen";
    }
    EXPECT_EQ(out, already_freed(p));
    {
        qxtest::StderrCapture capture;
        qx_free(again);
        out = capture.text();
    }
    EXPECT_EQ(out, "") << "A's new block was still live";
}

// A child forked while a release holds a block by its mark, before or after the header says
// released, has no releasing thread: it settles the block from the header.
TEST(MallocSchedule, ChildForkedInsideAReleaseSettlesTheBlockFromItsHeader) {
    struct Case {
        const char *point;
        bool header_marked; // the release had marked the header released when the child forked
    };
    for (const Case c : {Case{"claimed", false}, Case{"decided", true}}) {
        SCOPED_TRACE(c.point);
        qxtest::VerboseLog open;
        Hold held(c.point);
        void *p = qx_malloc("test", 32);
        std::thread releaser([&] {
            held.arm();
            qx_free(p);
        });
        held.wait_reached();
        const qxtest::ChildResult r = qxtest::run_in_child([p] {
            alarm(10); // a child waiting for the parent's release would hang
            qx_free(p);
            qx_free(p);
        });
        held.release();
        releaser.join();
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
        EXPECT_EQ(r.stderr,
                  c.header_marked ? already_freed(p) + already_freed(p) : already_freed(p));
    }
}

// Forks a chain of processes under the one whose release holds p by its mark, to the deepest
// of `depths` (ascending; run_in_child's process is at depth 1). Each process forks the next
// first and waits for it; then each at one of `depths` releases p twice, which must free it
// and then report it as already freed, and says on standard error how that went.
void release_twice_down_a_fork_chain(void *p, const std::vector<int> &depths) {
    int depth = 1;
    while (depth < depths.back()) {
        const pid_t child = fork();
        if (child < 0)
            _exit(3);
        if (child == 0) {
            depth++;
            continue;
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            _exit(4);
        break;
    }
    if (std::find(depths.begin(), depths.end(), depth) == depths.end())
        return;
    alarm(10); // a release that waited for the parent's would hang
    std::string out;
    {
        qxtest::StderrCapture capture;
        qx_free(p);
        qx_free(p);
        out = capture.text();
    }
    std::fprintf(stderr, "depth %d: %s\n", depth,
                 out == already_freed(p) ? "freed, then already freed" : out.c_str());
}

// The rule that tells a mark left by a thread a child does not have from one of its own
// releases holds at any depth of forks (a count of forks in the mark would wrap).
TEST(MallocSchedule, DescendantAtAnyForkDepthSettlesABlockHeldByItsMark) {
    qxtest::VerboseLog open;
    Hold held("claimed");
    void *p = qx_malloc("test", 32);
    std::thread releaser([&] {
        held.arm();
        qx_free(p);
    });
    held.wait_reached();
    const std::vector<int> depths = {127, 128, 129, 255, 256, 257};
    const qxtest::ChildResult r =
        qxtest::run_in_child([p, &depths] { release_twice_down_a_fork_chain(p, depths); });
    held.release();
    releaser.join();
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    std::string expected; // the deepest reports first
    for (auto depth = depths.rbegin(); depth != depths.rend(); ++depth)
        expected += "depth " + std::to_string(*depth) + ": freed, then already freed\n";
    EXPECT_EQ(r.stderr, expected);
}

// This build's malloc (the link wraps it) hands out a block 8 bytes off the C library's
// alignment when asked, as a C library that aligns to less than the granule would; its mmap,
// which only the allocator's map calls, can be made to fail.
std::atomic<bool> misalign_next{false};
std::atomic<bool> refuse_mappings{false};

// The map cannot tell apart two blocks whose caller pointers share a granule: a block that
// malloc aligned to less ends the process with a report that says so.
TEST(MallocLibcDeathTest, BlockAlignedBelowTheGranuleEndsTheProcess) {
    qxtest::VerboseLog open;
    const qxtest::ChildResult r = qxtest::run_in_child([] {
        misalign_next = true;
        qx_malloc("test", 32);
    });
    EXPECT_TRUE(r.aborted()) << r.status;
    // The report stands at the check's own line.
    const std::string head = "[General:Critical] QX-BUG at malloc:";
    const std::string tail = "/qx_malloc(): !granule_aligned(block)  \n";
    const bool matches = r.stderr.starts_with(head) && r.stderr.ends_with(tail) &&
                         r.stderr.size() > head.size() + tail.size() &&
                         std::all_of(r.stderr.begin() + static_cast<ptrdiff_t>(head.size()),
                                     r.stderr.end() - static_cast<ptrdiff_t>(tail.size()),
                                     [](char c) { return c >= '0' && c <= '9'; });
    EXPECT_TRUE(matches) << r.stderr;
}

// Blocks at ever new addresses need new tables of the map; when the system has no address
// range left for them, the allocation ends the process as running out of memory does.
TEST(MallocLibcDeathTest, MapThatCannotGrowEndsTheProcess) {
    qxtest::VerboseLog open;
    qxtest::expect_fatal(
        [] {
            refuse_mappings = true;
            for (int i = 0; i < 1000; i++) // each in a MiB of its own: one leaf each
                qx_malloc("test", uint64_t{1} << 20);
        },
        "[General:Critical] QX-BUG at malloc:150/qx_malloc(): \n");
}
#endif

} // namespace

// Under ThreadSanitizer, whose allocator would otherwise end the process with its own report on
// a request it cannot serve, malloc returns null for it as the C library's does.
extern "C" const char *__tsan_default_options() {
    return "allocator_may_return_null=1";
}

#ifdef QX_MALLOC_PAUSE_POINTS
void qx_malloc_pause_point(const char *name) {
    Hold::at(name);
}

extern "C" void *__real_mmap(void *address, size_t n, int protection, int flags, int fd,
                             off_t offset);
extern "C" void *__wrap_mmap(void *address, size_t n, int protection, int flags, int fd,
                             off_t offset) {
    if (refuse_mappings) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return __real_mmap(address, n, protection, flags, fd, offset);
}

extern "C" void *__real_malloc(size_t n);
extern "C" void *__wrap_malloc(size_t n) {
    if (misalign_next.exchange(false))
        return static_cast<char *>(__real_malloc(n + 8)) + 8;
    return __real_malloc(n);
}
#endif
