// The library's hex codec, percent-encoding, the number parsers and the hex dumps.
#include "support.h"

#include <qxmsg/malloc.h>
#include <qxmsg/strutil.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

std::string hex_of(const std::string &bytes) {
    // Copying through get() reads up to the NUL the encoder writes. No length is needed, because
    // hex text has no NUL of its own, even for zero bytes: "\0" encodes as "00".
    qx::block_ptr<char> out(
        qx_hex_encode("test", bytes.data(), static_cast<uint32_t>(bytes.size())));
    return out.get();
}

// The decoded bytes, or nullopt when the decoder refuses.
std::optional<std::string> unhex(const char *hex) {
    qx::block_ptr<char> out(static_cast<char *>(qx_hex_decode("test", hex)));
    // The length comes from the hex text, two characters a byte, since decoded data may hold NULs:
    // "1400" gives the two bytes 'A' and 0, where a plain C string copy would stop after the
    // first.
    return out ? std::optional<std::string>(std::string(out.get(), std::strlen(hex) / 2))
               : std::nullopt;
}

// ---- hex codec ---------------------------------------------------------------------------

TEST(HexCodec, EncodesLowNibbleFirstAndDecodesBack) {
    struct Case {
        std::string bytes;
        const char *hex;
    };
    // Each nibble becomes the character '0' + nibble, low nibble first, so 10 to 15 come out as
    // ':' to '?'. 0xAB gives 11 then 10, hence ";:", and 0x12 gives "21". Byte strings holding a
    // NUL need the explicit length, or the literal would end there.
    const Case cases[] = {
        {std::string("\x00\xFF\x12", 3), "00??21"},
        {"\xAB", ";:"},
        {std::string("A\0", 2), "1400"},
        {"", ""},
        {"\x0F\xF0", "?00?"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hex_of(c.bytes), c.hex);
        EXPECT_EQ(unhex(c.hex), c.bytes) << c.hex;
    }
}

TEST(HexCodec, EncodesStringsWithTheirTerminator) {
    qx::block_ptr<char> a(qx_hex_encode_str("test", "A"));
    EXPECT_STREQ(a.get(), "1400");
    // A null string encodes like an empty one: the terminator is still there as a single zero
    // byte, so the result is "00" and not "".
    qx::block_ptr<char> null(qx_hex_encode_str("test", nullptr));
    EXPECT_STREQ(null.get(), "00");
    EXPECT_EQ(unhex(a.get()), std::string("A\0", 2));
}

TEST(HexCodec, DecodeRefusesOddLengthsAndForeignCharacters) {
    // '/' and '@' are the direct neighbours of the accepted range '0' to '?', so they catch a
    // bound that is off by one. They are tried in both positions and in a later pair. The 'a'
    // shows that ordinary hex letters are refused too.
    for (const char *hex : {"0", "000", "0@", "/0", "@0", "00/?", "0a", "0 "})
        EXPECT_EQ(unhex(hex), std::nullopt) << '"' << hex << '"';
    // The empty string is a valid zero-length block, not a refusal.
    qx::block_ptr<char> empty(static_cast<char *>(qx_hex_decode("test", "")));
    EXPECT_NE(empty, nullptr);
}

TEST(HexCodec, RoundTripsRandomBytes) {
    const qxtest::Seed seed;
    std::mt19937 rng(seed.value());
    for (int round = 0; round < 200; round++) {
        // Lengths start at 0 so the empty block takes part. The bytes may include NULs, which is
        // why every comparison below works on sized strings.
        std::string bytes(std::uniform_int_distribution<size_t>(0, 300)(rng), '\0');
        for (char &b : bytes)
            b = static_cast<char>(rng());
        std::string hex = hex_of(bytes);
        ASSERT_EQ(hex.size(), 2 * bytes.size());
        ASSERT_EQ(hex.find_first_not_of("0123456789:;<=>?"), std::string::npos) << hex;
        ASSERT_EQ(unhex(hex.c_str()), bytes);
    }
}

