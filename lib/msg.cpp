// Message records, the message pool, framing of records on ring buffers and the typed field
// decoder.
//
// Without the pool every record is one guarded allocation. With it (start-up flag bit 0), 1000
// full records are allocated once and lent out oldest first through a FIFO; the pool is not
// locked, so takes and gives must be serialised by the caller. Framing never takes part of a
// message: a reader consumes a whole one or leaves the buffer as it was, except that a broken
// length is dropped. The decoder never reads outside [0, len) of a record's payload.
#define QX_UNIT "msg"
#include <qxmsg/msg.h>

#include <qxmsg/init.h>
#include <qxmsg/log.h>
#include <qxmsg/malloc.h>

#include "ringbuf_walk.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstring>

static_assert(__cpp_concepts >= 201907L, "the decoder's core is the header's C++20 front");

// --- Records and the pool ---

namespace {

qx_msg_t *take_record() {
    if (qx_msg_use_pool)
        return static_cast<qx_msg_t *>(qx_fifo_pop(qx_msg_pool_fifo));
    return static_cast<qx_msg_t *>(qx_malloc("qx_msg_t", sizeof(qx_msg_t)));
}

void park_record(qx_msg_t *rec) {
    rec->magic = QX_MSG_PARKED;
    qx_fifo_push(qx_msg_pool_fifo, rec);
}

} // namespace

extern "C" {

bool qx_msg_use_pool = false;
qx_fifo_t *qx_msg_pool_fifo = nullptr;
qx_msg_t *qx_msg_pool_block = nullptr;

int qx_msg_pool_init(void) {
    qx_msg_use_pool = (qx_init_flags & QX_INIT_MSG_POOL) != 0;
    if (!qx_msg_use_pool)
        return 1;
    // Neither check can fire: the allocator ends the process rather than return null. They
    // keep the start-up's failure contract should that ever change.
    qx_msg_pool_fifo = qx_fifo_new(QX_MSG_POOL_SIZE);
    if (!qx_msg_pool_fifo)
        return 0;
    qx_msg_pool_block = static_cast<qx_msg_t *>(
        qx_malloc("qx_msg_t", uint64_t{QX_MSG_POOL_SIZE} * sizeof(qx_msg_t)));
    if (!qx_msg_pool_block)
        return 0;
    for (int i = 0; i < QX_MSG_POOL_SIZE; i++)
        park_record(&qx_msg_pool_block[i]);
    return 1;
}

void qx_msg_pool_fini(void) {
    if (!qx_msg_use_pool)
        return;
    qx_free(qx_msg_pool_block);
    qx_fifo_free(qx_msg_pool_fifo);
}

qx_msg_t *qx_msg_new(int32_t cmd) {
    qx_msg_t *rec = take_record();
    if (!rec)
        return nullptr;
    qx_msg_init(rec, cmd);
    rec->magic = QX_MSG_LIVE;
    rec->next = nullptr;
    return rec;
}

void qx_msg_init(qx_msg_t *rec, int32_t cmd) {
    rec->cmd = static_cast<uint32_t>(cmd);
    rec->rd_pos = 0;
    rec->len = 0;
}

qx_msg_t *qx_msg_copy(const qx_msg_t *src) {
    qx_msg_t *dst = qx_msg_new(static_cast<int32_t>(src->cmd));
    if (!dst)
        return nullptr;
    std::memcpy(dst->data, src->data, src->len);
    dst->len = src->len;
    dst->rd_pos = src->rd_pos;
    return dst;
}

void qx_msg_free(qx_msg_t *rec) {
    if (!rec)
        return;
    if (qx_msg_use_pool)
        park_record(rec);
    else
        qx_free(rec);
}

bool qx_msg_is_empty(const qx_msg_t *rec) {
    return rec->len == 0;
}

} // extern "C"

// --- Framing ---

