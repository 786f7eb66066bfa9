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

/* The framing rule, for a header announcing len payload bytes. The length is broken when it is
 * over QX_MSG_MAX_LEN. A reader acts on the header once qx_msg_frame_span(len) bytes are
 * buffered: the whole frame (6 + len bytes) is then read, or for a broken length the len bytes
 * from the header on are what qx_msg_read_msg2 drops. With fewer bytes the frame is partial. */
static inline bool qx_msg_len_is_broken(uint32_t len) {
    return len > QX_MSG_MAX_LEN;
}
static inline uint32_t qx_msg_frame_span(uint32_t len) {
    return qx_msg_len_is_broken(len) ? len : QX_MSG_HEADER_LEN + len;
}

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
namespace qx {
/* Owns a record from qx_msg_new, qx_msg_copy or qx_msg_read_msg2 and releases it with
 * qx_msg_free (a slimmed record is a qx::block_ptr<qx_msg_t> from <qxmsg/malloc.h>). */
using msg_ptr = std::unique_ptr<qx_msg_t, release_with<qx_msg_t, qx_msg_free>>;
} // namespace qx
#endif

/* The C++20 front: the decoder's core and a typed entry list for it. It needs concepts; the C
 * interface above serves every C++ standard. */
#if defined(__cplusplus) && defined(__cpp_concepts) && __cpp_concepts >= 201907L
#include <cstddef>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#ifndef QX_OPAQUE
#define QX_OPAQUE(v) ((void)0)
#endif

namespace qx {

/* The decoder's core, shared by qx_msg_unpack and the typed front, so that both decode alike. */
namespace msg_detail {

/* A wire number at any alignment, in host order. */
template <class U, std::size_t... I>
inline U load_be(const uint8_t *p, std::index_sequence<I...>) {
    return static_cast<U>(((static_cast<U>(p[I]) << (8 * (sizeof(U) - 1 - I))) | ...));
}
template <class U>
inline U load_be(const uint8_t *p) {
    return load_be<U>(p, std::make_index_sequence<sizeof(U)>{});
}
template <class U>
inline void store_be(uint8_t *p, U v) {
    for (std::size_t i = 0; i < sizeof(U); i++)
        p[i] = static_cast<uint8_t>(v >> (8 * (sizeof(U) - 1 - i)));
}

/* A record's payload and read position, kept in locals while a list is decoded and stored back
 * once. A missing record has position 1 and length 0, so that nothing fits, not even an empty
 * block. */
struct cursor {
    const uint8_t *data;
    uint32_t pos;
    uint32_t len;