// ---- percent-encoding --------------------------------------------------------------------

std::string percent(const std::string &src) {
    // The worst case is three characters for each source byte, plus the terminator. The '#' filler
    // lets the check below tell a terminator that was written from memory that was merely zero to
    // begin with.
    std::string dst(3 * src.size() + 1, '#');
    qx_percent_encode(dst.data(), src.data(), static_cast<uint32_t>(src.size()));
    EXPECT_NE(dst.find('\0'), std::string::npos) << "no terminator";
    // The last NUL is the terminator, since only filler follows it; an earlier one may be copied
    // data. For "a\0?" the buffer holds a, NUL, %3F, NUL, then '#', and cutting at the first NUL
    // would return just "a".
    return dst.substr(0, dst.rfind('\0'));
}

TEST(PercentEncode, EscapesTheSetOnly) {
    struct Case {
        std::string src, encoded;
    };
    const Case cases[] = {
        {"a b", "a%20b"},
        {"50%", "50%25"},
        {"a,b~c", "a,b~c"},
        {"?", "%3F"},
        {"\"", "\""},
        {"", ""},
        {"{|}\\", "%7B%7C%7D%5C"},
        {std::string("a\0?", 3), std::string("a\0%3F", 5)}, // NUL is copied, not escaped
        {"\xE9\x7F", "\xE9\x7F"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(percent(c.src), c.encoded);
}

TEST(PercentEncode, SetIsExactlyTheListedPunctuation) {
    EXPECT_STREQ(qx_percent_set, " !?#$%&'()*+-./:;<=>?@[\\]^_`{|}");
    // These are the same characters as in qx_percent_set, where '?' stands twice; here it is
    // written once. The double quote, the comma and '~' are the ASCII punctuation missing from
    // both.
    const std::string escaped = " !#$%&'()*+-./:;<=>?@[\\]^_`{|}";
    // Zero is left out because it is copied unchanged, which the table above covers. Running to
    // 255 also proves that control characters, letters, digits and bytes from 0x80 up stay as they
    // are.
    for (int b = 1; b < 256; b++) {
        std::string src(1, static_cast<char>(b));
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", b);
        EXPECT_EQ(percent(src), escaped.find(static_cast<char>(b)) != std::string::npos ? hex : src)
            << "byte " << b;
    }
}

// ---- number parsing ----------------------------------------------------------------------

struct NumberCase {
    const char *str;
    uint32_t base;
    uint64_t value; // the 64-bit result; the 32-bit forms give it cut to 32 bits
    size_t end;     // where endp must point
};

TEST(Numbers, UnsignedParsersDetectTheBaseAndWrap) {
    // Base 0 picks 16 after "0x", 8 after a leading '0' and 10 otherwise. So "019" is octal and
    // stops at the 9 with value 1. Values wrap modulo 2^64 while all digits are still consumed:
    // 99999999999999999999 less five times 2^64 is 7766279631452241919.
    const NumberCase cases[] = {
        {"0x1f", 0, 31, 4},
        {"0X1F", 0, 31, 4},
        {"017", 0, 15, 3},
        {"019", 0, 1, 2},
        {"0xg", 0, 0, 1},
        {"0x", 0, 0, 1},
        {"0", 0, 0, 1},
        {"", 0, 0, 0},
        {"123abc", 0, 123, 3},
        {"0xg", 16, 0, 2}, // the prefix is passed even with no digit after it
        {"0x1F", 16, 31, 4},
        {"ff", 16, 255, 2},
        {"ff", 10, 0, 0},
        {"101", 2, 5, 3},
        {"12", 2, 1, 1},
        {"7a", 8, 7, 1},
        {"fg", 36, 15, 1}, // only 0-9, a-f and A-F are ever digits
        {" 1", 0, 0, 0},   // no white space skipped
        {"+1", 0, 0, 0},   // no sign
        {"-1", 10, 0, 0},
        {"4294967295", 10, 4294967295u, 10},
        {"4294967296", 10, 4294967296u, 10},
        {"0xffffffffffffffff", 0, UINT64_MAX, 18},
        {"18446744073709551616", 10, 0, 20},
        {"99999999999999999999", 10, 7766279631452241919u, 20},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(std::string(c.str) + " base " + std::to_string(c.base));
        char *end = nullptr;
        EXPECT_EQ(qx_strtoull(c.str, &end, c.base), c.value);
        EXPECT_EQ(end, c.str + c.end);
        // Clearing the pointer between calls keeps the 64-bit parser's result from passing as the
        // 32-bit parser's own.
        end = nullptr;
        EXPECT_EQ(qx_strtoul(c.str, &end, c.base), static_cast<uint32_t>(c.value));
        EXPECT_EQ(end, c.str + c.end);
        // A null endp must be accepted and must not change the value.
        EXPECT_EQ(qx_strtoul(c.str, nullptr, c.base), static_cast<uint32_t>(c.value));
    }
}

TEST(Numbers, SignedParsersNegateTheRest) {
    struct Case {
        const char *str;
        int64_t value64;
        int32_t value32;
        size_t end;
    };
    // One '-' is taken first and base detection starts after it, so "-017" is octal 15 negated.
    // The sign counts as consumed even with no digits behind it, hence end 1 for "-". The 32-bit
    // value is the low half of the 64-bit one: 2^63 has only zeros there and gives 0.
    const Case cases[] = {
        {"-0x10", -16, -16, 5},
        {"--1", 0, 0, 1},
        {"-", 0, 0, 1},
        {"-017", -15, -15, 4},
        {"7", 7, 7, 1},
        {"-2147483648", -2147483648LL, INT32_MIN, 11},
        {"2147483648", 2147483648LL, INT32_MIN, 10}, // wraps instead of saturating
        {"4294967295", 4294967295LL, -1, 10},
        {"-9223372036854775808", INT64_MIN, 0, 20},
        {"9223372036854775808", INT64_MIN, 0, 19},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.str);
        char *end = nullptr;
        EXPECT_EQ(qx_strtoll(c.str, &end, 0), c.value64);
        EXPECT_EQ(end, c.str + c.end);
        end = nullptr;
        EXPECT_EQ(qx_strtol(c.str, &end, 0), c.value32);
        EXPECT_EQ(end, c.str + c.end);
    }
}

// Where the C library's parsers behave otherwise, and the reason is a documented rule.
TEST(Numbers, DifferFromTheCLibraryOnlyAsDocumented) {
    char *end;
    EXPECT_EQ(std::strtoul(" 7", nullptr, 10), 7u);
    EXPECT_EQ(qx_strtoul(" 7", nullptr, 10), 0u) << "no white space skipped";
    EXPECT_EQ(std::strtoul("+7", nullptr, 10), 7u);
    EXPECT_EQ(qx_strtoul("+7", nullptr, 10), 0u) << "no plus sign";
    // The C library negates in unsigned long, so -7 becomes ULONG_MAX + 1 - 7, which is ULONG_MAX
    // - 6.
    EXPECT_EQ(std::strtoul("-7", nullptr, 10), ULONG_MAX - 6);
    EXPECT_EQ(qx_strtoul("-7", nullptr, 10), 0u) << "no minus sign on the unsigned form";
    // The C library sets errno on a range error but does not clear it on success, so a stale value
    // has to be removed first. The number is 2^64 + 1: strtoull saturates, qx_strtoull keeps the
    // remainder 1.
    errno = 0;
    EXPECT_EQ(std::strtoull("18446744073709551617", nullptr, 10), ULLONG_MAX);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(qx_strtoull("18446744073709551617", nullptr, 10), 1u) << "wraps";
    const char *bare = "0xg";
    std::strtoul(bare, &end, 16);
    // Without a hex digit after the 'x', the C library takes only the "0" as the number and leaves
    // the end at the 'x'.
    EXPECT_EQ(end, bare + 1);
    qx_strtoul(bare, &end, 16);
    EXPECT_EQ(end, bare + 2) << "base 16 always passes the prefix";
    const char *dash = "--1";
    std::strtol(dash, &end, 0);
    // With no number found the C library returns the start of the string, while qx_strtol has
    // already moved past the first '-'.
    EXPECT_EQ(end, dash);
    qx_strtol(dash, &end, 0);
    EXPECT_EQ(end, dash + 1) << "the rest after '-' is parsed as it stands";
}

// Digit strings with the prefixes the base detection looks at, and a tail that stops them.
std::string number_text(std::mt19937 &rng, uint32_t base) {
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    // The empty prefix stands twice, so two texts in five begin straight with digits and the rest
    // exercise the detection of octal and hex.
    static const char *const prefixes[] = {"", "", "0", "0x", "0X"};
    std::string s = prefixes[pick(5)];
    static const char digits[] = "0123456789abcdefABCDEF";
    // Up to 21 digits are enough to overflow 64 bits in base 10 and 16. The first 16 entries of
    // the digit table are in value order, so an index below the base gives a valid digit. Three
    // draws in four are limited that way; base 0 always draws from all 22.
    for (int n = pick(22); n > 0; n--) {
        // Mostly digits valid in the base, sometimes any hex digit.
        int limit = base >= 2 && base <= 16 && pick(4) ? static_cast<int>(base) : 22;
        s += digits[pick(limit)];
    }
    // The tail comes last, so a space or '-' cannot stand before digits, where the two libraries
    // differ on purpose. The insertion below turns "0xg" in base 16 into "0x1g". Reading s[2] is
    // fine for a two-character string, as it yields the terminating NUL.
    s += "xg9 -"[pick(5)];
    // Base 16 takes "0x" even with no hex digit after it, the C library does not: a case of
    // its own above.
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && !std::isxdigit(s[2]))
        s.insert(2, "1");
    return s;
}

