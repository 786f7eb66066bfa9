// The bounded pointer FIFO: capacity, wrap-around order, null handling and its size limit.
#include "support.h"

#include <qxmsg/fifo.h>

#include <vector>

namespace {

// Distinct fake pointers; the FIFO never dereferences what it stores.
void *ptr(uintptr_t n) {
    return reinterpret_cast<void *>(n * 16);
}

std::vector<void *> contents(const qx_fifo_t *f) {
    std::vector<void *> seen;
    qx_fifo_foreach(
        f, [](void *p, void *user) { static_cast<std::vector<void *> *>(user)->push_back(p); },
        &seen);
    return seen;
}

TEST(Fifo, FillsToCapacityAndWrapsInOrder) {
    qx::fifo_ptr f(qx_fifo_new(3));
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
    EXPECT_EQ(qx_fifo_memsize(1000), 8024u);
    EXPECT_EQ(qx_fifo_memsize(0), 24u);
    std::vector<unsigned char> memory(qx_fifo_memsize(2), 0xAA);
    auto *f = reinterpret_cast<qx_fifo_t *>(memory.data());
    qx_fifo_init(f, 2);
    EXPECT_EQ(qx_fifo_space(f), 2);
    EXPECT_EQ(f->slot[2], nullptr) << "init clears every slot";
    EXPECT_EQ(qx_fifo_push(f, nullptr), 1) << "a null pointer is stored like any other";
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

TEST(Fifo, CapacityBeyondA32BitBlockEndsTheProcess) {
    qxtest::VerboseLog open;
    qxtest::expect_fatal(
        [] { qx_fifo_new(536870909); },
        "[General:Critical] QX-BUG at fifo:35/qx_fifo_new(): capacity > kMaxCapacity  \n");
}

} // namespace
