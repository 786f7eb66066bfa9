// The frame header on the wire, as the tool sees it: command (u32) and payload length (u16),
// big-endian, and what a length means to the library's reader. Every part of the tool that
// looks at or makes a header goes through here.
#pragma once

#include <qxmsg/msg.h>
#include <qxmsg/ringbuf.h>

#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstring>

namespace qxmsg_tool {

using WireHeader = std::array<uint8_t, QX_MSG_HEADER_LEN>;

struct FrameHeader {
    uint32_t cmd;
    uint32_t len; // as announced; above QX_MSG_MAX_LEN the frame is broken
};

// The header in the QX_MSG_HEADER_LEN bytes at `wire`, wherever they lie.
inline FrameHeader decode_header_at(const uint8_t *wire) {
    uint32_t cmd;
    uint16_t len;
    std::memcpy(&cmd, wire, sizeof cmd);
    std::memcpy(&len, wire + sizeof cmd, sizeof len);
    return {ntohl(cmd), ntohs(len)};
}

inline FrameHeader decode_header(const WireHeader &wire) {
    return decode_header_at(wire.data());
}

inline WireHeader encode_header(uint32_t cmd, uint16_t len) {
    WireHeader wire;
    uint32_t net_cmd = htonl(cmd);
    uint16_t net_len = htons(len);
    std::memcpy(wire.data(), &net_cmd, sizeof net_cmd);
    std::memcpy(wire.data() + sizeof net_cmd, &net_len, sizeof net_len);
    return wire;
}

// The header at the front of a buffer holding at least QX_MSG_HEADER_LEN bytes.
inline FrameHeader peek_header(qx_ringbuf_t *rb) {
    WireHeader wire;
    qx_ringbuf_peek(rb, wire.data(), wire.size());
    return decode_header(wire);
}

// The library's framing rule, for this header.
inline bool is_broken(const FrameHeader &header) {
    return qx_msg_len_is_broken(header.len);
}

// Bytes that must be buffered before the reader acts on this header: the whole frame, or for
// a broken length n the n bytes that it drops.
inline uint32_t span_to_act(const FrameHeader &header) {
    return qx_msg_frame_span(header.len);
}

} // namespace qxmsg_tool