TEST(Numbers, AgreeWithTheCLibraryWithinRange) {
    const qxtest::Seed seed;
    std::mt19937 rng(seed.value());
    static const uint32_t bases[] = {0, 2, 3, 7, 8, 10, 12, 16};
    for (int round = 0; round < 20000; round++) {
        uint32_t base = bases[rng() % std::size(bases)];
        bool negative = rng() % 4 == 0;
        // Appended, not prepended: GCC's -O3 reports a false -Wrestrict for the latter.
        std::string text = negative ? "-" : "";
        text += number_text(rng, base);
        const char *s = text.c_str();
        SCOPED_TRACE(text + " base " + std::to_string(base));
        char *c_end, *qx_end;
        errno = 0;
        if (!negative) {
            unsigned long long u = std::strtoull(s, &c_end, static_cast<int>(base));
            // Out of range the C library saturates and qx_strtoull wraps, so the values are
            // compared only when errno stayed 0. The end pointers must agree either way, because
            // both consume every digit.
            bool in_range = errno == 0;
            uint64_t qx64 = qx_strtoull(s, &qx_end, base);
            ASSERT_EQ(qx_end, c_end);
            if (in_range) {
                ASSERT_EQ(qx64, u);
            }
            // The 32-bit form is held against the 64-bit result and not the C library's, so its
            // wrapping is checked on overflowing input as well.
            ASSERT_EQ(qx_strtoul(s, &qx_end, base), static_cast<uint32_t>(qx64));
            ASSERT_EQ(qx_end, c_end);
        } else {
            long long v = std::strtoll(s, &c_end, static_cast<int>(base));
            bool in_range = errno == 0;
            int64_t qx64 = qx_strtoll(s, &qx_end, base);
            if (c_end != s) { // a bare '-' is the documented difference above
                ASSERT_EQ(qx_end, c_end);
            }
            if (in_range) {
                ASSERT_EQ(qx64, v);
            }
            ASSERT_EQ(qx_strtol(s, nullptr, base), static_cast<int32_t>(qx64));
        }
    }
}

