// The in-place tokenizer, the small string functions and the character class table.
#include "support.h"

#include <qxmsg/malloc.h>
#include <qxmsg/strutil.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// Field i of numbered_fields, "f<i>". Built by appending: GCC's -O3 reports a false -Wrestrict
// for a literal prepended to a temporary string.
std::string field(int i) {
    std::string s = "f";
    s += std::to_string(i);
    return s;
}

// A string of n fields "f0,f1,...".
std::string numbered_fields(int n) {
    std::string s;
    for (int i = 0; i < n; i++) {
        if (i)
            s += ',';
        s += field(i);
    }
    return s;
}

// Copies the token at once, because a later call may move the window and put separators back into
// the text it points to. A null result becomes nullopt, which keeps it apart from an empty token.
std::optional<std::string> token(qx_split_t *rec, int idx) {
    const char *t = qx_split_get(rec, idx);
    return t ? std::optional<std::string>(t) : std::nullopt;
}

// ---- tokenizer ---------------------------------------------------------------------------

TEST(Split, TokensOfShortStrings) {
    struct Case {
        const char *str;
        char sep;
        int max;
        int init;
        std::vector<std::string> tokens; // every reachable token; the next index yields null
    };
    // Separators are counted literally: n of them make n + 1 tokens, so "" has one empty token and
    // "," has two. With a positive max the tokens after it are out of reach, and init returns the
    // smaller number.
    const Case cases[] = {
        {"a,b,,c", ',', 0, 4, {"a", "b", "", "c"}},
        {"a,b,c", ',', 2, 2, {"a", "b"}},
        {"a,b,c", ',', 1, 1, {"a"}},
        {"a,b,c", ',', 5, 3, {"a", "b", "c"}},
        {"a,b,c", ',', -1, 3, {"a", "b", "c"}}, // a negative max is no limit
        {"", ',', 0, 1, {""}},
        {",", ',', 0, 2, {"", ""}},
        {"abc", ',', 0, 1, {"abc"}},
        {"a b", '\0', 0, 1, {"a b"}}, // a NUL separator matches nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.str) + " max " + std::to_string(c.max));
        // The tokenizer writes NULs into the string, so it gets a writable copy, and the original
        // literal serves to check the restore.
        std::string buf = c.str;
        qx_split_t rec;
        EXPECT_EQ(qx_split_init(buf.data(), &rec, c.sep, c.max), c.init);
        int n = static_cast<int>(c.tokens.size());
        for (int i = 0; i < n; i++)
            EXPECT_EQ(token(&rec, i), c.tokens[i]) << "token " << i;
        EXPECT_EQ(token(&rec, n), std::nullopt);
        EXPECT_EQ(token(&rec, -1), std::nullopt);
        qx_split_restore(&rec);
        EXPECT_EQ(buf, c.str);
    }
}

TEST(Split, LimitLeavesLastReachableTokenCutUntilRestored) {
    char buf[] = "a,b,c";
    qx_split_t rec;
    qx_split_init(buf, &rec, ',', 2);
    // The array's own terminator is included in the comparison. The separator after "b" is cut
    // too, although "c" cannot be reached; otherwise token 1 would read "b,c".
    EXPECT_EQ(std::string(buf, sizeof buf), std::string("a\0b\0c\0", 6));
    qx_split_restore(&rec);
    EXPECT_STREQ(buf, "a,b,c");
}

TEST(Split, NullStringYieldsNothing) {
    qx_split_t rec;
    EXPECT_EQ(qx_split_init(nullptr, &rec, ',', 0), 0);
    EXPECT_EQ(qx_split_get(&rec, 0), nullptr);
    // The record of a null string must still be accepted by restore, so callers can pair the calls
    // without a check.
    qx_split_restore(&rec);
}

