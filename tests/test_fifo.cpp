// The bounded pointer FIFO: capacity, wrap-around order, null handling and its size limit.
#include "support.h"

#include <qxmsg/fifo.h>

#include <string>
#include <vector>

namespace {

// Distinct fake pointers; the FIFO never dereferences what it stores.
void *ptr(uintptr_t n) {
    // Multiplying by 16 keeps the values distinct, and any n from 1 up gives a non-null pointer,
    // so a popped item can't be mistaken for the null that an empty FIFO returns.
    return reinterpret_cast<void *>(n * 16);
}

std::vector<void *> contents(const qx_fifo_t *f) {
    std::vector<void *> seen;
    // The walk removes nothing, so a test can take this snapshot and go on popping the same items.
    // The callback captures nothing; the vector reaches it through the user argument.
    qx_fifo_foreach(
        f, [](void *p, void *user) { static_cast<std::vector<void *> *>(user)->push_back(p); },
        &seen);
    return seen;
}

TEST(Fifo, FillsToCapacityAndWrapsInOrder) {
    qx::fifo_ptr f(qx_fifo_new(3));
    // One slot more than the capacity is allocated, so a full FIFO and an empty one don't both end
    // up with rd equal to wr.
    EXPECT_EQ(f->nslots, 4);
    EXPECT_EQ(qx_fifo_capacity(f.get()), 3);
    for (uintptr_t i = 1; i <= 3; i++)
        EXPECT_EQ(qx_fifo_push(f.get(), ptr(i)), 1);
    EXPECT_EQ(qx_fifo_push(f.get(), ptr(4)), 0);
    EXPECT_EQ(qx_fifo_space(f.get()), 0);
    EXPECT_EQ(qx_fifo_used(f.get()), 3);

    EXPECT_EQ(qx_fifo_pop(f.get()), ptr(1));
    EXPECT_EQ(qx_fifo_pop(f.get()), ptr(2));
    EXPECT_EQ(qx_fifo_push(f.get(), ptr(4)), 1);
    EXPECT_EQ(qx_fifo_push(f.get(), ptr(5)), 1);
    // With four slots, three pushes leave wr at 3 and two pops leave rd at 2; the next two pushes
    // fill slots 3 and 0, so wr ends at 1.
    EXPECT_LT(f->wr, f->rd) << "the write index has wrapped";
    EXPECT_EQ(contents(f.get()), (std::vector<void *>{ptr(3), ptr(4), ptr(5)}));
    EXPECT_EQ(qx_fifo_used(f.get()) + qx_fifo_space(f.get()), qx_fifo_capacity(f.get()));

    EXPECT_EQ(qx_fifo_peek(f.get()), ptr(3));
    EXPECT_EQ(qx_fifo_peek(f.get()), ptr(3));
    EXPECT_EQ(qx_fifo_used(f.get()), 3);
    for (uintptr_t i = 3; i <= 5; i++)
        EXPECT_EQ(qx_fifo_pop(f.get()), ptr(i));
    EXPECT_EQ(qx_fifo_pop(f.get()), nullptr);
    EXPECT_EQ(qx_fifo_peek(f.get()), nullptr);
    EXPECT_TRUE(contents(f.get()).empty());
}

TEST(Fifo, ResetDropsEverything) {
    qx::fifo_ptr f(qx_fifo_new(5));
    qx_fifo_push(f.get(), ptr(1));
    qx_fifo_push(f.get(), ptr(2));
    qx_fifo_pop(f.get());
    // Before the reset rd is 1 and wr is 2, so the zeros below show that both indices were
    // rewound.
    qx_fifo_reset(f.get());
    EXPECT_EQ(f->rd, 0);
    EXPECT_EQ(f->wr, 0);
    EXPECT_EQ(qx_fifo_used(f.get()), 0);
    EXPECT_EQ(qx_fifo_space(f.get()), 5);
}

TEST(Fifo, CapacityZeroHoldsNothing) {
    qx::fifo_ptr f(qx_fifo_new(0));
    EXPECT_EQ(qx_fifo_push(f.get(), ptr(1)), 0);
    EXPECT_EQ(qx_fifo_pop(f.get()), nullptr);
    EXPECT_EQ(qx_fifo_capacity(f.get()), 0);
}

TEST(Fifo, LivesInCallerMemory) {
    // The size is 16 bytes plus 8 for each of capacity + 1 slots: 16 + 8 * 1001 = 8024.
    EXPECT_EQ(qx_fifo_memsize(1000), 8024u);
    EXPECT_EQ(qx_fifo_memsize(0), 24u);
    EXPECT_EQ(qx_fifo_memsize(536870908), 4294967288u) << "the largest capacity";
    // The 0xAA fill makes a slot that init skipped show up as non-null.
    std::vector<unsigned char> memory(qx_fifo_memsize(2), 0xAA);
    auto *f = reinterpret_cast<qx_fifo_t *>(memory.data());
    qx_fifo_init(f, 2);
    EXPECT_EQ(qx_fifo_space(f), 2);
    EXPECT_EQ(f->slot[2], nullptr) << "init clears every slot";
    EXPECT_EQ(qx_fifo_push(f, nullptr), 1) << "a null pointer is stored like any other";
    // Popping this item would return null, just as an empty FIFO does, so the count is what tells
    // the two apart.
    EXPECT_EQ(qx_fifo_used(f), 1);
}

TEST(Fifo, NullFifo) {
    EXPECT_EQ(qx_fifo_push(nullptr, ptr(1)), 0);
    EXPECT_EQ(qx_fifo_pop(nullptr), nullptr);
    EXPECT_EQ(qx_fifo_peek(nullptr), nullptr);
    EXPECT_EQ(qx_fifo_used(nullptr), 0);
    EXPECT_EQ(qx_fifo_space(nullptr), 0);
    qx_fifo_foreach(
        nullptr, [](void *, void *) { FAIL(); }, nullptr);
    qx_fifo_free(nullptr);
}

// Every entry that sizes a block stops a capacity whose size would wrap in 32 bits (the last
// one also wraps capacity + 1 to 0), before it allocates or writes anything.
TEST(FifoDeathTest, CapacityBeyondA32BitBlockEndsTheProcess) {
    struct Case {
        const char *entry;
        // This is the line number inside the library source that the report prints, so it must
        // follow when that check moves.
        int line;
        void (*call)(uint32_t capacity);
    };
    const Case cases[] = {
        {"qx_fifo_new", 48, [](uint32_t capacity) { qx_fifo_new(capacity); }},
        {"qx_fifo_init", 55,
         [](uint32_t capacity) {
             std::vector<unsigned char> memory(qx_fifo_memsize(0));
             qx_fifo_init(reinterpret_cast<qx_fifo_t *>(memory.data()), capacity);
         }},
        {"qx_fifo_memsize", 60, [](uint32_t capacity) { (void)qx_fifo_memsize(capacity); }},
    };
    qxtest::VerboseLog open;
    for (const Case &c : cases) {
        // The first value is one past the largest capacity: 16 + 8 * 536870910 is exactly 2^32.
        for (uint32_t capacity : {536870909u, UINT32_MAX}) {
            SCOPED_TRACE(testing::Message() << c.entry << "(" << capacity << ")");
            // The call runs in a forked child, so its abort leaves the loop free to try the
            // remaining cases.
            qxtest::expect_fatal([&] { c.call(capacity); },
                                 "[General:Critical] QX-BUG at fifo:" + std::to_string(c.line) +
                                     "/" + c.entry + "(): capacity > kMaxCapacity  \n");
        }
    }
}

} // namespace
