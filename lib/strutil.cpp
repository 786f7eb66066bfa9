// Text utilities: the in-place tokenizer, small string functions and the Latin-1 class table,
// the library's hex codec, percent-encoding, number parsing and hex dumps. Everything here is
// stateless apart from constant tables, so it is reentrant; the tokenizer never allocates.
#define QX_UNIT "strutil"
#include <qxmsg/strutil.h>

#include <qxmsg/log.h>
#include <qxmsg/malloc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

// ---- character classes -------------------------------------------------------------------

namespace {

struct ClassRange {
    unsigned lo, hi;
    uint8_t bits;
};

constexpr uint8_t kCntrlSpace = QX_CT_CNTRL | QX_CT_SPACE;
constexpr uint8_t kHardSpace = QX_CT_SPACE | QX_CT_HARDSPACE;
constexpr uint8_t kUpperHex = QX_CT_UPPER | QX_CT_HEX;
constexpr uint8_t kLowerHex = QX_CT_LOWER | QX_CT_HEX;

// Byte values not covered (0x80-0x9F) have no class.
constexpr ClassRange kClassRanges[] = {
    {0x00, 0x08, QX_CT_CNTRL}, {0x09, 0x0D, kCntrlSpace}, {0x0E, 0x1F, QX_CT_CNTRL},
    {0x20, 0x20, kHardSpace},  {0x21, 0x2F, QX_CT_PUNCT}, {0x30, 0x39, QX_CT_DIGIT},
    {0x3A, 0x40, QX_CT_PUNCT}, {0x41, 0x46, kUpperHex},   {0x47, 0x5A, QX_CT_UPPER},
    {0x5B, 0x60, QX_CT_PUNCT}, {0x61, 0x66, kLowerHex},   {0x67, 0x7A, QX_CT_LOWER},
    {0x7B, 0x7E, QX_CT_PUNCT}, {0x7F, 0x7F, QX_CT_CNTRL}, {0xA0, 0xA0, kHardSpace},
    {0xA1, 0xBF, QX_CT_PUNCT}, {0xC0, 0xD6, QX_CT_UPPER}, {0xD7, 0xD7, QX_CT_PUNCT},
    {0xD8, 0xDE, QX_CT_UPPER}, {0xDF, 0xF6, QX_CT_LOWER}, {0xF7, 0xF7, QX_CT_PUNCT},
    {0xF8, 0xFF, QX_CT_LOWER},
};

constexpr uint8_t class_of(unsigned byte) {
    for (const ClassRange &r : kClassRanges)
        if (byte >= r.lo && byte <= r.hi)
            return r.bits;
    return 0;
}

} // namespace

// The table is spelled out by expanding class_of over every byte value at compile time.
#define QX_CT4(b) class_of(b), class_of((b) + 1), class_of((b) + 2), class_of((b) + 3)
#define QX_CT16(b) QX_CT4(b), QX_CT4((b) + 4), QX_CT4((b) + 8), QX_CT4((b) + 12)
#define QX_CT64(b) QX_CT16(b), QX_CT16((b) + 16), QX_CT16((b) + 32), QX_CT16((b) + 48)
extern "C" constexpr uint8_t qx_ctype[256] = {QX_CT64(0), QX_CT64(64), QX_CT64(128), QX_CT64(192)};
#undef QX_CT64
#undef QX_CT16
#undef QX_CT4

static_assert(qx_ctype[0x00] == 0x08 && qx_ctype[0x09] == 0x28 && qx_ctype[0x20] == 0xA0);
static_assert(qx_ctype[0x30] == 0x04 && qx_ctype[0x46] == 0x41 && qx_ctype[0x67] == 0x02);
static_assert(qx_ctype[0x7F] == 0x08 && qx_ctype[0x80] == 0 && qx_ctype[0x9F] == 0);
static_assert(qx_ctype[0xA0] == 0xA0 && qx_ctype[0xD7] == 0x10 && qx_ctype[0xDF] == 0x02);
static_assert(qx_ctype[0xF7] == 0x10 && qx_ctype[0xFF] == 0x02);

// Stored as a string of 31 characters; '?' stands in it twice.
extern "C" constexpr char qx_percent_set[] = " !?#$%&'()*+-./:;<=>?@[\\]^_`{|}";
static_assert(sizeof qx_percent_set == 32);