    /* True when width bytes from the position end at or before len; the sum is taken in 64
     * bits so that it cannot wrap. */
    bool fits(uint64_t width) const { return pos + width <= len; }
    /* Moves the position past n bytes that fits() has admitted. */
    void step_over(uint32_t n) { pos += n; }
};

inline cursor open(const qx_msg_t *msg) {
    return msg ? cursor{msg->data, msg->rd_pos, msg->len} : cursor{nullptr, 1, 0};
}
inline void close(qx_msg_t *msg, const cursor &c) {
    if (msg)
        msg->rd_pos = static_cast<uint16_t>(c.pos);
}

/* A number of sizeof(U) bytes; a field that does not fit stores 0. */
template <class U>
inline bool decode_number(cursor &c, void *dst) {
    U value = 0;
    const bool ok = c.fits(sizeof(U));
    if (ok) {
        value = load_be<U>(c.data + c.pos);
        c.step_over(sizeof(U));
    }
    if (dst)
        std::memcpy(dst, &value, sizeof value);
    return ok;
}

/* A block of size bytes; a block that does not fit zero-fills the destination. */
inline bool decode_block(cursor &c, uint32_t size, void *dst) {
    if (!c.fits(size)) {
        if (dst)
            std::memset(dst, 0, size);
        return false;
    }
    if (dst)
        std::memcpy(dst, c.data + c.pos, size);
    c.step_over(size);
    return true;
}

/* A length-prefixed string into a buffer of size bytes: the text is cut to size - 1 bytes and
 * always followed by a 0 byte, and a cut string is stepped over whole. */
inline bool decode_string(cursor &c, uint32_t size, char *dst) {
    if (size == 0)
        dst = nullptr; // no room even for the terminator: step over it as for no destination
    uint32_t cap = size;
    if (dst) {
        dst[size - 1] = 0;
        cap = size - 1;
    }
    if (!c.fits(sizeof(uint32_t)))
        return false;
    const uint32_t text_len = load_be<uint32_t>(c.data + c.pos);
    c.step_over(sizeof(uint32_t));
    const uint32_t n = text_len < cap ? text_len : cap;
    if (!c.fits(n)) {
        if (dst)
            std::memset(dst, 0, n);
        return false;
    }
    if (dst) {
        uint32_t copied = n;
        QX_OPAQUE(copied);
        std::memcpy(dst, c.data + c.pos, copied);
        dst[n] = 0; // n <= size - 1: at worst the last byte, already 0
    }
    c.step_over(n);
    if (text_len <= cap)
        return true;
    const uint32_t rest = text_len - cap;
    if (!c.fits(rest))
        return false;
    c.step_over(rest);
    return true;
}

} // namespace msg_detail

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

/* One entry of the list: its code and exactly the arguments qx_msg_unpack reads after it. A
 * list holding any entry of this plain form is decoded by one qx_msg_unpack call. */
template <class... Args>
struct msg_entry {
    std::tuple<uint32_t, Args...> args;
};

/* The entries the descriptors below make: the plain form, plus their kind and width, which let
 * the front decode without a call and check consecutive numbers' bounds once for the run. */
template <msg_integer T>
struct msg_number_entry : msg_entry<void *> {
    static constexpr uint32_t width = sizeof(T);
    using wire = std::make_unsigned_t<T>;
    bool decode(msg_detail::cursor &c) const {
        return msg_detail::decode_number<wire>(c, std::get<1>(args));
    }
    /* Stores the number at p, which the run's bound check has admitted. */
    void store(const uint8_t *p) const {
        if (void *dst = std::get<1>(args)) {
            const wire value = msg_detail::load_be<wire>(p);
            std::memcpy(dst, &value, sizeof value);
        }
    }
};
struct msg_string_entry : msg_entry<uint32_t, char *> {
    static constexpr uint32_t width = 0;
    bool decode(msg_detail::cursor &c) const {
        return msg_detail::decode_string(c, std::get<1>(args), std::get<2>(args));
    }
};
struct msg_block_entry : msg_entry<uint32_t, void *> {
    static constexpr uint32_t width = 0;
    bool decode(msg_detail::cursor &c) const {
        return msg_detail::decode_block(c, std::get<1>(args), std::get<2>(args));
    }
};

template <msg_integer T>
msg_number_entry<T> msg_field(T *dst) {
    return {{{msg_field_code<T>(), dst}}};
}
template <msg_integer T>
msg_number_entry<T> msg_skip() {
    return {{{msg_field_code<T>(), nullptr}}};
}
/* A string into a buffer of size bytes (at least 1). */
inline msg_string_entry msg_string(char *dst, uint32_t size) {
    return {{{QX_MSG_FIELD_STRING, size, dst}}};
}
template <std::size_t N>
msg_string_entry msg_string(char (&dst)[N]) {
    static_assert(N >= 1 && N <= UINT32_MAX);
    return msg_string(dst, static_cast<uint32_t>(N));
}
inline msg_string_entry msg_skip_string() {
    return {{{QX_MSG_FIELD_STRING, 0, nullptr}}};
}
inline msg_block_entry msg_block(void *dst, uint32_t size) {
    return {{{QX_MSG_FIELD_BLOCK, size, dst}}};
}
inline msg_block_entry msg_skip_block(uint32_t size) {
    return {{{QX_MSG_FIELD_BLOCK, size, nullptr}}};
}

namespace msg_detail {

template <class... Args>
std::true_type entry_base(const msg_entry<Args...> *);
std::false_type entry_base(const void *);

template <class E>
concept typed_entry = requires {
    E::width;
};

/* The list's entry types, with the widths of its numbers (0 for any other entry). */
template <class... E>
struct entry_list {
    static constexpr std::size_t size = sizeof...(E);
    static constexpr uint32_t width[sizeof...(E) + 1] = {E::width..., 0};

