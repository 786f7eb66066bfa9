/* A bounded first-in first-out queue of untyped pointers, counters and slots in one block.
 * It stores pointers only: it never owns, copies or releases what they point to. */
#ifndef QX_FIFO_H
#define QX_FIFO_H

#include <stdint.h>

#include "qx_api.h"

#ifdef __cplusplus
/* C++ has no flexible array member; GCC and clang take C's as an extension, with C's layout. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
typedef struct qx_fifo {
    int32_t nslots; /* capacity + 1: one slot always stays empty */
    int32_t rd;     /* slot of the oldest stored pointer */
    int32_t wr;     /* slot the next push fills */
    void *slot[];   /* nslots slots, in the same block */
} qx_fifo_t;
#ifdef __cplusplus
#pragma GCC diagnostic pop
#endif

QX_BEGIN_DECLS

/* Returns a new empty FIFO of the given capacity from qx_malloc; never null. A capacity whose
 * block size does not fit in 32 bits ends the process with a QX-BUG report. */
QX_API qx_fifo_t *qx_fifo_new(uint32_t capacity);
/* Makes an empty FIFO in caller memory of at least qx_fifo_memsize(capacity) bytes; a capacity
 * too large for qx_fifo_new ends the process in the same way, before anything is written. */
QX_API void qx_fifo_init(qx_fifo_t *f, uint32_t capacity);
/* Returns the block size of a FIFO of that capacity (8 * capacity + 24 on 64-bit); a capacity
 * too large for qx_fifo_new ends the process in the same way. */
QX_API uint32_t qx_fifo_memsize(uint32_t capacity);
/* Releases a FIFO made by qx_fifo_new; null does nothing. */
QX_API void qx_fifo_free(qx_fifo_t *f);
/* Empties the FIFO, dropping the stored pointers. */
QX_API void qx_fifo_reset(qx_fifo_t *f);
/* Stores p; returns 1, or 0 when the FIFO is full or null. */
QX_API int qx_fifo_push(qx_fifo_t *f, void *p);
/* Removes and returns the oldest pointer; null when empty or null. */
QX_API void *qx_fifo_pop(qx_fifo_t *f);
/* Returns the oldest pointer without removing it; null when empty or null. */
QX_API void *qx_fifo_peek(const qx_fifo_t *f);
/* Returns how many pointers can still be pushed; 0 for null. */
QX_API int qx_fifo_space(const qx_fifo_t *f);
/* Returns how many pointers are stored; 0 for null. */
QX_API int qx_fifo_used(const qx_fifo_t *f);
/* Returns the capacity (nslots - 1). */
QX_API int qx_fifo_capacity(const qx_fifo_t *f);
/* Calls fn(pointer, user) on every stored pointer, oldest first; removes nothing. */
QX_API void qx_fifo_foreach(const qx_fifo_t *f, void (*fn)(void *ptr, void *user), void *user);

QX_END_DECLS

#ifdef __cplusplus
namespace qx {
/* Owns a FIFO from qx_fifo_new and releases it with qx_fifo_free. */
using fifo_ptr = std::unique_ptr<qx_fifo_t, release_with<qx_fifo_t, qx_fifo_free>>;
} // namespace qx
#endif

#endif
