// The library's hex codec: encoding any bytes decodes back to them, and the decoder accepts a
// string exactly when its length is even and every character lies in '0'-'?', in which case
// encoding its result gives the string back. The hex dump into a buffer is the callback's
// lines, each indented and ended, in a block of exactly its length.
#include <qxmsg/malloc.h>
#include <qxmsg/strutil.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void require(bool ok) {
    if (!ok)
        std::abort();
}

bool valid_hex(const std::string &s) {
    if (s.size() % 2)
        return false;
    for (char c : s)
        if (c < '0' || c > '?')
            return false;
    return true;
}

void round_trip(const uint8_t *data, size_t size) {
    char *hex = qx_hex_encode("fuzz", data, static_cast<uint32_t>(size));
    require(std::strlen(hex) == 2 * size);
    void *back = qx_hex_decode("fuzz", hex);
    require(back && std::memcmp(back, data, size) == 0);
    qx_free(back);
    qx_free(hex);
}

void decode_text(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));
    void *bytes = qx_hex_decode("fuzz", text.c_str());
    require(!bytes == !valid_hex(text));
    if (!bytes)
        return;
    char *again = qx_hex_encode("fuzz", bytes, static_cast<uint32_t>(text.size() / 2));
    require(text == again);
    qx_free(again);
    qx_free(bytes);
}

int collect_line(const char *line, void *user) {
    *static_cast<std::string *>(user) += std::string("> ") + line + "\n";
    return 0;
}

void dump_both_ways(const uint8_t *data, size_t size) {
    const int len = static_cast<int>(size);
    std::string lines;
    qx_hexdump(data, len, collect_line, &lines);
    const size_t n = qx_hexdump_text(nullptr, 0, data, len, "> ");
    require(n == lines.size());
    std::unique_ptr<char[]> text(new char[n + 1]);
    require(qx_hexdump_text(text.get(), n, data, len, "> ") == n);
    require(lines.compare(0, n, text.get(), n) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    round_trip(data, size);
    decode_text(data, size);
    dump_both_ways(data, size);
    return 0;
}
