// qxmsg dump: lists a framed stream message by message. The library's own framing reader cuts
// the stream, so the listing shows what a reader built on the library sees, broken lengths
// and all; the tool only decides how many bytes to buffer before each read.
#include "frame.h"
#include "tool.h"

#include <qxmsg/strutil.h>

#include <cinttypes>

namespace qxmsg_tool {
namespace {

// One chunk holds the largest span a read acts on: a whole frame, or the n bytes that the
// reader drops for a broken length n, which the 16-bit length field keeps below 65536.
constexpr uint32_t kBufferSize = QX_RINGBUF_CHUNK_SIZE;
static_assert(QX_MSG_HEADER_LEN + QX_MSG_MAX_LEN <= kBufferSize && UINT16_MAX <= kBufferSize);

bool is_broken(const FrameHeader &header) {
    return header.len > QX_MSG_MAX_LEN;
}

// Bytes that must be buffered before the reader can act on this header: the whole frame, or
// for a broken length n the n bytes that it drops.
uint32_t span_to_act(const FrameHeader &header) {
    return is_broken(header) ? header.len : QX_MSG_HEADER_LEN + header.len;
}

// The stream on a bounded ring buffer, refilled from its descriptor as frames need bytes.
class Stream {
  public:
    explicit Stream(const Input &input) : input_(input), rb_(qx_ringbuf_new(kBufferSize)) {}

    qx_ringbuf_t *rb() const { return rb_.get(); }

    // Reads until `want` bytes are buffered or the input ends; returns the bytes buffered.
    uint32_t fill_to(uint32_t want) {
        while (!ended_ && qx_ringbuf_used(rb()) < want) {
            int got = qx_ringbuf_read_fd(rb(), input_.fd());
            if (got < 0)
                throw Failure(errno_text("cannot read " + input_.name()));
            // `want` fits in the buffer, so there was room: nothing read is the end.
            ended_ = got == 0;
        }
        return qx_ringbuf_used(rb());
    }

    FrameHeader peek_header() const {
        WireHeader wire;
        qx_ringbuf_peek(rb(), wire.data(), wire.size());
        return decode_header(wire);
    }

  private:
    const Input &input_;
    qx::ringbuf_ptr rb_;
    bool ended_ = false;
};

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

int print_payload_line(const char *line, void *) {
    std::fprintf(stdout, "  %s\n", line);
    return 0;
}

void print_command(const char *what, uint64_t offset, const FrameHeader &header) {
    print_out("%s at %" PRIu64 ": cmd %" PRIu32 " (0x%08" PRIx32 "), len %" PRIu32, what, offset,
              header.cmd, header.cmd, header.len);
}

// The listing and its counts; the exit status follows from the counts.
class Listing {
  public:
    void message(uint64_t offset, const qx_msg_t &msg) {
        print_command("message", offset, {msg.cmd, msg.len});
        print_out("\n");
        qx_hexdump(msg.data, msg.len, print_payload_line, nullptr);
        ++messages_;
    }

    void broken(uint64_t offset, const FrameHeader &header, uint32_t dropped, uint32_t left) {
        print_command("broken frame", offset, header);
        if (dropped)
            print_out(" over %d, %" PRIu32 " bytes dropped\n", QX_MSG_MAX_LEN, dropped);
        else
            print_out(" over %d, only %" PRIu32 " bytes left, nothing dropped\n", QX_MSG_MAX_LEN,
                      left);
        ++broken_;
    }

    void partial_header(uint64_t offset, uint32_t have) {
        missing_ = QX_MSG_HEADER_LEN - have;
        print_out("partial header at %" PRIu64 ": %" PRIu32 " of %d bytes, %" PRIu32 " missing\n",
                  offset, have, QX_MSG_HEADER_LEN, missing_);
    }

    void partial_message(uint64_t offset, const FrameHeader &header, uint32_t have) {
        missing_ = span_to_act(header) - have;
        print_command("partial message", offset, header);
        print_out(", %" PRIu32 " of %" PRIu32 " bytes, %" PRIu32 " missing\n", have,
                  span_to_act(header), missing_);
    }

    int finish(uint64_t stream_bytes) {
        print_out("stream of %" PRIu64 " bytes: %" PRIu64 " messages, %" PRIu64 " broken, %" PRIu32
                  " bytes missing\n",
                  stream_bytes, messages_, broken_, missing_);
        return broken_ == 0 && missing_ == 0 ? kExitOk : kExitProblem;
    }

  private:
    uint64_t messages_ = 0;
    uint64_t broken_ = 0;
    uint32_t missing_ = 0; // at the end of the stream
};

int dump(const Input &input) {
    Stream stream(input);
    Listing listing;
    uint64_t offset = 0; // of the buffer's front in the stream
    for (;;) {
        uint32_t used = stream.fill_to(QX_MSG_HEADER_LEN);
        if (used == 0)
            break;
        if (used < QX_MSG_HEADER_LEN) {
            listing.partial_header(offset, used);
            offset += used;
            break;
        }
        FrameHeader header = stream.peek_header();
        used = stream.fill_to(span_to_act(header));
        if (is_broken(header))
            finish_out(); // the library's warning goes to stderr: keep the two in order
        ReadResult read = read_frame(stream.rb());
        if (read.msg)
            listing.message(offset, *read.msg);
        else if (read.broken)
            listing.broken(offset, header, read.consumed, used);
        else
            listing.partial_message(offset, header, used);
        if (read.consumed == 0) {
            offset += used; // the reader leaves the rest of the stream where it is
            break;
        }
        offset += read.consumed;
    }
    return listing.finish(offset);
}

} // namespace

int run_dump(const std::vector<std::string> &operands) {
    return run_on_input(operands, dump);
}

} // namespace qxmsg_tool