namespace {

struct frame_header {
    uint32_t cmd;
    uint32_t len; // as announced; above QX_MSG_MAX_LEN the message is broken
};

// Peeks the header at the front of rb; false while 5 or fewer bytes are buffered.
bool peek_header(qx_ringbuf_t *rb, frame_header *h) {
    uint8_t raw[QX_MSG_HEADER_LEN];
    if (qx_ringbuf_used(rb) < QX_MSG_HEADER_LEN)
        return false;
    qx_ringbuf_peek(rb, raw, QX_MSG_HEADER_LEN);
    h->cmd = qx::msg_detail::load_be<uint32_t>(raw);
    h->len = qx::msg_detail::load_be<uint16_t>(raw + 4);
    return true;
}

bool is_broken(const frame_header &h) {
    return qx_msg_len_is_broken(h.len);
}

bool is_whole(qx_ringbuf_t *rb, const frame_header &h) {
    return qx_ringbuf_used(rb) - QX_MSG_HEADER_LEN >= h.len;
}

// Logs a broken message and, once all `drop` bytes are buffered, drops them; until then the
// header stays for the next call. Dropping only a whole span keeps the result independent of
// how the bytes arrive: a part dropped early would leave the span's tail to be read as frames.
void drop_broken(qx_ringbuf_t *rb, const frame_header &h, uint32_t drop) {
    QX_LOG(QX_LOG_GENERAL, QX_LOG_WARNING, "Totally broken message - size = %d",
           static_cast<int>(h.len));
    if (qx_ringbuf_used(rb) >= drop)
        qx_ringbuf_skip(rb, drop);
}

// Consumes a whole message whose header has been peeked, its payload into data.
void consume_message(qx_ringbuf_t *rb, const frame_header &h, uint8_t *data) {
    qx_ringbuf_skip(rb, QX_MSG_HEADER_LEN);
    qx_ringbuf_read(rb, data, h.len);
}

// A walk over the run of whole frames at the front of a buffer.
struct frames_run {
    uint32_t left;  // bytes buffered after the run so far
    uint32_t room;  // bytes it may still take: left, or less under its limit
    uint32_t count; // its frames
    bool broken;    // the header it ended at is broken
    bool ended;     // it ended at a header (broken, partial frame or over the limit)
};

// Takes the frame whose header is at raw into the run, or ends the run there; returns its span,
// or 0 when it ended the run. The caller takes the span off `left`.
inline uint32_t take_frame(frames_run &run, const uint8_t *raw) {
    const uint32_t len = qx::msg_detail::load_be<uint16_t>(raw + 4);
    const uint32_t span = QX_MSG_HEADER_LEN + len;
    run.broken = qx_msg_len_is_broken(len);
    if (run.broken || span > run.room) {
        run.ended = true;
        return 0;
    }
    run.room -= span;
    run.count++;
    return span;
}

// No header follows: the run ended at one, or fewer than its 6 bytes are left.
inline bool run_is_over(const frames_run &run) {
    return run.ended || run.left < QX_MSG_HEADER_LEN;
}

// Takes frames while their headers lie whole in p's chunk, read there in place; returns the
// bytes taken. Needs 6 bytes buffered at p. A payload may run on past the chunk.
inline uint32_t take_frames_in_chunk(frames_run &run, qx::ringbuf_walk::position p) {
    // The last index where a header lies whole in the chunk and in the buffer; both bounds are
    // at least 6, so the difference does not wrap.
    const size_t last =
        std::min<size_t>(QX_RINGBUF_CHUNK_SIZE, size_t{p.at} + run.left) - QX_MSG_HEADER_LEN;
    size_t at = p.at;
    while (at <= last) {
        const uint32_t span = take_frame(run, p.chunk->data + at);
        if (span == 0)
            break;
        at += span;
    }
    const auto taken = static_cast<uint32_t>(at - p.at);
    run.left -= taken;
    return taken;
}

} // namespace

