// Words of the library's hex text, decoded with the library's codec. A word is decoded piece
// by piece as it is read, so that what is held of it is its decoded bytes, half its length,
// never its text: a word that turns out not to be library hex is handed on as text as it
// comes, its decoded part written back as the text it was.
#pragma once

#include "text.h"
#include "tool.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qxmsg_tool {

// The allocation tag of the tool's hex text.
constexpr const char *kHexTag = "qxmsg hex";

struct DecodedWord {
    qx::block_ptr<uint8_t> bytes; // null when the word is not library hex
    std::size_t size;             // bytes decoded
};

// Decodes a word read from anywhere, NUL bytes included: the codec takes C strings, so a word
// holding a NUL is not library hex, rather than a shorter word.
DecodedWord decode_library_hex(std::string_view word);

// Where the words go.
class HexWordOutput {
  public:
    virtual ~HexWordOutput() = default;
    // Bytes of a word that is library hex, in order, once the word has ended.
    virtual void bytes(std::span<const uint8_t> decoded) = 0;
    // Text of a word that is not, in order, from the first piece known to be wrong on.
    virtual void bad_text(std::string_view text) = 0;
    // The end of such a word.
    virtual void bad_end() = 0;
};

class HexWordDecoder {
  public:
    explicit HexWordDecoder(HexWordOutput &out) : out_(out) {}

    // The next piece of the current word.
    void add(std::string_view piece);
    // Ends the word; returns whether it was library hex.
    bool end();

  private:
    void decode_pending();
    void turn_bad();

    HexWordOutput &out_;
    std::string pending_;              // text not yet decoded, less than a piece's worth
    std::vector<DecodedWord> decoded_; // the word's bytes so far
    bool bad_ = false;                 // the word is not library hex: text goes on as it comes
};

// Decodes the words between white space of a text as `read` delivers it; returns whether every
// word was library hex.
bool decode_hex_words(const ByteSource &read, HexWordOutput &out);

} // namespace qxmsg_tool