namespace {

uint8_t class_bits(char c) {
    return qx_ctype[static_cast<unsigned char>(c)];
}

bool is_hex_digit(char c) {
    return class_bits(c) & (QX_CT_DIGIT | QX_CT_HEX);
}

unsigned char fold_lower(unsigned char c) {
    return qx_ctype[c] & QX_CT_UPPER ? static_cast<unsigned char>(c + 0x20) : c;
}

char fold_upper(char c) {
    return class_bits(c) & QX_CT_LOWER ? static_cast<char>(c - 0x20) : c;
}

} // namespace

// ---- tokenizer ---------------------------------------------------------------------------

namespace {

int slot_of(int idx) {
    return idx % QX_SPLIT_SLOTS;
}

// A NUL separator would match the terminator and lead the scan past the string: it matches
// nothing instead, so the whole string is one token.
char *find_sep(char *p, char sep) {
    return sep ? std::strchr(p, sep) : nullptr;
}

// Moves cur past n separators; the caller guarantees they exist (n tokens lie before count).
void skip_tokens(qx_split_t *rec, int n) {
    for (; n > 0; n--)
        rec->cur = find_sep(rec->cur, rec->sep) + 1;
}

// The window's end for a window starting at idx, min(count, idx + 50) without overflow.
int window_end(const qx_split_t *rec, int idx) {
    return rec->count - idx < QX_SPLIT_SLOTS ? rec->count : idx + QX_SPLIT_SLOTS;
}

} // namespace

extern "C" {

int qx_split_init(char *str, qx_split_t *rec, char sep, int max) {
    std::memset(rec, 0, sizeof *rec);
    rec->base = rec->cur = str;
    rec->sep = sep;
    if (!str)
        return 0;
    int n = qx_strcount(str, sep);
    if (max > 0 && n > max - 1)
        n = max - 1;
    rec->count = n;
    return qx_split_fill(rec, 0, n < QX_SPLIT_WINDOW ? n : QX_SPLIT_WINDOW);
}

int qx_split_fill(qx_split_t *rec, int start, int end) {
    rec->first = rec->last = start;
    int i = start;
    for (;;) {
        rec->tok[slot_of(i)] = rec->cur;
        // The slot past a full window holds the unsplit rest; `last` stops before it.
        if (i - start >= QX_SPLIT_WINDOW)
            return i;
        rec->last = i++;
        char *s = find_sep(rec->cur, rec->sep);
        rec->cut[slot_of(i - 1)] = s;
        if (!s)
            return i;
        *s = '\0';
        rec->cur = s + 1;
        if (i > end)
            return i;
    }
}

char *qx_split_get(qx_split_t *rec, int idx) {
    if (!rec->base || idx > rec->count || idx < rec->first)
        return nullptr;
    if (idx > rec->last) {
        // cur starts token last + 1; a request further on skips to its true token.
        qx_split_restore(rec);
        skip_tokens(rec, idx - rec->last - 1);
        qx_split_fill(rec, idx, window_end(rec, idx));
    }
    return rec->tok[slot_of(idx)];
}

void qx_split_restore(qx_split_t *rec) {
    for (char *&cut : rec->cut) {
        if (cut) {
            *cut = rec->sep;
            cut = nullptr;
        }
    }
}

} // extern "C"

// ---- string functions --------------------------------------------------------------------

namespace {

// Counts the bytes equal to ch among n, eight at a time: the tokenizer counts a whole line
// before it splits, and one strchr call per match costs more than the split itself.
int count_bytes(const char *p, size_t n, unsigned char ch) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kLow7 = kOnes * 0x7F;
    const uint64_t pattern = kOnes * ch;
    int count = 0;
    size_t i = 0;
    while (n - i >= 8) {
        // One lane per byte; a lane holds at most 255 before the flush.
        uint64_t lanes = 0;
        for (int k = 0; k < 255 && n - i >= 8; k++, i += 8) {
            uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            uint64_t x = word ^ pattern; // a zero byte where ch matched
            // Bit 7 of a lane ends up clear exactly when its byte of x is zero.
            uint64_t nonzero = ((x & kLow7) + kLow7) | x;
            lanes += (~nonzero >> 7) & kOnes;
        }
        // Sum the lanes: pairs into 16-bit lanes first, as eight lanes may reach 2040.
        constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FF;
        uint64_t pairs = (lanes & kEvenBytes) + (lanes >> 8 & kEvenBytes);
        count += static_cast<int>(pairs * 0x0001000100010001 >> 48);
    }
    for (; i < n; i++)
        count += static_cast<unsigned char>(p[i]) == ch;
    return count;
}

} // namespace

