// Frames and raw bytes on their way out through a ring buffer, to a sink that takes what the
// buffer hands on.
#pragma once

#include "pack_line.h"
#include "tool.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace qxmsg_tool {

class StreamWriter {
  public:
    // Takes n bytes; may throw to end the writing.
    using Sink = std::function<void(const uint8_t *bytes, std::size_t n)>;

    explicit StreamWriter(Sink sink);

    void put(const Message &message);
    void put(const Raw &raw) { write(raw.bytes); }
    void put(const Fill &fill);
    void put(const Piece &piece);
    // Bytes of any count, 2^32 and more included.
    void write(std::span<const uint8_t> bytes);
    // Hands everything buffered to the sink.
    void drain();

  private:
    Sink sink_;
    qx::ringbuf_ptr rb_;
    qx::msg_ptr record_; // reused for every message
};

} // namespace qxmsg_tool