    /* The end of the run of numbers that starts at i. */
    static constexpr std::size_t run_end(std::size_t i) {
        while (i < size && width[i] != 0)
            i++;
        return i;
    }
    /* Bytes of entries [from, to). */
    static constexpr uint32_t bytes(std::size_t from, std::size_t to) {
        uint32_t sum = 0;
        for (std::size_t i = from; i < to; i++)
            sum += width[i];
        return sum;
    }
};

template <class List, std::size_t I, class Tuple, std::size_t... K>
[[gnu::always_inline]] inline void store_run(const uint8_t *p, const Tuple &t,
                                             std::index_sequence<K...>) {
    (std::get<I + K>(t).store(p + List::bytes(I, I + K)), ...);
}

/* Decodes entries I and on: a run of numbers is bound-checked once and stored without further
 * checks; a run that does not fit whole is decoded field by field, up to the one that fails. */
template <class List, std::size_t I, class Tuple>
[[gnu::always_inline]] inline bool decode_from(cursor &c, const Tuple &t) {
    if constexpr (I == List::size) {
        return true;
    } else if constexpr (List::width[I] == 0) {
        return std::get<I>(t).decode(c) && decode_from<List, I + 1>(c, t);
    } else {
        constexpr std::size_t end = List::run_end(I);
        constexpr uint32_t run = List::bytes(I, end);
        using numbers = std::make_index_sequence<end - I>;
        if (c.fits(run)) [[likely]] {
            store_run<List, I>(c.data + c.pos, t, numbers{});
            c.step_over(run);
            return decode_from<List, end>(c, t);
        }
        return [&]<std::size_t... K>(std::index_sequence<K...>) {
            return (std::get<I + K>(t).decode(c) && ...);
        }
        (numbers{}) && decode_from<List, end>(c, t);
    }
}

} // namespace msg_detail

template <class T>
inline constexpr bool is_msg_entry =
    decltype(msg_detail::entry_base(static_cast<const T *>(nullptr)))::value;
template <class T>
concept msg_entry_type = is_msg_entry<T>;

/* A type-checked front for C++ callers: each descriptor carries its code and exactly the
 * argument types qx_msg_unpack reads for it, so a destination of the wrong type does not
 * compile, and the result, cursor and every destination byte are those of qx_msg_unpack with
 * the same entries. For example:
 *     uint16_t id; int32_t count; char name[32];
 *     qx::msg_unpack(msg, qx::msg_field(&id), qx::msg_field(&count), qx::msg_string(name));
 * Lists of descriptors' entries are decoded inline; a list with a plain msg_entry makes one
 * qx_msg_unpack call with the entries' arguments and the end code. */
template <msg_entry_type... Entries>
[[gnu::always_inline]] inline int msg_unpack(qx_msg_t *msg, const Entries &...entries) {
    if constexpr ((msg_detail::typed_entry<Entries> && ...)) {
        msg_detail::cursor c = msg_detail::open(msg);
        const bool ok = msg_detail::decode_from<msg_detail::entry_list<Entries...>, 0>(
            c, std::forward_as_tuple(entries...));
        msg_detail::close(msg, c);
        return ok;
    } else {
        return std::apply([msg](const auto &...args) { return qx_msg_unpack(msg, args...); },
                          std::tuple_cat(entries.args..., std::make_tuple(QX_MSG_FIELD_END)));
    }
}

} // namespace qx
#endif

#endif