extern "C" {

int qx_strcount(const char *str, char ch) {
    if (!ch)
        return 0;
    return count_bytes(str, std::strlen(str), static_cast<unsigned char>(ch));
}

char *qx_strdup(const char *tag, const char *str) {
    if (!str)
        return nullptr;
    size_t n = std::strlen(str) + 1;
    // qx_malloc aborts instead of returning null.
    return static_cast<char *>(std::memcpy(qx_malloc(tag, n), str, n));
}

int qx_strlcpy(char *dst, const char *src, int size) {
    int len = static_cast<int>(std::strlen(src));
    if (size > 0) {
        int n = len < size - 1 ? len : size - 1;
        std::memcpy(dst, src, static_cast<size_t>(n));
        dst[n] = '\0';
    }
    return len;
}

char *qx_strtrim(char *str, const char *set) {
    // Indices rather than pointers, so an empty string never forms a pointer before str.
    size_t start = 0;
    size_t end = std::strlen(str);
    while (start < end && std::strchr(set, str[start]))
        start++;
    while (end > start && std::strchr(set, str[end - 1]))
        end--;
    str[end] = '\0';
    return str + start;
}

int qx_strcasecmp(const char *a, const char *b) {
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    for (;; x++, y++) {
        if (!*x)
            return -*y;
        if (!*y)
            return *x;
        int d = fold_lower(*x) - fold_lower(*y);
        if (d)
            return d;
    }
}

} // extern "C"

// ---- numbers -----------------------------------------------------------------------------

namespace {

// The digit's value for any hex digit; the caller has tested is_hex_digit.
uint32_t digit_value(char c) {
    return class_bits(c) & QX_CT_DIGIT ? static_cast<uint32_t>(c - '0')
                                       : static_cast<uint32_t>(fold_upper(c) - 'A' + 10);
}

// Chooses the base from the prefix and returns where the digits start.
const char *digits_start(const char *str, uint32_t &base) {
    if (base == 0) {
        if (str[0] != '0') {
            base = 10;
            return str;
        }
        if (fold_upper(str[1]) == 'X' && is_hex_digit(str[2])) {
            base = 16;
            return str + 2;
        }
        base = 8;
        return str + 1;
    }
    if (base == 16 && str[0] == '0' && (str[1] == 'x' || str[1] == 'X'))
        return str + 2;
    return str;
}

template <class U>
U parse_unsigned(const char *str, char **endp, uint32_t base) {
    const char *p = digits_start(str, base);
    U result = 0;
    for (; is_hex_digit(*p); p++) {
        uint32_t v = digit_value(*p);
        if (v >= base)
            break;
        result = static_cast<U>(result * base + v); // wraps on overflow
    }
    if (endp)
        *endp = const_cast<char *>(p);
    return result;
}

// One parser for all four widths: signed forms negate the unsigned value after a '-'.
template <class T>
T parse_number(const char *str, char **endp, uint32_t base) {
    using U = std::make_unsigned_t<T>;
    if constexpr (std::is_signed_v<T>) {
        if (str[0] == '-')
            return static_cast<T>(static_cast<U>(-parse_unsigned<U>(str + 1, endp, base)));
    }
    return static_cast<T>(parse_unsigned<U>(str, endp, base));
}

} // namespace

extern "C" {

uint32_t qx_strtoul(const char *str, char **endp, uint32_t base) {
    return parse_number<uint32_t>(str, endp, base);
}

int32_t qx_strtol(const char *str, char **endp, uint32_t base) {
    return parse_number<int32_t>(str, endp, base);
}

uint64_t qx_strtoull(const char *str, char **endp, uint32_t base) {
    return parse_number<uint64_t>(str, endp, base);
}

int64_t qx_strtoll(const char *str, char **endp, uint32_t base) {
    return parse_number<int64_t>(str, endp, base);
}

} // extern "C"

// ---- encodings ---------------------------------------------------------------------------

