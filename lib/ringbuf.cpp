// The chunked ring buffer: a bounded byte FIFO on a chain of fixed chunks, and the
// process-wide LIFO pool the chunks circulate through. A chunk joins a chain only when a write
// puts data into it and leaves as soon as a consuming read empties it. The pool is unlocked:
// every call of this unit, on any buffer, must come from one thread at a time.
#define QX_UNIT "ringbuf"
#define QX_RINGBUF_DEFINITIONS
#include <qxmsg/ringbuf.h>

#include <qxmsg/log.h>
#include <qxmsg/malloc.h>

#include "ringbuf_walk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr uint32_t kChunkSize = QX_RINGBUF_CHUNK_SIZE;
static_assert(kChunkSize == 1u << QX_RINGBUF_CHUNK_SHIFT);
static_assert(QX_RINGBUF_OFF_WRAP % kChunkSize == 0, "chunk positions survive the wrap");

// Below two chunks' worth a buffer still gets one chunk.
constexpr uint32_t kMinSizeForShift = 2 * kChunkSize;

inline uint32_t chunk_pos(uint32_t off) {
    return off & QX_RINGBUF_CHUNK_MASK;
}

inline bool on_boundary(uint32_t off) {
    return chunk_pos(off) == 0;
}

// The bytes of one step: what is wanted, but never past the end of the offset's chunk.
inline uint32_t segment(uint32_t off, uint32_t wanted) {
    return std::min(wanted, kChunkSize - chunk_pos(off));
}

// A step never crosses a chunk end, so the sum cannot pass 2^32 and the only wrap is from
// exactly QX_RINGBUF_OFF_WRAP to 0.
inline uint32_t advance_offset(uint32_t off, uint32_t step) {
    const uint32_t next = off + step;
    return next >= QX_RINGBUF_OFF_WRAP ? next - QX_RINGBUF_OFF_WRAP : next;
}

inline uint32_t capacity_bytes(const qx_ringbuf_t *rb) {
    return rb->capacity << QX_RINGBUF_CHUNK_SHIFT;
}

// On some CPUs glibc's `rep movsb` path, which it takes for copies above about 2 KiB, runs many
// times slower when the destination lies 1 to 31 bytes past the source modulo the page. Chunk
// bytes start 32 bytes into their page, so writing from caller memory at page offset +16 (where
// malloc puts large blocks), or reading into memory at +33 to +63, meets that distance in every
// segment. Such segments are copied in fixed-size blocks, which the compiler expands into
// vector moves that run at full speed at any distance; every other segment is one memcpy.
constexpr uintptr_t kPage = 4096;
constexpr uint32_t kBlockedFrom = 2048;
constexpr uint32_t kCopyBlock = 256;
static_assert(kBlockedFrom >= kCopyBlock, "a blocked segment holds its last block");
static_assert(QX_RINGBUF_FAST_MAX < kBlockedFrom, "the header's plain copies are never blocked");

bool lies_just_past(const void *dst, const void *src) {
    const uintptr_t distance =
        (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) % kPage;
    return distance >= 1 && distance < 32;
}

// Every copy has the block's fixed size: the last one ends the segment exactly and rewrites
// what the loop already put there with the same bytes.
void copy_in_blocks(uint8_t *dst, const uint8_t *src, uint32_t n) {
    const uint32_t last = n - kCopyBlock;
    for (uint32_t at = 0; at < last; at += kCopyBlock)
        std::memcpy(dst + at, src + at, kCopyBlock);
    std::memcpy(dst + last, src + last, kCopyBlock);
}

// The one copy of a chunk segment, in either direction.
inline void copy_segment(uint8_t *dst, const uint8_t *src, uint32_t n) {
    if (n >= kBlockedFrom && lies_just_past(dst, src))
        copy_in_blocks(dst, src, n);
    else
        std::memcpy(dst, src, n);
}

qx_ringbuf_chunk_t *alloc_chunk() {
    return static_cast<qx_ringbuf_chunk_t *>(
        qx_zalloc("qx_ringbuf_chunk_t", sizeof(qx_ringbuf_chunk_t)));
}

// Puts a chunk that belongs to no chain at the end of rb's; the first one starts the chain.
void link_chunk(qx_ringbuf_t *rb, qx_ringbuf_chunk_t *chunk) {
    chunk->next = nullptr;
    if (rb->rd_chunk)
        rb->wr_chunk->next = chunk;
    else
        rb->rd_chunk = chunk;
    rb->wr_chunk = chunk;
}

