// Counting the frames of a stream without copying its bytes: each piece is looked at where it
// lies in a ring buffer's chunks, only the 6 header bytes of each frame are read and its payload
// is stepped over, and the library's framing rule says how far each one reaches, so the counts
// are those that the scanner (and a reader built on the library) comes to, at a fraction of
// the work.
#pragma once

#include "frame.h"
#include "scan.h"

#include <qxmsg/ringbuf.h>

#include <cstdint>

namespace qxmsg_tool {

class FrameCounter {
  public:
    // The next n bytes of the stream, which lie in `ring` from `offset` bytes after its first
    // buffered byte; nothing is consumed.
    void count(const qx_ringbuf_t *ring, uint32_t offset, uint32_t n);
    // The stream has ended: the tail is counted; the totals are then final.
    void finish();

    const Totals &totals() const { return totals_; }

  private:
    // The next n bytes of the stream, which lie together in memory.
    void count_piece(const uint8_t *bytes, uint32_t n);
    // The run of whole frames at the start of n bytes that begin with a header, counted in one
    // pass over their headers; returns the bytes they take (0 when the first is not whole or
    // is broken: the general path takes it).
    uint32_t count_whole(const uint8_t *bytes, uint32_t n);
    void take_header(const FrameHeader &header);

    WireHeader header_{};
    uint32_t header_have_ = 0; // bytes of the header in header_
    uint32_t rest_ = 0;        // bytes of the current frame's span still to come
    bool broken_ = false;      // the current span is a broken length's
    bool out_of_step_ = false; // a broken length's span has passed: the rest is unframed
    Totals totals_;
};

} // namespace qxmsg_tool
