// Cutting a framed stream into what the library's reader sees, fed with bytes as they arrive:
// whole messages, broken frames and, once the input ends, a partial tail. A broken frame means
// the writer is out of step: once the reader has dropped it, the bytes after it are not read
// as frames but counted as unframed, as a service that closes the connection there sees them.
// The scanner owns a bounded ring buffer; the bytes it is fed never outgrow it.
#pragma once

#include "frame.h"
#include "text.h"
#include "tool.h"

#include <qxmsg/msg.h>
#include <qxmsg/ringbuf.h>

#include <cstdint>

namespace qxmsg_tool {

// What the scanner reports, in stream order. Offsets count from the start of the stream.
class FrameEvents {
  public:
    virtual ~FrameEvents() = default;
    virtual void message(uint64_t offset, const qx_msg_t &msg) = 0;
    // `dropped` bytes were taken off; when 0, the stream ended with only `left` bytes buffered.
    virtual void broken(uint64_t offset, const FrameHeader &header, uint32_t dropped,
                        uint32_t left) = 0;
    virtual void partial_header(uint64_t offset, uint32_t have, uint32_t missing) = 0;
    virtual void partial_message(uint64_t offset, const FrameHeader &header, uint32_t have,
                                 uint32_t missing) = 0;
    // At the end of a stream that went out of step: the bytes after the broken frame.
    virtual void unframed(uint64_t /*offset*/, uint64_t /*bytes*/) {}
    // Called just before the library's reader logs its warning for a broken length.
    virtual void before_warning() {}
    // The input was truncated: the stream so far has ended, and a new one starts at offset 0.
    virtual void new_stream() {}
};

// The counts of a whole stream, or of several one after the other.
struct Totals {
    uint64_t bytes = 0;
    uint64_t messages = 0;
    uint64_t broken = 0;
    uint64_t missing = 0;  // at the end of the stream, or of each stream
    uint64_t unframed = 0; // after a broken frame, not read as frames

    bool whole() const { return broken == 0 && missing == 0; }
    Totals &operator+=(const Totals &other) {
        bytes += other.bytes;
        messages += other.messages;
        broken += other.broken;
        missing += other.missing;
        unframed += other.unframed;
        return *this;
    }
};

class FrameScanner {
  public:
    FrameScanner();

    // Scans a whole stream as `read` delivers it, each frame as soon as it is complete.
    void run(FrameEvents &events, const ByteSource &read);

    // Bytes that feed() takes now; never 0 after scan().
    uint32_t space() const { return qx_ringbuf_space(rb_.get()); }
    // Buffers n bytes, n at most space().
    void feed(const void *bytes, uint32_t n);
    // Buffers what a non-blocking descriptor has, up to space(); returns what
    // qx_ringbuf_read_fd returns.
    int feed_from(int fd);
    // Reports every frame that the buffered bytes let the reader act on.
    void scan(FrameEvents &events);
    // The input has ended: reports the frames left and the tail; the totals are then final.
    void finish(FrameEvents &events);

    const Totals &totals() const { return totals_; }

  private:
    void act(FrameEvents &events, const FrameHeader &header);

    qx::ringbuf_ptr rb_;
    Totals totals_;            // bytes: of the stream before the buffer's front, until finish()
    bool out_of_step_ = false; // a broken frame was dropped: what follows is unframed
    uint64_t unframed_at_ = 0; // the offset just after it
};

} // namespace qxmsg_tool