// Puts a fresh chunk at the end of the chain.
qx_ringbuf_chunk_t *append_chunk(qx_ringbuf_t *rb) {
    qx_ringbuf_chunk_t *chunk = qx_ringbuf_chunk_new();
    link_chunk(rb, chunk);
    return chunk;
}

// Counts n bytes in at the end and out at the front. Each stays inside one chunk, as
// advance_offset needs.
void count_in(qx_ringbuf_t *rb, uint32_t n) {
    rb->wr_off = advance_offset(rb->wr_off, n);
    rb->used += n;
}
void count_out(qx_ringbuf_t *rb, uint32_t n) {
    rb->rd_off = advance_offset(rb->rd_off, n);
    rb->used -= n;
}

// Drops n buffered bytes from the front, as a skip does; without the walk while they end inside
// the first chunk, which then stays.
void consume_front(qx_ringbuf_t *rb, uint32_t n) {
    if (n < kChunkSize - chunk_pos(rb->rd_off) && n <= rb->used)
        count_out(rb, n);
    else
        qx_ringbuf_skip(rb, n);
}

// A chunk taken for a read that did not reach it goes back without changing errno.
void give_back_unused(qx_ringbuf_chunk_t *chunk) {
    const int saved = errno;
    qx_ringbuf_recycle(chunk);
    errno = saved;
}

// A tail of the last chunk shorter than this gets a second chunk beside it in one read; a
// longer one is read alone, so that a short read does not take a chunk from the pool for
// nothing.
constexpr uint32_t kSecondChunkBelow = kChunkSize / 4;

// The read of qx_ringbuf_read_fd_once when the chain's last chunk has no room: into a chunk from
// the pool at the write position, which joins the chain only when the read brings bytes.
int read_into_fresh_chunk(qx_ringbuf_t *rb, int fd, uint32_t want) {
    qx_ringbuf_chunk_t *fresh = qx_ringbuf_chunk_new();
    const uint32_t at = chunk_pos(rb->wr_off);
    const ssize_t r = read(fd, fresh->data + at, segment(rb->wr_off, want));
    if (r > 0) {
        link_chunk(rb, fresh);
        count_in(rb, static_cast<uint32_t>(r));
    } else {
        give_back_unused(fresh);
    }
    return static_cast<int>(r);
}

// Its read into the room left in the last chunk, which is all it takes.
int read_into_tail(qx_ringbuf_t *rb, int fd, uint32_t tail) {
    const ssize_t r = read(fd, rb->wr_chunk->data + chunk_pos(rb->wr_off), tail);
    if (r > 0)
        count_in(rb, static_cast<uint32_t>(r));
    return static_cast<int>(r);
}

// Its read into a short room left in the last chunk and on into a chunk from the pool, which
// starts at 0 and joins the chain only when the read reaches it. Out of line, as the rarest of
// the three: its segment array would otherwise weigh on the others' calls.
[[gnu::noinline]] int read_into_tail_and_fresh_chunk(qx_ringbuf_t *rb, int fd, uint32_t want,
                                                     uint32_t tail) {
    qx_ringbuf_chunk_t *fresh = qx_ringbuf_chunk_new();
    const iovec iov[2] = {{rb->wr_chunk->data + chunk_pos(rb->wr_off), tail},
                          {fresh->data, std::min(want - tail, kChunkSize)}};
    const ssize_t r = readv(fd, iov, 2);
    const uint32_t got = r > 0 ? static_cast<uint32_t>(r) : 0;
    if (got > tail)
        link_chunk(rb, fresh);
    else
        give_back_unused(fresh);
    const uint32_t in_tail = std::min(got, tail);
    count_in(rb, in_tail);
    count_in(rb, got - in_tail);
    return static_cast<int>(r);
}

// ---- moving bytes between buffers ----

// The bytes of src's first chunk: from its read position to the chunk's end or src's end.
uint32_t front_piece(const qx_ringbuf_t *src) {
    return segment(src->rd_off, src->used);
}

// Whether src's first chunk, of which the move takes `take` bytes, goes over to dst whole: dst
// must continue at the same position in a chunk of its own (an empty dst takes src's
// positions), and when the move ends inside that chunk, the part that stays is the smaller.
bool front_chunk_goes(const qx_ringbuf_t *dst, const qx_ringbuf_t *src, uint32_t take) {
    const bool aligned = dst->used == 0 || (on_boundary(dst->wr_off) && on_boundary(src->rd_off));
    const uint32_t stays = front_piece(src) - take;
    return aligned && stays < take;
}

