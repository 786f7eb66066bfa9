/* The C++20 front of the payload decoder: the decoder's core, which qx_msg_unpack shares, and a
 * typed entry list for it (qx::msg_unpack, qx::msg_field and the other descriptors). It needs
 * concepts; <qxmsg/msg.h> includes it for C++20 callers, and its C interface serves every
 * other standard. */
#ifndef QX_MSG_HPP
#define QX_MSG_HPP

#include "msg.h"

#if !defined(__cpp_concepts) || __cpp_concepts < 201907L
#error "<qxmsg/msg.hpp> needs C++20; <qxmsg/msg.h> serves earlier standards"
#endif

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

/* [3] A wire number at any alignment, in host order. */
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

/* The field code of a destination of type T: the pair of its size, signed or unsigned. */
template <msg_integer T>
constexpr uint32_t msg_field_code() {
    const uint32_t pair = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return QX_MSG_FIELD_U8 + 2 * pair + (std::is_signed_v<T> ? 1 : 0);
}

/* One entry of the list: its code and exactly the arguments qx_msg_unpack reads after it. A
 * list holding any entry of this plain form is decoded by one qx_msg_unpack call. */
template <class... Args>
struct msg_entry {
    std::tuple<uint32_t, Args...> args; /* the code, then its arguments */
};

/* The entries the descriptors below make: the plain form, plus their kind and width, which let
 * the front decode without a call and check consecutive numbers' bounds once for the run. */
template <msg_integer T>
struct msg_number_entry : msg_entry<void *> {
    static constexpr uint32_t width = sizeof(T); /* bytes on the wire */
    using wire = std::make_unsigned_t<T>;        /* the type the bytes are read as */
    /* Decodes the number as qx_msg_unpack does; false when it does not fit. */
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
/* A string's entry: its buffer's size and the buffer. */
struct msg_string_entry : msg_entry<uint32_t, char *> {
    static constexpr uint32_t width = 0; /* not a number: decoded on its own */
    /* Decodes the string as qx_msg_unpack does; false when it does not fit. */
    bool decode(msg_detail::cursor &c) const {
        return msg_detail::decode_string(c, std::get<1>(args), std::get<2>(args));
    }
};
/* A block's entry: its size and its destination. */
struct msg_block_entry : msg_entry<uint32_t, void *> {
    static constexpr uint32_t width = 0; /* not a number: decoded on its own */
    /* Decodes the block as qx_msg_unpack does; false when it does not fit. */
    bool decode(msg_detail::cursor &c) const {
        return msg_detail::decode_block(c, std::get<1>(args), std::get<2>(args));
    }
};

/* A number into *dst, of the code that dst's type picks. */
template <msg_integer T>
msg_number_entry<T> msg_field(T *dst) {
    return {{{msg_field_code<T>(), dst}}};
}
/* A number of type T stepped over. */
template <msg_integer T>
msg_number_entry<T> msg_skip() {
    return {{{msg_field_code<T>(), nullptr}}};
}

/* [2] A string into a buffer of size bytes (at least 1), or into a char array of its own size. */
inline msg_string_entry msg_string(char *dst, uint32_t size) {
    return {{{QX_MSG_FIELD_STRING, size, dst}}};
}
template <std::size_t N>
msg_string_entry msg_string(char (&dst)[N]) {
    static_assert(N >= 1 && N <= UINT32_MAX);
    return msg_string(dst, static_cast<uint32_t>(N));
}
/* A string stepped over. */
inline msg_string_entry msg_skip_string() {
    return {{{QX_MSG_FIELD_STRING, 0, nullptr}}};
}
/* A block of size bytes into dst. */
inline msg_block_entry msg_block(void *dst, uint32_t size) {
    return {{{QX_MSG_FIELD_BLOCK, size, dst}}};
}
/* A block of size bytes stepped over. */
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

/* [2] True for the entry types: msg_entry and the descriptors' entries, which derive from it. */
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
