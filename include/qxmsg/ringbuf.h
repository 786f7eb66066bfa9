/* A bounded byte FIFO on a chain of 256 KiB chunks. Chunks circulate through one process-wide
 * chunk pool, which is unlocked: every ring buffer call of the process must come from one
 * thread at a time. */
#ifndef QX_RINGBUF_H
#define QX_RINGBUF_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "qx_api.h"

/* [3] Bytes of a chunk (256 KiB), as a power of two, and the mask of an offset within a chunk. */
#define QX_RINGBUF_CHUNK_SIZE 262144u
#define QX_RINGBUF_CHUNK_SHIFT 18
#define QX_RINGBUF_CHUNK_MASK (QX_RINGBUF_CHUNK_SIZE - 1u)
/* Modulus of the offsets, and the largest capacity in bytes. */
#define QX_RINGBUF_OFF_WRAP 0xfffc0000u
/* Pieces from 1 byte up to this bound that stay inside one chunk take the header's fast path:
 * one plain memcpy, no chunk joining or leaving the chain. */
#define QX_RINGBUF_FAST_MAX 2047u

/* A chunk: its bytes and its link in a buffer's chain or in the chunk pool. */
typedef struct qx_ringbuf_chunk {
    uint8_t data[QX_RINGBUF_CHUNK_SIZE]; /* the bytes */
    struct qx_ringbuf_chunk *next;       /* following chunk in a chain, or next free chunk */
    uint8_t in_use;                      /* 1 while in a buffer's chain, 0 while pooled */
} qx_ringbuf_chunk_t;

/* A ring buffer: a chain of chunks holding the bytes from stream position rd_off to wr_off. */
typedef struct qx_ringbuf {
    uint32_t rd_off;              /* stream position of the first buffered byte */
    uint32_t wr_off;              /* stream position of the next written byte */
    qx_ringbuf_chunk_t *rd_chunk; /* first chunk of the chain, null without chunks */
    qx_ringbuf_chunk_t *wr_chunk; /* last chunk of the chain, valid while rd_chunk is set */
    uint32_t capacity;            /* in chunks */
    uint32_t used;                /* bytes buffered */
} qx_ringbuf_t;

QX_BEGIN_DECLS

/* [3] The chunk pool: a LIFO list of free chunks, its length and its limit. A positive limit L
 * keeps up to L + 1 chunks, not L: a chunk given back is released only while the count is
 * already over L (so a limit of 16 shows a pool of 17). Limit 0 keeps every chunk; a negative
 * limit keeps none. */
QX_API extern qx_ringbuf_chunk_t *qx_ringbuf_pool_head;
QX_API extern int32_t qx_ringbuf_pool_count;
QX_API extern int32_t qx_ringbuf_pool_limit;

/* Returns a new empty buffer of size >> 18 chunks (1 below 524288 bytes); never null. */
QX_API qx_ringbuf_t *qx_ringbuf_new(uint32_t size);
/* Recycles every chunk and empties the buffer; the capacity stays. */
QX_API void qx_ringbuf_clear(qx_ringbuf_t *rb);
/* Clears and releases the buffer; a null buffer is ignored, as free(NULL) is. */
QX_API void qx_ringbuf_free(qx_ringbuf_t *rb);
/* Returns the capacity in bytes. */
QX_API uint32_t qx_ringbuf_capacity(const qx_ringbuf_t *rb);
/* Returns the free space in bytes. */
QX_API uint32_t qx_ringbuf_space(const qx_ringbuf_t *rb);
/* Returns the bytes buffered. */
QX_API uint32_t qx_ringbuf_used(const qx_ringbuf_t *rb);
/* Consumes and copies up to len bytes; returns the count. */
QX_API uint32_t qx_ringbuf_read(qx_ringbuf_t *rb, void *dst, uint32_t len);
/* Copies up to len bytes without consuming them; returns the count. */
QX_API uint32_t qx_ringbuf_peek(qx_ringbuf_t *rb, void *dst, uint32_t len);
/* Drops up to len bytes without copying; returns the count. */
QX_API uint32_t qx_ringbuf_skip(qx_ringbuf_t *rb, uint32_t len);
/* The one reading routine: moves up to len bytes, consuming and/or copying them. */
QX_API uint32_t qx_ringbuf_read2(qx_ringbuf_t *rb, void *dst, uint32_t len, bool consume,
                                 bool copy);
