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

/* Field codes of qx_msg_unpack. The two codes of each numeric pair decode alike; the C++ front
 * below picks the unsigned or signed one from the destination's type. Codes above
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

/* Framing. A reader takes a whole message from the front of rb or leaves rb as it was; a header
 * announcing more than QX_MSG_MAX_LEN bytes is logged as a broken message, and once that many
 * bytes are buffered it is dropped (see each reader), so that the stream can go on. */

/* Returns 1 when a whole message is buffered at the front of rb, else 0. */
QX_API int qx_msg_have_msg(qx_ringbuf_t *rb);
/* Returns the front message in a record from qx_msg_new, or null: incomplete, the pool is
 * exhausted, or broken. A broken message sets *broken to 1 (when broken is not null) and is
 * dropped as n bytes, header included. */
QX_API qx_msg_t *qx_msg_read_msg2(qx_ringbuf_t *rb, uint8_t *broken);
/* qx_msg_read_msg2 without the broken flag. */
QX_API qx_msg_t *qx_msg_read_msg(qx_ringbuf_t *rb);
/* Reads the front message into the caller's full record; returns 1, or 0 when it is incomplete
 * or broken. magic and rd_pos are reset, and cmd and len set, whenever a header is buffered; a
 * broken message leaves len 0 and is dropped as n + 6 bytes. */
QX_API int qx_msg_read_msg_into(qx_ringbuf_t *rb, qx_msg_t *msg);
/* Returns the front message in a zero-filled record with room for exactly its payload (release
 * it with qx_free), or null when it is incomplete or broken; a broken message is dropped as
 * n + 6 bytes. Calling it while the message pool is in use ends the process. */
QX_API qx_msg_t *qx_msg_read_msg_slimmed(qx_ringbuf_t *rb);
/* Appends the record's header and its len payload bytes; returns 1, or 0 and writes nothing
 * when rb has less than len + 6 bytes of space. */
QX_API int qx_msg_write_msg(qx_ringbuf_t *rb, const qx_msg_t *msg);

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
#include <memory>

namespace qx {
/* Owns a record from qx_msg_new, qx_msg_copy or qx_msg_read_msg2 and releases it with
 * qx_msg_free (a slimmed record is a qx::block_ptr<qx_msg_t> from <qxmsg/malloc.h>). */
struct msg_deleter {
    void operator()(qx_msg_t *rec) const { qx_msg_free(rec); }
};
using msg_ptr = std::unique_ptr<qx_msg_t, msg_deleter>;
} // namespace qx
#endif

/* The typed front needs concepts; the C interface above serves every C++ standard. */
#if defined(__cplusplus) && defined(__cpp_concepts) && __cpp_concepts >= 201907L
#include <cstddef>
#include <tuple>
#include <type_traits>

/* A type-checked front for C++ callers: each descriptor carries its code and exactly the
 * argument types qx_msg_unpack reads for it, so a destination of the wrong type does not
 * compile. For example:
 *     uint16_t id; int32_t count; char name[32];
 *     qx::msg_unpack(msg, qx::msg_field(&id), qx::msg_field(&count), qx::msg_string(name));
 */
namespace qx {

/* Integer destinations of 1, 2, 4 or 8 bytes; plain char, bool and the character types are
 * excluded (a char buffer is a string). */
template <class T>
concept msg_integer =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_const_v<T> &&
    (std::is_same_v<T, std::make_signed_t<T>> || std::is_same_v<T, std::make_unsigned_t<T>>)&&(
        sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

template <msg_integer T>
constexpr uint32_t msg_field_code() {
    const uint32_t pair = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return QX_MSG_FIELD_U8 + 2 * pair + (std::is_signed_v<T> ? 1 : 0);
}

/* One entry of the list: its code and exactly the arguments qx_msg_unpack reads after it. */
template <class... Args>
struct msg_entry {
    std::tuple<uint32_t, Args...> args;
};

template <msg_integer T>
msg_entry<void *> msg_field(T *dst) {
    return {{msg_field_code<T>(), dst}};
}
template <msg_integer T>
msg_entry<void *> msg_skip() {
    return {{msg_field_code<T>(), nullptr}};
}
/* A string into a buffer of size bytes (at least 1). */
inline msg_entry<uint32_t, char *> msg_string(char *dst, uint32_t size) {
    return {{QX_MSG_FIELD_STRING, size, dst}};
}
template <std::size_t N>
msg_entry<uint32_t, char *> msg_string(char (&dst)[N]) {
    static_assert(N >= 1 && N <= UINT32_MAX);
    return msg_string(dst, static_cast<uint32_t>(N));
}
inline msg_entry<uint32_t, char *> msg_skip_string() {
    return {{QX_MSG_FIELD_STRING, 0, nullptr}};
}
inline msg_entry<uint32_t, void *> msg_block(void *dst, uint32_t size) {
    return {{QX_MSG_FIELD_BLOCK, size, dst}};
}
inline msg_entry<uint32_t, void *> msg_skip_block(uint32_t size) {
    return {{QX_MSG_FIELD_BLOCK, size, nullptr}};
}

template <class T>
inline constexpr bool is_msg_entry = false;
template <class... Args>
inline constexpr bool is_msg_entry<msg_entry<Args...>> = true;
template <class T>
concept msg_entry_type = is_msg_entry<T>;

/* Makes one qx_msg_unpack call with the entries' arguments and the end code; inlined, so that
 * the entries cost no more than writing the call out. */
template <msg_entry_type... Entries>
[[gnu::always_inline]] inline int msg_unpack(qx_msg_t *msg, const Entries &...entries) {
    return std::apply([msg](const auto &...args) { return qx_msg_unpack(msg, args...); },
                      std::tuple_cat(entries.args..., std::make_tuple(QX_MSG_FIELD_END)));
}

} // namespace qx
#endif

#endif
