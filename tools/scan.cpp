// The stream scanner: the library's reader is called on the front of the buffer only once the
// bytes it acts on are there, so it looks at each header once and never logs a warning twice.
#include "scan.h"

#include <vector>

namespace qxmsg_tool {
namespace {

// One chunk holds the largest span a read acts on: a whole frame, or the n bytes that the
// reader drops for a broken length n, which the 16-bit length field keeps below 65536.
constexpr uint32_t kBufferSize = QX_RINGBUF_CHUNK_SIZE;
static_assert(QX_MSG_HEADER_LEN + QX_MSG_MAX_LEN <= kBufferSize && UINT16_MAX <= kBufferSize);

// What one call of the library's reader did at the front of the buffer.
struct ReadResult {
    qx::msg_ptr msg;   // the message, when a whole one was there
    bool broken;       // the announced length was over the limit
    uint32_t consumed; // bytes taken off the front
};

ReadResult read_frame(qx_ringbuf_t *rb) {
    uint32_t before = qx_ringbuf_used(rb);
    uint8_t broken = 0;
    qx::msg_ptr msg(qx_msg_read_msg2(rb, &broken));
    return {std::move(msg), broken != 0, before - qx_ringbuf_used(rb)};
}

} // namespace

FrameScanner::FrameScanner() : rb_(qx_ringbuf_new(kBufferSize)) {}

void FrameScanner::run(FrameEvents &events, const ByteSource &read) {
    std::vector<char> block(kBufferSize);
    for (;;) {
        scan(events);
        std::size_t got = read(block.data(), space());
        if (got == 0)
            break;
        feed(block.data(), static_cast<uint32_t>(got));
    }
    finish(events);
}

void FrameScanner::feed(const void *bytes, uint32_t n) {
    qx_ringbuf_write(rb_.get(), bytes, n);
}

int FrameScanner::feed_from(int fd) {
    return qx_ringbuf_read_fd(rb_.get(), fd);
}

void FrameScanner::scan(FrameEvents &events) {
    for (;;) {
        uint32_t used = qx_ringbuf_used(rb_.get());
        if (out_of_step_) {
            totals_.unframed += used;
            totals_.bytes += used;
            qx_ringbuf_skip(rb_.get(), used);
            used = 0;
        }
        if (used == 0)
            qx_ringbuf_clear(rb_.get()); // an idle scanner (one per tap direction) holds no chunk
        if (used < QX_MSG_HEADER_LEN)
            return;
        FrameHeader header = peek_header(rb_.get());
        if (used < span_to_act(header))
            return;
        act(events, header);
    }
}

void FrameScanner::act(FrameEvents &events, const FrameHeader &header) {
    uint32_t used = qx_ringbuf_used(rb_.get());
    if (is_broken(header))
        events.before_warning();
    ReadResult read = read_frame(rb_.get());
    if (read.msg) {
        ++totals_.messages;
        events.message(totals_.bytes, *read.msg);
    } else if (read.broken) {
        ++totals_.broken;
        events.broken(totals_.bytes, header, read.consumed, used);
        out_of_step_ = read.consumed > 0;
        unframed_at_ = totals_.bytes + read.consumed;
    } else {
        uint32_t missing = span_to_act(header) - used;
        totals_.missing = missing;
        events.partial_message(totals_.bytes, header, used, missing);
    }
    totals_.bytes += read.consumed;
}

void FrameScanner::finish(FrameEvents &events) {
    scan(events);
    uint32_t used = qx_ringbuf_used(rb_.get());
    if (out_of_step_ && totals_.unframed > 0) {
        events.unframed(unframed_at_, totals_.unframed);
    } else if (used >= QX_MSG_HEADER_LEN) {
        // Too few bytes for the reader to act on: it leaves them where they are.
        act(events, peek_header(rb_.get()));
    } else if (used > 0) {
        uint32_t missing = QX_MSG_HEADER_LEN - used;
        totals_.missing = missing;
        events.partial_header(totals_.bytes, used, missing);
    }
    totals_.bytes += qx_ringbuf_used(rb_.get());
    qx_ringbuf_clear(rb_.get());
}

} // namespace qxmsg_tool
