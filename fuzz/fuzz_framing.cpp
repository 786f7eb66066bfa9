// The framing readers against a plain parse of the same byte stream: bytes go into a ring
// buffer in slices chosen by the input, readers drain it in an order chosen by the input, and
// every message, drop, flag and record field must match what the wire rules give. Every chunk
// goes back and the pool is drained at the end, so the leak checker sees anything kept.
//
// Input: op count k, k op bytes, then the bytes that feed operations take in order. An op's low
// two bits choose: 0 feed 1..64 bytes, 1 feed 512..32768 bytes (padded with the op byte once
// the input runs out), 2 one read after a count of the run of whole frames in place (with no
// limit and with one from the op's top bits), 3 read until nothing comes; the other bits give
// the size or the reader (read_msg2, read_msg, read_msg_into, read_msg_slimmed).
#include <qxmsg/init.h>
#include <qxmsg/malloc.h>
#include <qxmsg/msg.h>
#include <qxmsg/ringbuf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

void require(bool ok) {
    if (!ok)
        std::abort();
}

constexpr size_t kHeader = 6;
constexpr size_t kMaxPayload = 32768;

struct Message {
    uint32_t cmd;
    std::string payload;
    bool operator==(const Message &) const = default;
};

// What one read must do, worked out from the buffered bytes alone.
struct Expected {
    bool header = false; // at least 6 bytes were there
    uint32_t cmd = 0;
    size_t len = 0; // as announced
    bool broken = false;
    size_t dropped = 0;
    std::optional<Message> msg;
};

// The stream as the ring buffer should hold it: bytes[front..] are buffered.
struct Model {
    std::string bytes;
    size_t front = 0;

    size_t used() const { return bytes.size() - front; }
    uint8_t at(size_t i) const { return static_cast<uint8_t>(bytes[front + i]); }

    // The run of whole, well-formed frames at the front that fits in limit bytes, as
    // qx_msg_frames_len reports it: bytes, frames, and whether a whole broken header ends it.
    struct FramesRun {
        size_t len = 0, frames = 0;
        bool broken = false;
    };
    FramesRun run_of_frames(size_t limit) const {
        FramesRun r;
        for (size_t at = front; bytes.size() - at >= kHeader;) {
            const size_t n = size_t{static_cast<uint8_t>(bytes[at + 4])} * 256 +
                             static_cast<uint8_t>(bytes[at + 5]);
            r.broken = n > kMaxPayload;
            if (r.broken || bytes.size() - at < kHeader + n || r.len + kHeader + n > limit)
                break;
            r.len += kHeader + n;
            r.frames++;
            at += kHeader + n;
        }
        return r;
    }

    // drop_header_too: a broken message goes as n + 6 bytes instead of n, once all are there.
    Expected read(bool drop_header_too) {
        Expected e;
        if (used() < kHeader)
            return e;
        e.header = true;
        e.cmd = uint32_t{at(0)} << 24 | uint32_t{at(1)} << 16 | uint32_t{at(2)} << 8 | at(3);
        e.len = size_t{at(4)} * 256 + at(5);
        if (e.len > kMaxPayload) {
            e.broken = true;
            const size_t drop = drop_header_too ? e.len + kHeader : e.len;
            if (used() >= drop)
                e.dropped = drop;
        } else if (used() >= kHeader + e.len) {
            e.msg = Message{e.cmd, bytes.substr(front + kHeader, e.len)};
            e.dropped = kHeader + e.len;
        }
        front += e.dropped;
        return e;
    }
};

Message message_of(const qx_msg_t *m) {
    return {m->cmd, std::string(reinterpret_cast<const char *>(m->data), m->len)};
}

struct Run {
    qx_ringbuf_t *rb;
    qx_msg_t *rec; // the caller's full record for read_msg_into
    Model model;
    const uint8_t *src;
    size_t src_left;

