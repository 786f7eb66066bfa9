// Reading pack's line forms. Hex text is decoded straight from the line, without splitting it
// into words first, so a long line costs no more than its bytes.
#include "pack_line.h"

#include "frame.h"
#include "text.h"

#include <qxmsg/msg.h>

#include <algorithm>
#include <array>
#include <string>

namespace qxmsg_tool {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Anything but white space stands where a hex digit must be.
bool is_digit_slot(char c) {
    return kSpace.find(c) == kSpace.npos;
}

// Ordinary hex, two digits a byte, high digit first; white space may stand between bytes but
// not between the two digits of one. Decoded in place, as the text may be a line of any
// length.
std::vector<uint8_t> parse_hex(std::string_view text) {
    auto digits = static_cast<std::size_t>(std::count_if(text.begin(), text.end(), is_digit_slot));
    if (digits % 2)
        throw LineError("odd number of hex digits (" + std::to_string(digits) + ")");
    std::vector<uint8_t> bytes;
    bytes.reserve(digits / 2);
    std::size_t high_at = text.npos; // the first digit of a byte, until its second comes
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_digit_slot(text[i]))
            continue;
        if (hex_value(text[i]) < 0)
            throw LineError("bad hex digit " + quote_bytes(text.substr(i, 1)));
        if (high_at == text.npos) {
            high_at = i;
            continue;
        }
        if (i != high_at + 1)
            throw LineError("white space inside the byte " +
                            quote_bytes(text.substr(high_at, i + 1 - high_at)) +
                            "; spaces stand between bytes");
        bytes.push_back(static_cast<uint8_t>(hex_value(text[high_at]) << 4 | hex_value(text[i])));
        high_at = text.npos;
    }
    return bytes;
}

// The values of a form with a fixed number of them, after its keyword.
template <std::size_t N>
std::array<std::string_view, N> fixed_values(WordCursor &words, const char *form) {
    std::array<std::string_view, N> values;
    for (std::string_view &value : values) {
        std::optional<std::string_view> word = words.next();
        if (!word)
            throw LineError(std::string("wrong number of values; the form is '") + form + "'");
        value = *word;
    }
    if (words.next())
        throw LineError(std::string("wrong number of values; the form is '") + form + "'");
    return values;
}

Piece parse_header(WordCursor &words) {
    auto [cmd_word, len_word] = fixed_values<2>(words, "header CMD LEN");
    uint32_t cmd = parse_bounded(cmd_word, UINT32_MAX, "command");
    auto len = static_cast<uint16_t>(parse_bounded(len_word, UINT16_MAX, "length"));
    WireHeader wire = encode_header(cmd, len);
    return Raw{{wire.begin(), wire.end()}};
}

Piece parse_fill(WordCursor &words) {
    auto [count_word, byte_word] = fixed_values<2>(words, "fill COUNT BYTE");
    uint32_t count = parse_bounded(count_word, UINT32_MAX, "count");
    std::vector<uint8_t> byte = parse_hex(byte_word);
    if (byte.size() != 1)
        throw LineError("'fill' wants one byte in hex, not " + quote_bytes(byte_word));
    return Fill{byte[0], count};
}

Piece parse_raw(WordCursor &words) {
    if (words.rest().find_first_not_of(kSpace) == std::string_view::npos)
        throw LineError("'raw' wants its bytes: raw HEX...");
    return Raw{parse_hex(words.rest())};
}

Piece parse_message(std::string_view cmd_word, WordCursor &words) {
    uint32_t cmd = parse_bounded(cmd_word, UINT32_MAX, "command");
    std::vector<uint8_t> payload = parse_hex(words.rest());
    if (payload.size() > QX_MSG_MAX_LEN)
        throw LineError("payload of " + std::to_string(payload.size()) + " bytes is over the " +
                        std::to_string(QX_MSG_MAX_LEN) +
                        "-byte limit (write a broken frame with 'header' and 'fill')");
    return Message{cmd, std::move(payload)};
}

} // namespace

uint32_t parse_bounded(std::string_view word, uint32_t max, const char *what) {
    std::optional<uint64_t> value = parse_number(word);
    if (!value || *value > max)
        throw LineError("bad " + std::string(what) + " " + quote_bytes(word) +
                        ": want a decimal or 0x-hex number up to " + std::to_string(max));
    return static_cast<uint32_t>(*value);
}

std::optional<Piece> parse_line(std::string_view line) {
    // A comment runs from '#' to the end of the line.
    WordCursor words(line.substr(0, line.find('#')));
    std::optional<std::string_view> first = words.next();
    if (!first)
        return std::nullopt;
    if (*first == "header")
        return parse_header(words);
    if (*first == "raw")
        return parse_raw(words);
    if (*first == "fill")
        return parse_fill(words);
    return parse_message(*first, words);
}

} // namespace qxmsg_tool