// The part of src's first chunk that the move leaves goes into a fresh chunk at the same
// positions, which takes the first chunk's place in src's chain.
void keep_rest_in_fresh_chunk(qx_ringbuf_t *src, uint32_t take) {
    qx_ringbuf_chunk_t *chunk = src->rd_chunk;
    qx_ringbuf_chunk_t *fresh = qx_ringbuf_chunk_new();
    const uint32_t from = chunk_pos(src->rd_off) + take;
    copy_segment(fresh->data + from, chunk->data + from, front_piece(src) - take);
    fresh->next = chunk->next;
    src->rd_chunk = fresh;
    if (src->wr_chunk == chunk)
        src->wr_chunk = fresh;
}

// src gave its last chunk away: it is left as a read that ends at a chunk's end leaves a
// buffer, its offsets on the boundary, so that its next write takes a fresh chunk. Its
// wr_chunk, never followed in that state, is cleared all the same: the chunk it named is dst's
// now.
void leave_without_chunks(qx_ringbuf_t *src) {
    src->wr_chunk = nullptr;
    if (!on_boundary(src->rd_off))
        src->rd_off = advance_offset(src->rd_off, kChunkSize - chunk_pos(src->rd_off));
    src->wr_off = src->rd_off;
}

// Relinks src's first chunk onto dst's chain with `take` of its bytes.
void give_front_chunk(qx_ringbuf_t *dst, qx_ringbuf_t *src, uint32_t take) {
    if (dst->used == 0) {
        // Nothing buffered stays in place, so the offsets may move; a chunk a read ended
        // inside holds nothing and goes back.
        qx_ringbuf_clear(dst);
        dst->rd_off = dst->wr_off = src->rd_off;
    }
    qx_ringbuf_chunk_t *chunk = src->rd_chunk;
    if (take < front_piece(src))
        keep_rest_in_fresh_chunk(src, take);
    else
        src->rd_chunk = chunk->next;
    link_chunk(dst, chunk);
    count_out(src, take);
    count_in(dst, take);
    if (!src->rd_chunk)
        leave_without_chunks(src);
}

// Everything src holds goes to dst, which holds nothing: the whole chain, with its positions.
// The same as relinking its chunks one by one, without the walk.
void give_whole_chain(qx_ringbuf_t *dst, qx_ringbuf_t *src) {
    if (dst->rd_chunk)
        qx_ringbuf_clear(dst); // a chunk a read ended inside holds nothing
    dst->rd_chunk = src->rd_chunk;
    dst->wr_chunk = src->wr_chunk;
    dst->rd_off = src->rd_off;
    dst->wr_off = src->wr_off;
    dst->used = src->used;
    src->rd_chunk = nullptr;
    src->rd_off = src->wr_off;
    src->used = 0;
    leave_without_chunks(src);
}

// Segments one gather call takes; Linux and the BSDs accept 1024.
#ifdef IOV_MAX
constexpr int kMaxSegments = IOV_MAX;
#else
constexpr int kMaxSegments = 1024;
#endif

// Lays the first buffered bytes, at most `limit` of them, over iov[0..count); returns the
// count. Each chunk of the chain gives one segment.
int gather_segments(const qx_ringbuf_t *rb, iovec *iov, uint32_t limit, size_t *bytes) {
    const uint32_t n = std::min(rb->used, limit);
    uint32_t off = rb->rd_off;
    const qx_ringbuf_chunk_t *chunk = rb->rd_chunk;
    int count = 0;
    uint32_t total = 0;
    for (; total < n && count < kMaxSegments; count++, chunk = chunk->next) {
        QX_BUG_ON_AT(120, !chunk); // line number is in the report
        const uint32_t step = segment(off, n - total);
        iov[count].iov_base = const_cast<uint8_t *>(chunk->data + chunk_pos(off));
        iov[count].iov_len = step;
        off = advance_offset(off, step);
        total += step;
    }
    *bytes = total;
    return count;
}

