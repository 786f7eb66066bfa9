// The chunked ring buffer and its chunk pool: a differential run against a byte deque (through
// the offsets' wrap), the pool's limit rules, reading from and writing to descriptors, and the
// fatal reports.
#include "support.h"

#include <qxmsg/ringbuf.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kChunk = QX_RINGBUF_CHUNK_SIZE;

std::vector<uint8_t> random_bytes(std::mt19937_64 &rng, size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t word = rng();
        std::memcpy(&bytes[i], &word, std::min<size_t>(8, n - i));
    }
    return bytes;
}

std::vector<const qx_ringbuf_chunk_t *> chain_of(const qx_ringbuf_t *rb) {
    std::vector<const qx_ringbuf_chunk_t *> chain;
    for (const qx_ringbuf_chunk_t *c = rb->rd_chunk; c; c = c->next)
        chain.push_back(c);
    return chain;
}

std::vector<const qx_ringbuf_chunk_t *> pooled() {
    std::vector<const qx_ringbuf_chunk_t *> pool;
    for (const qx_ringbuf_chunk_t *c = qx_ringbuf_pool_head; c; c = c->next)
        pool.push_back(c);
    return pool;
}

// Every test starts and ends with an empty pool without a limit.
class RingbufTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_pool(); }
    void TearDown() override { reset_pool(); }
    static void reset_pool() {
        qx_ringbuf_pool_drain();
        qx_ringbuf_pool_init(0);
    }
};

TEST_F(RingbufTest, CapacityComesFromTheSizeInWholeChunks) {
    struct Case {
        uint32_t size;
        uint32_t chunks;
    };
    for (Case c : {Case{0, 1}, Case{262143, 1}, Case{524287, 1}, Case{524288, 2}, Case{786431, 2},
                   Case{0xffffffff, 16383}}) {
        qx::ringbuf_ptr rb(qx_ringbuf_new(c.size));
        EXPECT_EQ(rb->capacity, c.chunks) << c.size;
        EXPECT_EQ(qx_ringbuf_capacity(rb.get()), c.chunks * kChunk) << c.size;
        EXPECT_EQ(qx_ringbuf_space(rb.get()), c.chunks * kChunk) << c.size;
        EXPECT_EQ(rb->rd_chunk, nullptr) << "no chunk before the first write";
        EXPECT_EQ(rb->wr_chunk, nullptr);
        EXPECT_EQ(rb->rd_off | rb->wr_off | rb->used, 0u);
    }
    EXPECT_EQ(qx_ringbuf_pool_count, 0);
}

TEST_F(RingbufTest, FreeOfNullDoesNothing) {
    qx_ringbuf_free(nullptr);
    EXPECT_EQ(qx_ringbuf_pool_count, 0);
}

TEST_F(RingbufTest, PoolLimitCapsWhatRecyclingKeeps) {
    struct Case {
        int limit;
        int kept; // of 5 chunks recycled into an empty pool
    };
    for (Case c : {Case{0, 5}, Case{1, 2}, Case{2, 3}, Case{-1, 0}}) {
        reset_pool();
        qx_ringbuf_pool_set_limit(c.limit);
        std::vector<qx_ringbuf_chunk_t *> chunks;
        for (int i = 0; i < 5; i++)
            chunks.push_back(qx_ringbuf_chunk_new());
        EXPECT_EQ(qx_ringbuf_pool_count, 0) << "an empty pool allocates";
        for (auto *chunk : chunks)
            qx_ringbuf_recycle(chunk);
        EXPECT_EQ(qx_ringbuf_pool_count, c.kept) << "limit " << c.limit;
        ASSERT_EQ(pooled().size(), static_cast<size_t>(c.kept)) << "limit " << c.limit;
        // Last in, first out: the pool's head is the last chunk it admitted.
        if (c.kept > 0) {
            EXPECT_EQ(pooled().front(), chunks[static_cast<size_t>(c.kept) - 1]);
        }
        for (const auto *chunk : pooled())
            EXPECT_EQ(chunk->in_use, 0);
        EXPECT_EQ(qx_ringbuf_pool_limit, c.limit);
    }
}

TEST_F(RingbufTest, PreallocFillsThePoolUnderItsLimit) {
    struct Case {
        int limit;
        int size;
        int count;
    };
    for (Case c : {Case{0, 0, 1}, Case{0, 262143, 1}, Case{0, 262144, 2}, Case{0, 1048576, 5},
                   Case{2, 1048576, 3}, Case{-1, 262144, 0}}) {
        reset_pool();
        qx_ringbuf_pool_set_limit(c.limit);
        qx_ringbuf_pool_prealloc(c.size);
        EXPECT_EQ(qx_ringbuf_pool_count, c.count) << c.size << " under limit " << c.limit;
        EXPECT_EQ(pooled().size(), static_cast<size_t>(c.count));
    }
}

TEST_F(RingbufTest, PoolInitAndDrain) {
    qx_ringbuf_pool_prealloc(kChunk);
    qx_ringbuf_chunk_t *head = qx_ringbuf_pool_head;
    EXPECT_EQ(qx_ringbuf_pool_init(7), 1);
    EXPECT_EQ(qx_ringbuf_pool_count, 0);
    EXPECT_EQ(qx_ringbuf_pool_limit, 7);
    EXPECT_EQ(qx_ringbuf_pool_head, head) << "init leaves the free list alone";

    qx_ringbuf_pool_drain();
    EXPECT_EQ(qx_ringbuf_pool_head, nullptr);
    EXPECT_EQ(qx_ringbuf_pool_limit, 7) << "a drain keeps the limit";
    qx_ringbuf_pool_init(0);
    qx_ringbuf_chunk_t *fresh = qx_ringbuf_chunk_new();
    EXPECT_EQ(fresh->in_use, 1);
    EXPECT_EQ(fresh->next, nullptr);
    qx_ringbuf_recycle(fresh);
    EXPECT_EQ(qx_ringbuf_pool_count, 1) << "the drained pool works as before";
}

TEST_F(RingbufTest, ChunkReadUpGoesBackToThePoolAndIsTakenAgain) {
    qx::ringbuf_ptr rb(qx_ringbuf_new(0));
    std::vector<uint8_t> bytes(kChunk, 0x5a);
    ASSERT_EQ(qx_ringbuf_write(rb.get(), bytes.data(), kChunk), kChunk);
    const qx_ringbuf_chunk_t *first = rb->rd_chunk;
    EXPECT_EQ(qx_ringbuf_write(rb.get(), bytes.data(), 1), 0u) << "full";
    ASSERT_EQ(qx_ringbuf_read(rb.get(), bytes.data(), kChunk), kChunk);
    EXPECT_EQ(qx_ringbuf_pool_count, 1);
    EXPECT_EQ(qx_ringbuf_pool_head, first);
    EXPECT_EQ(rb->rd_chunk, nullptr);

    ASSERT_EQ(qx_ringbuf_write(rb.get(), bytes.data(), 3), 3u);
    EXPECT_EQ(rb->rd_chunk, first) << "the write takes the pooled chunk";
    EXPECT_EQ(qx_ringbuf_pool_count, 0);
    ASSERT_EQ(qx_ringbuf_read(rb.get(), bytes.data(), 3), 3u);
    EXPECT_EQ(rb->rd_chunk, first) << "a read ending inside the chunk keeps it";
}

TEST_F(RingbufTest, CapacityOneHoldsTwoChunksAcrossABoundary) {
    qx::ringbuf_ptr rb(qx_ringbuf_new(1));
    std::vector<uint8_t> bytes(kChunk + 1);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(qx_ringbuf_write(rb.get(), bytes.data(), kChunk), kChunk);
    uint8_t b;
    ASSERT_EQ(qx_ringbuf_read(rb.get(), &b, 1), 1u);
    EXPECT_EQ(qx_ringbuf_write(rb.get(), &bytes[kChunk], 1), 1u);
    EXPECT_EQ(chain_of(rb.get()).size(), 2u);
    std::vector<uint8_t> out(kChunk);
    ASSERT_EQ(qx_ringbuf_read(rb.get(), out.data(), kChunk + 5), kChunk);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + 1));
}

