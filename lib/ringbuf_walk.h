// Reading a ring buffer's bytes in place, for the library's own units: a position in the chain
// that moves forward a chunk at a time, so that a walk over many pieces (the framing's count of
// frames) passes each chunk once. Nothing here consumes or changes the buffer.
#pragma once

#include <qxmsg/ringbuf.h>

#include <cstdint>

namespace qx::ringbuf_walk {

// A buffered byte: the chunk holding it and its index in that chunk's data.
struct position {
    const qx_ringbuf_chunk_t *chunk;
    uint32_t at;
};

// The first buffered byte, which must be buffered: locate(rb, 0) without the walk.
inline position front(const qx_ringbuf_t *rb) {
    return {rb->rd_chunk, rb->rd_off & QX_RINGBUF_CHUNK_MASK};
}
// The byte `offset` bytes after the first buffered one, which must be buffered.
position locate(const qx_ringbuf_t *rb, uint32_t offset);
// The byte `n` bytes after p, which must be buffered.
position forward(position p, uint32_t n);
// Copies the n bytes from p on, which must be buffered, to out.
void copy_from(position p, uint8_t *out, uint32_t n);
// The n bytes from p on, which must be buffered: in place when one chunk holds them all, else
// copied to scratch (of n bytes).
inline const uint8_t *bytes_at(position p, uint32_t n, uint8_t *scratch) {
    if (p.at + n <= QX_RINGBUF_CHUNK_SIZE)
        return p.chunk->data + p.at;
    copy_from(p, scratch, n);
    return scratch;
}

} // namespace qx::ringbuf_walk
