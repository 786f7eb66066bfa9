// Ring buffer throughput side by side with libevent's evbuffer and with the two-memcpy limit:
// pieces written then read back, and a pipe drained into the buffer. Then the 14.2 routes:
// frames forwarded from one buffer to another by moving chunks against copying each through a
// record, and a socket read once per call against read until it is empty.
#include "warm_up.h"

#include <qxmsg/msg.h>
#include <qxmsg/ringbuf.h>

#include <benchmark/benchmark.h>
#include <event2/buffer.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr uint32_t kMaxPiece = 1u << 20;
constexpr size_t kPage = 4096;

// Caller memory at a fixed offset into a page, the same for every form: the speed of glibc's
// memcpy depends on (dst - src) modulo the page size. Offset 0 is an aligned buffer; offset 16
// is where malloc puts a block large enough to get its own mapping; offset 48 lies 16 bytes
// past the start of a chunk's bytes.
struct PageBlock {
    uint8_t *base;
    uint8_t *bytes;
    PageBlock(size_t n, uint8_t fill, size_t at = 0)
        : base(static_cast<uint8_t *>(std::aligned_alloc(kPage, (n + at) / kPage * kPage + kPage))),
          bytes(base + at) {
        std::memset(bytes, fill, n);
    }
    ~PageBlock() { std::free(base); }
    PageBlock(const PageBlock &) = delete;
    PageBlock &operator=(const PageBlock &) = delete;
};

// The buffer form under test.
struct Ring {
    qx_ringbuf_t *rb = qx_ringbuf_new(kMaxPiece);
    ~Ring() { qx_ringbuf_free(rb); }
    void put(const uint8_t *src, uint32_t n) { qx_ringbuf_write(rb, src, n); }
    void get(uint8_t *dst, uint32_t n) { qx_ringbuf_read(rb, dst, n); }
    int fill_from(int fd) { return qx_ringbuf_read_fd(rb, fd); }
    void drop(uint32_t n) { qx_ringbuf_skip(rb, n); }
};

// The same buffer filled with one read per call.
struct RingOnce : Ring {
    int fill_from(int fd) { return qx_ringbuf_read_fd_once(rb, fd); }
};

// The peer.
struct Evbuffer {
    evbuffer *buf = evbuffer_new();
    ~Evbuffer() { evbuffer_free(buf); }
    void put(const uint8_t *src, uint32_t n) { evbuffer_add(buf, src, n); }
    void get(uint8_t *dst, uint32_t n) { evbuffer_remove(buf, dst, n); }
    // One evbuffer_read call reads what one read(2) gives; loop until the pipe is empty.
    int fill_from(int fd) {
        int total = 0, r;
        while ((r = evbuffer_read(buf, fd, -1)) > 0)
            total += r;
        return total;
    }
    void drop(uint32_t n) { evbuffer_drain(buf, n); }
};

// Placements of the flat buffer within its page: on the boundary, or where a chunk's bytes
// start (behind the allocators' headers), which shows what placement alone costs.
struct PageStart {
    static size_t offset() { return 0; }
};
struct ChunkStart {
    static size_t offset() {
        qx_ringbuf_chunk_t *chunk = qx_ringbuf_chunk_new();
        const size_t at = reinterpret_cast<uintptr_t>(chunk->data) % kPage;
        qx_ringbuf_recycle(chunk);
        return at;
    }
};

// The limit: the same bytes into and out of a flat buffer, one memcpy each way.
template <class Placement>
struct Flat {
    PageBlock block{kMaxPiece, 0, Placement::offset()};
    void put(const uint8_t *src, uint32_t n) { std::memcpy(block.bytes, src, n); }
    void get(uint8_t *dst, uint32_t n) { std::memcpy(dst, block.bytes, n); }
};

// Not a limit but a yardstick: the same two copies walking through a chunk-sized block from
// where a chunk's bytes start, as the ring's pieces walk through its chunks, so that they
// leave the L1 cache as the ring's do.
struct ChunkWalk {
    PageBlock block{QX_RINGBUF_CHUNK_SIZE + kMaxPiece, 0, ChunkStart::offset()};
    uint32_t at = 0;
    void put(const uint8_t *src, uint32_t n) {
        if (at + n > QX_RINGBUF_CHUNK_SIZE)
            at = 0;
        std::memcpy(block.bytes + at, src, n);
    }
    void get(uint8_t *dst, uint32_t n) {
        std::memcpy(dst, block.bytes + at, n);
        at += n;
    }
};

template <class Buffer, size_t kCallerAt>
void BM_WriteThenRead(benchmark::State &state) {
    const auto piece = static_cast<uint32_t>(state.range(0));
    PageBlock src(piece, 0xa5, kCallerAt), dst(piece, 0, kCallerAt);
    Buffer buffer;
    for (auto _ : state) {
        buffer.put(src.bytes, piece);
        buffer.get(dst.bytes, piece);
        benchmark::DoNotOptimize(dst.bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * piece);
    if (std::memcmp(dst.bytes, src.bytes, piece) != 0)
        state.SkipWithError("the bytes read back differ from those written");
}

// A pipe that holds a whole piece, or a socket pair, with a non-blocking read end so that
// draining it ends.
struct Source {
    int rd = -1, wr = -1;
    Source(bool socket, uint32_t piece) {
        int fds[2];
        if ((socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds)) != 0)
            std::abort();
        rd = fds[0];
        wr = fds[1];
        if (!socket && piece > 65536 && fcntl(wr, F_SETPIPE_SZ, static_cast<int>(piece)) < 0)
            std::abort();
        fcntl(rd, F_SETFL, fcntl(rd, F_GETFL) | O_NONBLOCK);
    }
    ~Source() {
        close(rd);
        close(wr);
    }
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    void feed(const uint8_t *src, uint32_t n) const {
        if (write(wr, src, n) != static_cast<ssize_t>(n))
            std::abort();
    }
};

