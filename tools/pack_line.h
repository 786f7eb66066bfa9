// The line forms of qxmsg pack: what one line of text asks to be written.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <variant>
#include <vector>

namespace qxmsg_tool {

// Why a line could not be read.
struct LineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Message {
    uint32_t cmd;
    std::vector<uint8_t> payload; // at most QX_MSG_MAX_LEN bytes
};
struct Raw {
    std::vector<uint8_t> bytes;
};
struct Fill {
    uint8_t byte;
    uint32_t count;
};
// One line's output.
using Piece = std::variant<Message, Raw, Fill>;

// The piece a line describes, or nothing for a blank or comment line; LineError when the line
// cannot be read.
std::optional<Piece> parse_line(std::string_view line);

// A decimal or 0x-hex number up to `max`; LineError naming `what` otherwise.
uint32_t parse_bounded(std::string_view word, uint32_t max, const char *what);

} // namespace qxmsg_tool