// ---- the differential run ----

struct RunConfig {
    uint64_t seed;
    int limit;
    uint32_t sizes[2];   // of the two buffers sharing the pool
    uint64_t fast_start; // stream bytes pushed through buffer 0 before the run
    int steps;
    bool clears;
};

// One buffer under test and the deque it must agree with.
struct Modelled {
    qx::ringbuf_ptr rb;
    std::deque<uint8_t> bytes;
    uint64_t consumed = 0; // stream position of the first buffered byte
};

uint32_t wrap(uint64_t stream_pos) {
    return static_cast<uint32_t>(stream_pos % QX_RINGBUF_OFF_WRAP);
}

// The chunks the buffered bytes need; an empty buffer keeps the chunk a read ended inside.
size_t expected_chain(const Modelled &m) {
    if (m.bytes.empty())
        return m.consumed % kChunk ? 1 : 0;
    return static_cast<size_t>((m.consumed + m.bytes.size() - 1) / kChunk - m.consumed / kChunk +
                               1);
}

// Pool count after a step that changed one chain from `before` to `after` chunks.
int expected_pool(int pool, size_t before, size_t after, int limit) {
    for (; after > before; before++)
        pool = std::max(pool - 1, 0);
    for (; before > after; before--)
        if (!(limit != 0 && limit < pool))
            pool++;
    return pool;
}

void check_agrees(const Modelled &m) {
    const qx_ringbuf_t *rb = m.rb.get();
    ASSERT_EQ(qx_ringbuf_used(rb), m.bytes.size());
    ASSERT_EQ(qx_ringbuf_space(rb), qx_ringbuf_capacity(rb) - m.bytes.size());
    ASSERT_EQ(rb->rd_off, wrap(m.consumed));
    ASSERT_EQ(rb->wr_off, wrap(m.consumed + m.bytes.size()));
    auto chain = chain_of(rb);
    ASSERT_EQ(chain.size(), expected_chain(m));
    for (const auto *c : chain)
        ASSERT_EQ(c->in_use, 1);
    if (!chain.empty()) {
        ASSERT_EQ(rb->wr_chunk, chain.back());
    }
}

// Lengths around the next chunk boundary seen from `off` matter most.
uint32_t pick_length(std::mt19937_64 &rng, uint32_t off) {
    switch (rng() % 4) {
    case 0:
        return static_cast<uint32_t>(rng() % 65);
    case 1: {
        const int64_t to_boundary = kChunk - (off & QX_RINGBUF_CHUNK_MASK);
        const int64_t whole = static_cast<int64_t>(rng() % 3) * kChunk;
        return static_cast<uint32_t>(std::max<int64_t>(0, to_boundary + whole + rng() % 7 - 3));
    }
    default:
        return static_cast<uint32_t>(rng() % (5 * kChunk / 2));
    }
}

// Pushes `n` stream bytes through an empty buffer with writes and skips; it ends empty.
void push_through(qx_ringbuf_t *rb, uint64_t n) {
    static const std::vector<uint8_t> filler(4 * kChunk, 0xee);
    const uint32_t piece = std::min<uint32_t>(qx_ringbuf_capacity(rb), filler.size());
    while (n > 0) {
        const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(n, piece));
        ASSERT_EQ(qx_ringbuf_write(rb, filler.data(), step), step);
        ASSERT_EQ(qx_ringbuf_skip(rb, step), step);
        n -= step;
    }
}

// The pieces the header's fast paths take: 1 to QX_RINGBUF_FAST_MAX bytes inside one chunk. The
// run with the fast paths off must hand such pieces to the exported functions too.
bool short_in_chunk(uint32_t off, uint32_t n) {
    return n >= 1 && n <= QX_RINGBUF_FAST_MAX && (off & QX_RINGBUF_CHUNK_MASK) + n < kChunk;
}

void differential_run(const RunConfig &cfg) {
    SCOPED_TRACE(::testing::Message() << "seed " << cfg.seed << " limit " << cfg.limit);
    std::mt19937_64 rng(cfg.seed);
    qx_ringbuf_pool_set_limit(cfg.limit);
    Modelled bufs[2] = {{qx::ringbuf_ptr(qx_ringbuf_new(cfg.sizes[0])), {}, 0},
                        {qx::ringbuf_ptr(qx_ringbuf_new(cfg.sizes[1])), {}, 0}};
    push_through(bufs[0].rb.get(), cfg.fast_start);
    bufs[0].consumed = cfg.fast_start;
    const uint32_t start_off = bufs[0].rb->rd_off;
    bool wrapped = false;
    int pool = qx_ringbuf_pool_count;
    std::vector<uint8_t> out;
    int short_pieces[4] = {}; // read, peek, skip, write

    for (int step = 0; step < cfg.steps; step++) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        Modelled &m = bufs[rng() % 2];
        qx_ringbuf_t *rb = m.rb.get();
        const size_t chain_before = chain_of(rb).size();
        const uint32_t rd_before = rb->rd_off;
        const unsigned op = static_cast<unsigned>(rng() % 100);
        if (op < 40) {
            const uint32_t len = pick_length(rng, rb->wr_off);
            const auto src = random_bytes(rng, len);
            const uint32_t fits = std::min<uint32_t>(len, qx_ringbuf_space(rb));
            // A write's fast path also needs the chunk started.
            short_pieces[3] +=
                (rb->wr_off & QX_RINGBUF_CHUNK_MASK) != 0 && short_in_chunk(rb->wr_off, fits);
            ASSERT_EQ(qx_ringbuf_write(rb, src.data(), len), fits);
            m.bytes.insert(m.bytes.end(), src.begin(), src.begin() + fits);
        } else if (op < 85) {
            const uint32_t len = pick_length(rng, rb->rd_off);
            const uint32_t has = std::min<uint32_t>(len, static_cast<uint32_t>(m.bytes.size()));
            const unsigned kind = op % 3; // read, peek, skip
            out.assign(len, 0);
            short_pieces[kind] += short_in_chunk(rb->rd_off, has);
            const uint32_t got = kind == 0   ? qx_ringbuf_read(rb, out.data(), len)
                                 : kind == 1 ? qx_ringbuf_peek(rb, out.data(), len)
                                             : qx_ringbuf_skip(rb, len);
            ASSERT_EQ(got, has);
            if (kind != 2) {
                ASSERT_TRUE(std::equal(out.begin(), out.begin() + has, m.bytes.begin()));
            }
            if (kind != 1) {
                m.bytes.erase(m.bytes.begin(), m.bytes.begin() + has);
                m.consumed += has;
            }
        } else if (cfg.clears && op < 88) {
            const uint32_t capacity = rb->capacity;
            qx_ringbuf_clear(rb);
            EXPECT_EQ(rb->capacity, capacity);
            EXPECT_EQ(rb->wr_chunk, nullptr);
            m.bytes.clear();
            m.consumed = 0;
        } else {
            continue;
        }
        wrapped |= &m == &bufs[0] && rb->rd_off < rd_before;
        ASSERT_NO_FATAL_FAILURE(check_agrees(m));
        pool = expected_pool(pool, chain_before, chain_of(rb).size(), cfg.limit);
        ASSERT_EQ(qx_ringbuf_pool_count, pool);
        for (const auto *c : pooled())
            ASSERT_EQ(c->in_use, 0);
    }
    for (int kind = 0; kind < 4; kind++)
        EXPECT_GT(short_pieces[kind], 0) << "no short piece of kind " << kind;
    if (cfg.fast_start > 0) {
        EXPECT_TRUE(wrapped) << "the read offset never wrapped; it started at " << start_off;
    }
}

TEST_F(RingbufTest, AgreesWithADequeModel) {
    constexpr uint64_t kNearWrap = QX_RINGBUF_OFF_WRAP - 6ull * kChunk - 12345;
    const RunConfig runs[] = {
        {1, 0, {1, 3 * kChunk}, 0, 3000, true},
        {2, 2, {2 * kChunk, 5 * kChunk}, 0, 3000, true},
        {3, -1, {1, 2 * kChunk}, 0, 2000, true},
        {4, 0, {4 * kChunk, 1}, kNearWrap, 3000, false},
    };
    for (const RunConfig &cfg : runs) {
        reset_pool();
        differential_run(cfg);
        if (HasFatalFailure())
            return;
    }
}