// ---- hex dumps ---------------------------------------------------------------------------

int collect(const char *line, void *user) {
    // The user pointer is the vector that dump passes in. Each line is copied into a string of its
    // own, so nothing depends on the buffer after the callback returns.
    static_cast<std::vector<std::string> *>(user)->push_back(line);
    return 0;
}

std::vector<std::string> dump(const std::string &bytes, int len) {
    std::vector<std::string> lines;
    // The length is separate from the string's size so that tests can pass zero or a negative
    // number with real data behind it.
    qx_hexdump(bytes.data(), len, collect, &lines);
    return lines;
}
std::vector<std::string> dump(const std::string &bytes) {
    return dump(bytes, static_cast<int>(bytes.size()));
}

std::string spaces(size_t n) {
    return std::string(n, ' ');
}

TEST(HexDump, LinesHaveTheFixedColumns) {
    using Lines = std::vector<std::string>;
    struct Case {
        std::string bytes;
        Lines lines;
    };
    // The hex area is 42 characters wide: 32 digits, a space after each pair of bytes, one more
    // after the eighth byte and one before the text. One byte uses two of them, leaving 40 spaces;
    // eight bytes use 19, leaving 23. The text has its own gap after the eighth character, even
    // when nothing follows it.
    const Case cases[] = {
        {"", {}},
        {"Hello, world!\n\x01\xff",
         {"00000000: 4865 6c6c 6f2c 2077  6f72 6c64 210a 01ff  Hello, w orld!..."}},
        {"a", {"00000000: 61" + spaces(40) + "a"}},
        {"abcdefgh", {"00000000: 6162 6364 6566 6768" + spaces(23) + "abcdefgh "}},
        {"abcdefghi", {"00000000: 6162 6364 6566 6768  69" + spaces(19) + "abcdefgh i"}},
        {"0123456789abcdefYZ",
         {"00000000: 3031 3233 3435 3637  3839 6162 6364 6566  01234567 89abcdef",
          "00000010: 595a" + spaces(38) + "YZ"}},
        {std::string("\x00\x1f\x20\x7e\x7f\x80\xff", 7),
         {"00000000: 001f 207e 7f80 ff" + spaces(25) + ".. ~..."}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dump(c.bytes), c.lines);
    // 10 for the offset, 42 for the hex area, 16 characters of text and the gap in the middle make
    // 69.
    EXPECT_EQ(dump("0123456789abcdef")[0].size(), 69u);
}

TEST(HexDump, NothingForEmptyOrNegativeLengths) {
    EXPECT_TRUE(dump("abc", 0).empty());
    EXPECT_TRUE(dump("abc", -1).empty());
    EXPECT_TRUE(dump("abc", INT_MIN).empty());
}

TEST(HexDump, OffsetsCountFromTheStart) {
    // 65553 bytes make 4097 full lines and one of a single byte. The last offset is 65552, or
    // 0x10010, so the run carries into the fifth hex digit of the offset.
    std::string bytes(65536 + 17, 'x');
    std::vector<std::string> lines = dump(bytes);
    ASSERT_EQ(lines.size(), 4098u);
    for (size_t i = 0; i < lines.size(); i++) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%08zx: 78", 16 * i);
        ASSERT_EQ(lines[i].substr(0, 12), prefix);
    }
    EXPECT_EQ(lines.back(), "00010010: 78" + spaces(40) + "x");
}