TEST(Split, ManyFieldsInOrderSlideTheWindow) {
    const std::string original = numbered_fields(120);
    std::string buf = original;
    qx_split_t rec;
    // Init reports only what the first window holds, not the 120 fields in the string, so its
    // result is no total for long input.
    EXPECT_EQ(qx_split_init(buf.data(), &rec, ',', 0), QX_SPLIT_WINDOW);
    // This pointer goes straight into buf and is kept on purpose, to see what an old token looks
    // like once the window has moved on.
    const char *first = qx_split_get(&rec, 0);
    for (int i = 0; i < 120; i++)
        ASSERT_EQ(token(&rec, i), field(i));
    EXPECT_EQ(token(&rec, 120), std::nullopt);
    EXPECT_EQ(token(&rec, 10), std::nullopt) << "the window never moves back";
    // Token 0 has left the window: its separators are back and it shows the rest.
    EXPECT_EQ(std::string(first).substr(0, 6), "f0,f1,");
    qx_split_restore(&rec);
    EXPECT_EQ(buf, original);
}

TEST(Split, JumpAheadReturnsTheTrueToken) {
    const std::string original = numbered_fields(200);
    struct Case {
        std::vector<int> order;
    };
    const Case cases[] = {
        {{75, 76, 120}},   // past the first window, then inside, then past again
        {{3, 199}},        // to the very last token
        {{49, 150, 151}},  // the unsplit slot after the first window, then a long jump
        {{0, 98, 99, 148}} // exactly one window on, twice
    };
    for (const Case &c : cases) {
        std::string buf = original;
        qx_split_t rec;
        qx_split_init(buf.data(), &rec, ',', 0);
        // Each field's text contains its own index, so a jump that miscounts separators by even
        // one returns a visibly wrong token. The indices of one order share a record, so each jump
        // starts from the window the last one left.
        for (int idx : c.order)
            ASSERT_EQ(token(&rec, idx), field(idx)) << "index " << idx;
        qx_split_restore(&rec);
        EXPECT_EQ(buf, original);
    }
}

// The plain reference: the reachable tokens and the window the tokenizer must keep.
struct SplitModel {
    std::vector<std::string> fields; // reachable tokens
    std::vector<size_t> seps;        // position of the separator ending each field, or npos
    int first = 0, last = 0;

    // Splits the whole string up front. When max is reached the loop stops, but the position of
    // that last separator is already stored, so cut() blanks it as the tokenizer does: "a,b,c"
    // with max 2 gives fields a and b and positions 1 and 3.
    SplitModel(const std::string &s, char sep, int max) {
        size_t start = 0;
        for (;;) {
            size_t pos = s.find(sep, start);
            fields.push_back(s.substr(start, pos == std::string::npos ? pos : pos - start));
            seps.push_back(pos);
            if (pos == std::string::npos || (max > 0 && static_cast<int>(fields.size()) == max))
                break;
            start = pos + 1;
        }
        last = std::min(count(), QX_SPLIT_WINDOW - 1);
    }
    // This is the highest reachable index, one less than the number of fields. It is at least 0,
    // since even an empty string yields one field.
    int count() const { return static_cast<int>(fields.size()) - 1; }

    std::optional<std::string> get(int idx) {
        // Both refusals come before the window is touched, so asking past the end or behind the
        // window leaves first and last as they were.
        if (idx > count() || idx < first)
            return std::nullopt;
        if (idx > last) {
            // An index beyond the window becomes its new first slot, and everything before it is
            // lost for good. An index inside it moves nothing, which is why going back works only
            // down to first.
            first = idx;
            last = std::min(count(), idx + QX_SPLIT_WINDOW - 1);
        }
        return fields[idx];
    }

    // The string as it must look while the window is open.
    std::string cut(std::string s) const {
        // Only the separators from first to last are NULs. Those before and after the window keep
        // their original character, which also covers restoring what a move left behind.
        for (int i = first; i <= last; i++)
            if (seps[i] != std::string::npos)
                s[seps[i]] = '\0';
        return s;
    }
};

