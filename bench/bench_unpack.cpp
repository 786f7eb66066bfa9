// The field decoder on a typical record (four integers and two strings) side by side with a
// decoder written by hand for exactly that record with memcpy and ntohl: the limit.
#include "warm_up.h"

#include <qxmsg/msg.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace {

struct Record {
    uint32_t id;
    uint16_t kind;
    uint32_t count;
    uint64_t stamp;
    char name[32];
    char text[64];
};

void put_u32(qx_msg_t *m, uint32_t v) {
    v = htonl(v);
    std::memcpy(m->data + m->len, &v, 4);
    m->len += 4;
}

void put_bytes(qx_msg_t *m, const void *p, size_t n) {
    std::memcpy(m->data + m->len, p, n);
    m->len = static_cast<uint16_t>(m->len + n);
}

void put_string(qx_msg_t *m, const char *s) {
    put_u32(m, static_cast<uint32_t>(std::strlen(s)));
    put_bytes(m, s, std::strlen(s));
}

// id, kind, count, stamp, name, text on the wire.
qx_msg_t *typical_record() {
    static qx_msg_t m;
    m.len = 0;
    put_u32(&m, 123456);
    const uint16_t kind = htons(7);
    put_bytes(&m, &kind, 2);
    put_u32(&m, 42);
    put_u32(&m, 0x01020304);
    put_u32(&m, 0x05060708);
    put_string(&m, "sensor-17.rack-4");
    put_string(&m, "temperature above the warning mark, fan speed raised");
    return &m;
}

// The hand-written form, inlined in its loop: the same bounds checks, cuts and terminators,
// with every width known at compile time.
[[gnu::always_inline]] inline bool take(qx_msg_t *m, void *dst, size_t n) {
    if (m->rd_pos + n > m->len)
        return false;
    std::memcpy(dst, m->data + m->rd_pos, n);
    m->rd_pos = static_cast<uint16_t>(m->rd_pos + n);
    return true;
}

[[gnu::always_inline]] inline bool take_string(qx_msg_t *m, char *dst, size_t size) {
    uint32_t len;
    if (!take(m, &len, 4))
        return false;
    len = ntohl(len);
    const size_t n = std::min<size_t>(len, size - 1);
    if (!take(m, dst, n))
        return false;
    dst[n] = 0;
    if (m->rd_pos + uint64_t{len - n} > m->len)
        return false;
    m->rd_pos = static_cast<uint16_t>(m->rd_pos + (len - n));
    return true;
}

[[gnu::always_inline]] inline bool hand_decode(qx_msg_t *m, Record *r) {
    uint32_t hi, lo;
    if (!take(m, &r->id, 4) || !take(m, &r->kind, 2) || !take(m, &r->count, 4) ||
        !take(m, &hi, 4) || !take(m, &lo, 4))
        return false;
    r->id = ntohl(r->id);
    r->kind = ntohs(r->kind);
    r->count = ntohl(r->count);
    r->stamp = uint64_t{ntohl(hi)} << 32 | ntohl(lo);
    return take_string(m, r->name, sizeof r->name) && take_string(m, r->text, sizeof r->text);
}

// The record every form must produce, from the hand-written decoder.
const Record &reference() {
    static const Record r = [] {
        Record out;
        std::memset(&out, 0, sizeof out);
        qx_msg_t *m = typical_record();
        m->rd_pos = 0;
        hand_decode(m, &out);
        return out;
    }();
    return r;
}

// Every row starts from a zero-filled record and ends by comparing it with the reference.
Record fresh() {
    Record r;
    std::memset(&r, 0, sizeof r);
    return r;
}

void check(benchmark::State &state, const Record &r) {
    if (std::memcmp(&r, &reference(), sizeof r) != 0)
        state.SkipWithError("the decoded record differs from the hand-written decoder's");
}

void BM_Unpack(benchmark::State &state) {
    qx_msg_t *m = typical_record();
    Record r = fresh();
    for (auto _ : state) {
        m->rd_pos = 0;
        benchmark::DoNotOptimize(qx_msg_unpack(
            m, QX_MSG_FIELD_U32, &r.id, QX_MSG_FIELD_U16, &r.kind, QX_MSG_FIELD_U32, &r.count,
            QX_MSG_FIELD_U64, &r.stamp, QX_MSG_FIELD_STRING, uint32_t{sizeof r.name}, r.name,
            QX_MSG_FIELD_STRING, uint32_t{sizeof r.text}, r.text, QX_MSG_FIELD_END));
        benchmark::ClobberMemory();
    }
    check(state, r);
}

void BM_UnpackTyped(benchmark::State &state) {
    qx_msg_t *m = typical_record();
    Record r = fresh();
    for (auto _ : state) {
        m->rd_pos = 0;
        benchmark::DoNotOptimize(qx::msg_unpack(m, qx::msg_field(&r.id), qx::msg_field(&r.kind),
                                                qx::msg_field(&r.count), qx::msg_field(&r.stamp),
                                                qx::msg_string(r.name), qx::msg_string(r.text)));
        benchmark::ClobberMemory();
    }
    check(state, r);
}

void BM_HandWritten(benchmark::State &state) {
    qx_msg_t *m = typical_record();
    Record r = fresh();
    for (auto _ : state) {
        m->rd_pos = 0;
        benchmark::DoNotOptimize(hand_decode(m, &r));
        benchmark::ClobberMemory();
    }
    check(state, r);
}

BENCHMARK(BM_Unpack);
BENCHMARK(BM_UnpackTyped);
BENCHMARK(BM_HandWritten);

} // namespace

BENCHMARK_MAIN();