// The layout column by column, as plainly as it can be written.
std::string model_line(const unsigned char *bytes, int m, uint32_t offset) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08x: ", offset);
    std::string line = digits;
    for (int k = 0; k < 16; k++) {
        if (k < m) {
            std::snprintf(digits, sizeof digits, "%02x", bytes[k]);
            line += digits;
        } else {
            // Missing bytes are padded and still get the separators below, so the text starts at
            // column 52 whatever the length of the line.
            line += "  ";
        }
        line += k % 2 ? " " : "";
        line += k == 7 ? " " : "";
    }
    line += ' ';
    for (int k = 0; k < m; k++) {
        line += bytes[k] >= 0x20 && bytes[k] <= 0x7E ? static_cast<char>(bytes[k]) : '.';
        line += k == 7 ? " " : "";
    }
    return line;
}

std::vector<std::string> model_dump(const std::string &bytes) {
    std::vector<std::string> lines;
    // Unsigned bytes matter in model_line: a negative char would print through "%02x" as ffffffff
    // instead of ff, and would fail the test for printable characters.
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    for (size_t off = 0; off < bytes.size(); off += 16)
        lines.push_back(model_line(data + off,
                                   static_cast<int>(std::min<size_t>(16, bytes.size() - off)),
                                   static_cast<uint32_t>(off)));
    return lines;
}