TEST(Split, MatchesReferenceOnRandomStringsAndOrders) {
    const qxtest::Seed seed;
    std::mt19937 rng(seed.value());
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 300; round++) {
        std::string original;
        // Three of the five letters are separators, so a long string has some 240 fields on
        // average at 400 characters, enough for several jumps.
        for (int n = pick(0, 400); n > 0; n--)
            original += "ab;;;"[pick(0, 4)]; // runs of separators give empty fields
        // Three rounds in four run without a limit; the others may set one below or above the real
        // number of fields.
        int max = pick(0, 3) ? 0 : pick(1, 150);
        std::string buf = original;
        qx_split_t rec;
        SplitModel model(original, ';', max);
        ASSERT_EQ(qx_split_init(buf.data(), &rec, ';', max),
                  std::min(model.count() + 1, QX_SPLIT_WINDOW))
            << original << " max " << max;
        int idx = 0;
        for (int step = 0; step < 60; step++) {
            switch (pick(0, 3)) {
            case 0: // next
                idx++;
                break;
            case 1: // somewhere in or near the window
                // The range runs from three slots before the window to just past its end, so both
                // edges are hit often. The index may become negative or exceed the string, and
                // both sides must then answer null.
                idx = model.first + pick(-3, QX_SPLIT_WINDOW + 1);
                break;
            case 2: // jump ahead
                idx += pick(2, 120);
                break;
            default: // backwards
                idx -= pick(1, 60);
                break;
            }
            ASSERT_EQ(token(&rec, idx), model.get(idx))
                << original << " max " << max << " index " << idx << " step " << step;
            // The whole buffer is compared after every step, so a separator restored too late or
            // cut too early fails at once, even if the token itself was right.
            ASSERT_EQ(buf, model.cut(original)) << original << " index " << idx;
        }
        qx_split_restore(&rec);
        ASSERT_EQ(buf, original);
    }
}

// ---- string functions --------------------------------------------------------------------

TEST(StrCount, CountsEveryOccurrence) {
    EXPECT_EQ(qx_strcount("", 'a'), 0);
    EXPECT_EQ(qx_strcount("aaa", 'a'), 3);
    EXPECT_EQ(qx_strcount("a,b,,c,", ','), 4);
    // The terminator is not part of the string, so searching for NUL counts nothing.
    EXPECT_EQ(qx_strcount("abc", '\0'), 0);
    // 3000 matches in a row are more than an 8-bit counter can hold.
    EXPECT_EQ(qx_strcount(std::string(3000, ',').c_str(), ','), 3000) << "every byte a match";
    EXPECT_EQ(qx_strcount("\xFF\x7F\x80\xFF", '\xFF'), 2);
}

TEST(StrCount, MatchesStdCountOnRandomStrings) {
    const qxtest::Seed seed;
    std::mt19937 rng(seed.value());
    for (int round = 0; round < 500; round++) {
        // A small alphabet of random bytes, so that matches are dense or sparse by turns.
        char alphabet[4];
        // Zero is excluded: a NUL would end the string for qx_strcount, while std::count would go
        // on to the full size.
        for (char &c : alphabet)
            c = static_cast<char>(rng() % 255 + 1);
        std::string s(rng() % 5000, '\0');
        for (char &c : s)
            c = alphabet[rng() % 4];
        const char ch = alphabet[0];
        // Start at varying alignments.
        const size_t skip = s.empty() ? 0 : rng() % std::min<size_t>(s.size(), 8);
        ASSERT_EQ(qx_strcount(s.c_str() + skip, ch), std::count(s.begin() + skip, s.end(), ch))
            << "length " << s.size() << " skip " << skip;
    }
}

TEST(StrDup, CopiesIntoGuardedMemory) {
    char *copy = qx_strdup("test", "hello");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "hello");
    qx_free(copy);
    EXPECT_EQ(qx_strdup("test", nullptr), nullptr);
}

TEST(StrLcpy, BoundsTheCopyAndReturnsTheSourceLength) {
    struct Case {
        const char *src;
        int size;
        std::string stored; // the buffer's first `size` bytes afterwards ('#' untouched)
    };
    // The result is the source's length whatever was stored, so truncation shows as a result not
    // below size: 6 for "abcdef" in 4. Size 0 writes nothing, size 1 only the terminator, and a
    // short source leaves the rest of the buffer unpadded.
    const Case cases[] = {
        {"abcdef", 4, std::string("abc\0", 4)}, {"abcdef", 0, ""},
        {"abcdef", 1, std::string(1, '\0')},    {"abc", 4, std::string("abc\0", 4)},
        {"ab", 4, std::string("ab\0#", 4)},     {"", 2, std::string("\0#", 2)},
    };
    for (const Case &c : cases) {
        char buf[8];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(qx_strlcpy(buf, c.src, c.size), static_cast<int>(std::strlen(c.src)));
        EXPECT_EQ(std::string(buf, c.size), c.stored) << c.src << " size " << c.size;
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer";
    }
}