/* Appends as much of len bytes as fits; returns the count. */
QX_API uint32_t qx_ringbuf_write(qx_ringbuf_t *rb, const void *src, uint32_t len);
/* Reads from fd until the buffer is full or fd gives nothing more. Returns the bytes read, or
 * when none were read the last read(2) result (0, or -1 with errno); -1 with errno EBADF for
 * fd < 0, or EINVAL for a null rb. A buffer that is full at the call also gives 0, with no read
 * made: 0 means end of file only when the buffer had space (qx_ringbuf_space), so a caller
 * that closes on 0 checks that first or it closes connections whose input waits for room.
 * When a read ends or fails after earlier reads of the same call brought bytes, the call
 * returns their count and leaves errno as that last read set it (EAGAIN, or an error such as
 * ECONNRESET; unchanged at an end of file or a full buffer). An end of file is seen again by
 * the next call, but an error that the descriptor reports only once is not: after a TCP reset
 * has been read, the next call sees end of file. A caller that must tell a reset from an end
 * of file sets errno to 0 before the call and looks at it after a positive return.
 * One call reads at most INT_MAX bytes; whatever does not fit stays in the descriptor. It reads
 * through one chunk's worth (256 KiB) of the caller's stack. */
QX_API int qx_ringbuf_read_fd(qx_ringbuf_t *rb, int fd);
/* Writes the buffered bytes to fd, oldest first, until the buffer is empty or fd takes less
 * than it is given, with one call of at most IOV_MAX chunk segments at a time: on a socket
 * send(2) for one segment and sendmsg(2) for several, with MSG_NOSIGNAL, so that a closed peer
 * gives EPIPE instead of SIGPIPE; on anything else write(2) or writev(2) (where a pipe's closed
 * reader still raises SIGPIPE, as write(2) does).
 * Consumes exactly the bytes written and recycles each chunk this empties, as a consuming read
 * does; EINTR is retried. Returns the bytes written, or when none were the failed call's result
 * (-1 with errno, e.g. EAGAIN); 0 without a call on an empty buffer; -1 with errno EBADF for
 * fd < 0, or EINVAL for a null rb. One call writes at most INT_MAX bytes; the rest stays buffered.
 * Since 14.1. */
QX_API int qx_ringbuf_write_fd(qx_ringbuf_t *rb, int fd);
/* Makes one read(2) or readv(2) from fd straight into the buffer's free space, with no copy
 * through the caller's memory: into the room left in the chain's last chunk and, when that is
 * under 64 KiB (a quarter chunk) and the buffer has more room, into one more chunk from the
 * pool, which goes back to the pool if the read does not reach it. So it reads at most a
 * chunk and a quarter, and never more than the free space or INT_MAX bytes. Returns the bytes
 * read (> 0); 0 at end of file only; -1 with errno: as the read set it (EAGAIN, ECONNRESET,
 * EINTR, ...; nothing is retried), EINVAL for a null rb, EBADF for fd < 0, ENOBUFS for a full
 * buffer (no read is made). No chunk is left on the chain empty. Since 14.2. */
QX_API int qx_ringbuf_read_fd_once(qx_ringbuf_t *rb, int fd);
/* Moves up to len bytes (as many as src holds and dst has room for) from the front of src onto
 * the end of dst, oldest first; returns the count. A chunk of src goes over whole, relinked
 * onto dst's chain, where dst goes on at the same position in a chunk of its own: always when
 * dst is empty (it then takes src's positions), and where both lie on a chunk boundary, which a
 * first piece copied brings about when dst's write position in its chunk is src's read
 * position. A chunk the move ends inside goes over only when the part staying in src is the
 * smaller, and that part is copied into a fresh chunk that takes its place in src. Every other
 * byte is copied, once, and a chunk this empties goes back to the pool as a consuming read's
 * does. src == dst ends the process with a QX-BUG report. Since 14.2. */
QX_API uint32_t qx_ringbuf_move(qx_ringbuf_t *dst, qx_ringbuf_t *src, uint32_t len);
/* Copies up to len bytes from offset bytes after the first buffered one, without consuming
 * anything; returns the count, 0 when offset >= the bytes buffered. Since 14.2. */
QX_API uint32_t qx_ringbuf_peek_at(const qx_ringbuf_t *rb, uint32_t offset, void *dst,
                                   uint32_t len);

/* Empties the pool's count and sets its limit; returns 1. */
QX_API int qx_ringbuf_pool_init(int limit);
/* Sets the pool's limit (L keeps up to L + 1 chunks; see qx_ringbuf_pool_limit). */
QX_API void qx_ringbuf_pool_set_limit(int limit);
/* Puts size / 262144 + 1 new chunks into the pool, subject to the limit. */
QX_API void qx_ringbuf_pool_prealloc(int size);
/* Releases every pooled chunk. */
QX_API void qx_ringbuf_pool_drain(void);
/* Gives an in-use chunk back to the pool, or releases it when the pool's count is already over
 * a non-zero limit (a positive limit L thus keeps L + 1). */
