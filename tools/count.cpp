// The frame counter: the stream's bytes are read where they lie in the ring's chunks. A header
// inside one chunk is decoded in place, and a run of whole frames is counted in one tight pass
// from header to header; only a header cut by a chunk's end, or by the end of a read, is
// gathered into header_ first. Payloads are stepped over.
#include "count.h"

#include <algorithm>

namespace qxmsg_tool {
namespace {

// Calls take(bytes, length) with each piece of the n bytes that lie `offset` bytes after the
// ring's first buffered byte, in order, each piece within one chunk. The ring must hold them:
// offset + n <= qx_ringbuf_used(ring).
template <typename Take>
void for_each_piece(const qx_ringbuf_t *ring, uint32_t offset, uint32_t n, Take take) {
    const qx_ringbuf_chunk_t *chunk = ring->rd_chunk;
    uint64_t at = uint64_t{ring->rd_off & QX_RINGBUF_CHUNK_MASK} + offset;
    for (; at >= QX_RINGBUF_CHUNK_SIZE; at -= QX_RINGBUF_CHUNK_SIZE)
        chunk = chunk->next;
    for (; n > 0; chunk = chunk->next, at = 0) {
        const auto step = static_cast<uint32_t>(std::min<uint64_t>(n, QX_RINGBUF_CHUNK_SIZE - at));
        take(chunk->data + at, step);
        n -= step;
    }
}

} // namespace

void FrameCounter::count(const qx_ringbuf_t *ring, uint32_t offset, uint32_t n) {
    if (offset > qx_ringbuf_used(ring) || n > qx_ringbuf_used(ring) - offset)
        n = 0; // NEVER: the caller's read has just put these bytes there
    totals_.bytes += n;
    for_each_piece(ring, offset, n,
                   [this](const uint8_t *bytes, uint32_t length) { count_piece(bytes, length); });
}

void FrameCounter::count_piece(const uint8_t *bytes, uint32_t n) {
    while (n > 0) {
        if (out_of_step_) {
            totals_.unframed += n;
            return;
        }
        uint32_t step;
        if (rest_ > 0) {
            step = std::min(n, rest_);
            rest_ -= step;
            if (rest_ == 0)
                ++(broken_ ? totals_.broken : totals_.messages);
            out_of_step_ = rest_ == 0 && broken_; // dropped whole: the scanner's rule
        } else if (header_have_ == 0 && n >= QX_MSG_HEADER_LEN) {
            step = count_whole(bytes, n);
            if (step == 0) {
                step = QX_MSG_HEADER_LEN;
                take_header(decode_header_at(bytes));
            }
        } else {
            step = std::min(n, QX_MSG_HEADER_LEN - header_have_);
            std::copy_n(bytes, step, header_.data() + header_have_);
            header_have_ += step;
            if (header_have_ == QX_MSG_HEADER_LEN) {
                header_have_ = 0;
                take_header(decode_header(header_));
            }
        }
        bytes += step;
        n -= step;
    }
}

uint32_t FrameCounter::count_whole(const uint8_t *bytes, uint32_t n) {
    uint32_t at = 0;
    uint64_t frames = 0;
    while (n - at >= QX_MSG_HEADER_LEN) {
        const FrameHeader header = decode_header_at(bytes + at);
        if (is_broken(header) || header.len > n - at - QX_MSG_HEADER_LEN)
            break;
        at += QX_MSG_HEADER_LEN + header.len;
        ++frames;
    }
    totals_.messages += frames;
    return at;
}

void FrameCounter::take_header(const FrameHeader &header) {
    broken_ = is_broken(header);
    rest_ = span_to_act(header) - QX_MSG_HEADER_LEN;
    if (rest_ == 0)
        ++totals_.messages; // an empty payload: the header is the whole frame
}

void FrameCounter::finish() {
    if (rest_ > 0 && broken_)
        ++totals_.broken; // the reader reports it, dropping nothing
    else if (rest_ > 0)
        totals_.missing = rest_;
    else if (header_have_ > 0)
        totals_.missing = QX_MSG_HEADER_LEN - header_have_;
    rest_ = 0;
    header_have_ = 0;
}

} // namespace qxmsg_tool