namespace {

constexpr char kLibHexDigits[] = "0123456789:;<=>?";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

constexpr std::array<bool, 256> escape_table() {
    std::array<bool, 256> escaped{};
    for (const char *p = qx_percent_set; *p; p++)
        escaped[static_cast<unsigned char>(*p)] = true;
    return escaped;
}
constexpr std::array<bool, 256> kEscaped = escape_table();
static_assert(kEscaped[0x3F] && kEscaped[0x7D] && !kEscaped[0x22] && !kEscaped[0x2C] &&
              !kEscaped[0x7E] && !kEscaped[0]);

// A library hex digit's value, or -1 for a character outside '0'-'?'.
int lib_hex_value(char c) {
    return c >= '0' && c <= '?' ? c - '0' : -1;
}

} // namespace

extern "C" {

char *qx_hex_encode(const char *tag, const void *data, uint32_t n) {
    const auto *in = static_cast<const unsigned char *>(data);
    // 64-bit sizes: 2n + 1 does not fit 32 bits from n = 2^31 on.
    uint64_t chars = uint64_t{n} * 2;
    auto *out = static_cast<char *>(qx_malloc(tag, chars + 1));
    for (uint64_t i = 0; i < n; i++) {
        out[2 * i] = kLibHexDigits[in[i] & 0xF];
        out[2 * i + 1] = kLibHexDigits[in[i] >> 4];
    }
    out[chars] = '\0';
    return out;
}

char *qx_hex_encode_str(const char *tag, const char *str) {
    static constexpr char kNul = '\0';
    if (!str)
        return qx_hex_encode(tag, &kNul, 1);
    return qx_hex_encode(tag, str, static_cast<uint32_t>(std::strlen(str) + 1));
}

void *qx_hex_decode(const char *tag, const char *hex) {
    size_t len = std::strlen(hex);
    if (len % 2)
        return nullptr;
    auto *out = static_cast<unsigned char *>(qx_malloc(tag, len / 2));
    for (size_t i = 0; i < len / 2; i++) {
        int lo = lib_hex_value(hex[2 * i]);
        int hi = lib_hex_value(hex[2 * i + 1]);
        if (lo < 0 || hi < 0) {
            qx_free(out);
            return nullptr;
        }
        out[i] = static_cast<unsigned char>(lo | hi << 4);
    }
    return out;
}

void qx_percent_encode(char *dst, const void *src, uint32_t n) {
    const auto *in = static_cast<const unsigned char *>(src);
    for (uint32_t i = 0; i < n; i++) {
        unsigned char b = in[i];
        if (kEscaped[b]) {
            *dst++ = '%';
            *dst++ = kUpperHexDigits[b >> 4];
            *dst++ = kUpperHexDigits[b & 0xF];
        } else {
            *dst++ = static_cast<char>(b);
        }
    }
    *dst = '\0';
}

} // extern "C"

// ---- hex dumps ---------------------------------------------------------------------------
//
// One line per 16 bytes, columns counted from 0 (offset 0-7, ": ", hex area 10-50, a space,
// text 52-59, a space, text 61-68):
//   00000000: 4865 6c6c 6f2c 2077  6f72 6c64 210a 01ff  Hello, w orld!...
// A space follows every second byte and one more follows byte 7. A partial last line keeps
// its hex columns and ends right after its text:
//   00000010: 595a                                      YZ
// The listings of large payloads spend most of their time here: a whole line's sixteen bytes
// are turned into digits and text at once, and the digits shuffled into their columns, which
// are fixed at compile time.

