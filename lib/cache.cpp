// Object cache with per-thread caches. The pool owns every item for the life of the process:
// a fixed-size cache makes all its items in one block at init, a cache of size 0 adds a block
// whenever a refill finds the pool empty, and no item is ever released on its own. Gets and
// puts touch only the thread cache unless a water mark is crossed. Each pointer taken from or
// pushed onto a free list is checked against the pool's address range; one out of range is a
// corruption that ends the process. Nothing here locks.
#define QX_UNIT "cache"
#define QX_CACHE_DEFINITIONS
#include <qxmsg/cache.h>

#include <qxmsg/log.h>
#include <qxmsg/malloc.h>
#include <qxmsg/strutil.h>

#include <cstdint>
#include <cstring>

namespace {

// Where a range check found its pointer; the number is part of the corruption warning.
enum Site : uint32_t {
    kPutItem = 1,    // the item being put
    kPutTop = 2,     // the top of the thread's stack, before the push
    kPutTopLink = 3, // that top item's link
    kRefillItem = 4, // the pool item about to move to the thread
    kRefillLink = 5, // that item's link
    kGetItem = 6,    // the top of the thread's stack, about to be handed out
    kGetLink = 7,    // that item's link
    kInitItem = 8,   // the item about to join the free list
    kInitHead = 9,   // the free list's first item before the push
};

// A free item's first word links to the next free item. Items are raw memory that their users
// lay out as they like, so the word is moved with memcpy rather than through a typed pointer.
void *load_link(const void *item) {
    void *next;
    std::memcpy(&next, item, sizeof next);
    return next;
}

void push(void *&head, void *item) {
    std::memcpy(item, &head, sizeof head);
    head = item;
}

void *pop(void *&head) {
    void *item = head;
    head = load_link(item);
    return item;
}

uintptr_t address(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Kept out of line and cold so that the checks cost the fast paths only a compare.
[[gnu::cold, gnu::noinline]] QX_NORETURN void report_corruption(const qx_cache_t *cache,
                                                                const void *p, Site site) {
    QX_LOG(QX_LOG_GENERAL, QX_LOG_WARNING, "%s: cache corruption, %p < %p < %p (%u/%p)",
           cache->name, cache->begin, p, cache->end, static_cast<unsigned>(site), cache->data);
    qx_cache_check();
}

// A pool's address range, read once per operation: the stores into items that the loops make
// could otherwise alias the pool's fields and force a reload at every check.
class Range {
  public:
    explicit Range(const qx_cache_t *cache)
        : cache_(cache), begin_(address(cache->begin)), span_(address(cache->end) - begin_) {}

    // The one range check: p must lie in [begin, end]; a null pointer is never checked. Below
    // begin the difference wraps past the span, so one unsigned compare tests both ends.
    void check(const void *p, Site site) const {
        if (p && address(p) - begin_ > span_) [[unlikely]]
            report_corruption(cache_, p, site);
    }

    // Pops the first item of a free list, checking the item and the link it leaves behind.
    void *pop_checked(void *&head, Site item_site, Site link_site) const {
        check(head, item_site);
        check(load_link(head), link_site);
        return pop(head);
    }

  private:
    const qx_cache_t *cache_;
    uintptr_t begin_;
    uintptr_t span_;
};

void make_initial_block(qx_cache_t *cache) {
    // qx_zalloc ends the process rather than return null, so the block is always there.
    auto *block =
        static_cast<char *>(qx_zalloc(cache->tag, (uint64_t{cache->size} + 1) * cache->item_size));
    cache->mem = cache->data = cache->begin = block;
    cache->end = block + uint64_t{cache->size} * cache->item_size; // the spare slot
    const Range range(cache);
    void *head = nullptr;
    for (uint32_t i = 0; i < cache->size; i++) {
        char *item = block + uint64_t{i} * cache->item_size;
        range.check(item, kInitItem);
        range.check(head, kInitHead);
        push(head, item);
    }
    cache->free_list = head;
}

// Adds a block of midwater items (plus a spare slot) to a pool of size 0. Its byte count is a
// 32-bit quantity: a block that would not fit is not made, and the refill finds nothing. Nor
// is one made for midwater 0: it would hold no item, and every get would add another.
void grow(qx_cache_t *pool, uint32_t midwater) {
    const uint64_t bytes = (uint64_t{midwater} + 1) * pool->item_size;
    if (midwater == 0 || bytes > UINT32_MAX)
        return;
    // As for the initial block, qx_zalloc never returns null.
    auto *block = static_cast<char *>(qx_zalloc(pool->tag, bytes));
    for (uint32_t i = 0; i < midwater; i++)
        push(pool->free_list, block + uint64_t{i} * pool->item_size);
    char *past_end = block + bytes;
    if (!pool->begin) {
        pool->begin = block;
        pool->end = past_end;
    } else {
        if (address(block) < address(pool->begin))
            pool->begin = block;
        if (address(past_end) > address(pool->end))
            pool->end = past_end;
    }
    pool->pool_avail += midwater;
}

// Moves up to midwater items from the pool to the thread, growing an empty pool of size 0.
[[gnu::noinline]] void refill(qx_cache_thread_t *tc) {
    qx_cache_t *pool = tc->pool;
    const uint32_t midwater = tc->midwater;
    if (!pool->free_list && pool->size == 0)
        grow(pool, midwater);
    const Range range(pool);
    void *from = pool->free_list;
    void *to = tc->free_list;
    uint32_t moved = 0;
    for (; moved < midwater && from; moved++)
        push(to, range.pop_checked(from, kRefillItem, kRefillLink));
    pool->free_list = from;
    tc->free_list = to;
    pool->pool_avail -= moved;
    tc->count += moved;
    tc->pool_avail = pool->pool_avail;
}

// Moves up to limit items from the top of the thread's stack to the front of the pool's free
// list, unchecked; returns how many moved.
uint32_t move_to_pool(qx_cache_t *pool, qx_cache_thread_t *tc, uint32_t limit) {
    void *from = tc->free_list;
    void *to = pool->free_list;
    uint32_t moved = 0;
    for (; moved < limit && from; moved++)
        push(to, pop(from));
    tc->free_list = from;
    pool->free_list = to;
    return moved;
}

// Gives the most recently put items back to the pool, down to midwater: the thread keeps its
// oldest. Returns false when the stack runs out before count does.
[[gnu::noinline]] bool spill(qx_cache_thread_t *tc) {
    qx_cache_t *pool = tc->pool;
    const uint32_t excess = tc->count - tc->midwater;
    if (move_to_pool(pool, tc, excess) != excess)
        return false;
    pool->pool_avail += excess;
    tc->count = tc->midwater;
    tc->pool_avail = pool->pool_avail;
    return true;
}

} // namespace

extern "C" {

int qx_cache_init(qx_cache_t *cache, const char *name, uint32_t size, uint32_t item_size,
                  const char *tag) {
    cache->pool_avail = size;
    cache->size = size;
    cache->free_list = nullptr;
    cache->item_size = item_size;
    cache->tag = tag;
    qx_strlcpy(cache->name, name, sizeof cache->name);
    if (item_size < sizeof(void *)) {
        QX_LOG(QX_LOG_GENERAL, QX_LOG_INFO, "Cache %s, itemsize is too small", cache->name);
        return 0;
    }
    if (size > 0)
        make_initial_block(cache);
    QX_LOG(QX_LOG_GENERAL, QX_LOG_INFO,
           "Cache %s init, data: %p, begin: %p, end: %p, size: %u, item_size: %u", cache->name,
           cache->data, cache->begin, cache->end, size, item_size);
    return 1;
}

void qx_cache_fini(qx_cache_t *cache) {
    if (cache->mem)
        qx_free(cache->mem);
}

void qx_cache_thread_init(qx_cache_t *cache, qx_cache_thread_t *tc, uint32_t highwater,
                          uint32_t midwater, uint32_t lowwater) {
    QX_LOG(QX_LOG_GENERAL, QX_LOG_INFO,
           "Cache %s thread init: highwater: %u, midwater: %u, lowwater: %u, pool-avail: %u",
           cache->name, highwater, midwater, lowwater, cache->pool_avail);
    tc->pool = cache;
    tc->highwater = highwater;
    tc->midwater = midwater;
    tc->lowwater = lowwater;
    tc->pool_avail = cache->pool_avail;
}

void qx_cache_thread_fini(qx_cache_t *cache, qx_cache_thread_t *tc) {
    cache->pool_avail += move_to_pool(cache, tc, UINT32_MAX);
}

void *qx_cache_get(qx_cache_thread_t *tc) {
    if (tc->count <= tc->lowwater) [[unlikely]] {
        refill(tc);
        if (tc->count == 0)
            return nullptr;
    }
    // The count claims items the stack does not hold.
    if (!tc->free_list) [[unlikely]]
        QX_BUG_AT(185); // line number is in the report
    void *item = Range(tc->pool).pop_checked(tc->free_list, kGetItem, kGetLink);
    tc->count--;
    return item;
}

void qx_cache_put(qx_cache_thread_t *tc, void *item) {
    if (!item)
        return; // nothing to take back
    const Range range(tc->pool);
    range.check(item, kPutItem);
    if (void *top = tc->free_list) {
        range.check(top, kPutTop);
        range.check(load_link(top), kPutTopLink);
    }
    push(tc->free_list, item);
    // The count claims items the stack does not hold.
    if (++tc->count >= tc->highwater && !spill(tc)) [[unlikely]]
        QX_BUG_AT(103); // line number is in the report
}

void qx_cache_check(void) {
    QX_BUG_AT(13); // line number is in the report
}

} // extern "C"