QX_API void qx_ringbuf_recycle(qx_ringbuf_chunk_t *chunk);
/* Returns a chunk from the pool, or a new zeroed one; never null. */
QX_API qx_ringbuf_chunk_t *qx_ringbuf_chunk_new(void);

#if defined(QX_HAVE_FAST_PATHS) && !defined(QX_RINGBUF_DEFINITIONS)
QX_API uint32_t qx_ringbuf_read2_exported(qx_ringbuf_t *rb, void *dst, uint32_t len, bool consume,
                                          bool copy) QX_SYMBOL(qx_ringbuf_read2);
QX_API uint32_t qx_ringbuf_write_exported(qx_ringbuf_t *rb, const void *src, uint32_t len)
    QX_SYMBOL(qx_ringbuf_write);

QX_FAST_PATH uint32_t qx_ringbuf_capacity(const qx_ringbuf_t *rb) {
    return rb->capacity << QX_RINGBUF_CHUNK_SHIFT;
}
QX_FAST_PATH uint32_t qx_ringbuf_space(const qx_ringbuf_t *rb) {
    return (rb->capacity << QX_RINGBUF_CHUNK_SHIFT) - rb->used;
}
QX_FAST_PATH uint32_t qx_ringbuf_used(const qx_ringbuf_t *rb) {
    return rb->used;
}

/* [4] A short read inside the first chunk, or one of nothing; the exported function does every
 * other. */
QX_FAST_PATH uint32_t qx_ringbuf_read2(qx_ringbuf_t *rb, void *dst, uint32_t len, bool consume,
                                       bool copy) {
    uint32_t n = len < rb->used ? len : rb->used;
    const uint32_t at = rb->rd_off & QX_RINGBUF_CHUNK_MASK;
    if (rb->rd_chunk && n - 1u < QX_RINGBUF_FAST_MAX && at + n < QX_RINGBUF_CHUNK_SIZE) {
        QX_OPAQUE(n);
        if (copy)
            memcpy(dst, rb->rd_chunk->data + at, n);
        if (consume) {
            rb->rd_off += n;
            rb->used -= n;
        }
        return n;
    }
    if (n == 0) /* nothing to move: no call for a read of an empty buffer */
        return 0;
    return qx_ringbuf_read2_exported(rb, dst, len, consume, copy);
}
QX_FAST_PATH uint32_t qx_ringbuf_read(qx_ringbuf_t *rb, void *dst, uint32_t len) {
    return qx_ringbuf_read2(rb, dst, len, true, true);
}
QX_FAST_PATH uint32_t qx_ringbuf_peek(qx_ringbuf_t *rb, void *dst, uint32_t len) {
    return qx_ringbuf_read2(rb, dst, len, false, true);
}
QX_FAST_PATH uint32_t qx_ringbuf_skip(qx_ringbuf_t *rb, uint32_t len) {
    return qx_ringbuf_read2(rb, QX_NULL, len, true, false);
}

/* A short write into the chain's last chunk, past its start (so the chunk is there) and short
 * of its end; the exported function does every other. */
QX_FAST_PATH uint32_t qx_ringbuf_write(qx_ringbuf_t *rb, const void *src, uint32_t len) {
    const uint32_t space = (rb->capacity << QX_RINGBUF_CHUNK_SHIFT) - rb->used;
    uint32_t n = len < space ? len : space;
    const uint32_t at = rb->wr_off & QX_RINGBUF_CHUNK_MASK;
    if (rb->wr_chunk && at != 0 && n - 1u < QX_RINGBUF_FAST_MAX && at + n < QX_RINGBUF_CHUNK_SIZE) {
        QX_OPAQUE(n);
        memcpy(rb->wr_chunk->data + at, src, n);
        rb->wr_off += n;
        rb->used += n;
        return n;
    }
    return qx_ringbuf_write_exported(rb, src, len);
}
#endif

QX_END_DECLS

#ifdef __cplusplus
namespace qx {
/* Owns a ring buffer from qx_ringbuf_new and releases it with qx_ringbuf_free. */
using ringbuf_ptr = std::unique_ptr<qx_ringbuf_t, release_with<qx_ringbuf_t, qx_ringbuf_free>>;
} // namespace qx
#endif

#endif
