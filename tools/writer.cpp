// The stream writer: messages go through the library's frame writer, unframed bytes straight
// into the same buffer, so that the output keeps the order of the pieces.
#include "writer.h"

#include <algorithm>
#include <array>

namespace qxmsg_tool {
namespace {

// Bytes handed to the sink, and written per fill step, at a time.
constexpr std::size_t kBlock = 65536;

} // namespace

StreamWriter::StreamWriter(Sink sink)
    : sink_(std::move(sink)), rb_(qx_ringbuf_new(QX_RINGBUF_CHUNK_SIZE)), record_(qx_msg_new(0)) {}

void StreamWriter::put(const Message &message) {
    qx_msg_t *rec = record_.get();
    qx_msg_init(rec, static_cast<int32_t>(message.cmd));
    rec->len = static_cast<uint16_t>(message.payload.size());
    std::copy(message.payload.begin(), message.payload.end(), rec->data);
    // The writer appends a frame whole or not at all; an emptied buffer fits any frame.
    while (!qx_msg_write_msg(rb_.get(), rec))
        drain();
}

void StreamWriter::put(const Fill &fill) {
    std::array<uint8_t, kBlock> block;
    block.fill(fill.byte);
    for (uint32_t left = fill.count; left;) {
        uint32_t step = std::min<uint32_t>(left, block.size());
        write({block.data(), step});
        left -= step;
    }
}

void StreamWriter::put(const Piece &piece) {
    std::visit([this](const auto &p) { put(p); }, piece);
}

void StreamWriter::write(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        // The ring buffer counts in 32 bits: offer it no more than it has room for.
        uint32_t room = qx_ringbuf_space(rb_.get());
        if (room == 0) {
            drain();
            continue;
        }
        auto step = static_cast<uint32_t>(std::min<std::size_t>(bytes.size(), room));
        bytes = bytes.subspan(qx_ringbuf_write(rb_.get(), bytes.data(), step));
    }
}

void StreamWriter::drain() {
    std::array<uint8_t, kBlock> block;
    while (uint32_t got = qx_ringbuf_read(rb_.get(), block.data(), block.size()))
        sink_(block.data(), got);
}

} // namespace qxmsg_tool
