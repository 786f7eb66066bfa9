// qxmsg pack: makes a framed stream from text lines, so that test streams can be written by
// hand. Messages go out through the library's frame writer; the unframed forms (header, raw,
// fill) exist to make broken frames and partial tails. Every line is read whole before any of
// its bytes are written, so a bad line leaves nothing behind.
#include "frame.h"
#include "tool.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <unistd.h>
#include <variant>

namespace qxmsg_tool {
namespace {

// Why a line could not be read.
struct LineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Message {
    uint32_t cmd;
    std::vector<uint8_t> payload;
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

// A decimal or 0x-hex number up to `max`.
uint32_t parse_number(std::string_view word, uint32_t max, const char *what) {
    std::string_view digits = word;
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        digits.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        value > max)
        throw LineError("bad " + std::string(what) + " '" + std::string(word) +
                        "': want a decimal or 0x-hex number up to " + std::to_string(max));
    return static_cast<uint32_t>(value);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Ordinary hex, two digits a byte, high digit first; the words are joined.
std::vector<uint8_t> parse_hex(std::span<const std::string_view> words) {
    std::string digits;
    for (std::string_view word : words)
        digits += word;
    if (digits.size() % 2)
        throw LineError("odd number of hex digits (" + std::to_string(digits.size()) + ")");
    std::vector<uint8_t> bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int high = hex_value(digits[i]), low = hex_value(digits[i + 1]);
        if (high < 0 || low < 0)
            throw LineError("bad hex digit '" + std::string(1, digits[high < 0 ? i : i + 1]) + "'");
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

void expect_words(std::span<const std::string_view> words, std::size_t count, const char *form) {
    if (words.size() != count)
        throw LineError(std::string("wrong number of values; the form is '") + form + "'");
}

Piece parse_header(std::span<const std::string_view> words) {
    expect_words(words, 3, "header CMD LEN");
    uint32_t cmd = parse_number(words[1], UINT32_MAX, "command");
    auto len = static_cast<uint16_t>(parse_number(words[2], UINT16_MAX, "length"));
    WireHeader wire = encode_header(cmd, len);
    return Raw{{wire.begin(), wire.end()}};
}

Piece parse_fill(std::span<const std::string_view> words) {
    expect_words(words, 3, "fill COUNT BYTE");
    uint32_t count = parse_number(words[1], UINT32_MAX, "count");
    std::vector<uint8_t> byte = parse_hex(words.subspan(2));
    if (byte.size() != 1)
        throw LineError("'fill' wants one byte in hex, not '" + std::string(words[2]) + "'");
    return Fill{byte[0], count};
}

Piece parse_message(std::span<const std::string_view> words) {
    uint32_t cmd = parse_number(words[0], UINT32_MAX, "command");
    std::vector<uint8_t> payload = parse_hex(words.subspan(1));
    if (payload.size() > QX_MSG_MAX_LEN)
        throw LineError("payload of " + std::to_string(payload.size()) + " bytes is over the " +
                        std::to_string(QX_MSG_MAX_LEN) +
                        "-byte limit (write a broken frame with 'header' and 'fill')");
    return Message{cmd, std::move(payload)};
}

// The piece a line describes, or nothing for a blank or comment line.
std::optional<Piece> parse_line(std::string_view line) {
    // A comment runs from '#' to the end of the line.
    std::vector<std::string_view> words = split_words(line.substr(0, line.find('#')));
    if (words.empty())
        return std::nullopt;
    if (words[0] == "header")
        return parse_header(words);
    if (words[0] == "raw") {
        if (words.size() < 2)
            throw LineError("'raw' wants its bytes: raw HEX...");
        return Raw{parse_hex(std::span(words).subspan(1))};
    }
    if (words[0] == "fill")
        return parse_fill(words);
    return parse_message(words);
}

// Lines from a descriptor, of any length; the last one may lack its newline.
class LineReader {
  public:
    explicit LineReader(const Input &input) : input_(input) {}

    // The next line, valid until the next call; false at the end of the input.
    bool next(std::string_view &line) {
        for (;;) {
            std::size_t newline = text_.find('\n', start_);
            if (newline != text_.npos || (ended_ && start_ < text_.size())) {
                std::size_t end = std::min(newline, text_.size());
                line = std::string_view(text_).substr(start_, end - start_);
                start_ = end + 1;
                return true;
            }
            if (ended_)
                return false;
            refill();
        }
    }

  private:
    void refill() {
        text_.erase(0, start_);
        start_ = 0;
        std::array<char, kIoBlock> block;
        ssize_t got = read(input_.fd(), block.data(), block.size());
        if (got < 0)
            throw Failure(errno_text("cannot read " + input_.name()));
        text_.append(block.data(), static_cast<std::size_t>(got));
        ended_ = got == 0;
    }

    const Input &input_;
    std::string text_;
    std::size_t start_ = 0; // of the first line not yet handed out
    bool ended_ = false;
};

// Frames and raw bytes on their way to standard output through a ring buffer.
class StreamWriter {
  public:
    StreamWriter() : rb_(qx_ringbuf_new(QX_RINGBUF_CHUNK_SIZE)), record_(qx_msg_new(0)) {}

    void put(const Message &message) {
        qx_msg_t *rec = record_.get();
        qx_msg_init(rec, static_cast<int32_t>(message.cmd));
        rec->len = static_cast<uint16_t>(message.payload.size());
        std::copy(message.payload.begin(), message.payload.end(), rec->data);
        // The writer appends a frame whole or not at all; an emptied buffer fits any frame.
        while (!qx_msg_write_msg(rb_.get(), rec))
            drain();
    }

    void put(const Raw &raw) { write(raw.bytes.data(), raw.bytes.size()); }

    void put(const Fill &fill) {
        std::array<uint8_t, kIoBlock> block;
        block.fill(fill.byte);
        for (uint32_t left = fill.count; left;) {
            uint32_t step = std::min<uint32_t>(left, block.size());
            write(block.data(), step);
            left -= step;
        }
    }

    void drain() {
        std::array<uint8_t, kIoBlock> block;
        while (uint32_t got = qx_ringbuf_read(rb_.get(), block.data(), block.size()))
            write_out(block.data(), got);
    }

  private:
    void write(const uint8_t *bytes, std::size_t n) {
        for (;;) {
            uint32_t put = qx_ringbuf_write(rb_.get(), bytes, static_cast<uint32_t>(n));
            bytes += put;
            n -= put;
            if (!n)
                return;
            drain();
        }
    }

    qx::ringbuf_ptr rb_;
    qx::msg_ptr record_; // reused for every message
};

int pack(const Input &input) {
    StreamWriter writer;
    LineReader lines(input);
    std::string_view line;
    uint64_t bad_lines = 0;
    for (uint64_t number = 1; lines.next(line); ++number) {
        try {
            if (std::optional<Piece> piece = parse_line(line))
                std::visit([&](const auto &p) { writer.put(p); }, *piece);
        } catch (const LineError &error) {
            std::fprintf(stderr, "qxmsg pack: %s:%llu: %s\n", input.name().c_str(),
                         static_cast<unsigned long long>(number), error.what());
            ++bad_lines;
        }
    }
    writer.drain();
    if (bad_lines)
        std::fprintf(stderr, "qxmsg pack: bad lines: %llu; nothing was written for them\n",
                     static_cast<unsigned long long>(bad_lines));
    return bad_lines ? kExitProblem : kExitOk;
}

} // namespace

int run_pack(const std::vector<std::string> &operands) {
    return run_on_input(operands, pack);
}

} // namespace qxmsg_tool
