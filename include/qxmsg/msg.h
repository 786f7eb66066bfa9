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

/* [2] The most payload bytes a message holds, and the bytes of its header on the stream. */
#define QX_MSG_MAX_LEN 32768
#define QX_MSG_HEADER_LEN 6
/* [2] The magic of a record handed out and of one parked in the pool. */
#define QX_MSG_LIVE 0x12345u
#define QX_MSG_PARKED 0x12346u
/* Records in the message pool. */
#define QX_MSG_POOL_SIZE 1000

/* [2] The framing rule, for a header announcing len payload bytes. The length is broken when it is
 * over QX_MSG_MAX_LEN. qx_msg_read_msg2 acts on the header once qx_msg_frame_span(len) bytes are
 * buffered: the whole frame (6 + len bytes) is then read, or for a broken length the len bytes
 * from the header on are dropped. With fewer bytes the frame is partial. (qx_msg_read_msg_into
 * and qx_msg_read_msg_slimmed drop a broken frame as 6 + len bytes, once all are buffered.) */
static inline bool qx_msg_len_is_broken(uint32_t len) {
    return len > QX_MSG_MAX_LEN;
}
static inline uint32_t qx_msg_frame_span(uint32_t len) {
    return qx_msg_len_is_broken(len) ? len : QX_MSG_HEADER_LEN + len;
}

/* [11] Field codes of qx_msg_unpack. The two codes of each numeric pair decode alike; the C++ front
 * in <qxmsg/msg.hpp> picks the unsigned or signed one from the destination's type. Codes above
 * QX_MSG_FIELD_BLOCK stand alone and are skipped. */
#define QX_MSG_FIELD_END 0u    /* ends the list */
#define QX_MSG_FIELD_U8 1u     /* 1 byte; destination pointer */
#define QX_MSG_FIELD_I8 2u     /* as QX_MSG_FIELD_U8 */
#define QX_MSG_FIELD_U16 3u    /* 2 bytes big-endian; destination pointer */
#define QX_MSG_FIELD_I16 4u    /* as QX_MSG_FIELD_U16 */
#define QX_MSG_FIELD_U32 5u    /* 4 bytes big-endian; destination pointer */
#define QX_MSG_FIELD_I32 6u    /* as QX_MSG_FIELD_U32 */
#define QX_MSG_FIELD_U64 7u    /* 8 bytes big-endian; destination pointer */
#define QX_MSG_FIELD_I64 8u    /* as QX_MSG_FIELD_U64 */
#define QX_MSG_FIELD_STRING 9u /* u32 length L, L bytes; buffer size (u32), char pointer */
#define QX_MSG_FIELD_BLOCK 10u /* size bytes; size (u32), byte pointer */

/* A message record: its command and payload, and the decoder's read position in it. */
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

/* [3] The message pool: on when the last start-up had QX_INIT_MSG_POOL. */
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

/* Framing. A reader takes a whole message from the front of rb or leaves rb as it was; a header
 * announcing more than QX_MSG_MAX_LEN bytes is logged as a broken message (a Warning in area
 * General, "Totally broken message - size = N", at every call that finds it) and dropped once
 * all the bytes its reader drops are buffered (see each reader), never in part: the messages
 * after it come out alike however the stream's bytes arrive. */

/* Returns 1 when a whole message is buffered at the front of rb, else 0. */
QX_API int qx_msg_have_msg(qx_ringbuf_t *rb);
/* Returns the front message in a record from qx_msg_new, or null: incomplete, the pool is
 * exhausted, or broken. A broken message sets *broken to 1 (when broken is not null) and is
 * dropped as n bytes, header included, once n are buffered; its last 6 bytes are then read as
 * the next header. */
QX_API qx_msg_t *qx_msg_read_msg2(qx_ringbuf_t *rb, uint8_t *broken);
/* qx_msg_read_msg2 without the broken flag. */
QX_API qx_msg_t *qx_msg_read_msg(qx_ringbuf_t *rb);
/* Reads the front message into the caller's full record; returns 1, or 0 when it is incomplete
 * or broken. magic and rd_pos are reset, and cmd and len set, whenever a header is buffered; a
 * broken message leaves len 0 and is dropped as n + 6 bytes once all n + 6 are buffered (one
 * byte short, nothing is dropped and the header stays). */
QX_API int qx_msg_read_msg_into(qx_ringbuf_t *rb, qx_msg_t *msg);
/* Returns the front message in a zero-filled record with room for exactly its payload (release
 * it with qx_free), or null when it is incomplete or broken; a broken message is dropped as
 * n + 6 bytes once all n + 6 are buffered. Calling it while the message pool is in use ends the
 * process. */
QX_API qx_msg_t *qx_msg_read_msg_slimmed(qx_ringbuf_t *rb);
/* Appends the record's header and its len payload bytes; returns 1, or 0 and writes nothing
 * when rb has less than len + 6 bytes of space, or when len is over QX_MSG_MAX_LEN (more than a
 * record holds; also logged as a Warning in area General, "Message too long to write - size =
 * N"). */
QX_API int qx_msg_write_msg(qx_ringbuf_t *rb, const qx_msg_t *msg);
/* Walks the frames at the front of rb in place, consuming and copying nothing but their
 * headers: returns the bytes of the run of whole, well-formed frames there, which ends before
 * the first frame that is partial (fewer than 6 + n bytes buffered from its header on), broken
 * (its length over QX_MSG_MAX_LEN) or would take the run past limit bytes. Stores the run's
 * frame count in *frames, and in *broken whether the whole header where the run ends is broken,
 * whatever is buffered of the bytes after it; either pointer may be null. Costs one step per
 * frame and per chunk walked, however long the run. Since 14.2. */
QX_API uint32_t qx_msg_frames_len(const qx_ringbuf_t *rb, uint32_t limit, uint32_t *frames,
                                  bool *broken);

/* Decodes the fields named by the entries (QX_MSG_FIELD_* codes with their arguments, closed by
 * QX_MSG_FIELD_END) from msg's read cursor on, advancing it past each decoded field. A null
 * destination steps over its field. Returns 1 at the end code, or 0 at the first field that
 * does not fit (a null msg fits none): that field's destination is cleared, the fields before
 * it stay decoded and the entries after it are not read. A string destination of size bytes
 * (size >= 1) always ends in a 0 byte and gets one right after the copied text; with size 0
 * nothing is written to it and the string is stepped over as for a null destination. */
QX_API int qx_msg_unpack(qx_msg_t *msg, ...);

QX_END_DECLS

#ifdef __cplusplus
namespace qx {
/* Owns a record from qx_msg_new, qx_msg_copy or qx_msg_read_msg2 and releases it with
 * qx_msg_free (a slimmed record is a qx::block_ptr<qx_msg_t> from <qxmsg/malloc.h>). */
using msg_ptr = std::unique_ptr<qx_msg_t, release_with<qx_msg_t, qx_msg_free>>;
} // namespace qx
#endif

/* C++20 callers also get the typed front of the decoder. */
#if defined(__cplusplus) && defined(__cpp_concepts) && __cpp_concepts >= 201907L
#include "msg.hpp"
#endif

#endif