namespace {

constexpr uint32_t kDumpBytes = 16;
constexpr int kHexCol = 10;
constexpr int kTextCol = 52;
constexpr int kLineLen = 69;

constexpr int hex_col(int k) {
    return kHexCol + k / 2 * 5 + k % 2 * 2 + (k >= 8);
}
// The text of bytes 8 to 15 sits after the column-60 space.
constexpr int text_col(int k) {
    return kTextCol + k + (k >= 8);
}
// The length of a line of m bytes (1 to 16): the column-60 space belongs to byte 7, so a line
// of exactly 8 bytes keeps it.
constexpr int line_len(int m) {
    return text_col(m - 1) + 1 + (m == 8);
}
static_assert(hex_col(7) == 27 && hex_col(8) == 31 && hex_col(15) + 2 == 50);
static_assert(text_col(7) == 59 && text_col(8) == 61 && line_len(16) == kLineLen);
static_assert(line_len(1) == 53 && line_len(2) == 54 && line_len(8) == 61 && line_len(9) == 62);

// A blank line: spaces everywhere but the ':' after the offset.
constexpr std::array<char, kLineLen> blank_line() {
    std::array<char, kLineLen> line{};
    line.fill(' ');
    line[8] = ':';
    return line;
}
constexpr std::array<char, kLineLen> kBlankLine = blank_line();

// Each byte value's two lower-case hex digits, the high one first.
constexpr std::array<std::array<char, 2>, 256> hex_pairs() {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> pairs{};
    for (unsigned b = 0; b < 256; b++)
        pairs[b] = {kDigits[b >> 4], kDigits[b & 0xF]};
    return pairs;
}
constexpr std::array<std::array<char, 2>, 256> kHexPairs = hex_pairs();
static_assert(kHexPairs[0x00][0] == '0' && kHexPairs[0x9A][0] == '9' && kHexPairs[0x9A][1] == 'a' &&
              kHexPairs[0xFF][1] == 'f');

#if defined(__SSE2__) || defined(__ARM_NEON)
// Sixteen bytes as one value, in memory order on every host: the compiler's generic vectors,
// SSE2 and NEON on the baselines of x86-64 and AArch64, so no CPU feature beyond the target's
// is needed. A target without a vector unit (s390x before z13) takes the bytes one by one
// instead, as there the vectors would become slower loops over their lanes.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
constexpr int kLanes = 16;

// The digits of eight bytes, each byte's high digit first: lanes 0-7 of the high and low
// digits interleaved (from lane 8 with `from` 8), which SSE2 and NEON do in one instruction.
template <int From, int... I>
inline Bytes16 interleave(Bytes16 high, Bytes16 low, std::integer_sequence<int, I...>) {
    return __builtin_shufflevector(high, low, (I % 2 * kLanes + From + I / 2)...);
}

// Writes the 32 digits of a line's bytes into the hex area, four to a group of two bytes.
void put_hex_area(char *line, const Bytes16 (&digits)[2]) {
    const auto *chars = reinterpret_cast<const char *>(digits);
    for (std::size_t g = 0; g < kDumpBytes / 2; g++)
        std::memcpy(line + hex_col(static_cast<int>(2 * g)), chars + 4 * g, 4);
}

// Each nibble's lower-case hex digit.
inline Bytes16 hex_digits(Bytes16 nibbles) {
    return nibbles + '0' + (reinterpret_cast<Bytes16>(nibbles > 9) & ('a' - '0' - 10));
}

// The hex and text columns of a whole line's 16 bytes, all at once.
void put_columns(char *line, const unsigned char *bytes) {
    Bytes16 b;
    std::memcpy(&b, bytes, sizeof b);
    const Bytes16 high = hex_digits(b >> 4);
    const Bytes16 low = hex_digits(b & 0xF);
    constexpr auto kLaneSeq = std::make_integer_sequence<int, kLanes>{};
    const Bytes16 digits[2] = {interleave<0>(high, low, kLaneSeq),
                               interleave<kLanes / 2>(high, low, kLaneSeq)};
    put_hex_area(line, digits);
    // Each byte from 0x20 to 0x7E as itself, any other as '.'.
    const Bytes16 unprintable = reinterpret_cast<Bytes16>((b < 0x20) | (b > 0x7E));
    const Bytes16 text = (b & ~unprintable) | (unprintable & '.');
    const auto *chars = reinterpret_cast<const char *>(&text);
    std::memcpy(line + text_col(0), chars, 8);
    std::memcpy(line + text_col(8), chars + 8, 8);
}
#else
// The same columns a byte at a time, for a target without a vector unit: each byte from 0x20
// to 0x7E as itself, any other as '.'.
void put_columns(char *line, const unsigned char *bytes) {
    for (int k = 0; k < static_cast<int>(kDumpBytes); k++) {
        const unsigned char b = bytes[k];
        std::memcpy(line + hex_col(k), kHexPairs[b].data(), 2);
        line[text_col(k)] = b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
    }
}
#endif

// Writes the 69 characters of the whole line of the 16 bytes at `bytes` at `offset`.
void put_whole_line(char *line, uint32_t offset, const unsigned char *bytes) {
    std::memcpy(line, kBlankLine.data(), kLineLen);
    for (std::size_t i = 0; i < 4; i++)
        std::memcpy(line + 2 * i, kHexPairs[offset >> (24 - 8 * i) & 0xFF].data(), 2);
    put_columns(line, bytes);
}

// Writes the line of the m bytes at `bytes` (1 to 16) at `offset`, line_len(m) characters,
// and returns that length. A partial line is made whole from zeros, its missing bytes' hex
// columns blanked and its text cut.
int put_line(char *line, uint32_t offset, const unsigned char *bytes, int m) {
    if (m == static_cast<int>(kDumpBytes)) {
        put_whole_line(line, offset, bytes);
        return kLineLen;
    }
    unsigned char padded[kDumpBytes] = {};
    std::memcpy(padded, bytes, static_cast<size_t>(m));
    char whole[kLineLen];
    put_whole_line(whole, offset, padded);
    const int blank_from = hex_col(m - 1) + 2;
    std::memset(whole + blank_from, ' ', static_cast<size_t>(kTextCol - blank_from));
    std::memcpy(line, whole, static_cast<size_t>(line_len(m)));
    return line_len(m);
}

// The bytes of the line starting at `off` of a dump of `total` bytes.
int line_bytes(uint32_t off, uint32_t total) {
    return static_cast<int>(total - off < kDumpBytes ? total - off : kDumpBytes);
}

// The length of the text qx_hexdump_text makes, or SIZE_MAX when it would not fit a size_t.
size_t dump_text_len(uint32_t total, size_t indent_len) {
    const size_t lines = (total + kDumpBytes - 1) / kDumpBytes;
    const int rest = static_cast<int>(total % kDumpBytes);
    const size_t most = kLineLen + 1; // a whole line and its newline
    if (indent_len > SIZE_MAX - most || lines > SIZE_MAX / (indent_len + most))
        return SIZE_MAX;
    const size_t shorter = rest ? static_cast<size_t>(kLineLen - line_len(rest)) : 0;
    return lines * (indent_len + most) - shorter;
}

} // namespace