// One segment goes with send(2), several with sendmsg(2): the kernel then neither imports an
// iovec nor copies a message header.
ssize_t send_segments(int fd, const iovec *iov, int count) {
    if (count == 1)
        return send(fd, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL);
    msghdr msg{};
    msg.msg_iov = const_cast<iovec *>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    return sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// The same choice for a descriptor that is not a socket.
ssize_t write_segments(int fd, const iovec *iov, int count) {
    return count == 1 ? write(fd, iov[0].iov_base, iov[0].iov_len) : writev(fd, iov, count);
}

// One gather write, retried on EINTR. A descriptor found not to be a socket is written with
// write or writev from then on; `*socket` carries that finding across the calls of one write.
ssize_t put_segments(int fd, const iovec *iov, int count, bool *socket) {
    for (;;) {
        ssize_t r;
        if (*socket) {
            r = send_segments(fd, iov, count);
            if (r < 0 && errno == ENOTSOCK) {
                *socket = false;
                continue;
            }
        } else {
            r = write_segments(fd, iov, count);
        }
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// What the buffer holds lies in its first chunk: one send(2), without gathering. Only its rare
// failures, a descriptor that is not a socket and EINTR, take the general call.
int write_front_piece(qx_ringbuf_t *rb, int fd) {
    const iovec iov{rb->rd_chunk->data + chunk_pos(rb->rd_off), rb->used};
    ssize_t r = send(fd, iov.iov_base, iov.iov_len, MSG_NOSIGNAL);
    if (r < 0 && (errno == ENOTSOCK || errno == EINTR)) {
        bool socket = errno == EINTR; // put_segments sends again, or writes from the start
        r = put_segments(fd, &iov, 1, &socket);
    }
    if (r > 0)
        consume_front(rb, static_cast<uint32_t>(r));
    return static_cast<int>(r);
}

// Gather writes of the chain until it is empty or fd takes less than it is given. Out of line:
// its segment array would otherwise weigh on every one-piece write's call.
[[gnu::noinline]] int write_gathered(qx_ringbuf_t *rb, int fd) {
    iovec iov[kMaxSegments];
    bool socket = true;
    int total = 0;
    for (;;) {
        // As in qx_ringbuf_read_fd, the int total caps one call at INT_MAX bytes.
        size_t want = 0;
        const int count = gather_segments(rb, iov, static_cast<uint32_t>(INT_MAX - total), &want);
        if (count == 0)
            return total;
        const ssize_t r = put_segments(fd, iov, count, &socket);
        if (r <= 0)
            return total ? total : static_cast<int>(r);
        consume_front(rb, static_cast<uint32_t>(r));
        total += static_cast<int>(r);
        if (static_cast<size_t>(r) < want || rb->used == 0)
            return total;
    }
}

// The descriptor calls' argument check: false, with errno set as the system calls would (EBADF
// for a negative descriptor, EINVAL for a null buffer), when there is nothing to call with.
bool fd_call_args_ok(const qx_ringbuf_t *rb, int fd) {
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    if (!rb) {
        errno = EINVAL;
        return false;
    }
    return true;
}

} // namespace

extern "C" {

qx_ringbuf_chunk_t *qx_ringbuf_pool_head = nullptr;
int32_t qx_ringbuf_pool_count = 0;
int32_t qx_ringbuf_pool_limit = 0;

qx_ringbuf_t *qx_ringbuf_new(uint32_t size) {
    auto *rb = static_cast<qx_ringbuf_t *>(qx_zalloc("qx_ringbuf_t", sizeof(qx_ringbuf_t)));
    rb->capacity = size >= kMinSizeForShift ? size >> QX_RINGBUF_CHUNK_SHIFT : 1;
    return rb;
}

void qx_ringbuf_clear(qx_ringbuf_t *rb) {
    qx_ringbuf_chunk_t *chunk = rb->rd_chunk;
    while (chunk) {
        qx_ringbuf_chunk_t *next = chunk->next; // the pool reuses `next`
        qx_ringbuf_recycle(chunk);
        chunk = next;
    }
    rb->rd_chunk = rb->wr_chunk = nullptr;
    rb->rd_off = rb->wr_off = rb->used = 0;
}

void qx_ringbuf_free(qx_ringbuf_t *rb) {
    if (!rb)
        return;
    qx_ringbuf_clear(rb);
    qx_free(rb);
}

uint32_t qx_ringbuf_capacity(const qx_ringbuf_t *rb) {
    return capacity_bytes(rb);
}

uint32_t qx_ringbuf_space(const qx_ringbuf_t *rb) {
    return capacity_bytes(rb) - rb->used;
}

uint32_t qx_ringbuf_used(const qx_ringbuf_t *rb) {
    return rb->used;
}

uint32_t qx_ringbuf_read(qx_ringbuf_t *rb, void *dst, uint32_t len) {
    return qx_ringbuf_read2(rb, dst, len, true, true);
}

uint32_t qx_ringbuf_peek(qx_ringbuf_t *rb, void *dst, uint32_t len) {
    return qx_ringbuf_read2(rb, dst, len, false, true);
}

uint32_t qx_ringbuf_skip(qx_ringbuf_t *rb, uint32_t len) {
    return qx_ringbuf_read2(rb, nullptr, len, true, false);
}

uint32_t qx_ringbuf_read2(qx_ringbuf_t *rb, void *dst, uint32_t len, bool consume, bool copy) {
    const uint32_t n = std::min(len, rb->used);
    auto *out = static_cast<uint8_t *>(dst);
    // The walk runs on local copies of the read position; only a consuming read stores them.
    uint32_t off = rb->rd_off;
    qx_ringbuf_chunk_t *rd_chunk = rb->rd_chunk;
    uint32_t total = 0;
    while (total < n) {
        QX_BUG_ON_AT(276, !rd_chunk); // line number is in the report
        const uint32_t step = segment(off, n - total);
        if (copy)
            copy_segment(out + total, rd_chunk->data + chunk_pos(off), step);
        off = advance_offset(off, step);
        total += step;
        if (on_boundary(off)) {
            qx_ringbuf_chunk_t *next = rd_chunk->next; // read before the chunk is recycled
            if (consume)
                qx_ringbuf_recycle(rd_chunk);
            rd_chunk = next;
        }
    }
    if (consume) {
        rb->rd_chunk = rd_chunk;
        rb->rd_off = off;
        rb->used -= total;
    }
    return total;
}

uint32_t qx_ringbuf_write(qx_ringbuf_t *rb, const void *src, uint32_t len) {
    const uint32_t n = std::min(len, capacity_bytes(rb) - rb->used);
    const auto *in = static_cast<const uint8_t *>(src);
    uint32_t off = rb->wr_off;
    qx_ringbuf_chunk_t *chunk = rb->wr_chunk;
    for (uint32_t done = 0; done < n;) {
        // A boundary means the chain's last chunk, if any, is full or was released.
        if (on_boundary(off) || !chunk)
            chunk = append_chunk(rb);
        const uint32_t step = segment(off, n - done);
        copy_segment(chunk->data + chunk_pos(off), in + done, step);
        off = advance_offset(off, step);
        done += step;
    }
    rb->wr_off = off;
    rb->used += n;
    return n;
}

int qx_ringbuf_read_fd(qx_ringbuf_t *rb, int fd) {
    if (!fd_call_args_ok(rb, fd))
        return -1;
    // Page-aligned: glibc's memcpy is slow on some CPUs when the destination lies 16 bytes
    // past the source modulo a page, and chunk bytes start 32 bytes into theirs.
    alignas(4096) uint8_t buffer[kChunkSize];
    int total = 0;
    for (;;) {
        // The total is an int: a buffer larger than INT_MAX stops there and leaves the rest
        // in the descriptor for the next call.
        const uint32_t want =
            std::min({qx_ringbuf_space(rb), kChunkSize, static_cast<uint32_t>(INT_MAX - total)});
        if (want == 0)
            return total;
        const ssize_t r = read(fd, buffer, want);
        if (r <= 0)
            return total ? total : static_cast<int>(r);
        qx_ringbuf_write(rb, buffer, static_cast<uint32_t>(r));
        total += static_cast<int>(r);
    }
}

int qx_ringbuf_read_fd_once(qx_ringbuf_t *rb, int fd) {
    if (!fd_call_args_ok(rb, fd))
        return -1;
    const uint32_t want = std::min(capacity_bytes(rb) - rb->used, uint32_t{INT_MAX});
    if (want == 0) {
        errno = ENOBUFS;
        return -1;
    }
    if (!rb->rd_chunk || on_boundary(rb->wr_off))
        return read_into_fresh_chunk(rb, fd, want);
    const uint32_t tail = segment(rb->wr_off, want);
    if (tail == want || tail >= kSecondChunkBelow)
        return read_into_tail(rb, fd, tail);
    return read_into_tail_and_fresh_chunk(rb, fd, want, tail);
}

uint32_t qx_ringbuf_move(qx_ringbuf_t *dst, qx_ringbuf_t *src, uint32_t len) {
    QX_BUG_ON(dst == src);
    const uint32_t n = std::min({len, src->used, capacity_bytes(dst) - dst->used});
    if (n > 0 && n == src->used && dst->used == 0) {
        give_whole_chain(dst, src);
        return n;
    }
    for (uint32_t moved = 0; moved < n;) {
        QX_BUG_ON(!src->rd_chunk);
        const uint32_t take = std::min(n - moved, front_piece(src));
        if (front_chunk_goes(dst, src, take)) {
            give_front_chunk(dst, src, take);
        } else {
            // Written before it is skipped: the skip may recycle the chunk the bytes are in.
            qx_ringbuf_write(dst, src->rd_chunk->data + chunk_pos(src->rd_off), take);
            consume_front(src, take);
        }
        moved += take;
    }
    return n;
}

uint32_t qx_ringbuf_peek_at(const qx_ringbuf_t *rb, uint32_t offset, void *dst, uint32_t len) {
    if (offset >= rb->used)
        return 0;
    const uint32_t n = std::min(len, rb->used - offset);
    qx::ringbuf_walk::copy_from(qx::ringbuf_walk::locate(rb, offset), static_cast<uint8_t *>(dst),
                                n);
    return n;
}

int qx_ringbuf_write_fd(qx_ringbuf_t *rb, int fd) {
    if (!fd_call_args_ok(rb, fd))
        return -1;
    if (rb->used > 0 && rb->used == front_piece(rb))
        return write_front_piece(rb, fd);
    return write_gathered(rb, fd);
}

int qx_ringbuf_pool_init(int limit) {
    qx_ringbuf_pool_count = 0;
    qx_ringbuf_pool_limit = limit;
    return 1;
}

void qx_ringbuf_pool_set_limit(int limit) {
    qx_ringbuf_pool_limit = limit;
}

void qx_ringbuf_pool_prealloc(int size) {
    const int k = size / static_cast<int>(kChunkSize) + 1;
    for (int i = 0; i < k; i++) {
        qx_ringbuf_chunk_t *chunk = alloc_chunk();
        chunk->in_use = 1;
        qx_ringbuf_recycle(chunk);
    }
}

void qx_ringbuf_pool_drain(void) {
    while (qx_ringbuf_pool_head) {
        qx_ringbuf_chunk_t *chunk = qx_ringbuf_pool_head;
        qx_ringbuf_pool_head = chunk->next;
        qx_ringbuf_pool_count--;
        qx_free(chunk);
    }
}

void qx_ringbuf_recycle(qx_ringbuf_chunk_t *chunk) {
    QX_BUG_ON_AT(161, !chunk->in_use); // line number is in the report
    chunk->in_use = 0;
    // A positive limit L still admits the chunk that makes L + 1; a negative one admits none.
    if (qx_ringbuf_pool_limit != 0 && qx_ringbuf_pool_limit < qx_ringbuf_pool_count) {
        qx_free(chunk);
        return;
    }
    chunk->next = qx_ringbuf_pool_head;
    qx_ringbuf_pool_head = chunk;
    qx_ringbuf_pool_count++;
}

qx_ringbuf_chunk_t *qx_ringbuf_chunk_new(void) {
    qx_ringbuf_chunk_t *ret = qx_ringbuf_pool_head;
    if (ret) {
        QX_BUG_ON_AT(192, ret->in_use); // line number is in the report
        qx_ringbuf_pool_head = ret->next;
        qx_ringbuf_pool_count--;
    } else {
        ret = alloc_chunk();
    }
    ret->next = nullptr;
    ret->in_use = 1;
    return ret;
}

} // extern "C"

namespace qx::ringbuf_walk {

position locate(const qx_ringbuf_t *rb, uint32_t offset) {
    QX_BUG_ON(!rb->rd_chunk);
    return forward({rb->rd_chunk, chunk_pos(rb->rd_off)}, offset);
}

position forward(position p, uint32_t n) {
    uint64_t at = uint64_t{p.at} + n;
    for (; at >= kChunkSize; at -= kChunkSize) {
        QX_BUG_ON(!p.chunk->next);
        p.chunk = p.chunk->next;
    }
    return {p.chunk, static_cast<uint32_t>(at)};
}

void copy_from(position p, uint8_t *out, uint32_t n) {
    for (uint32_t done = 0; done < n; p = {p.chunk->next, 0}) {
        const uint32_t step = std::min(n - done, kChunkSize - p.at);
        copy_segment(out + done, p.chunk->data + p.at, step);
        done += step;
        QX_BUG_ON(done < n && !p.chunk->next);
    }
}

} // namespace qx::ringbuf_walk
