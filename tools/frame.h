// The frame header on the wire: command (u32) and payload length (u16), big-endian.
#pragma once

#include <qxmsg/msg.h>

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

inline FrameHeader decode_header(const WireHeader &wire) {
    uint32_t cmd;
    uint16_t len;
    std::memcpy(&cmd, wire.data(), sizeof cmd);
    std::memcpy(&len, wire.data() + sizeof cmd, sizeof len);
    return {ntohl(cmd), ntohs(len)};
}

inline WireHeader encode_header(uint32_t cmd, uint16_t len) {
    WireHeader wire;
    uint32_t net_cmd = htonl(cmd);
    uint16_t net_len = htons(len);
    std::memcpy(wire.data(), &net_cmd, sizeof net_cmd);
    std::memcpy(wire.data() + sizeof net_cmd, &net_len, sizeof net_len);
    return wire;
}

} // namespace qxmsg_tool
