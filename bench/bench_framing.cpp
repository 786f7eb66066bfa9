// Framing throughput in messages per second, side by side with the same framing done on
// libevent's evbuffer (header peeked with evbuffer_copyout, consumed with evbuffer_drain). Each
// iteration writes a batch of messages and reads the batch back.
#include "warm_up.h"

#include <qxmsg/init.h>
#include <qxmsg/malloc.h>
#include <qxmsg/msg.h>
#include <qxmsg/ringbuf.h>

#include <benchmark/benchmark.h>
#include <event2/buffer.h>

#include <arpa/inet.h>
#include <cstring>

namespace {

constexpr int kBatch = 32; // 32 messages of 4 KiB still fit one chunk
constexpr uint32_t kCmd = 0x01020304;

// A record of `len` payload bytes to write, the same for every form.
struct Source {
    qx_msg_t *msg;
    explicit Source(int64_t len) : msg(qx_msg_new(kCmd)) {
        msg->len = static_cast<uint16_t>(len);
        std::memset(msg->data, 'p', msg->len);
    }
    ~Source() { qx_msg_free(msg); }
};

// The library started as a row asks (the pool stays chosen until the next start-up).
struct Started {
    explicit Started(uint32_t flags) { qx_init(flags); }
    ~Started() { qx_fini(); }
};

// Every row counts the messages its reader got back and ends by checking that it got them all.
void check_count(benchmark::State &state, int64_t got) {
    if (got != static_cast<int64_t>(state.iterations()) * kBatch)
        state.SkipWithError("a message written was not read back");
}

// Runs the write-then-read loop on a ring buffer and counts messages.
template <class Body>
void run(benchmark::State &state, uint32_t init_flags, Body body) {
    Started lib(init_flags);
    Source src(state.range(0));
    qx_ringbuf_t *rb = qx_ringbuf_new(QX_RINGBUF_CHUNK_SIZE);
    int64_t got = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++)
            qx_msg_write_msg(rb, src.msg);
        for (int i = 0; i < kBatch; i++)
            got += body(rb);
    }
    qx_ringbuf_free(rb);
    state.SetItemsProcessed(state.iterations() * kBatch);
    check_count(state, got);
}

bool read_msg2(qx_ringbuf_t *rb) {
    qx_msg_t *m = qx_msg_read_msg2(rb, nullptr);
    benchmark::DoNotOptimize(m);
    const bool got = m && m->cmd == kCmd;
    qx_msg_free(m);
    return got;
}

void BM_ReadMsg2_PoolOff(benchmark::State &state) {
    run(state, 0, read_msg2);
}

void BM_ReadMsg2_PoolOn(benchmark::State &state) {
    run(state, QX_INIT_MSG_POOL, read_msg2);
}

void BM_ReadMsgInto(benchmark::State &state) {
    static qx_msg_t rec;
    run(state, 0, [](qx_ringbuf_t *rb) {
        const int got = qx_msg_read_msg_into(rb, &rec);
        benchmark::DoNotOptimize(got);
        benchmark::ClobberMemory();
        return got == 1 && rec.cmd == kCmd;
    });
}

void BM_ReadMsgSlimmed(benchmark::State &state) {
    run(state, 0, [](qx_ringbuf_t *rb) {
        qx_msg_t *m = qx_msg_read_msg_slimmed(rb);
        benchmark::DoNotOptimize(m);
        const bool got = m && m->cmd == kCmd;
        qx_free(m);
        return got;
    });
}

// The peer: the same wire form on an evbuffer, read into a caller's record.
bool evbuffer_read_msg(evbuffer *buf, qx_msg_t *rec) {
    uint8_t header[QX_MSG_HEADER_LEN];
    if (evbuffer_copyout(buf, header, sizeof header) != sizeof header)
        return false;
    uint32_t cmd;
    uint16_t len;
    std::memcpy(&cmd, header, 4);
    std::memcpy(&len, header + 4, 2);
    len = ntohs(len);
    if (len > QX_MSG_MAX_LEN || evbuffer_get_length(buf) - sizeof header < len)
        return false;
    evbuffer_drain(buf, sizeof header);
    evbuffer_copyout(buf, rec->data, len);
    evbuffer_drain(buf, len);
    rec->cmd = ntohl(cmd);
    rec->len = len;
    rec->rd_pos = 0;
    return true;
}

void evbuffer_write_msg(evbuffer *buf, const qx_msg_t *msg) {
    uint8_t header[QX_MSG_HEADER_LEN];
    const uint32_t cmd = htonl(msg->cmd);
    const uint16_t len = htons(msg->len);
    std::memcpy(header, &cmd, 4);
    std::memcpy(header + 4, &len, 2);
    evbuffer_add(buf, header, sizeof header);
    evbuffer_add(buf, msg->data, msg->len);
}

// Runs the write-then-read loop on an evbuffer and counts messages.
template <class Body>
void run_evbuffer(benchmark::State &state, Body body) {
    Started lib(0);
    Source src(state.range(0));
    evbuffer *buf = evbuffer_new();
    int64_t got = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++)
            evbuffer_write_msg(buf, src.msg);
        for (int i = 0; i < kBatch; i++)
            got += body(buf);
    }
    evbuffer_free(buf);
    state.SetItemsProcessed(state.iterations() * kBatch);
    check_count(state, got);
}

// The peer proper: into one record that the caller reuses.
void BM_Evbuffer(benchmark::State &state) {
    static qx_msg_t rec;
    run_evbuffer(state, [](evbuffer *buf) {
        const bool got = evbuffer_read_msg(buf, &rec);
        benchmark::DoNotOptimize(got);
        benchmark::ClobberMemory();
        return got && rec.cmd == kCmd;
    });
}

// The peer with a new full record per message, as qx_msg_read_msg2 makes without the pool: it
// shows what that allocation costs on its own.
void BM_EvbufferNewRecord(benchmark::State &state) {
    run_evbuffer(state, [](evbuffer *buf) {
        qx_msg_t *m = qx_msg_new(0);
        const bool got = evbuffer_read_msg(buf, m) && m->cmd == kCmd;
        benchmark::DoNotOptimize(got);
        qx_msg_free(m);
        return got;
    });
}

void payloads(benchmark::internal::Benchmark *b) {
    b->Arg(16)->Arg(256)->Arg(4096);
}

BENCHMARK(BM_ReadMsg2_PoolOff)->Apply(payloads);
BENCHMARK(BM_ReadMsg2_PoolOn)->Apply(payloads);
BENCHMARK(BM_ReadMsgInto)->Apply(payloads);
BENCHMARK(BM_ReadMsgSlimmed)->Apply(payloads);
BENCHMARK(BM_Evbuffer)->Apply(payloads);
BENCHMARK(BM_EvbufferNewRecord)->Apply(payloads);

} // namespace

BENCHMARK_MAIN();