// Both offsets land exactly on the modulus and must read 0 there, not 0xfffc0000.
TEST_F(RingbufTest, OffsetsWrapToZeroAtTheModulus) {
    qx::ringbuf_ptr rb(qx_ringbuf_new(2 * kChunk));
    ASSERT_NO_FATAL_FAILURE(push_through(rb.get(), QX_RINGBUF_OFF_WRAP - 100));
    std::mt19937_64 rng(5);
    const auto bytes = random_bytes(rng, kChunk + 100);
    ASSERT_EQ(qx_ringbuf_write(rb.get(), bytes.data(), 100), 100u);
    EXPECT_EQ(rb->wr_off, 0u);
    ASSERT_EQ(qx_ringbuf_write(rb.get(), &bytes[100], kChunk), kChunk);
    EXPECT_EQ(rb->wr_off, kChunk);
    EXPECT_EQ(chain_of(rb.get()).size(), 2u);

    std::vector<uint8_t> out(bytes.size());
    ASSERT_EQ(qx_ringbuf_read(rb.get(), out.data(), 100), 100u);
    EXPECT_EQ(rb->rd_off, 0u);
    EXPECT_EQ(chain_of(rb.get()).size(), 1u) << "the chunk that ended at the wrap is recycled";
    ASSERT_EQ(qx_ringbuf_read(rb.get(), &out[100], kChunk), kChunk);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(rb->rd_chunk, nullptr);
}

// Segment copies take another path when one side lies 1 to 31 bytes past the other modulo a
// page; wherever the caller's memory lies, the bytes must arrive unchanged.
TEST_F(RingbufTest, CopiesAreExactWhereverCallerMemoryLies) {
    constexpr uintptr_t kPage = 4096;
    std::mt19937_64 rng(11);
    const auto bytes = random_bytes(rng, kChunk + 1000);
    std::vector<uint8_t> src_mem(bytes.size() + 2 * kPage), dst_mem(src_mem.size());
    // The address in `mem` at page offset `at`.
    const auto placed = [](std::vector<uint8_t> &mem, uintptr_t at) {
        const auto base = reinterpret_cast<uintptr_t>(mem.data());
        return mem.data() + (at - base) % kPage;
    };
    qx::ringbuf_ptr rb(qx_ringbuf_new(2 * kChunk));
    for (const uint32_t lead : {1u, 5u, 300u}) {
        for (const int distance : {0, 1, 16, 31, 32, -1, -16, -31}) {
            for (const uint32_t len : {2047u, 2048u, 2049u, 2304u, 2305u, kChunk + 1000}) {
                SCOPED_TRACE(::testing::Message()
                             << "lead " << lead << " distance " << distance << " len " << len);
                qx_ringbuf_clear(rb.get());
                ASSERT_EQ(qx_ringbuf_write(rb.get(), bytes.data(), lead), lead);
                // Writing copies to `distance` bytes past the source, reading to as many before.
                const auto segment = reinterpret_cast<uintptr_t>(rb->wr_chunk->data) + lead;
                uint8_t *src = placed(src_mem, segment - distance);
                uint8_t *dst = placed(dst_mem, segment - distance);
                std::memcpy(src, bytes.data(), len);
                ASSERT_EQ(qx_ringbuf_write(rb.get(), src, len), len);
                ASSERT_EQ(qx_ringbuf_skip(rb.get(), lead), lead);
                std::memset(dst, 0, len);
                ASSERT_EQ(qx_ringbuf_peek(rb.get(), dst, len), len);
                ASSERT_EQ(std::memcmp(dst, bytes.data(), len), 0) << "peek";
                std::memset(dst, 0, len);
                ASSERT_EQ(qx_ringbuf_read(rb.get(), dst, len), len);
                ASSERT_EQ(std::memcmp(dst, bytes.data(), len), 0) << "read";
            }
        }
    }
}

// ---- moving bytes between buffers ----

// What a buffer holds whatever route its bytes took: the model's bytes, offsets that agree with
// the count, exactly the chunks its bytes need (an empty one keeps only a chunk that a read
// ended inside), and wr_chunk at the chain's end.
void check_ring(qx_ringbuf_t *rb, const std::deque<uint8_t> &bytes) {
    ASSERT_EQ(qx_ringbuf_used(rb), bytes.size());
    ASSERT_LT(rb->rd_off, QX_RINGBUF_OFF_WRAP);
    ASSERT_EQ(rb->wr_off, wrap(uint64_t{rb->rd_off} + bytes.size()));
    const auto chain = chain_of(rb);
    const uint64_t pos = rb->rd_off & QX_RINGBUF_CHUNK_MASK;
    ASSERT_EQ(chain.size(),
              bytes.empty() ? (pos ? 1u : 0u) : (pos + bytes.size() - 1) / kChunk + 1);
    for (const auto *c : chain)
        ASSERT_EQ(c->in_use, 1);
    if (!chain.empty()) {
        ASSERT_EQ(rb->wr_chunk, chain.back());
    }
    std::vector<uint8_t> out(bytes.size());
    const auto n = static_cast<uint32_t>(out.size());
    ASSERT_EQ(qx_ringbuf_peek(rb, out.data(), n), n);
    ASSERT_TRUE(std::equal(out.begin(), out.end(), bytes.begin()));
}

// No chunk is in two places, and none went missing: the chains and the pool hold `total`.
void check_chunks_accounted(const qx_ringbuf_t *a, const qx_ringbuf_t *b, size_t total) {
    std::vector<const qx_ringbuf_chunk_t *> all = pooled();
    for (const qx_ringbuf_t *rb : {a, b}) {
        const auto chain = chain_of(rb);
        all.insert(all.end(), chain.begin(), chain.end());
    }
    ASSERT_EQ(all.size(), total);
    std::sort(all.begin(), all.end());
    ASSERT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end()) << "a chunk twice";
    ASSERT_EQ(static_cast<size_t>(qx_ringbuf_pool_count), pooled().size());
}

