// Text utilities side by side with their C library peers: number parsing against strtoul, the
// hex dump against an snprintf-per-byte dump, the tokenizer against strsep.
#include <qxmsg/strutil.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- number parsing ----------------------------------------------------------------------

// 1024 numbers below 2^32 in the given printf format.
std::vector<std::string> numbers(const char *format) {
    std::mt19937 rng(42);
    std::vector<std::string> out;
    for (int i = 0; i < 1024; i++) {
        char buf[16];
        // Spread the lengths: a random value shifted right by 0 to 31 bits.
        std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(rng() >> (rng() % 32)));
        out.push_back(buf);
    }
    return out;
}

// Each row ends by checking that its parser reads every input as strtoul does, value and end.
template <class Parse>
void check_parse(benchmark::State &state, const std::vector<std::string> &inputs, int base,
                 Parse parse) {
    for (const std::string &s : inputs) {
        char *end, *libc_end;
        const auto value = static_cast<unsigned long>(parse(s.c_str(), &end, base));
        if (value != std::strtoul(s.c_str(), &libc_end, base) || end != libc_end) {
            state.SkipWithError("a number parses otherwise than with strtoul");
            return;
        }
    }
}

template <class Parse>
void parse_all(benchmark::State &state, const std::vector<std::string> &inputs, int base,
               Parse parse) {
    for (auto _ : state) {
        for (const std::string &s : inputs) {
            char *end;
            benchmark::DoNotOptimize(parse(s.c_str(), &end, base));
            benchmark::DoNotOptimize(end);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(inputs.size()));
    check_parse(state, inputs, base, parse);
}

const std::vector<std::string> kDecimal = numbers("%u");
const std::vector<std::string> kHex = numbers("%x");

uint32_t qx_parse(const char *s, char **end, int base) {
    return qx_strtoul(s, end, static_cast<uint32_t>(base));
}
unsigned long libc_parse(const char *s, char **end, int base) {
    return std::strtoul(s, end, base);
}

void BM_qx_strtoul_decimal(benchmark::State &state) {
    parse_all(state, kDecimal, 10, qx_parse);
}
void BM_strtoul_decimal(benchmark::State &state) {
    parse_all(state, kDecimal, 10, libc_parse);
}
void BM_qx_strtoul_hex(benchmark::State &state) {
    parse_all(state, kHex, 16, qx_parse);
}
void BM_strtoul_hex(benchmark::State &state) {
    parse_all(state, kHex, 16, libc_parse);
}
BENCHMARK(BM_qx_strtoul_decimal);
BENCHMARK(BM_strtoul_decimal);
BENCHMARK(BM_qx_strtoul_hex);
BENCHMARK(BM_strtoul_hex);

// ---- hex dump ----------------------------------------------------------------------------

constexpr int kDumpSize = 1 << 20;

const std::vector<unsigned char> kDumpData = [] {
    std::vector<unsigned char> data(kDumpSize);
    std::mt19937 rng(7);
    for (unsigned char &b : data)
        b = static_cast<unsigned char>(rng());
    return data;
}();

int discard(const char *line, void *) {
    benchmark::DoNotOptimize(line);
    return 0;
}

// The straightforward form of the same layout: one snprintf per byte for its hex digits.
void snprintf_dump(const unsigned char *data, int len, int (*fn)(const char *, void *),
                   void *user) {
    for (int off = 0; off < len; off += 16) {
        char line[80];
        int pos = std::snprintf(line, sizeof line, "%08x: ", off);
        int n = len - off < 16 ? len - off : 16;
        for (int k = 0; k < 16; k++) {
            if (k < n)
                pos += std::snprintf(line + pos, sizeof line - pos, "%02x", data[off + k]);
            else
                pos += std::snprintf(line + pos, sizeof line - pos, "  ");
            if (k % 2)
                line[pos++] = ' ';
            if (k == 7)
                line[pos++] = ' ';
        }
        line[pos++] = ' ';
        for (int k = 0; k < n; k++) {
            unsigned char b = data[off + k];
            line[pos++] = b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
            if (k == 7)
                line[pos++] = ' ';
        }
        line[pos] = '\0';
        fn(line, user);
    }
}

int collect(const char *line, void *out) {
    *static_cast<std::string *>(out) += line;
    *static_cast<std::string *>(out) += '\n';
    return 0;
}

int collect_indented(const char *line, void *out) {
    *static_cast<std::string *>(out) += "  ";
    return collect(line, out);
}

// Each row ends by checking that both dumps of the first 4 KiB have the same text.
void check_dumps(benchmark::State &state) {
    std::string ours, peer;
    qx_hexdump(kDumpData.data(), 4096, collect, &ours);
    snprintf_dump(kDumpData.data(), 4096, collect, &peer);
    if (ours != peer)
        state.SkipWithError("the hex dump differs from the snprintf dump");
}

void BM_qx_hexdump_1MiB(benchmark::State &state) {
    for (auto _ : state)
        qx_hexdump(kDumpData.data(), kDumpSize, discard, nullptr);
    state.SetBytesProcessed(state.iterations() * kDumpSize);
    check_dumps(state);
}
void BM_snprintf_hexdump_1MiB(benchmark::State &state) {
    for (auto _ : state)
        snprintf_dump(kDumpData.data(), kDumpSize, discard, nullptr);
    state.SetBytesProcessed(state.iterations() * kDumpSize);
    check_dumps(state);
}
// The whole dump into one buffer, each line indented as the tool's listings indent it.
void BM_qx_hexdump_text_1MiB(benchmark::State &state) {
    const std::size_t n = qx_hexdump_text(nullptr, 0, kDumpData.data(), kDumpSize, "  ");
    std::vector<char> text(n);
    for (auto _ : state) {
        qx_hexdump_text(text.data(), n, kDumpData.data(), kDumpSize, "  ");
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * kDumpSize);
    std::string peer;
    snprintf_dump(kDumpData.data(), kDumpSize, collect_indented, &peer);
    if (std::string(text.data(), n) != peer)
        state.SkipWithError("the text dump differs from the snprintf dump");
}
BENCHMARK(BM_qx_hexdump_1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_qx_hexdump_text_1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_snprintf_hexdump_1MiB)->Unit(benchmark::kMicrosecond);

// ---- tokenizer ---------------------------------------------------------------------------

constexpr int kFields = 120;

const std::string kLine = [] {
    std::string line;
    // Appended piece by piece: GCC's -O3 reports a false -Wrestrict for a literal prepended to
    // a temporary string.
    for (int i = 0; i < kFields; i++) {
        if (i)
            line += ',';
        line += "field";
        line += std::to_string(i * 7919 % 100000);
    }
    return line;
}();

// Each row ends by checking that both split the line into the same fields.
void check_split(benchmark::State &state) {
    std::string ours = kLine, peer = kLine;
    qx_split_t rec;
    qx_split_init(ours.data(), &rec, ',', 0);
    char *rest = peer.data();
    for (int i = 0; i < kFields; i++) {
        const char *field = qx_split_get(&rec, i);
        const char *expected = strsep(&rest, ",");
        if (!field || !expected || std::strcmp(field, expected) != 0) {
            state.SkipWithError("the tokenizer's fields differ from strsep's");
            return;
        }
    }
}

// Both sides split a fresh copy of the line and touch every field in order.
void BM_qx_split_120_fields(benchmark::State &state) {
    std::string buf;
    for (auto _ : state) {
        buf = kLine;
        qx_split_t rec;
        qx_split_init(buf.data(), &rec, ',', 0);
        for (int i = 0; i < kFields; i++)
            benchmark::DoNotOptimize(qx_split_get(&rec, i));
    }
    state.SetItemsProcessed(state.iterations() * kFields);
    check_split(state);
}
void BM_strsep_120_fields(benchmark::State &state) {
    std::string buf;
    for (auto _ : state) {
        buf = kLine;
        char *rest = buf.data();
        while (char *field = strsep(&rest, ","))
            benchmark::DoNotOptimize(field);
    }
    state.SetItemsProcessed(state.iterations() * kFields);
    check_split(state);
}
BENCHMARK(BM_qx_split_120_fields);
BENCHMARK(BM_strsep_120_fields);

} // namespace

BENCHMARK_MAIN();
