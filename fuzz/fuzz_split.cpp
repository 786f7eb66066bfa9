// The tokenizer against a plain split: every token it returns is the one asked for, the string
// holds NULs exactly at the window's separators, and restoring gives it back byte for byte.
//
// Input: separator byte, max byte, access count k, k access bytes, then the string.
#include <qxmsg/strutil.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void require(bool ok) {
    if (!ok)
        std::abort();
}

struct Reference {
    std::vector<std::string> tokens; // the reachable ones
    std::vector<size_t> seps;        // the separator ending each, or npos
};

Reference reference_split(const std::string &s, char sep, int max) {
    Reference ref;
    size_t start = 0;
    for (;;) {
        size_t pos = sep ? s.find(sep, start) : std::string::npos;
        ref.tokens.push_back(s.substr(start, pos == std::string::npos ? pos : pos - start));
        ref.seps.push_back(pos);
        if (pos == std::string::npos || (max > 0 && static_cast<int>(ref.tokens.size()) == max))
            return ref;
        start = pos + 1;
    }
}

// The string as it must look with tokens first to last split.
std::string with_window_cut(std::string s, const Reference &ref, int first, int last) {
    for (int i = first; i <= last; i++)
        if (ref.seps[i] != std::string::npos)
            s[ref.seps[i]] = '\0';
    return s;
}

// The next index to ask for: the next one, a jump, or a step back.
int next_index(int idx, uint8_t op) {
    switch (op % 4) {
    case 0:
        return idx + 1;
    case 1:
        return idx + op / 4;
    case 2:
        return idx - op / 4;
    default:
        return op / 4;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    const char sep = static_cast<char>(data[0]);
    const int max = data[1] % 4 ? 0 : data[1] / 4;
    const size_t accesses = data[2];
    if (size < 3 + accesses)
        return 0;
    const uint8_t *ops = data + 3;
    // The string ends at its first NUL, as the tokenizer sees it.
    const std::string original(reinterpret_cast<const char *>(ops + accesses),
                               reinterpret_cast<const char *>(data + size));
    const std::string str = original.substr(0, original.find('\0'));
    std::string buf = str;
    const Reference ref = reference_split(str, sep, max);
    const int count = static_cast<int>(ref.tokens.size()) - 1;

    qx_split_t rec;
    int n = qx_split_init(buf.data(), &rec, sep, max);
    require(n == (count + 1 < QX_SPLIT_WINDOW ? count + 1 : QX_SPLIT_WINDOW));
    int idx = 0;
    for (size_t a = 0; a <= accesses; a++) {
        const char *tok = qx_split_get(&rec, idx);
        if (idx < 0 || idx > count)
            require(!tok);
        else if (tok)
            require(tok == ref.tokens[idx]);
        else
            require(idx < rec.first); // only a request behind the window is refused
        require(rec.last - rec.first <= QX_SPLIT_WINDOW - 1);
        require(buf == with_window_cut(str, ref, rec.first, rec.last));
        if (a < accesses)
            idx = next_index(idx, ops[a]);
    }
    qx_split_restore(&rec);
    require(buf == str);
    return 0;
}
