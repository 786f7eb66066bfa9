// The four number parsers against a plain reading of their rules: base detection from the
// prefix, digits 0-9/a-f/A-F below the base, wrap-around, '-' negating the rest for the
// signed forms, and endp at the first character not used.
//
// Input: a base byte, then the text.
#include <qxmsg/strutil.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool ok) {
    if (!ok)
        std::abort();
}

int digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_x(char c) {
    return c == 'x' || c == 'X';
}

template <class U>
U reference_unsigned(const char *s, const char **end, uint32_t base) {
    const char *p = s;
    if (base == 0) {
        if (p[0] != '0') {
            base = 10;
        } else if (is_x(p[1]) && digit(p[2]) >= 0) {
            base = 16;
            p += 2;
        } else {
            base = 8;
            p += 1;
        }
    } else if (base == 16 && p[0] == '0' && is_x(p[1])) {
        p += 2;
    }
    U value = 0;
    for (; digit(*p) >= 0 && static_cast<uint32_t>(digit(*p)) < base; p++)
        value = static_cast<U>(value * base + static_cast<U>(digit(*p)));
    *end = p;
    return value;
}

template <class U>
U reference_signed(const char *s, const char **end, uint32_t base) {
    if (s[0] == '-')
        return static_cast<U>(0 - reference_unsigned<U>(s + 1, end, base));
    return reference_unsigned<U>(s, end, base);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint32_t base = data[0] < 0xF0 ? data[0] % 17 : data[0]; // mostly 0-16, a few odd ones
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *s = text.c_str();
    const char *want;
    char *got;

    uint64_t u64 = reference_unsigned<uint64_t>(s, &want, base);
    require(qx_strtoull(s, &got, base) == u64 && got == want);
    require(qx_strtoul(s, &got, base) == reference_unsigned<uint32_t>(s, &want, base) &&
            got == want);
    require(qx_strtoul(s, nullptr, base) == static_cast<uint32_t>(u64));

    uint64_t s64 = reference_signed<uint64_t>(s, &want, base);
    require(static_cast<uint64_t>(qx_strtoll(s, &got, base)) == s64 && got == want);
    uint32_t s32 = reference_signed<uint32_t>(s, &want, base);
    require(static_cast<uint32_t>(qx_strtol(s, &got, base)) == s32 && got == want);
    return 0;
}