extern "C" {

int qx_msg_have_msg(qx_ringbuf_t *rb) {
    frame_header h;
    return peek_header(rb, &h) && is_whole(rb, h);
}

qx_msg_t *qx_msg_read_msg2(qx_ringbuf_t *rb, uint8_t *broken) {
    frame_header h;
    if (!peek_header(rb, &h))
        return nullptr;
    // With the pool, an exhausted pool ends the call before the length is looked at.
    qx_msg_t *msg = qx_msg_new(static_cast<int32_t>(h.cmd));
    if (!msg)
        return nullptr;
    msg->len = static_cast<uint16_t>(h.len);
    if (is_broken(h)) {
        if (broken)
            *broken = 1;
        drop_broken(rb, h, h.len);
    } else if (is_whole(rb, h)) {
        consume_message(rb, h, msg->data);
        return msg;
    }
    qx_msg_free(msg);
    return nullptr;
}

qx_msg_t *qx_msg_read_msg(qx_ringbuf_t *rb) {
    return qx_msg_read_msg2(rb, nullptr);
}

int qx_msg_read_msg_into(qx_ringbuf_t *rb, qx_msg_t *msg) {
    msg->magic = QX_MSG_LIVE;
    msg->rd_pos = 0;
    frame_header h;
    if (!peek_header(rb, &h))
        return 0;
    msg->cmd = h.cmd;
    if (is_broken(h)) {
        // The record holds no message: a len beyond its room would let a later decode or
        // write of it run past the record.
        msg->len = 0;
        drop_broken(rb, h, h.len + QX_MSG_HEADER_LEN);
        return 0;
    }
    msg->len = static_cast<uint16_t>(h.len);
    if (!is_whole(rb, h))
        return 0;
    consume_message(rb, h, msg->data);
    return 1;
}

qx_msg_t *qx_msg_read_msg_slimmed(qx_ringbuf_t *rb) {
    // A slimmed record must never be parked in the pool, where it would be lent out as full.
    QX_BUG_ON_AT(351, qx_msg_use_pool); // line number is in the report
    frame_header h;
    if (!peek_header(rb, &h))
        return nullptr;
    if (is_broken(h)) {
        drop_broken(rb, h, h.len + QX_MSG_HEADER_LEN);
        return nullptr;
    }
    if (!is_whole(rb, h))
        return nullptr;
    // The record is made only for a message that is there to fill it. Its payload is read in
    // whole right away, so only the fields are zero-filled: the result is the same record as a
    // zero-filled one, without writing the payload twice.
    auto *msg = static_cast<qx_msg_t *>(qx_malloc("qx_msg_t", QX_MSG_SLIM_SIZE(h.len)));
    std::memset(msg, 0, offsetof(qx_msg_t, data));
    msg->magic = QX_MSG_LIVE;
    msg->cmd = h.cmd;
    msg->len = static_cast<uint16_t>(h.len);
    consume_message(rb, h, msg->data);
    return msg;
}

uint32_t qx_msg_frames_len(const qx_ringbuf_t *rb, uint32_t limit, uint32_t *frames, bool *broken) {
    const uint32_t used = qx_ringbuf_used(rb);
    frames_run run{used, std::min(used, limit), 0, false, false};
    if (used >= QX_MSG_HEADER_LEN) {
        // One position walks the chain, so each chunk is passed once however many frames.
        qx::ringbuf_walk::position at = qx::ringbuf_walk::front(rb);
        for (;;) {
            const uint32_t step = take_frames_in_chunk(run, at);
            if (run_is_over(run))
                break;
            at = qx::ringbuf_walk::forward(at, step);
            if (at.at + QX_MSG_HEADER_LEN > QX_RINGBUF_CHUNK_SIZE) {
                // The header runs over the chunk's end.
                uint8_t scratch[QX_MSG_HEADER_LEN];
                const uint32_t span =
                    take_frame(run, qx::ringbuf_walk::bytes_at(at, QX_MSG_HEADER_LEN, scratch));
                run.left -= span;
                if (run_is_over(run))
                    break;
                at = qx::ringbuf_walk::forward(at, span);
            }
        }
    }
    if (frames)
        *frames = run.count;
    if (broken)
        *broken = run.broken;
    return used - run.left;
}

int qx_msg_write_msg(qx_ringbuf_t *rb, const qx_msg_t *msg) {
    // A len beyond the record's room would copy, and send, the memory after the record.
    if (qx_msg_len_is_broken(msg->len)) {
        QX_LOG(QX_LOG_GENERAL, QX_LOG_WARNING, "Message too long to write - size = %d",
               static_cast<int>(msg->len));
        return 0;
    }
    if (qx_ringbuf_space(rb) < uint32_t{msg->len} + QX_MSG_HEADER_LEN)
        return 0;
    uint8_t header[QX_MSG_HEADER_LEN];
    qx::msg_detail::store_be<uint32_t>(header, msg->cmd);
    qx::msg_detail::store_be<uint16_t>(header + 4, msg->len);
    qx_ringbuf_write(rb, header, QX_MSG_HEADER_LEN);
    qx_ringbuf_write(rb, msg->data, msg->len);
    return 1;
}

} // extern "C"

// --- Decoder ---

namespace {

using qx::msg_detail::cursor;

// Decodes entries until the end code or the first field that does not fit. The arguments of an
// entry are taken one statement at a time: their order on the list is the order of va_arg.
bool decode_fields(cursor &c, va_list ap) {
    for (;;) {
        const uint32_t code = va_arg(ap, uint32_t);
        bool ok = true;
        switch (code) {
        case QX_MSG_FIELD_END:
            return true;
        case QX_MSG_FIELD_U8:
        case QX_MSG_FIELD_I8:
            ok = qx::msg_detail::decode_number<uint8_t>(c, va_arg(ap, void *));
            break;
        case QX_MSG_FIELD_U16:
        case QX_MSG_FIELD_I16:
            ok = qx::msg_detail::decode_number<uint16_t>(c, va_arg(ap, void *));
            break;
        case QX_MSG_FIELD_U32:
        case QX_MSG_FIELD_I32:
            ok = qx::msg_detail::decode_number<uint32_t>(c, va_arg(ap, void *));
            break;
        case QX_MSG_FIELD_U64:
        case QX_MSG_FIELD_I64:
            ok = qx::msg_detail::decode_number<uint64_t>(c, va_arg(ap, void *));
            break;
        case QX_MSG_FIELD_STRING: {
            const uint32_t size = va_arg(ap, uint32_t);
            ok = qx::msg_detail::decode_string(c, size, va_arg(ap, char *));
            break;
        }
        case QX_MSG_FIELD_BLOCK: {
            const uint32_t size = va_arg(ap, uint32_t);
            ok = qx::msg_detail::decode_block(c, size, va_arg(ap, void *));
            break;
        }
        default: // codes above the last field stand alone
            break;
        }
        if (!ok)
            return false;
    }
}

} // namespace

extern "C" {

int qx_msg_unpack(qx_msg_t *msg, ...) {
    va_list ap;
    va_start(ap, msg);
    // The cursor lives in locals for the whole list and is stored back once.
    cursor c = qx::msg_detail::open(msg);
    const bool ok = decode_fields(c, ap);
    qx::msg_detail::close(msg, c);
    va_end(ap);
    return ok;
}

} // extern "C"