// Each iteration feeds the source one piece and takes it in with one fill_from call.
template <class Buffer>
void read_from(benchmark::State &state, bool socket) {
    const auto piece = static_cast<uint32_t>(state.range(0));
    PageBlock src(piece, 0x5a);
    Source source(socket, piece);
    Buffer buffer;
    for (auto _ : state) {
        source.feed(src.bytes, piece);
        if (buffer.fill_from(source.rd) != static_cast<int>(piece)) {
            state.SkipWithError("short read from the descriptor");
            break;
        }
        buffer.drop(piece);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * piece);
}

template <class Buffer>
void BM_ReadFromPipe(benchmark::State &state) {
    read_from<Buffer>(state, false);
}

// What a service does on each wake-up: the bytes that came, taken in by one call.
template <class Buffer>
void BM_ReadFromSocket(benchmark::State &state) {
    read_from<Buffer>(state, true);
}

// Frames passed on unread from one buffer to another, as an echo or a relay passes them: the
// run of whole frames moved at once (whole chunks relinked into the empty buffer), or each frame
// read into a record and written out again.
struct MoveFrames {
    static void forward(qx_ringbuf_t *to, qx_ringbuf_t *from, qx_msg_t *) {
        qx_ringbuf_move(to, from, qx_msg_frames_len(from, UINT32_MAX, nullptr, nullptr));
    }
};
struct CopyThroughRecord {
    static void forward(qx_ringbuf_t *to, qx_ringbuf_t *from, qx_msg_t *rec) {
        while (qx_msg_read_msg_into(from, rec))
            qx_msg_write_msg(to, rec);
    }
};

// A batch of 64 frames of the payload size goes back and forth between two buffers.
template <class Route>
void BM_ForwardFrames(benchmark::State &state) {
    constexpr int kBatch = 64;
    const auto payload = static_cast<uint32_t>(state.range(0));
    std::string batch;
    for (int i = 0; i < kBatch; i++) {
        const uint32_t cmd = static_cast<uint32_t>(i);
        const char header[QX_MSG_HEADER_LEN] = {0,
                                                0,
                                                0,
                                                static_cast<char>(cmd),
                                                static_cast<char>(payload >> 8),
                                                static_cast<char>(payload)};
        batch.append(header, sizeof header);
        batch.append(payload, static_cast<char>('a' + i % 26));
    }
    const auto bytes = static_cast<uint32_t>(batch.size());
    Ring a, b;
    qx_ringbuf_write(a.rb, batch.data(), bytes);
    auto *rec = static_cast<qx_msg_t *>(std::malloc(sizeof(qx_msg_t)));
    qx_ringbuf_t *from = a.rb, *to = b.rb;
    for (auto _ : state) {
        Route::forward(to, from, rec);
        std::swap(from, to);
    }
    std::string out(qx_ringbuf_used(from), '\0');
    qx_ringbuf_peek(from, out.data(), static_cast<uint32_t>(out.size()));
    if (out != batch || qx_ringbuf_used(to) != 0)
        state.SkipWithError("the frames changed on the way");
    std::free(rec);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void pieces(benchmark::internal::Benchmark *b) {
    for (int64_t piece : {64, 1024, 65536, 1 << 20})
        b->Arg(piece);
}

void pipe_pieces(benchmark::internal::Benchmark *b) {
    for (int64_t piece : {4096, 65536, 1 << 20})
        b->Arg(piece);
}

void large_pieces(benchmark::internal::Benchmark *b) {
    for (int64_t piece : {65536, 1 << 20})
        b->Arg(piece);
}

BENCHMARK_TEMPLATE(BM_WriteThenRead, Ring, 0)->Apply(pieces);
BENCHMARK_TEMPLATE(BM_WriteThenRead, Evbuffer, 0)->Apply(pieces);
BENCHMARK_TEMPLATE(BM_WriteThenRead, Flat<PageStart>, 0)->Apply(pieces);
BENCHMARK_TEMPLATE(BM_WriteThenRead, Flat<ChunkStart>, 0)->Apply(pieces);
BENCHMARK_TEMPLATE(BM_WriteThenRead, ChunkWalk, 0)->Apply(pieces);
// Caller buffers placed as malloc places large blocks.
BENCHMARK_TEMPLATE(BM_WriteThenRead, Ring, 16)->Apply(large_pieces);
BENCHMARK_TEMPLATE(BM_WriteThenRead, Evbuffer, 16)->Apply(large_pieces);
BENCHMARK_TEMPLATE(BM_WriteThenRead, Flat<PageStart>, 16)->Apply(large_pieces);
// Caller buffers 16 bytes past where chunk bytes start, which puts the same distance on reads.
BENCHMARK_TEMPLATE(BM_WriteThenRead, Ring, 48)->Apply(large_pieces);
BENCHMARK_TEMPLATE(BM_WriteThenRead, Evbuffer, 48)->Apply(large_pieces);
BENCHMARK_TEMPLATE(BM_WriteThenRead, Flat<PageStart>, 48)->Apply(large_pieces);
BENCHMARK_TEMPLATE(BM_ReadFromPipe, Ring)->Apply(pipe_pieces);
BENCHMARK_TEMPLATE(BM_ReadFromPipe, Evbuffer)->Apply(pipe_pieces);
BENCHMARK_TEMPLATE(BM_ReadFromSocket, Ring)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_TEMPLATE(BM_ReadFromSocket, RingOnce)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK_TEMPLATE(BM_ForwardFrames, MoveFrames)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK_TEMPLATE(BM_ForwardFrames, CopyThroughRecord)->Arg(16)->Arg(256)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