// Every byte value in every column, and every length of a last line.
TEST(HexDump, MatchesAPlainModelForEveryByteAndLength) {
    std::string all(256, '\0');
    for (int b = 0; b < 256; b++)
        all[static_cast<size_t>(b)] = static_cast<char>(b);
    const qxtest::Seed seed;
    std::mt19937 rng(static_cast<uint32_t>(seed.value()));
    for (int shift = 0; shift < 16; shift++) {
        // Dropping the first bytes moves byte v to column (v - shift) mod 16, and the whole copy
        // behind supplies the dropped ones in the same column. With shift 5, byte 3 lands at
        // position 254, column 14. Over 16 shifts each value visits each column.
        const std::string bytes = all.substr(static_cast<size_t>(shift)) + all;
        ASSERT_EQ(dump(bytes), model_dump(bytes)) << "rotated by " << shift;
    }
    for (size_t len = 0; len <= 100; len++) {
        std::string bytes(len, '\0');
        for (char &c : bytes)
            c = static_cast<char>(rng());
        ASSERT_EQ(dump(bytes), model_dump(bytes)) << "length " << len;
    }
}

// qx_hexdump_text into a block of exactly its length from the allocator, so that a write
// past it is caught where the sanitizers run.
std::string dump_text(const std::string &bytes, const char *indent) {
    const int len = static_cast<int>(bytes.size());
    // The first call only measures: with a cap of 0 nothing is written, so a null buffer is
    // allowed. The second call must report the same length. The text has no NUL, so the result is
    // built from n.
    const size_t n = qx_hexdump_text(nullptr, 0, bytes.data(), len, indent);
    std::unique_ptr<char[]> block(new char[n ? n : 1]);
    EXPECT_EQ(qx_hexdump_text(block.get(), n, bytes.data(), len, indent), n);
    return std::string(block.get(), n);
}

TEST(HexDumpText, IsTheDumpsLinesEachIndentedAndEnded) {
    const qxtest::Seed seed;
    std::mt19937 rng(static_cast<uint32_t>(seed.value()));
    const char *const indents[] = {
        nullptr,    "",          "  ",
        "1 > ... ", "12 > ... ", "an indent longer than any word the dump writes at once: "};
    // The lengths sit around the gap after eight bytes and the line end at sixteen, and reach
    // 65553 for an offset of five hex digits. The expected text is built from qx_hexdump's lines,
    // so the two forms are checked against each other.
    const size_t lengths[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 255, 4096, 4101, 65553};
    for (const char *indent : indents) {
        for (size_t len : lengths) {
            std::string bytes(len, '\0');
            for (char &c : bytes)
                c = static_cast<char>(rng());
            std::string expected;
            for (const std::string &line : dump(bytes))
                expected += (indent ? indent : "") + line + "\n";
            ASSERT_EQ(dump_text(bytes, indent), expected)
                << "length " << len << ", indent '" << (indent ? indent : "(null)") << "'";
        }
    }
}

