/* Message records, the optional message pool, framing of messages on ring buffers and the
 * typed payload decoder. A frame is a 6-byte big-endian header (command u32, length u16)
 * followed by at most 32768 payload bytes. */
#ifndef QX_MSG_H
#define QX_MSG_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "fifo.h"
#include "qx_api.h"
#include "ringbuf.h"

#define QX_MSG_MAX_LEN 32768
#define QX_MSG_HEADER_LEN 6
#define QX_MSG_LIVE 0x12345u
#define QX_MSG_PARKED 0x12346u
#define QX_MSG_POOL_SIZE 1000

typedef struct qx_msg {
    uint32_t magic;               /* QX_MSG_LIVE while handed out, QX_MSG_PARKED in the pool */
    uint32_t cmd;                 /* command number */
    uint16_t rd_pos;              /* decoder's read cursor into data */
    uint16_t len;                 /* valid payload bytes */
    struct qx_msg *next;          /* link word for the holder; the library leaves it alone */
    uint8_t data[QX_MSG_MAX_LEN]; /* payload; a slimmed record has only len bytes here */
} qx_msg_t;

/* Bytes of a slimmed record holding n payload bytes. */
#define QX_MSG_SLIM_SIZE(n) (offsetof(qx_msg_t, data) + (size_t)(n))

QX_BEGIN_DECLS

/* The message pool: on when the last start-up had QX_INIT_MSG_POOL. */
QX_API extern bool qx_msg_use_pool;
QX_API extern qx_fifo_t *qx_msg_pool_fifo;
QX_API extern qx_msg_t *qx_msg_pool_block;

/* Chooses the mode from qx_init_flags and builds the pool when it is on; returns 1, or 0 when
 * the pool cannot be had. */
QX_API int qx_msg_pool_init(void);
/* Releases the pool's block and FIFO when the pool is on. */
QX_API void qx_msg_pool_fini(void);

/* Returns a new full record for cmd (len 0, rd_pos 0, next null), or null when the message
 * pool is in use and exhausted. */
QX_API qx_msg_t *qx_msg_new(int32_t cmd);
/* Resets a caller's record: sets cmd, clears rd_pos and len; magic, next and data stay. */
QX_API void qx_msg_init(qx_msg_t *rec, int32_t cmd);
/* Returns a new full record with src's command, read position and payload, or null when the
 * message pool is exhausted. */
QX_API qx_msg_t *qx_msg_copy(const qx_msg_t *src);
/* Releases a record to the allocator, or parks it in the pool; null does nothing. */
QX_API void qx_msg_free(qx_msg_t *rec);
/* True when the record holds no payload bytes. */
QX_API bool qx_msg_is_empty(const qx_msg_t *rec);

QX_END_DECLS

#endif
