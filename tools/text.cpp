// The tool's text reading. Pieces are cut in place; the buffer is compacted only when what it
// has handed out outweighs what it still holds, which keeps the work linear in the input.
#include "text.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace qxmsg_tool {
namespace {

// Bytes read from the source per call.
constexpr std::size_t kReadBlock = 65536;

std::size_t find_newline(std::string_view text, std::size_t from) {
    if (from >= text.size())
        return text.npos; // memchr wants a real buffer even for no bytes
    const void *at = std::memchr(text.data() + from, '\n', text.size() - from);
    return at ? static_cast<std::size_t>(static_cast<const char *>(at) - text.data()) : text.npos;
}

std::size_t find_space(std::string_view text, std::size_t from) {
    return text.find_first_of(kSpace, from);
}

// The two lowercase hex digits of a byte, high digit first.
void append_hex(std::string &out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
}

// Neither a control byte nor outside ASCII.
bool printable(unsigned char byte) {
    return byte >= 0x20 && byte <= 0x7e;
}

} // namespace

std::string quote_bytes(std::string_view word) {
    std::string quoted = "'";
    quoted += escape_bytes(word.substr(0, kQuotedBytes));
    quoted += '\'';
    if (word.size() > kQuotedBytes) {
        quoted += " (the first ";
        quoted += std::to_string(kQuotedBytes);
        quoted += " of ";
        quoted += std::to_string(word.size());
        quoted += " bytes)";
    }
    return quoted;
}

std::string escape_bytes(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (!printable(byte)) {
            out += "\\x";
            append_hex(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string json_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (!printable(byte)) {
            out += "\\u00";
            append_hex(out, byte);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::optional<uint64_t> parse_number(std::string_view word) {
    int base = 10;
    if (word.starts_with("0x") || word.starts_with("0X")) {
        word.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
    if (word.empty() || error != std::errc() || end != word.data() + word.size())
        return std::nullopt;
    return value;
}

std::optional<std::vector<uint32_t>> parse_command_list(std::string_view list) {
    std::vector<uint32_t> commands;
    for (;;) {
        std::size_t comma = std::min(list.find(','), list.size());
        std::optional<uint64_t> cmd = parse_number(list.substr(0, comma));
        if (!cmd || *cmd > UINT32_MAX)
            return std::nullopt;
        commands.push_back(static_cast<uint32_t>(*cmd));
        if (comma == list.size())
            return commands;
        list.remove_prefix(comma + 1);
    }
}

std::optional<std::string_view> WordCursor::next() {
    std::size_t at = rest_.find_first_not_of(kSpace);
    if (at == rest_.npos) {
        rest_ = {};
        return std::nullopt;
    }
    std::size_t end = std::min(rest_.find_first_of(kSpace, at), rest_.size());
    std::string_view word = rest_.substr(at, end - at);
    rest_.remove_prefix(end);
    return word;
}

bool TextReader::next_line(std::string_view &line) {
    scanned_ = std::max(scanned_, start_);
    if (!take_until(line, find_newline))
        return false;
    if (start_ < size_)
        scanned_ = ++start_; // past the newline
    return true;
}

bool TextReader::next_word(std::string_view &word) {
    for (;;) {
        start_ = std::min(text().find_first_not_of(kSpace, start_), size_);
        if (start_ < size_)
            break;
        if (ended_)
            return false;
        refill();
    }
    scanned_ = std::max(scanned_, start_);
    return take_until(word, find_space);
}

// Hands out the text from start_ to the next end that find_end finds, or to the end of the
// input; leaves start_ on that end.
bool TextReader::take_until(std::string_view &piece,
                            std::size_t (*find_end)(std::string_view, std::size_t)) {
    for (;;) {
        std::size_t end = find_end(text(), scanned_);
        if (end == std::string_view::npos) {
            scanned_ = size_;
            if (!ended_) {
                refill();
                continue;
            }
            if (start_ == size_)
                return false;
            end = size_;
        }
        piece = text().substr(start_, end - start_);
        start_ = scanned_ = end;
        return true;
    }
}

void TextReader::refill() {
    if (start_ > 0 && start_ >= size_ - start_) {
        std::memmove(buffer_.data(), buffer_.data() + start_, size_ - start_);
        size_ -= start_;
        scanned_ -= std::min(scanned_, start_);
        start_ = 0;
    }
    // Grows by doubling, so a long line is copied a bounded number of times.
    if (buffer_.size() - size_ < kReadBlock)
        buffer_.resize(std::max(2 * buffer_.size(), size_ + kReadBlock));
    std::size_t got = source_(buffer_.data() + size_, kReadBlock);
    size_ += got;
    ended_ = got == 0;
}

} // namespace qxmsg_tool