TEST(HexDumpText, WritesNothingUnlessAllOfItFits) {
    const std::string bytes = "0123456789abcdefYZ";
    const std::string text = "  00000000: 3031 3233 3435 3637  3839 6162 6364 6566  01234567 "
                             "89abcdef\n  00000010: 595a" +
                             spaces(38) + "YZ\n";
    ASSERT_EQ(qx_hexdump_text(nullptr, 0, bytes.data(), 18, "  "), text.size());
    // The extra '#' at the end is a guard: it must survive the exact fit, where a terminator would
    // overwrite it.
    std::string out(text.size() + 1, '#');
    // The full length is returned even when nothing is written, so a caller can tell failure by a
    // result above its cap.
    EXPECT_EQ(qx_hexdump_text(out.data(), text.size() - 1, bytes.data(), 18, "  "), text.size());
    EXPECT_EQ(out, std::string(text.size() + 1, '#')) << "a cap one short writes nothing";
    EXPECT_EQ(qx_hexdump_text(out.data(), text.size(), bytes.data(), 18, "  "), text.size());
    EXPECT_EQ(out, text + "#") << "no NUL, nothing past the text";
    for (int len : {0, -1, INT_MIN}) {
        out.assign(4, '#');
        EXPECT_EQ(qx_hexdump_text(out.data(), out.size(), bytes.data(), len, "  "), 0u);
        EXPECT_EQ(out, "####");
    }
}

// The length of the largest dump, past 2^32 characters, comes from arithmetic alone: the data
// is not read when the text does not fit.
TEST(HexDumpText, LengthsPastFourGibibytes) {
    if (sizeof(size_t) < 8)
        GTEST_SKIP() << "a 32-bit size_t";
    const char byte = 'x';
    // INT_MAX bytes: 134217727 whole lines, then one of 15 bytes, 68 characters.
    const uint64_t whole = INT_MAX / 16;
    // A whole line is 69 characters and a newline, 70, or 72 with the indent of two. The product
    // is about 9.66 * 10^9, beyond 32 bits, and is computed in uint64_t because whole has that
    // type. Only one byte really exists behind the pointer.
    EXPECT_EQ(qx_hexdump_text(nullptr, 0, &byte, INT_MAX, "  "), whole * 72 + 2 + 68 + 1);
    EXPECT_EQ(qx_hexdump_text(nullptr, 0, &byte, INT_MAX, nullptr), whole * 70 + 68 + 1);
    EXPECT_EQ(qx_hexdump_text(nullptr, 0, &byte, 16, nullptr), 70u);
}

TEST(HexDump, ToTheLogAtTheGivenAreaAndLevelUngated) {
    qxtest::LogState saved;
    qx_log_set_all_levels(QX_LOG_EMERGENCY); // call-site thresholds are not consulted
    qx_log_set_print_level(QX_LOG_VERBOSE);
    {
        qxtest::StderrCapture err;
        qx_log_hexdump(QX_LOG_GENERAL, QX_LOG_DEBUG, "YZ", 2);
        qx_log_hexdump(5, QX_LOG_ERROR, "0123456789abcdef", 16);
        EXPECT_EQ(err.text(), "[General:Debug] 00000000: 595a" + spaces(38) +
                                  "YZ\n"
                                  "[TCP:Error] 00000000: 3031 3233 3435 3637  3839 6162 6364 "
                                  "6566  01234567 89abcdef\n");
    }
    // The same debug dump that was printed above is now below the print level and must leave no
    // output, not even the prefix.
    qx_log_set_print_level(QX_LOG_INFO);
    qxtest::StderrCapture err;
    qx_log_hexdump(QX_LOG_GENERAL, QX_LOG_DEBUG, "YZ", 2);
    EXPECT_EQ(err.text(), "") << "the print level still decides";
}

} // namespace
