/* Fixed-size object caches. A cache (the pool) owns its items and keeps the free ones on a
 * singly linked list threaded through each item's first word; every thread that uses it has a
 * thread cache, a stack of free items that refills from and spills to the pool at its water
 * marks. Nothing here locks, and every get and put (inline or exported) reads the pool, which
 * a refill, spill or growth through any of its thread caches writes: all use of one pool and
 * of its thread caches must be serialised by the caller (one thread at a time, or under the
 * caller's lock), as for the library's other process-wide state. Both records belong to the
 * caller and are zero-filled before their first init. */
#ifndef QX_CACHE_H
#define QX_CACHE_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "qx_api.h"

/* Bytes of a cache's name, terminator included. */
#define QX_CACHE_NAME_SIZE 32

/* A cache: the pool of items that its thread caches draw from and give back to. */
typedef struct qx_cache {
    void *free_list;               /* first free item of the pool; null when empty */
    uint32_t pool_avail;           /* items on free_list */
    uint32_t size;                 /* items made at init; 0: grows on demand by blocks */
    uint32_t item_size;            /* bytes per item, at least a pointer */
    void *mem;                     /* the initial block (null for size 0); all fini releases */
    void *data;                    /* first item of the initial block */
    void *begin;                   /* lowest address an item or link may have */
    void *end;                     /* highest address an item or link may have (inclusive) */
    char name[QX_CACHE_NAME_SIZE]; /* NUL-terminated, at most 31 characters */
    const char *tag;               /* allocation tag of every block */
} qx_cache_t;

/* A thread cache: one thread's stack of free items and the water marks of its exchanges with
 * the pool. */
typedef struct qx_cache_thread {
    void *free_list;     /* top of the thread's stack of free items; null when empty */
    uint32_t pool_avail; /* the pool's pool_avail after the last exchange with it */
    uint32_t count;      /* items on the stack */
    uint32_t highwater;  /* a put that brings count here or above spills to the pool */
    uint32_t midwater;   /* items a spill leaves, a refill moves at most, a growth adds */
    uint32_t lowwater;   /* a get that finds count at or below this refills first */
    qx_cache_t *pool;    /* the cache this thread cache draws from */
} qx_cache_thread_t;

QX_BEGIN_DECLS

/* Sets up a cache of size items (0: grows on demand) of item_size bytes, the name cut to 31
 * characters. Returns 1, or 0 when item_size is smaller than a pointer; the cache is then not
 * to be used. tag must outlive the cache. */
QX_API int qx_cache_init(qx_cache_t *cache, const char *name, uint32_t size, uint32_t item_size,
                         const char *tag);
/* Releases the initial block; a cache of size 0 releases nothing (growth blocks stay). */
QX_API void qx_cache_fini(qx_cache_t *cache);
/* Binds a zero-filled thread cache to cache; the marks must satisfy
 * 1 <= midwater <= highwater. */
QX_API void qx_cache_thread_init(qx_cache_t *cache, qx_cache_thread_t *tc, uint32_t highwater,
                                 uint32_t midwater, uint32_t lowwater);
/* Gives every item of tc back to cache; tc keeps its count and must be zero-filled and
 * initialised again before further use. */
QX_API void qx_cache_thread_fini(qx_cache_t *cache, qx_cache_thread_t *tc);
/* Returns a free item, or null when none can be had (a fixed-size cache is exhausted, or a
 * growth block would not fit in 32 bits or, with midwater 0, hold no item). */
QX_API void *qx_cache_get(qx_cache_thread_t *tc);
/* Takes back an item of tc's cache that is not already free; a null item is ignored. */
QX_API void qx_cache_put(qx_cache_thread_t *tc, void *item);
/* The fatal stop after a cache corruption warning; does not return. */
QX_API QX_NORETURN void qx_cache_check(void);

#if defined(QX_HAVE_FAST_PATHS) && !defined(QX_CACHE_DEFINITIONS)
QX_API void *qx_cache_get_exported(qx_cache_thread_t *tc) QX_SYMBOL(qx_cache_get);
QX_API void qx_cache_put_exported(qx_cache_thread_t *tc, void *item) QX_SYMBOL(qx_cache_put);

/* [2] The library's range check: p lies in [begin, begin + span] of the pool. The item is checked
 * before its link is read, as the exported functions do, so a stray item is reported there
 * rather than read here. */
QX_FAST_PATH bool qx_cache_in_range_(uintptr_t begin, uintptr_t span, const void *p) {
    return QX_ADDRESS(p) - begin <= span;
}
QX_FAST_PATH bool qx_cache_link_in_range_(uintptr_t begin, uintptr_t span, const void *item) {
    void *link;
    memcpy(&link, item, sizeof link);
    return qx_cache_in_range_(begin, span, link) || !link;
}

/* A get above the low mark whose item and link pass the checks; the exported function does
 * every other, reports included. */
QX_FAST_PATH void *qx_cache_get(qx_cache_thread_t *tc) {
    void *item = tc->free_list;
    if (item && tc->count > tc->lowwater) {
        const uintptr_t begin = QX_ADDRESS(tc->pool->begin);
        const uintptr_t span = QX_ADDRESS(tc->pool->end) - begin;
        if (qx_cache_in_range_(begin, span, item) && qx_cache_link_in_range_(begin, span, item)) {
            memcpy(&tc->free_list, item, sizeof item);
            tc->count--;
            return item;
        }
    }
    return qx_cache_get_exported(tc);
}

/* A put below the high mark whose item, stack top and top's link pass the checks; the exported
 * function does every other, reports included. */
QX_FAST_PATH void qx_cache_put(qx_cache_thread_t *tc, void *item) {
    void *top = tc->free_list;
    if (item && tc->count + 1u < tc->highwater) {
        const uintptr_t begin = QX_ADDRESS(tc->pool->begin);
        const uintptr_t span = QX_ADDRESS(tc->pool->end) - begin;
        if (qx_cache_in_range_(begin, span, item) &&
            (!top ||
             (qx_cache_in_range_(begin, span, top) && qx_cache_link_in_range_(begin, span, top)))) {
            memcpy(item, &top, sizeof top);
            tc->free_list = item;
            tc->count++;
            return;
        }
    }
    qx_cache_put_exported(tc, item);
}
#endif

QX_END_DECLS

#endif