    void feed(size_t n, uint8_t filler) {
        std::string slice(n, static_cast<char>(filler));
        const size_t from_input = std::min(n, src_left);
        std::memcpy(slice.data(), src, from_input);
        src += from_input;
        src_left -= from_input;
        const uint32_t wrote = qx_ringbuf_write(rb, slice.data(), static_cast<uint32_t>(n));
        require(wrote == std::min<size_t>(n, qx_ringbuf_capacity(rb) - model.used()));
        model.bytes.append(slice, 0, wrote);
    }

    // The run of whole frames, counted in place, with no limit and under `limit`.
    void check_run(uint32_t limit) {
        for (const uint32_t l : {UINT32_MAX, limit}) {
            const Model::FramesRun e = model.run_of_frames(l);
            uint32_t frames = 0;
            bool broken = !e.broken;
            require(qx_msg_frames_len(rb, l, &frames, &broken) == e.len);
            require(frames == e.frames && broken == e.broken);
        }
    }

    // One read through the chosen reader; true when a message came out.
    bool read(unsigned reader) {
        require(qx_msg_have_msg(rb) ==
                (model.used() >= kHeader &&
                 model.used() - kHeader >= size_t{model.at(4)} * 256 + model.at(5)));
        const Expected e = model.read(reader >= 2);
        std::optional<Message> got;
        switch (reader) {
        case 0: {
            uint8_t broken = 0;
            qx_msg_t *m = qx_msg_read_msg2(rb, &broken);
            require(broken == e.broken);
            if (m) {
                require(m->magic == QX_MSG_LIVE && m->rd_pos == 0 && m->next == nullptr);
                got = message_of(m);
                qx_msg_free(m);
            }
            break;
        }
        case 1:
            if (qx_msg_t *m = qx_msg_read_msg(rb)) {
                got = message_of(m);
                qx_msg_free(m);
            }
            break;
        case 2: {
            const uint32_t old_cmd = rec->cmd;
            const uint16_t old_len = rec->len;
            rec->rd_pos = 1;
            const int ok = qx_msg_read_msg_into(rb, rec);
            require(rec->magic == QX_MSG_LIVE && rec->rd_pos == 0);
            require(rec->cmd == (e.header ? e.cmd : old_cmd));
            require(rec->len == (!e.header ? old_len : e.broken ? 0 : e.len));
            if (ok)
                got = message_of(rec);
            break;
        }
        default:
            if (qx_msg_t *m = qx_msg_read_msg_slimmed(rb)) {
                require(m->magic == QX_MSG_LIVE && m->rd_pos == 0 && m->next == nullptr);
                got = message_of(m);
                qx_free(m);
            }
            break;
        }
        require(got == e.msg);
        check_buffer(16);
        return got.has_value();
    }

    // The count, and the first `span` bytes, of what is buffered.
    void check_buffer(size_t span) {
        require(qx_ringbuf_used(rb) == model.used());
        std::string front(std::min(span, model.used()), '\0');
        qx_ringbuf_peek(rb, front.data(), static_cast<uint32_t>(front.size()));
        require(front == model.bytes.substr(model.front, front.size()));
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qx_init(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const size_t nops = std::min<size_t>(data[0], size - 1);
    const uint8_t *ops = data + 1;
    Run run{qx_ringbuf_new(2 * QX_RINGBUF_CHUNK_SIZE),
            static_cast<qx_msg_t *>(std::calloc(1, sizeof(qx_msg_t))),
            {},
            ops + nops,
            size - 1 - nops};
    for (size_t i = 0; i < nops; i++) {
        const uint8_t op = ops[i];
        const unsigned arg = op >> 2;
        switch (op & 3) {
        case 0:
            run.feed(arg + 1, op);
            break;
        case 1:
            run.feed((arg + 1) * 512, op);
            break;
        case 2:
            run.check_run((arg >> 2) * 2053);
            run.read(arg & 3);
            break;
        default:
            while (run.read(arg & 3)) {
            }
            break;
        }
    }
    run.check_buffer(run.model.used());
    std::free(run.rec);
    qx_ringbuf_free(run.rb);
    qx_ringbuf_pool_drain();
    return 0;
}
