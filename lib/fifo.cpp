// The bounded pointer FIFO. Counters and slots share one block, so after creation nothing
// allocates; one slot always stays empty to tell full from empty. Not safe for concurrent use.
#define QX_UNIT "fifo"
#include <qxmsg/fifo.h>

#include <qxmsg/log.h>
#include <qxmsg/malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t kHeaderSize = offsetof(qx_fifo_t, slot);

// The block size is a 32-bit quantity, which bounds the capacity.
constexpr uint32_t kMaxCapacity = (UINT32_MAX - kHeaderSize) / sizeof(void *) - 1;
static_assert(kMaxCapacity == 536870908);

// Bytes of the block of a FIFO whose capacity has been checked against kMaxCapacity.
uint32_t block_size(uint32_t capacity) {
    return static_cast<uint32_t>(kHeaderSize + (uint64_t{capacity} + 1) * sizeof(void *));
}

void make_empty(qx_fifo_t *f, uint32_t capacity) {
    std::memset(f, 0, block_size(capacity));
    f->nslots = static_cast<int32_t>(capacity + 1);
}

// The slot index after index, wrapping from the last slot to the first.
int32_t next_slot(const qx_fifo_t *f, int32_t index) {
    return index + 1 == f->nslots ? 0 : index + 1;
}

int32_t stored(const qx_fifo_t *f) {
    return f->rd <= f->wr ? f->wr - f->rd : f->wr - f->rd + f->nslots;
}

} // namespace

extern "C" {

// Each entry that sizes a block stops a larger capacity, whose size would wrap in 32 bits to a
// block shorter than its slots.

qx_fifo_t *qx_fifo_new(uint32_t capacity) {
    QX_BUG_ON(capacity > kMaxCapacity);
    auto *f = static_cast<qx_fifo_t *>(qx_malloc("qx_fifo_t", block_size(capacity)));
    make_empty(f, capacity);
    return f;
}

void qx_fifo_init(qx_fifo_t *f, uint32_t capacity) {
    QX_BUG_ON(capacity > kMaxCapacity);
    make_empty(f, capacity);
}

uint32_t qx_fifo_memsize(uint32_t capacity) {
    QX_BUG_ON(capacity > kMaxCapacity);
    return block_size(capacity);
}

void qx_fifo_free(qx_fifo_t *f) {
    qx_free(f);
}

void qx_fifo_reset(qx_fifo_t *f) {
    f->rd = f->wr = 0;
}

int qx_fifo_push(qx_fifo_t *f, void *p) {
    if (qx_fifo_space(f) == 0)
        return 0;
    f->slot[f->wr] = p;
    f->wr = next_slot(f, f->wr);
    return 1;
}

void *qx_fifo_pop(qx_fifo_t *f) {
    void *p = qx_fifo_peek(f);
    if (qx_fifo_used(f) > 0)
        f->rd = next_slot(f, f->rd);
    return p;
}

void *qx_fifo_peek(const qx_fifo_t *f) {
    return qx_fifo_used(f) > 0 ? f->slot[f->rd] : nullptr;
}

int qx_fifo_space(const qx_fifo_t *f) {
    return f ? f->nslots - 1 - stored(f) : 0;
}

int qx_fifo_used(const qx_fifo_t *f) {
    return f ? stored(f) : 0;
}

int qx_fifo_capacity(const qx_fifo_t *f) {
    return f->nslots - 1;
}

void qx_fifo_foreach(const qx_fifo_t *f, void (*fn)(void *ptr, void *user), void *user) {
    if (!f)
        return;
    for (int32_t i = f->rd; i != f->wr; i = next_slot(f, i))
        fn(f->slot[i], user);
}

} // extern "C"