// Writes, reads and moves both ways on two buffers against two deques, the offsets of one
// starting near the wrap. A pool filled ahead holds more chunks than both buffers can use, so
// that the chains and the pool must always hold exactly those chunks. A move from a buffer
// into an empty one that takes the first chunk's bytes whole must hand that very chunk over.
TEST_F(RingbufTest, MoveAgreesWithADequeModel) {
    qxtest::Seed seed;
    struct Run {
        uint32_t sizes[2];
        uint64_t start; // stream bytes through buffer 0 before the run
    };
    const Run runs[] = {{{1, 3 * kChunk}, 0},
                        {{2 * kChunk, 2 * kChunk}, QX_RINGBUF_OFF_WRAP - 3ull * kChunk - 777},
                        {{1, 1}, kChunk / 2}};
    for (const Run &run : runs) {
        reset_pool();
        constexpr int kPooled = 16;
        qx_ringbuf_pool_prealloc((kPooled - 1) * static_cast<int>(kChunk));
        std::mt19937_64 rng(seed.value() + run.sizes[0] + run.start);
        qx::ringbuf_ptr rbs[2] = {qx::ringbuf_ptr(qx_ringbuf_new(run.sizes[0])),
                                  qx::ringbuf_ptr(qx_ringbuf_new(run.sizes[1]))};
        std::deque<uint8_t> models[2];
        ASSERT_NO_FATAL_FAILURE(push_through(rbs[0].get(), run.start));
        int relinked = 0, copied = 0;
        for (int step = 0; step < 3000; step++) {
            SCOPED_TRACE(::testing::Message() << "step " << step);
            const size_t i = rng() % 2;
            qx_ringbuf_t *rb = rbs[i].get();
            qx_ringbuf_t *other = rbs[1 - i].get();
            const unsigned op = static_cast<unsigned>(rng() % 100);
            if (op < 35) {
                const uint32_t len = pick_length(rng, rb->wr_off);
                const auto src = random_bytes(rng, len);
                const uint32_t fits = std::min<uint32_t>(len, qx_ringbuf_space(rb));
                ASSERT_EQ(qx_ringbuf_write(rb, src.data(), len), fits);
                models[i].insert(models[i].end(), src.begin(), src.begin() + fits);
            } else if (op < 55) {
                const uint32_t len = pick_length(rng, rb->rd_off);
                const uint32_t has = std::min<uint32_t>(len, qx_ringbuf_used(rb));
                ASSERT_EQ(qx_ringbuf_skip(rb, len), has);
                models[i].erase(models[i].begin(), models[i].begin() + has);
            } else {
                // Moves from rb into other.
                const uint32_t len = rng() % 4 ? pick_length(rng, rb->rd_off) : UINT32_MAX;
                const uint32_t n = std::min({len, qx_ringbuf_used(rb), qx_ringbuf_space(other)});
                const qx_ringbuf_chunk_t *front = rb->rd_chunk;
                const bool front_whole =
                    n > 0 && n >= kChunk - (rb->rd_off & QX_RINGBUF_CHUNK_MASK);
                const bool into_empty = qx_ringbuf_used(other) == 0;
                ASSERT_EQ(qx_ringbuf_move(other, rb, len), n);
                auto &from = models[i], &to = models[1 - i];
                to.insert(to.end(), from.begin(), from.begin() + n);
                from.erase(from.begin(), from.begin() + n);
                if (into_empty && front_whole) {
                    ASSERT_EQ(other->rd_chunk, front) << "the first chunk went over whole";
                }
                const auto chain = chain_of(other);
                if (n > 0 && std::find(chain.begin(), chain.end(), front) != chain.end())
                    relinked++;
                else if (n > 0)
                    copied++;
            }
            for (size_t b = 0; b < 2; b++)
                ASSERT_NO_FATAL_FAILURE(check_ring(rbs[b].get(), models[b])) << "buffer " << b;
            ASSERT_NO_FATAL_FAILURE(check_chunks_accounted(rbs[0].get(), rbs[1].get(), kPooled));
        }
        EXPECT_GT(relinked, 0);
        EXPECT_GT(copied, 0);
    }
}

// Where chunks go over whole and where bytes are copied, seen in the chains and the pool. The
// pool is over its limit, so that a chunk given back is released and every chunk taken is one
// that was there before: a chunk of src on dst's chain went over whole.
TEST_F(RingbufTest, MoveRelinksChunksWherePositionsAllowAndCopiesTheRest) {
    struct Case {
        const char *name;
        uint32_t dst_skipped; // bytes written to dst and skipped again
        uint32_t dst_bytes;   // bytes dst holds after them
        uint32_t src_skipped;
        uint32_t src_bytes;
        uint32_t len;
        uint32_t dst_size; // dst's capacity in bytes
        size_t relinked;   // chunks of src that end on dst's chain
        int pool_change;   // in the pool's count: minus the chunks taken
        size_t src_chain;  // chunks src holds afterwards
    };
    const Case cases[] = {
        {"into a new buffer", 0, 0, 100, 2 * kChunk, UINT32_MAX, 3 * kChunk, 3, 0, 0},
        {"into an empty buffer holding a chunk", 10, 0, 100, 2 * kChunk, UINT32_MAX, 3 * kChunk, 3,
         0, 0},
        {"after bytes at another position", 0, 50, 100, 2 * kChunk, UINT32_MAX, 3 * kChunk, 0, -2,
         1},
        {"after bytes at the same position", 0, 100, 100, 2 * kChunk, UINT32_MAX, 3 * kChunk, 2, 0,
         0},
        {"after a full chunk, from a boundary", 0, kChunk, 0, kChunk + 5, UINT32_MAX, 3 * kChunk, 2,
         0, 0},
        {"most of a chunk, the rest copied", 0, 0, 0, 1000, 900, kChunk, 1, -1, 1},
        {"little of a chunk, copied", 0, 0, 0, 1000, 100, kChunk, 0, -1, 1},
        {"more than dst has room for", 0, kChunk - 10, 0, 100, 100, kChunk, 0, 0, 1},
    };
    std::mt19937_64 rng(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_pool();
        qx_ringbuf_pool_prealloc(7 * static_cast<int>(kChunk));
        qx_ringbuf_pool_set_limit(1);
        qx::ringbuf_ptr dst(qx_ringbuf_new(c.dst_size)), src(qx_ringbuf_new(3 * kChunk));
        std::deque<uint8_t> to, from;
        const auto fill = [&](qx_ringbuf_t *rb, std::deque<uint8_t> &m, uint32_t skipped,
                              uint32_t bytes) {
            const auto lead = random_bytes(rng, skipped), kept = random_bytes(rng, bytes);
            ASSERT_EQ(qx_ringbuf_write(rb, lead.data(), skipped), skipped);
            ASSERT_EQ(qx_ringbuf_skip(rb, skipped), skipped);
            ASSERT_EQ(qx_ringbuf_write(rb, kept.data(), bytes), bytes);
            m.assign(kept.begin(), kept.end());
        };
        ASSERT_NO_FATAL_FAILURE(fill(dst.get(), to, c.dst_skipped, c.dst_bytes));
        ASSERT_NO_FATAL_FAILURE(fill(src.get(), from, c.src_skipped, c.src_bytes));
        const auto src_chunks = chain_of(src.get());
        const int pool = qx_ringbuf_pool_count;
        const uint32_t n =
            std::min({c.len, qx_ringbuf_used(src.get()), qx_ringbuf_space(dst.get())});
        ASSERT_EQ(qx_ringbuf_move(dst.get(), src.get(), c.len), n);
        to.insert(to.end(), from.begin(), from.begin() + n);
        from.erase(from.begin(), from.begin() + n);
        ASSERT_NO_FATAL_FAILURE(check_ring(dst.get(), to));
        ASSERT_NO_FATAL_FAILURE(check_ring(src.get(), from));
        const auto dst_chain = chain_of(dst.get());
        EXPECT_EQ(static_cast<size_t>(std::count_if(src_chunks.begin(), src_chunks.end(),
                                                    [&](const qx_ringbuf_chunk_t *k) {
                                                        return std::find(dst_chain.begin(),
                                                                         dst_chain.end(),
                                                                         k) != dst_chain.end();
                                                    })),
                  c.relinked);
        EXPECT_EQ(qx_ringbuf_pool_count - pool, c.pool_change);
        EXPECT_EQ(chain_of(src.get()).size(), c.src_chain);
        // A buffer the move emptied or left goes on as any other.
        const auto more = random_bytes(rng, 3000);
        const uint32_t fits = std::min<uint32_t>(3000, qx_ringbuf_space(src.get()));
        ASSERT_EQ(qx_ringbuf_write(src.get(), more.data(), 3000), fits);
        from.insert(from.end(), more.begin(), more.begin() + fits);
        ASSERT_NO_FATAL_FAILURE(check_ring(src.get(), from));
    }
}

using RingbufMoveDeathTest = RingbufTest;

TEST_F(RingbufMoveDeathTest, MoveWithinOneBufferEndsTheProcess) {
    qxtest::VerboseLog verbose;
    const qxtest::ChildResult r = qxtest::run_in_child([] {
        qx_ringbuf_t *rb = qx_ringbuf_new(0);
        qx_ringbuf_write(rb, "abc", 3);
        qx_ringbuf_move(rb, rb, 3);
    });
    EXPECT_TRUE(r.aborted()) << r.status;
    EXPECT_TRUE(r.stderr.starts_with("[General:Critical] QX-BUG at ringbuf:") &&
                r.stderr.ends_with("/qx_ringbuf_move(): dst == src  \n"))
        << r.stderr;
}

// ---- reading in place ----