extern "C" {

void qx_hexdump(const void *data, int len, int (*fn)(const char *line, void *user), void *user) {
    if (len <= 0)
        return;
    const auto *bytes = static_cast<const unsigned char *>(data);
    // Unsigned offsets: the step past the last line may exceed INT_MAX.
    const auto total = static_cast<uint32_t>(len);
    for (uint32_t off = 0; off < total; off += kDumpBytes) {
        char line[kLineLen + 1];
        line[put_line(line, off, bytes + off, line_bytes(off, total))] = '\0';
        fn(line, user);
    }
}

size_t qx_hexdump_text(char *dst, size_t cap, const void *data, int len, const char *indent) {
    if (len <= 0)
        return 0;
    const size_t indent_len = indent ? std::strlen(indent) : 0;
    const auto total = static_cast<uint32_t>(len);
    const size_t text_len = dump_text_len(total, indent_len);
    if (text_len == SIZE_MAX || text_len > cap)
        return text_len;
    const auto *bytes = static_cast<const unsigned char *>(data);
    // A short indent goes out as one word, whose bytes past it the line then overwrites: a
    // call of memcpy per line costs more than the line's hex digits.
    char short_indent[8] = {};
    const bool is_short = indent_len <= sizeof short_indent;
    if (is_short && indent_len > 0)
        std::copy_n(indent, indent_len, short_indent);
    static_assert(sizeof short_indent <= line_len(1) + 1);
    char *out = dst;
    for (uint32_t off = 0; off < total; off += kDumpBytes) {
        if (is_short)
            std::memcpy(out, short_indent, sizeof short_indent);
        else
            std::copy_n(indent, indent_len, out);
        out += indent_len;
        out += put_line(out, off, bytes + off, line_bytes(off, total));
        *out++ = '\n';
    }
    QX_BUG_ON(static_cast<size_t>(out - dst) != text_len);
    return text_len;
}

void qx_log_hexdump(uint32_t area, uint32_t level, const void *data, int len) {
    uint32_t pair[2] = {area, level};
    qx_hexdump(data, len, qx_log_line_cb, pair);
}

} // extern "C"
