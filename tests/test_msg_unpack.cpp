// The typed field decoder: numbers, strings and blocks, the cursor and clearing rules, and the
// type-checked C++ front.
#include <qxmsg/msg.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

namespace {

using namespace std::string_literals;

// Records from record() come from calloc, so they go back through std::free rather than
// qx_msg_free, which the framing tests use for blocks from qx_msg_new.
struct FreeDeleter {
    void operator()(qx_msg_t *m) const { std::free(m); }
};
using Msg = std::unique_ptr<qx_msg_t, FreeDeleter>;

// A record with room for exactly its payload, so that any read past len is outside the block
// (and caught under AddressSanitizer; the guarded allocator's trailer byte would hide one).
Msg record(const std::string &payload, uint16_t rd_pos = 0) {
    // calloc leaves the fields not set below, cmd and next among them, at zero.
    auto *m = static_cast<qx_msg_t *>(std::calloc(1, QX_MSG_SLIM_SIZE(payload.size())));
    m->magic = QX_MSG_LIVE;
    // len is 16 bits wide, so a payload must stay under 65536 bytes or the record would announce
    // fewer than it holds.
    m->len = static_cast<uint16_t>(payload.size());
    m->rd_pos = rd_pos;
    std::memcpy(m->data, payload.data(), payload.size());
    return Msg(m);
}

// The explicit length keeps zero bytes in the comparison; building the string from the pointer
// alone would stop at the first one.
std::string bytes_of(const void *p, size_t n) {
    return std::string(static_cast<const char *>(p), n);
}

// The integer of `width` bytes the decoder stored at p, read as that width's type so that the
// host's byte order does not matter.
uint64_t stored_value(const void *p, size_t width) {
    // The argument only picks the type to load. Copying with memcpy puts no demand on the
    // alignment of p, which points into a plain byte array.
    const auto load = [p](auto value) {
        std::memcpy(&value, p, sizeof value);
        return static_cast<uint64_t>(value);
    };
    switch (width) {
    case 1:
        return load(uint8_t{});
    case 2:
        return load(uint16_t{});
    case 4:
        return load(uint32_t{});
    // Widths other than 1, 2 and 4 are read as 8 bytes, so p must have that many behind it.
    default:
        return load(uint64_t{});
    }
}

TEST(Unpack, NumbersAreBigEndianAtAnyPositionAndClearOnlyTheirWidth) {
    // From offset 1 on, each byte's value equals its offset, so an expected number shows where it
    // was read: 0x0102 can only come from offsets 1 and 2.
    const std::string wire = "\x7f\x01\x02\x03\x04\x05\x06\x07\x08"s;
    struct Case {
        uint32_t code;
        uint16_t rd_pos;
        int ok;
        // Failing rows expect 0 here, because a number that does not fit is cleared rather than
        // left as it was.
        uint64_t value;  // in host order, the field's width
        uint16_t rd_end; // cursor afterwards
    };
    // Each width has a row that ends exactly at the 9th byte and one that misses by a byte or
    // more: a U16 at 7 ends at 9 and succeeds, while at 8 it would need 10, so it fails and the
    // cursor stays at 8.
    const Case cases[] = {
        {QX_MSG_FIELD_U8, 0, 1, 0x7f, 1},
        {QX_MSG_FIELD_I8, 8, 1, 0x08, 9},
        {QX_MSG_FIELD_U8, 9, 0, 0, 9},
        {QX_MSG_FIELD_U16, 1, 1, 0x0102, 3},
        {QX_MSG_FIELD_I16, 7, 1, 0x0708, 9},
        {QX_MSG_FIELD_U16, 8, 0, 0, 8},
        {QX_MSG_FIELD_U32, 1, 1, 0x01020304, 5},
        {QX_MSG_FIELD_I32, 3, 1, 0x03040506, 7},
        {QX_MSG_FIELD_U32, 6, 0, 0, 6},
        {QX_MSG_FIELD_U64, 1, 1, 0x0102030405060708, 9},
        {QX_MSG_FIELD_I64, 0, 1, 0x7f01020304050607, 8},
        {QX_MSG_FIELD_U64, 2, 0, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " at " << c.rd_pos);
        // This relies on the integer codes lying in pairs by width: codes 1 and 2 give 1 << 0 = 1
        // byte, codes 7 and 8 give 1 << 3 = 8 bytes.
        const size_t width = size_t{1} << (c.code - 1) / 2;
        Msg m = record(wire, c.rd_pos);
        // Twice the widest field, so at least 8 filler bytes remain behind the number to show a
        // write that is too wide. The filler 0xee differs both from a cleared byte and from the
        // bytes in wire.
        uint8_t dst[16];
        std::memset(dst, 0xee, sizeof dst);
        EXPECT_EQ(qx_msg_unpack(m.get(), c.code, dst, QX_MSG_FIELD_END), c.ok);
        EXPECT_EQ(m->rd_pos, c.rd_end);
        EXPECT_EQ(stored_value(dst, width), c.value);
        EXPECT_EQ(bytes_of(dst + width, sizeof dst - width),
                  std::string(sizeof dst - width, '\xee'))
            << "bytes beyond the field's width are written";

        // The first call moved the cursor in the rows that succeed, so it has to go back before
        // the same field is tried again.
        m->rd_pos = c.rd_pos;
        EXPECT_EQ(qx_msg_unpack(m.get(), c.code, nullptr, QX_MSG_FIELD_END), c.ok)
            << "a null destination steps over the field alike";
        EXPECT_EQ(m->rd_pos, c.rd_end);
    }
}

TEST(Unpack, StopsAtTheFirstFieldThatDoesNotFit) {
    // A U16 and a U32 use up these 6 bytes exactly, so one more field of even a single byte cannot
    // fit.
    Msg m = record("\x00\x01\x00\x00\x00\x02"s);
    uint16_t a = 0;
    uint32_t b = 0;
    EXPECT_EQ(qx_msg_unpack(m.get(), QX_MSG_FIELD_U16, &a, QX_MSG_FIELD_U32, &b, QX_MSG_FIELD_END),
              1);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(m->rd_pos, 6);

    // The fields before the failing one keep their values; the entries after it are not read.
    m->rd_pos = 0;
    // Both start with a non-zero filler to tell the two outcomes apart: the failing field is
    // cleared to 0, while the one behind it keeps 0xeeee.
    uint8_t c = 0xee;
    uint16_t after = 0xeeee;
    EXPECT_EQ(qx_msg_unpack(m.get(), QX_MSG_FIELD_U16, &a, QX_MSG_FIELD_U32, &b, QX_MSG_FIELD_U8,
                            &c, QX_MSG_FIELD_U16, &after, QX_MSG_FIELD_END),
              0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(after, 0xeeee);
    EXPECT_EQ(m->rd_pos, 6);
}

TEST(Unpack, ConsecutiveCallsGoOnWhereTheLastStopped) {
    Msg m = record("\xab\xcd\x01\x02\x03\x04\x09"s);
    uint16_t a1, a2;
    uint32_t b1, b2;
    ASSERT_EQ(qx_msg_unpack(m.get(), QX_MSG_FIELD_U16, &a1, QX_MSG_FIELD_END), 1);
    ASSERT_EQ(qx_msg_unpack(m.get(), QX_MSG_FIELD_U32, &b1, QX_MSG_FIELD_END), 1);
    // 2 + 4 bytes are taken; the last byte stays unread, so success does not require the payload
    // to be used up.
    EXPECT_EQ(m->rd_pos, 6);
    // Rewinding lets one call decode both fields again, which must give the same values as the two
    // separate calls.
    m->rd_pos = 0;
    ASSERT_EQ(
        qx_msg_unpack(m.get(), QX_MSG_FIELD_U16, &a2, QX_MSG_FIELD_U32, &b2, QX_MSG_FIELD_END), 1);
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(b1, b2);
    EXPECT_EQ(b1, 0x01020304u);
}

TEST(Unpack, StringsAreCutTerminatedAndSteppedOverWhole) {
    struct Case {
        const char *what;
        std::string payload;
        uint16_t rd_pos;
        // Bytes in the destination, terminator included, so at most size - 1 bytes of text are
        // copied.
        uint32_t size;
        int ok;
        uint16_t rd_end;
        std::string dst; // the whole buffer afterwards; it starts as size bytes of 'x'
    };
    // Strings are a big-endian U32 length and then the text. Besides the 0 after short text, the
    // buffer's last byte is set to 0 even on failure. With length 6 and size 4, 3 bytes are copied
    // and the cursor stands at 4 + 3 = 7; the other 3 must be there too, or the call fails at 7.
    // In the wrapping row the rest is 0xfffffffc, and 7 + 0xfffffffc is 3 in 32 bits, which would
    // seem to fit. The literals are split because "abc" would otherwise be read as further hex
    // digits.
    const Case cases[] = {
        {"text ends before the buffer: a 0 follows it",
         "\0\0\0\x03"
         "abc\0"s,
         0, 10, 1, 7, "abc\0xxxxx\0"s},
        {"a 0 byte inside the length",
         "\0\0\0\x04"
         "abc\0"s,
         0, 10, 1, 8, "abc\0\0xxxx\0"s},
        {"text fills the room exactly",
         "\0\0\0\x03"
         "abc"s,
         0, 4, 1, 7, "abc\0"s},
        {"cut to size - 1, stepped over whole",
         "\0\0\0\x06"
         "abcdef!"s,
         0, 4, 1, 10, "abc\0"s},
        {"empty string",
         "\0\0\0\0"
         "z"s,
         0, 10, 1, 4, "\0xxxxxxxx\0"s},
        {"one-byte buffer holds only the terminator",
         "\0\0\0\x03"
         "abc"s,
         0, 1, 1, 7, "\0"s},
        {"at a later cursor",
         "..\0\0\0\x02"
         "hi"s,
         2, 5, 1, 8, "hi\0x\0"s},
        {"no room for the length", "\0\0\0"s, 0, 5, 0, 0, "xxxx\0"s},
        {"text missing: its room is cleared",
         "\0\0\0\x14"
         "abcde"s,
         0, 10, 0, 4, std::string(10, '\0')},
        {"rest of a cut string missing",
         "\0\0\0\x06"
         "abcd"s,
         0, 4, 0, 7, "abc\0"s},
        {"a rest that would wrap 32 bits",
         "\xff\xff\xff\xff"
         "abcd"s,
         0, 4, 0, 7, "abc\0"s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Msg m = record(c.payload, c.rd_pos);
        // The string is exactly as long as the size passed, so comparing it whole also checks the
        // bytes the decoder should leave as 'x'.
        std::string dst(c.size, 'x');
        EXPECT_EQ(qx_msg_unpack(m.get(), QX_MSG_FIELD_STRING, c.size, dst.data(), QX_MSG_FIELD_END),
                  c.ok);
        EXPECT_EQ(m->rd_pos, c.rd_end);
        EXPECT_EQ(dst, c.dst);
    }
}

TEST(Unpack, NullStringDestinationChecksTheWholeString) {
    struct Case {
        std::string payload;
        uint32_t size;
        int ok;
        uint16_t rd_end;
    };
    // With no destination, size still splits the check in two, but no byte is set aside for a
    // terminator. For length 6, size 2 and 5 bytes of text, the first 2 pass and the cursor
    // reaches 6, then the other 4 do not fit in the 3 left. In the last row 5 + 0xfffffffd would
    // wrap to 2.
    const Case cases[] = {
        {"\0\0\0\x06"
         "abcdef"s,
         0, 1, 10},
        {"\0\0\0\x06"
         "abcdef"s,
         3, 1, 10},
        {"\0\0\0\x06"
         "abcde"s,
         0, 0, 4},
        {"\0\0\0\x06"
         "abcde"s,
         2, 0, 6},
        {"\xff\xff\xff\xfe"
         "ab"s,
         1, 0, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "size " << c.size << ", " << c.payload.size() << " bytes");
        Msg m = record(c.payload);
        EXPECT_EQ(qx_msg_unpack(m.get(), QX_MSG_FIELD_STRING, c.size, nullptr, QX_MSG_FIELD_END),
                  c.ok);
        EXPECT_EQ(m->rd_pos, c.rd_end);
    }
}

// A buffer of size 0 has no room even for the terminator: the field is stepped over as for a
// null destination, and not one byte around the pointer is written.
TEST(Unpack, StringIntoZeroSizeBufferWritesNothing) {
    struct Case {
        std::string payload;
        int ok;
        uint16_t rd_end;
    };
    // A length that can be read is consumed even if its text is short: 3 of 6 bytes present leaves
    // the cursor at 4. With only two bytes the length itself does not fit, so it stays at 0.
    const Case cases[] = {
        {"\0\0\0\x03"
         "abc"s,
         1, 7},
        {"\0\0\0\0"s, 1, 4},
        {"\0\0\0\x06"
         "abc"s,
         0, 4},
        {"\0\0"s, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.payload.size() << " bytes");
        Msg m = record(c.payload);
        // The pointer passed is the middle of this string, with 8 bytes on either side. A
        // terminator placed at size - 1 would fall outside the buffer when size is 0, and the byte
        // just before the pointer is watched too.
        std::string around(16, 'x');
        EXPECT_EQ(
            qx_msg_unpack(m.get(), QX_MSG_FIELD_STRING, 0u, around.data() + 8, QX_MSG_FIELD_END),
            c.ok);
        EXPECT_EQ(m->rd_pos, c.rd_end);
        EXPECT_EQ(around, std::string(16, 'x'));
    }
}

TEST(Unpack, BlocksCopyOrZeroFillWithoutMovingOnFailure) {
    Msg m = record("\x01\x02\x03\x04\x05\x06\x07\x08"s, 1);
    uint8_t dst[8];
    std::memset(dst, 0xee, sizeof dst);
    // 7 bytes remain from cursor 1, so a block of 8 fails. The whole destination is zeroed, with
    // no partial copy of the 7.
    EXPECT_EQ(qx_msg_unpack(m.get(), QX_MSG_FIELD_BLOCK, 8u, dst, QX_MSG_FIELD_END), 0);
    EXPECT_EQ(bytes_of(dst, 8), std::string(8, '\0'));
    EXPECT_EQ(m->rd_pos, 1);

    EXPECT_EQ(qx_msg_unpack(m.get(), QX_MSG_FIELD_BLOCK, 7u, dst, QX_MSG_FIELD_END), 1);
    // The final 0 is left from the failed call above; this one writes only 7 bytes.
    EXPECT_EQ(bytes_of(dst, 8), "\x02\x03\x04\x05\x06\x07\x08\x00"s);
    EXPECT_EQ(m->rd_pos, 8);

    // 2 + 0xffffffff is 1 in 32 bits, which would pass a plain comparison with len. The 3-byte
    // block then succeeds by itself, so the failure came from the huge one.
    m->rd_pos = 2;
    EXPECT_EQ(qx_msg_unpack(m.get(), QX_MSG_FIELD_BLOCK, 0xffffffffu, nullptr, QX_MSG_FIELD_BLOCK,
                            3u, nullptr, QX_MSG_FIELD_END),
              0)
        << "a size whose sum with the cursor wraps 32 bits must not fit";
    EXPECT_EQ(m->rd_pos, 2);
    EXPECT_EQ(qx_msg_unpack(m.get(), QX_MSG_FIELD_BLOCK, 3u, nullptr, QX_MSG_FIELD_END), 1);
    EXPECT_EQ(m->rd_pos, 5);
}

TEST(Unpack, EndCodesUnknownCodesAndNullRecords) {
    Msg m = record("\x00\x05"s);
    uint16_t v = 0;
    EXPECT_EQ(qx_msg_unpack(m.get(), 12u, QX_MSG_FIELD_END), 1);
    // Neither unknown code moves the cursor, so the U16 still reads from offset 0 and gives
    // 0x0005.
    EXPECT_EQ(qx_msg_unpack(m.get(), 11u, 0xffffffffu, QX_MSG_FIELD_U16, &v, QX_MSG_FIELD_END), 1)
        << "a code above 10 takes no argument with it";
    EXPECT_EQ(v, 5);

    // A null record acts like one with no payload: an empty field list succeeds and any field
    // fails with its usual clearing. The string keeps its 'x' bytes except the last, since no
    // length was read to say how much to clear.
    EXPECT_EQ(qx_msg_unpack(nullptr, QX_MSG_FIELD_END), 1);
    uint32_t n = 0xeeeeeeee;
    EXPECT_EQ(qx_msg_unpack(nullptr, QX_MSG_FIELD_U32, &n, QX_MSG_FIELD_END), 0);
    EXPECT_EQ(n, 0u);
    char s[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(qx_msg_unpack(nullptr, QX_MSG_FIELD_STRING, 4u, s, QX_MSG_FIELD_END), 0);
    EXPECT_EQ(bytes_of(s, 4), "xxx\0"s);
    uint8_t b[2] = {1, 1};
    EXPECT_EQ(qx_msg_unpack(nullptr, QX_MSG_FIELD_BLOCK, 2u, b, QX_MSG_FIELD_END), 0);
    EXPECT_EQ(bytes_of(b, 2), "\0\0"s);
}

// The typed front accepts exactly the integer destinations and picks the code from the type.
template <class T>
constexpr bool takes_field = requires(T *p) {
    // The expression is only checked for validity, never run, so a rejected type yields false
    // instead of a compile error and can be tested below.
    qx::msg_field(p);
};

// unsigned long long is listed as well because on some platforms uint64_t is unsigned long, a
// distinct type of the same width.
static_assert(takes_field<uint8_t> && takes_field<int16_t> && takes_field<uint32_t> &&
              takes_field<int64_t> && takes_field<unsigned long long>);
// char, bool and char16_t are refused although their sizes match a field's, and a const
// destination is refused because the decoder writes through it.
static_assert(!takes_field<float> && !takes_field<double> && !takes_field<char> &&
              !takes_field<bool> && !takes_field<const uint16_t> && !takes_field<char16_t> &&
              !takes_field<qx_msg_t>);
static_assert(qx::msg_field_code<uint8_t>() == QX_MSG_FIELD_U8 &&
              qx::msg_field_code<int8_t>() == QX_MSG_FIELD_I8 &&
              qx::msg_field_code<uint16_t>() == QX_MSG_FIELD_U16 &&
              qx::msg_field_code<int32_t>() == QX_MSG_FIELD_I32 &&
              qx::msg_field_code<long long>() == QX_MSG_FIELD_I64);
template <class P>
constexpr bool takes_string = requires(P p) {
    qx::msg_string(p, 4u);
};
template <class... A>
constexpr bool makes_call = requires(A... a) {
    qx::msg_unpack(nullptr, a...);
};

// const char * is refused because the text is written into the buffer.
static_assert(takes_string<char *> && !takes_string<int *> && !takes_string<const char *>);
// A bare code or a plain tuple of code and pointer is refused, so a raw argument list cannot slip
// in through the typed front.
static_assert(makes_call<qx::msg_entry<void *>> && !makes_call<uint32_t> &&
                  !makes_call<std::tuple<uint32_t, void *>>,
              "only descriptors make entries");

TEST(Unpack, TypedFrontMakesTheSameCall) {
    // The fields end at offsets 2, 6, 12, 13, 21, 28 and 30: id, delta, the string "ok" with its
    // length, flags, stamp, the string "xyz" with its length, and two tail bytes.
    const std::string payload = "\x00\x07\xff\xff\xff\xfe\x00\x00\x00\x02ok\x09\x00\x00\x00\x00"
                                "\x00\x00\x00\x01\x00\x00\x00\x03xyz\xaa\xbb"s;
    Msg m = record(payload);
    uint16_t id = 0;
    int32_t delta = 0;
    char name[8];
    uint8_t flags = 0;
    uint64_t stamp = 0;
    uint8_t tail[2] = {};
    EXPECT_EQ(qx::msg_unpack(m.get(), qx::msg_field(&id), qx::msg_field(&delta),
                             qx::msg_string(name), qx::msg_field(&flags), qx::msg_field(&stamp),
                             qx::msg_skip_string(), qx::msg_block(tail, 2)),
              1);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(delta, -2);
    EXPECT_STREQ(name, "ok");
    EXPECT_EQ(flags, 9);
    EXPECT_EQ(stamp, 1u);
    EXPECT_EQ(bytes_of(tail, 2), "\xaa\xbb"s);
    EXPECT_EQ(m->rd_pos, payload.size());

    // The second pass steps over the same bytes with no destinations. The block of 9 covers flags
    // and stamp together, from 12 to 21; the string then ends at 28, and a block of 3 would need
    // 31 of the 30 bytes.
    m->rd_pos = 0;
    EXPECT_EQ(qx::msg_unpack(m.get(), qx::msg_skip<uint16_t>(), qx::msg_skip<int32_t>(),
                             qx::msg_skip_string(), qx::msg_skip_block(9), qx::msg_skip_string(),
                             qx::msg_skip_block(3)),
              0);
    EXPECT_EQ(m->rd_pos, payload.size() - 2) << "the last block is one byte short";
}

} // namespace
