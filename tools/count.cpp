// The frame counter: a header's bytes are peeked out of the ring, then the rest of its span is
// stepped over.
#include "count.h"

#include <algorithm>

namespace qxmsg_tool {

void FrameCounter::count(const qx_ringbuf_t *ring, uint32_t offset, uint32_t n) {
    totals_.bytes += n;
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
        } else {
            step = std::min(n, QX_MSG_HEADER_LEN - header_have_);
            qx_ringbuf_peek_at(ring, offset, header_.data() + header_have_, step);
            header_have_ += step;
            if (header_have_ == QX_MSG_HEADER_LEN)
                take_header();
        }
        offset += step;
        n -= step;
    }
}

void FrameCounter::take_header() {
    const FrameHeader header = decode_header(header_);
    header_have_ = 0;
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