TEST(StrTrim, StripsBothEndsInPlace) {
    struct Case {
        const char *str, *set, *trimmed;
    };
    const Case cases[] = {
        {"  x  ", " ", "x"},      {"   ", " ", ""},         {"", " ", ""},
        {"x", " ", "x"},          {"-+a-b+-", "+-", "a-b"}, {" a ", "", " a "},
        {"\t a\n", " \t\n", "a"},
    };
    for (const Case &c : cases) {
        std::string buf = c.str;
        char *out = qx_strtrim(buf.data(), c.set);
        EXPECT_STREQ(out, c.trimmed) << '"' << c.str << '"';
        // The result points into the buffer, not to a new block. The upper bound is inclusive
        // because a string trimmed to nothing may end at its terminator.
        EXPECT_GE(out, buf.data());
        EXPECT_LE(out, buf.data() + buf.size());
    }
}

TEST(StrCaseCmp, FoldsLatin1CapitalsAndReadsBytesUnsigned) {
    struct Case {
        const char *a, *b;
        int result;
    };
    // The result is the difference of the first unequal folded bytes. '[' is 91 and lies between
    // the capitals and the small letters, so folding down gives 91 - 97 = -6, while folding up
    // would give 91 - 65 and turn the order round.
    const Case cases[] = {
        {"ABC", "abc", 0},
        {"a", "B", 'a' - 'b'},
        {"", "A", -'A'},     // the ended side's partner is returned unfolded
        {"", "\xE9", -0xE9}, // bytes are unsigned
        {"b", "", 'b'},
        {"abc", "ab", 'c'},
        {"\xC9t\xC9", "\xE9T\xE9", 0}, // Latin-1 capitals fold too
        {"\xD7", "\xF7", 0xD7 - 0xF7}, // the two signs are not letters
        {"[", "a", '[' - 'a'},         // folding happens before comparing
        {"Z", "\x80", 'z' - 0x80},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qx_strcasecmp(c.a, c.b), c.result) << '"' << c.a << "\" vs \"" << c.b << '"';
}

// ---- character classes -------------------------------------------------------------------

TEST(Ctype, AsciiAgreesWithTheCLocale) {
    for (int c = 0; c < 128; c++) {
        uint8_t bits = qx_ctype[c];
        SCOPED_TRACE(c);
        // The C functions return any nonzero value for yes and the table gives a bit mask, so both
        // are reduced to true or false before comparing.
        EXPECT_EQ(!!(bits & QX_CT_UPPER), !!std::isupper(c));
        EXPECT_EQ(!!(bits & QX_CT_LOWER), !!std::islower(c));
        EXPECT_EQ(!!(bits & QX_CT_DIGIT), !!std::isdigit(c));
        EXPECT_EQ(!!(bits & QX_CT_CNTRL), !!std::iscntrl(c));
        EXPECT_EQ(!!(bits & QX_CT_PUNCT), !!std::ispunct(c));
        EXPECT_EQ(!!(bits & QX_CT_SPACE), !!std::isspace(c));
        // The hex bit marks only the letters a to f in both cases; a digit has the digit bit
        // alone, so a test for hex digits needs both bits.
        EXPECT_EQ(!!(bits & QX_CT_HEX), std::isxdigit(c) && !std::isdigit(c));
        EXPECT_EQ(!!(bits & QX_CT_HARDSPACE), c == ' ');
    }
}

TEST(Ctype, Latin1HalfAtItsBoundaries) {
    struct Case {
        int byte;
        uint8_t bits;
    };
    // The whole byte is compared, so an extra bit fails as well as a missing one. The entries are
    // the ends of each run. 0xD7 and 0xF7 interrupt the letters and have the same bits as 0xA1, in
    // line with qx_strcasecmp not folding them.
    const Case cases[] = {
        {0x80, 0},    {0x9F, 0},    {0xA0, 0xA0}, {0xA1, 0x10}, {0xBF, 0x10},
        {0xC0, 0x01}, {0xD6, 0x01}, {0xD7, 0x10}, {0xD8, 0x01}, {0xDE, 0x01},
        {0xDF, 0x02}, {0xF6, 0x02}, {0xF7, 0x10}, {0xF8, 0x02}, {0xFF, 0x02},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qx_ctype[c.byte], c.bits) << std::hex << c.byte;
}

} // namespace