// Offsets around each chunk end of a chain that starts late in its first chunk, with lengths
// that stop short of, at and past the end.
TEST_F(RingbufTest, PeekAtCopiesFromAnyOffsetAndConsumesNothing) {
    std::mt19937_64 rng(7);
    constexpr uint32_t kLead = kChunk - 5;
    const auto bytes = random_bytes(rng, 2 * kChunk + 10);
    const auto used = static_cast<uint32_t>(bytes.size());
    qx::ringbuf_ptr rb(qx_ringbuf_new(4 * kChunk));
    ASSERT_NO_FATAL_FAILURE(push_through(rb.get(), kLead));
    ASSERT_EQ(qx_ringbuf_write(rb.get(), bytes.data(), used), used);
    const uint32_t rd_off = rb->rd_off;
    const auto chain = chain_of(rb.get());
    std::vector<uint32_t> offsets = {0, 1, used - 1, used, used + 1, UINT32_MAX};
    for (uint32_t end : {5u, kChunk + 5, 2 * kChunk + 5})
        for (uint32_t d = 0; d < 5; d++)
            offsets.insert(offsets.end(), {end - d - 1, end + d});
    std::vector<uint8_t> out(kChunk + 8);
    for (const uint32_t offset : offsets) {
        for (const uint32_t len : {0u, 1u, 2u, 6u, kChunk + 3}) {
            SCOPED_TRACE(::testing::Message() << "offset " << offset << " len " << len);
            const uint32_t want = offset < used ? std::min(len, used - offset) : 0;
            ASSERT_EQ(qx_ringbuf_peek_at(rb.get(), offset, out.data(), len), want);
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + want, bytes.begin() + offset));
        }
    }
    EXPECT_EQ(rb->rd_off, rd_off);
    EXPECT_EQ(qx_ringbuf_used(rb.get()), used);
    EXPECT_EQ(chain_of(rb.get()), chain);
    EXPECT_EQ(qx_ringbuf_peek_at(rb.get(), 0, nullptr, 0), 0u);
}

// ---- reading from a descriptor ----

struct Pipe {
    int rd = -1, wr = -1;
    Pipe() {
        int fds[2];
        if (pipe(fds) != 0)
            std::abort();
        rd = fds[0];
        wr = fds[1];
    }
    ~Pipe() {
        close_writer();
        close(rd);
    }
    void close_writer() {
        if (wr >= 0)
            close(wr);
        wr = -1;
    }
};

std::vector<uint8_t> drain(qx_ringbuf_t *rb) {
    std::vector<uint8_t> out(qx_ringbuf_used(rb));
    qx_ringbuf_read(rb, out.data(), static_cast<uint32_t>(out.size()));
    return out;
}

TEST_F(RingbufTest, ReadFdRefusesBadArguments) {
    qx::ringbuf_ptr rb(qx_ringbuf_new(0));
    EXPECT_EQ(qx_ringbuf_read_fd(rb.get(), -1), -1);
    Pipe p;
    EXPECT_EQ(qx_ringbuf_read_fd(nullptr, p.rd), -1);
    EXPECT_EQ(qx_ringbuf_read_fd(rb.get(), p.wr), -1) << "read(2) fails on a write end";
    EXPECT_EQ(qx_ringbuf_used(rb.get()), 0u);
}

// errno says why, as the system calls would: perror must not print "Success". The descriptor
// is judged first, as the kernel does.
TEST_F(RingbufTest, FdCallsSetErrnoForBadArguments) {
    qx::ringbuf_ptr rb(qx_ringbuf_new(0));
    ASSERT_EQ(qx_ringbuf_write(rb.get(), "abc", 3), 3u);
    Pipe p;
    struct Case {
        const char *call;
        int (*fn)(qx_ringbuf_t *, int);
        qx_ringbuf_t *rb;
        int fd;
        int err;
    };
    const Case cases[] = {
        {"read_fd(rb, -1)", qx_ringbuf_read_fd, rb.get(), -1, EBADF},
        {"read_fd(NULL, fd)", qx_ringbuf_read_fd, nullptr, p.rd, EINVAL},
        {"read_fd(NULL, -1)", qx_ringbuf_read_fd, nullptr, -1, EBADF},
        {"write_fd(rb, -1)", qx_ringbuf_write_fd, rb.get(), -1, EBADF},
        {"write_fd(NULL, fd)", qx_ringbuf_write_fd, nullptr, p.wr, EINVAL},
        {"write_fd(NULL, -1)", qx_ringbuf_write_fd, nullptr, -1, EBADF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        errno = 0;
        EXPECT_EQ(c.fn(c.rb, c.fd), -1);
        EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(qx_ringbuf_used(rb.get()), 3u);
}

TEST_F(RingbufTest, ReadFdFromAClosedPipe) {
    Pipe p;
    ASSERT_EQ(write(p.wr, "0123456789", 10), 10);
    p.close_writer();
    qx::ringbuf_ptr rb(qx_ringbuf_new(0));
    EXPECT_EQ(qx_ringbuf_read_fd(rb.get(), p.rd), 10);
    EXPECT_EQ(qx_ringbuf_read_fd(rb.get(), p.rd), 0) << "end of file";
    const auto got = drain(rb.get());
    EXPECT_EQ(std::string(got.begin(), got.end()), "0123456789");
}

// The served end of a loopback TCP connection whose client sent "hello" and then reset it; the
// reset has arrived (poll reports it), so that no read of it can block.
void connection_reset_after_hello(int *served) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), size), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &size), 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), size), 0);
    *served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(*served, 0);
    close(listener);
    ASSERT_EQ(write(client, "hello", 5), 5);
    const linger abort{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(client);
    pollfd ready{*served, POLLIN, 0};
    for (int i = 0; i < 2000 && !(ready.revents & POLLERR); ++i)
        poll(&ready, 1, 10);
    ASSERT_TRUE(ready.revents & POLLERR);
}

// A reset right behind the bytes: the call returns the bytes with the reset in errno, and the
// next call sees only an end of file.
TEST_F(RingbufTest, ReadFdReturnsTheBytesBeforeAResetWithItsErrno) {
    int served = -1;
    ASSERT_NO_FATAL_FAILURE(connection_reset_after_hello(&served));
    qx::ringbuf_ptr rb(qx_ringbuf_new(0));
    errno = 0;
    EXPECT_EQ(qx_ringbuf_read_fd(rb.get(), served), 5);
    EXPECT_EQ(errno, ECONNRESET);
    errno = 0;
    EXPECT_EQ(qx_ringbuf_read_fd(rb.get(), served), 0) << "the reset is not reported again";
    EXPECT_EQ(errno, 0);
    const auto got = drain(rb.get());
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    close(served);
}

// ---- reading a descriptor once ----

TEST_F(RingbufTest, ReadFdOnceRefusesBadArgumentsAndAFullBufferWithoutReading) {
    Pipe p;
    ASSERT_EQ(write(p.wr, "abc", 3), 3);
    qx::ringbuf_ptr rb(qx_ringbuf_new(0));
    struct Case {
        qx_ringbuf_t *rb;
        int fd;
        int error;
    };
    for (const Case c :
         {Case{nullptr, p.rd, EINVAL}, Case{rb.get(), -1, EBADF}, Case{rb.get(), p.wr, EBADF}}) {
        errno = 0;
        EXPECT_EQ(qx_ringbuf_read_fd_once(c.rb, c.fd), -1) << c.fd;
        EXPECT_EQ(errno, c.error) << c.fd;
    }
    EXPECT_EQ(rb->rd_chunk, nullptr) << "the failed read left a chunk behind";
    const std::vector<uint8_t> fill(kChunk, 1);
    ASSERT_EQ(qx_ringbuf_write(rb.get(), fill.data(), kChunk), kChunk);
    errno = 0;
    EXPECT_EQ(qx_ringbuf_read_fd_once(rb.get(), p.rd), -1);
    EXPECT_EQ(errno, ENOBUFS);
    char rest[4];
    EXPECT_EQ(read(p.rd, rest, sizeof rest), 3) << "nothing was read from the pipe";
}

