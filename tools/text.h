// Reading the tool's text input: lines and words from a descriptor in bounded memory, words
// taken one at a time, numbers, and quoting of read bytes for messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxmsg_tool {

// Fills `into` with up to n bytes (n > 0); returns how many, 0 at the end of the input.
using ByteSource = std::function<std::size_t(char *into, std::size_t n)>;

// The white space that separates words.
constexpr std::string_view kSpace = " \t\r\n\v\f";

// The most bytes of a read word that a message quotes: enough to find the word, while a
// bad line of any length costs standard error a bounded report.
constexpr std::size_t kQuotedBytes = 64;

// A word of read text between single quotes, with backslash, control and non-ASCII bytes
// (NUL among them) written as \\ and \xHH. A word over kQuotedBytes shows its first
// kQuotedBytes bytes, then " (the first 64 of N bytes)".
std::string quote_bytes(std::string_view word);
// The same without the quotes, for a word shown piece by piece; also what a listing's text
// line shows of text from outside (a peer's name), which then holds no control byte.
std::string escape_bytes(std::string_view text);
// A JSON string, quotes included, of text from outside: quote and backslash escaped and every
// byte outside printable ASCII written as \u00XX, XX being the byte, so that the line is
// valid UTF-8 whatever the bytes are, and each code point below 256 gives a byte back.
std::string json_quote(std::string_view text);

// A decimal or 0x-hex number (digits only, no sign), or nothing when the word is not one or
// does not fit in 64 bits.
std::optional<uint64_t> parse_number(std::string_view word);

// Commands given as a comma-separated list of numbers (as parse_number reads them, below 2^32),
// or nothing when the list holds anything else.
std::optional<std::vector<uint32_t>> parse_command_list(std::string_view list);

// The words of a text, taken one at a time; they point into the text.
class WordCursor {
  public:
    explicit WordCursor(std::string_view text) : rest_(text) {}
    std::optional<std::string_view> next();
    // The text after the words taken so far.
    std::string_view rest() const { return rest_; }

  private:
    std::string_view rest_;
};

// Lines or words from a source of bytes. The text held is at most about twice the longest
// piece handed out, and each byte is looked at a bounded number of times.
class TextReader {
  public:
    explicit TextReader(ByteSource source) : source_(std::move(source)) {}

    // The next line without its newline (the last one may lack it); false at the end. The
    // piece handed out by either call stays valid until the next call.
    bool next_line(std::string_view &line);
    // The next word between white space; false at the end.
    bool next_word(std::string_view &word);

  private:
    bool take_until(std::string_view &piece,
                    std::size_t (*find_end)(std::string_view, std::size_t));
    void refill();
    std::string_view text() const { return {buffer_.data(), size_}; }

    ByteSource source_;
    std::vector<char> buffer_; // the text read so far is its first size_ bytes
    std::size_t size_ = 0;
    std::size_t start_ = 0;   // of the text not yet handed out
    std::size_t scanned_ = 0; // up to here the piece at start_ has no end
    bool ended_ = false;
};

} // namespace qxmsg_tool