// Steps on one non-blocking pipe, each one call: what it returns, the bytes it leaves in the
// buffer and the chunks of the chain. One read takes the room left in the last chunk and, when
// that is short, one more chunk; nothing else, however much the pipe holds; a chunk the read
// did not reach goes back to the pool.
TEST_F(RingbufTest, ReadFdOnceMakesOneReadIntoTheChunks) {
    Pipe p;
    ASSERT_EQ(fcntl(p.rd, F_SETFL, O_NONBLOCK), 0);
    ASSERT_GE(fcntl(p.wr, F_SETPIPE_SZ, 4 * kChunk), static_cast<int>(4 * kChunk));
    std::mt19937_64 rng(17);
    qx::ringbuf_ptr rb(qx_ringbuf_new(5 * kChunk));
    std::deque<uint8_t> model, in_pipe;
    struct Step {
        const char *name;
        uint32_t written; // to the buffer before the call, with qx_ringbuf_write
        uint32_t piped;   // into the pipe before the call
        int result;
        size_t chain;
        int pool;
    };
    constexpr uint32_t kShortTail = 100;
    const Step steps[] = {
        {"nothing there yet", 0, 0, -1, 0, 1},
        {"a few bytes into a fresh chunk", 0, 10, 10, 1, 0},
        {"a long tail alone", 0, kChunk, kChunk - 10, 1, 0},
        {"the rest, into a fresh chunk", 0, 0, 10, 2, 0},
        {"a short tail and one more chunk", kChunk - 10 - kShortTail, 2 * kChunk,
         kShortTail + kChunk, 3, 0},
        {"no more than one read brings", 0, 0, static_cast<int>(kChunk - kShortTail), 4, 0},
        {"drained, with a short tail", 0, 0, -1, 4, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        const auto direct = random_bytes(rng, s.written);
        ASSERT_EQ(qx_ringbuf_write(rb.get(), direct.data(), s.written), s.written);
        model.insert(model.end(), direct.begin(), direct.end());
        const auto piped = random_bytes(rng, s.piped);
        ASSERT_EQ(write(p.wr, piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
        in_pipe.insert(in_pipe.end(), piped.begin(), piped.end());
        errno = 0;
        const int got = qx_ringbuf_read_fd_once(rb.get(), p.rd);
        ASSERT_EQ(got, s.result);
        if (got < 0) {
            EXPECT_EQ(errno, EAGAIN);
        }
        const auto n = static_cast<ptrdiff_t>(std::max(got, 0));
        model.insert(model.end(), in_pipe.begin(), in_pipe.begin() + n);
        in_pipe.erase(in_pipe.begin(), in_pipe.begin() + n);
        ASSERT_NO_FATAL_FAILURE(check_ring(rb.get(), model));
        EXPECT_EQ(chain_of(rb.get()).size(), s.chain);
        EXPECT_EQ(qx_ringbuf_pool_count, s.pool) << "a chunk the read did not reach goes back";
    }
    p.close_writer();
    EXPECT_EQ(qx_ringbuf_read_fd_once(rb.get(), p.rd), 0) << "end of file";
}

// A peer that sends a byte at a time on a socket pair, and one that resets the connection.
TEST_F(RingbufTest, ReadFdOnceFollowsATrickleAndReportsAReset) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::mt19937_64 rng(23);
    const auto bytes = random_bytes(rng, 3000);
    std::thread trickle([&] {
        for (const uint8_t b : bytes)
            if (write(fds[1], &b, 1) != 1)
                break;
        close(fds[1]);
    });
    qx::ringbuf_ptr rb(qx_ringbuf_new(0));
    int calls = 0;
    for (int r; (r = qx_ringbuf_read_fd_once(rb.get(), fds[0])) != 0; calls++) {
        ASSERT_GT(r, 0) << std::strerror(errno);
        ASSERT_LE(calls, 3000);
    }
    trickle.join();
    close(fds[0]);
    EXPECT_EQ(drain(rb.get()), bytes);

    int served = -1;
    ASSERT_NO_FATAL_FAILURE(connection_reset_after_hello(&served));
    EXPECT_EQ(qx_ringbuf_read_fd_once(rb.get(), served), 5);
    errno = 0;
    EXPECT_EQ(qx_ringbuf_read_fd_once(rb.get(), served), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(qx_ringbuf_read_fd_once(rb.get(), served), 0);
    const auto got = drain(rb.get());
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    close(served);
}

TEST_F(RingbufTest, ReadFdFromAFileAcrossChunks) {
    std::mt19937_64 rng(7);
    const auto bytes = random_bytes(rng, 2 * kChunk + 999);
    std::FILE *file = std::tmpfile();
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fflush(file);
    const int fd = fileno(file);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);

    qx::ringbuf_ptr rb(qx_ringbuf_new(3 * kChunk));
    EXPECT_EQ(qx_ringbuf_read_fd(rb.get(), fd), static_cast<int>(bytes.size()));
    EXPECT_EQ(qx_ringbuf_read_fd(rb.get(), fd), 0);
    EXPECT_EQ(chain_of(rb.get()).size(), 3u);
    EXPECT_EQ(drain(rb.get()), bytes);
    std::fclose(file);
}

TEST_F(RingbufTest, ReadFdOnAFullBufferLeavesTheDescriptorAlone) {
    qx::ringbuf_ptr rb(qx_ringbuf_new(0));
    std::vector<uint8_t> fill(kChunk, 1);
    qx_ringbuf_write(rb.get(), fill.data(), kChunk);
    Pipe p;
    ASSERT_EQ(write(p.wr, "abc", 3), 3);
    p.close_writer();
    EXPECT_EQ(qx_ringbuf_read_fd(rb.get(), p.rd), 0);
    char rest[4];
    EXPECT_EQ(read(p.rd, rest, sizeof rest), 3) << "nothing was read from the pipe";
}

TEST_F(RingbufTest, ReadFdStopsWhenFullAndLeavesTheRestInThePipe) {
    std::mt19937_64 rng(11);
    const auto bytes = random_bytes(rng, kChunk + 100000);
    Pipe p;
    std::thread writer([&] {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(p.wr, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        p.close_writer();
    });
    qx::ringbuf_ptr rb(qx_ringbuf_new(0));
    EXPECT_EQ(qx_ringbuf_read_fd(rb.get(), p.rd), static_cast<int>(kChunk));
    EXPECT_EQ(qx_ringbuf_space(rb.get()), 0u);
    auto got = drain(rb.get());
    EXPECT_EQ(qx_ringbuf_read_fd(rb.get(), p.rd), 100000);
    writer.join();
    EXPECT_EQ(qx_ringbuf_read_fd(rb.get(), p.rd), 0);
    const auto rest = drain(rb.get());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, bytes);
}

// A buffer larger than INT_MAX bytes: one call cannot count past INT_MAX, so it stops there.
TEST_F(RingbufTest, ReadFdCountsAtMostIntMaxPerCall) {
    QXTEST_SKIP_GIBIBYTES_UNDER_TSAN();
    const int zero = open("/dev/zero", O_RDONLY);
    ASSERT_GE(zero, 0);
    qx::ringbuf_ptr rb(qx_ringbuf_new(0x80000000u));
    EXPECT_EQ(qx_ringbuf_read_fd(rb.get(), zero), INT_MAX);
    EXPECT_EQ(qx_ringbuf_read_fd(rb.get(), zero), 1);
    EXPECT_EQ(qx_ringbuf_space(rb.get()), 0u);
    close(zero);
}

// ---- fatal reports ----

using RingbufDeathTest = RingbufTest;

TEST_F(RingbufDeathTest, BrokenInvariantsEndTheProcess) {
    qxtest::VerboseLog open;
    qxtest::expect_fatal(
        [] {
            qx_ringbuf_chunk_t *chunk = qx_ringbuf_chunk_new();
            qx_ringbuf_recycle(chunk);
            qx_ringbuf_recycle(chunk);
        },
        "[General:Critical] QX-BUG at ringbuf:161/qx_ringbuf_recycle(): !chunk->in_use  \n");
    qxtest::expect_fatal(
        [] {
            qx_ringbuf_recycle(qx_ringbuf_chunk_new());
            qx_ringbuf_pool_head->in_use = 1;
            qx_ringbuf_chunk_new();
        },
        "[General:Critical] QX-BUG at ringbuf:192/qx_ringbuf_chunk_new(): ret->in_use  \n");

    const std::string lost_chunk =
        "[General:Critical] QX-BUG at ringbuf:276/qx_ringbuf_read2(): !rd_chunk  \n";
    qxtest::expect_fatal(
        [] {
            qx_ringbuf_t *rb = qx_ringbuf_new(0);
            rb->used = 5; // counted, but no chain
            qx_ringbuf_skip(rb, 1);
        },
        lost_chunk);
    qxtest::expect_fatal(
        [] {
            static uint8_t bytes[2 * kChunk];
            qx_ringbuf_t *rb = qx_ringbuf_new(2 * kChunk);
            qx_ringbuf_write(rb, bytes, kChunk + 10);
            rb->rd_chunk->next = nullptr; // the chain breaks after its first chunk
            qx_ringbuf_peek(rb, bytes, kChunk + 1);
        },
        lost_chunk);
}

// ---- writing to a descriptor ----

// The far end of a pipe or a socket pair, drained by a thread that reads a few bytes at a time
// until end of file.
class SlowReader {
  public:
    SlowReader(int fd, uint64_t seed) : fd_(fd), thread_([this, seed] { run(seed); }) {}
    ~SlowReader() { finish(); }
    SlowReader(const SlowReader &) = delete;
    SlowReader &operator=(const SlowReader &) = delete;
    // Waits for end of file and returns everything read.
    const std::vector<uint8_t> &finish() {
        if (thread_.joinable())
            thread_.join();
        return got_;
    }

  private:
    void run(uint64_t seed) {
        std::mt19937_64 rng(seed);
        static constexpr size_t kSizes[] = {1, 3, 7, 64, 1000, 4096, 65536};
        std::vector<uint8_t> buf(65536);
        for (;;) {
            const ssize_t n = read(fd_, buf.data(), kSizes[rng() % std::size(kSizes)]);
            if (n <= 0)
                return;
            got_.insert(got_.end(), buf.begin(), buf.begin() + n);
        }
    }
    int fd_;
    std::vector<uint8_t> got_;
    std::thread thread_;
};

// Closes *fd at the end of a scope unless it was closed (set to -1) already.
struct CloseOnExit {
    int *fd;
    ~CloseOnExit() {
        if (*fd >= 0)
            close(*fd);
    }
};

struct Channel {
    const char *name;
    bool socket;
    bool blocking;
};

// Opens the writing end `wr` and the reading end `rd` of a pipe or a stream socket pair.
void open_channel(const Channel &c, int *wr, int *rd) {
    int fds[2];
    ASSERT_EQ(c.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
    *rd = fds[0];
    *wr = fds[1];
    if (!c.blocking) {
        ASSERT_EQ(fcntl(*wr, F_SETFL, O_NONBLOCK), 0);
    }
    // A small send buffer makes the socket take less than it is given more often.
    const int small = 4096;
    if (c.socket) {
        ASSERT_EQ(setsockopt(*wr, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    }
}

// Random appends and writes to the descriptor against a deque, on a buffer whose offsets start
// two chunks short of the wrap: every byte comes out once, in order, and each chunk a write
// empties goes back to the pool at once.
TEST_F(RingbufTest, WriteFdAgreesWithAModel) {
    qxtest::Seed seed;
    for (const Channel &c : {Channel{"pipe", false, false}, Channel{"pipe", false, true},
                             Channel{"socket", true, false}, Channel{"socket", true, true}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.name << (c.blocking ? " blocking" : " non-blocking"));
        std::mt19937_64 rng(seed.value());
        int wr = -1, rd = -1;
        ASSERT_NO_FATAL_FAILURE(open_channel(c, &wr, &rd));
        SlowReader reader(rd, rng());
        // On a failed assertion the reader still sees end of file, so its thread ends.
        const CloseOnExit closer{&wr};
        // A chunkless buffer whose stream has passed this many bytes, all of them read.
        const uint32_t start = QX_RINGBUF_OFF_WRAP - 2 * kChunk;
        Modelled m{qx::ringbuf_ptr(qx_ringbuf_new(3 * kChunk)), {}, start};
        qx_ringbuf_t *rb = m.rb.get();
        rb->rd_off = rb->wr_off = start;
        std::vector<uint8_t> sent;
        bool wrapped = false, partial = false;

        // One call of the function under test, checked against the model.
        const auto write_out = [&] {
            const size_t chain_before = chain_of(rb).size();
            const int pool_before = qx_ringbuf_pool_count;
            const uint32_t rd_before = rb->rd_off;
            const size_t had = m.bytes.size();
            const int r = qx_ringbuf_write_fd(rb, wr);
            if (r < 0) {
                ASSERT_FALSE(c.blocking) << std::strerror(errno);
                ASSERT_EQ(errno, EAGAIN);
                ASSERT_EQ(qx_ringbuf_used(rb), had);
                pollfd pfd{wr, POLLOUT, 0};
                ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "the reader stopped taking bytes";
                return;
            }
            ASSERT_LE(static_cast<size_t>(r), had);
            ASSERT_EQ(r == 0, had == 0);
            if (c.blocking) {
                ASSERT_EQ(static_cast<size_t>(r), had) << "a blocking write takes everything";
            }
            partial |= static_cast<size_t>(r) < had;
            m.bytes.erase(m.bytes.begin(), m.bytes.begin() + r);
            m.consumed += static_cast<uint64_t>(r);
            wrapped |= rb->rd_off < rd_before;
            ASSERT_NO_FATAL_FAILURE(check_agrees(m));
            ASSERT_EQ(qx_ringbuf_pool_count,
                      expected_pool(pool_before, chain_before, chain_of(rb).size(), 0));
        };

        for (int step = 0; step < 40 || !wrapped; step++) {
            ASSERT_LT(step, 10000) << "the read offset never wrapped";
            // The first piece is more than a pipe or the socket can hold at once.
            const uint32_t len =
                std::min(step == 0 ? 2 * kChunk : pick_length(rng, rb->wr_off) / 4 + 1,
                         qx_ringbuf_space(rb));
            const auto bytes = random_bytes(rng, len);
            ASSERT_EQ(qx_ringbuf_write(rb, bytes.data(), len), len);
            m.bytes.insert(m.bytes.end(), bytes.begin(), bytes.end());
            sent.insert(sent.end(), bytes.begin(), bytes.end());
            ASSERT_NO_FATAL_FAILURE(write_out());
        }
        for (int tries = 0; qx_ringbuf_used(rb) > 0; tries++) {
            ASSERT_LT(tries, 10000) << "the reader stopped taking bytes";
            ASSERT_NO_FATAL_FAILURE(write_out());
        }
        close(wr);
        wr = -1;
        EXPECT_TRUE(reader.finish() == sent) << "bytes lost, repeated or reordered";
        close(rd);
        if (!c.blocking) {
            EXPECT_TRUE(partial) << "the descriptor never took less than it was given";
        }
    }
}

TEST_F(RingbufTest, WriteFdRefusesBadArgumentsAndSkipsEmptyBuffers) {
    qx::ringbuf_ptr rb(qx_ringbuf_new(0));
    Pipe p;
    EXPECT_EQ(qx_ringbuf_write_fd(nullptr, p.wr), -1);
    EXPECT_EQ(qx_ringbuf_write(rb.get(), "abc", 3), 3u);
    EXPECT_EQ(qx_ringbuf_write_fd(rb.get(), -1), -1);
    errno = 0;
    EXPECT_EQ(qx_ringbuf_write_fd(rb.get(), p.rd), -1) << "writev(2) fails on a read end";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(qx_ringbuf_used(rb.get()), 3u) << "nothing consumed by a failed write";
    qx_ringbuf_clear(rb.get());
    errno = 0;
    EXPECT_EQ(qx_ringbuf_write_fd(rb.get(), p.rd), 0) << "an empty buffer makes no call";
    EXPECT_EQ(errno, 0);
}

// A buffer of capacity 2 holding `bytes`, from `at` bytes into its first chunk on: one chunk
// segment when they end before the chunk does, two when they run past its end.
qx::ringbuf_ptr ring_holding(const std::vector<uint8_t> &bytes, uint32_t at) {
    qx::ringbuf_ptr rb(qx_ringbuf_new(2 * kChunk));
    rb->rd_off = rb->wr_off = at;
    EXPECT_EQ(qx_ringbuf_write(rb.get(), bytes.data(), static_cast<uint32_t>(bytes.size())),
              bytes.size());
    return rb;
}

// A socket whose peer has gone gives EPIPE and keeps the bytes; the process gets no SIGPIPE
// (its default action would end the child before it exits 0). Bytes in one chunk go out with
// one call, bytes in two with a gather call: both.
TEST_F(RingbufTest, WriteFdToAClosedSocketPeerFailsWithoutSignal) {
    for (const uint32_t at : {0u, kChunk - 2}) {
        SCOPED_TRACE(at);
        const qxtest::ChildResult r = qxtest::run_in_child([at] {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
                _exit(2);
            close(fds[1]);
            const std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
            qx::ringbuf_ptr rb = ring_holding(hello, at);
            errno = 0;
            const int got = qx_ringbuf_write_fd(rb.get(), fds[0]);
            _exit(got == -1 && errno == EPIPE && qx_ringbuf_used(rb.get()) == 5 ? 0 : 3);
        });
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status;
    }
}

// Out and back in on each kind of descriptor, with the bytes in one chunk segment and across
// two (the calls then gather and scatter): written whole by one write_fd, read back by
// read_fd_once into the same layout, in order.
TEST_F(RingbufTest, FdCallsCarryOneSegmentAndSeveralOnEachKindOfDescriptor) {
    struct Kind {
        const char *name;
        bool socket;
        bool file;
    };
    std::mt19937_64 rng(29);
    const auto bytes = random_bytes(rng, 3000);
    for (const Kind k :
         {Kind{"socket", true, false}, Kind{"pipe", false, false}, Kind{"file", false, true}}) {
        for (const uint32_t at : {100u, kChunk - 1000}) {
            SCOPED_TRACE(::testing::Message() << k.name << " from " << at);
            int wr = -1, rd = -1;
            std::FILE *file = nullptr;
            if (k.file) {
                file = std::tmpfile();
                ASSERT_NE(file, nullptr);
                wr = rd = fileno(file);
            } else {
                int fds[2];
                ASSERT_EQ(k.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
                rd = fds[0];
                wr = fds[1];
            }
            qx::ringbuf_ptr out = ring_holding(bytes, at);
            EXPECT_EQ(qx_ringbuf_write_fd(out.get(), wr), static_cast<int>(bytes.size()));
            EXPECT_EQ(qx_ringbuf_used(out.get()), 0u);
            if (k.file) {
                ASSERT_EQ(lseek(rd, 0, SEEK_SET), 0);
            }
            // One byte held keeps the chunk, whose tail from `at` on is then short enough to
            // take a second chunk beside it in the same read.
            qx::ringbuf_ptr in = ring_holding({'x'}, at - 1);
            ASSERT_EQ(drain(in.get()).size(), 1u);
            std::vector<uint8_t> got;
            for (int calls = 0; got.size() < bytes.size(); calls++) {
                ASSERT_LT(calls, 3000);
                const int r = qx_ringbuf_read_fd_once(in.get(), rd);
                ASSERT_GT(r, 0) << std::strerror(errno);
                const auto piece = drain(in.get());
                got.insert(got.end(), piece.begin(), piece.end());
            }
            EXPECT_EQ(got, bytes);
            if (file) {
                std::fclose(file);
            } else {
                close(wr);
                close(rd);
            }
        }
    }
}

// More chunks than one gather call may carry: the write goes on until /dev/null has taken
// everything, and every chunk returns to the pool.
TEST_F(RingbufTest, WriteFdSplitsLongChainsIntoSeveralCalls) {
    const int zero = open("/dev/zero", O_RDONLY);
    const int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(zero, 0);
    ASSERT_GE(null, 0);
    constexpr uint32_t kChunks = IOV_MAX + 3;
    qx::ringbuf_ptr rb(qx_ringbuf_new(kChunks * kChunk));
    uint8_t one = 1;
    ASSERT_EQ(qx_ringbuf_write(rb.get(), &one, 1), 1u);
    ASSERT_EQ(qx_ringbuf_read_fd(rb.get(), zero), static_cast<int>(kChunks * kChunk - 1));
    ASSERT_EQ(chain_of(rb.get()).size(), kChunks);
    EXPECT_EQ(qx_ringbuf_write_fd(rb.get(), null), static_cast<int>(kChunks * kChunk));
    EXPECT_EQ(qx_ringbuf_used(rb.get()), 0u);
    EXPECT_EQ(rb->rd_chunk, nullptr);
    EXPECT_EQ(qx_ringbuf_pool_count, static_cast<int>(kChunks));
    close(zero);
    close(null);
}

// As with reading, one call cannot count past INT_MAX; the rest stays for the next call.
TEST_F(RingbufTest, WriteFdCountsAtMostIntMaxPerCall) {
    QXTEST_SKIP_GIBIBYTES_UNDER_TSAN();
    const int zero = open("/dev/zero", O_RDONLY);
    const int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(zero, 0);
    ASSERT_GE(null, 0);
    qx::ringbuf_ptr rb(qx_ringbuf_new(0x80000000u));
    ASSERT_EQ(qx_ringbuf_read_fd(rb.get(), zero), INT_MAX);
    ASSERT_EQ(qx_ringbuf_read_fd(rb.get(), zero), 1);
    EXPECT_EQ(qx_ringbuf_write_fd(rb.get(), null), INT_MAX);
    EXPECT_EQ(qx_ringbuf_used(rb.get()), 1u);
    EXPECT_EQ(qx_ringbuf_write_fd(rb.get(), null), 1);
    close(zero);
    close(null);
}

// A signal that interrupts a blocked write before any byte went out is retried, not reported:
// on a pipe (write(2)) and on a socket (send(2)).
TEST_F(RingbufTest, WriteFdRetriesAfterASignal) {
    static volatile sig_atomic_t signals = 0;
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = [](int) { signals = signals + 1; }; // no SA_RESTART: EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    for (const Channel c : {Channel{"pipe", false, false}, Channel{"socket", true, false}}) {
        SCOPED_TRACE(c.name);
        signals = 0;
        int wr = -1, rd = -1;
        open_channel(c, &wr, &rd);
        const std::vector<uint8_t> fill(65536, 7);
        size_t in_channel = 0;
        for (ssize_t n; (n = write(wr, fill.data(), fill.size())) > 0;)
            in_channel += static_cast<size_t>(n);
        ASSERT_EQ(fcntl(wr, F_SETFL, 0), 0);

        qx::ringbuf_ptr rb(qx_ringbuf_new(0));
        ASSERT_EQ(qx_ringbuf_write(rb.get(), "tail", 4), 4u);
        const pthread_t writer = pthread_self();
        std::vector<uint8_t> got;
        // Interrupts the write blocked on the full channel, then makes room.
        std::thread helper([&, rd] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::vector<uint8_t> buf(65536);
            while (got.size() < in_channel + 4) {
                const ssize_t n = read(rd, buf.data(), buf.size());
                if (n <= 0)
                    break;
                got.insert(got.end(), buf.begin(), buf.begin() + n);
            }
        });
        EXPECT_EQ(qx_ringbuf_write_fd(rb.get(), wr), 4);
        close(wr); // so that the helper ends even when the tail never came
        helper.join();
        close(rd);
        EXPECT_EQ(signals, 1);
        ASSERT_EQ(got.size(), in_channel + 4);
        EXPECT_EQ(std::string(got.end() - 4, got.end()), "tail");
    }
    sigaction(SIGUSR1, &old, nullptr);
}

// Bytes counted with no chunk to hold them end the process before any write is made.
TEST_F(RingbufDeathTest, WriteFdOnABrokenChainEndsTheProcess) {
    qxtest::VerboseLog verbose;
    qxtest::expect_fatal(
        [] {
            static uint8_t bytes[2 * kChunk];
            qx_ringbuf_t *rb = qx_ringbuf_new(2 * kChunk);
            qx_ringbuf_write(rb, bytes, kChunk + 10);
            rb->rd_chunk->next = nullptr; // the chain breaks after its first chunk
            qx_ringbuf_write_fd(rb, open("/dev/null", O_WRONLY));
        },
        "[General:Critical] QX-BUG at ringbuf:120/gather_segments(): !chunk  \n");
}

} // namespace
