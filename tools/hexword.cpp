// Decoding the library's hex text word by word, a piece at a time.
#include "hexword.h"

#include <qxmsg/strutil.h>

#include <array>

namespace qxmsg_tool {
namespace {

// Text decoded at a time: even, so that every piece but a word's last decodes alone.
constexpr std::size_t kPieceChars = 65536;

} // namespace

// The codec returns only a pointer, so the size is worked out from the text: two characters to a
// byte, so a word of 6 gives 3 bytes, and 0 goes with a null result.
DecodedWord decode_library_hex(std::string_view word) {
    if (word.find('\0') != word.npos)
        return {nullptr, 0};
    const std::string text(word);
    qx::block_ptr<uint8_t> bytes(static_cast<uint8_t *>(qx_hex_decode(kHexTag, text.c_str())));
    std::size_t size = bytes ? word.size() / 2 : 0;
    return {std::move(bytes), size};
}

// With 65000 characters pending, a piece of 1000 gives 536 to fill the block, which is decoded,
// and leaves 464 pending. A full block is emptied at once, whether it decodes or not, so there is
// room on each pass and the loop moves on.
void HexWordDecoder::add(std::string_view piece) {
    while (!piece.empty()) {
        // Tested on each pass, since a block decoded in the last one may have turned the word bad;
        // the rest of the piece then goes on as text.
        if (bad_) {
            out_.bad_text(piece);
            return;
        }
        std::size_t take = std::min(piece.size(), kPieceChars - pending_.size());
        pending_.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (pending_.size() == kPieceChars)
            decode_pending();
    }
}

// Decodes the short last piece, then resets the state for the next word. Decoded bytes go out only
// here, so a bad word never puts out any. An empty word counts as good.
bool HexWordDecoder::end() {
    if (!bad_ && !pending_.empty())
        decode_pending();
    const bool good = !bad_;
    if (good)
        for (const DecodedWord &part : decoded_)
            out_.bytes({part.bytes.get(), part.size});
    else
        out_.bad_end();
    decoded_.clear();
    pending_.clear();
    bad_ = false;
    return good;
}

void HexWordDecoder::decode_pending() {
    // On failure pending_ is left as it is, because turn_bad still has to hand it on after the
    // parts before it.
    DecodedWord part = decode_library_hex(pending_);
    if (!part.bytes)
        return turn_bad();
    decoded_.push_back(std::move(part));
    pending_.clear();
}

// The word so far goes on as text: what was decoded is encoded back to the text it came from.
void HexWordDecoder::turn_bad() {
    for (const DecodedWord &part : decoded_) {
        qx::block_ptr<char> text(
            qx_hex_encode(kHexTag, part.bytes.get(), static_cast<uint32_t>(part.size)));
        out_.bad_text({text.get(), 2 * part.size});
    }
    decoded_.clear();
    out_.bad_text(pending_);
    pending_.clear();
    bad_ = true;
}

bool decode_hex_words(const ByteSource &read, HexWordOutput &out) {
    HexWordDecoder decoder(out);
    bool all_good = true;
    // Kept across reads: "ab" at the end of one block and "cd" at the start of the next make one
    // word.
    bool in_word = false;
    std::array<char, kPieceChars> block;
    while (std::size_t got = read(block.data(), block.size())) {
        for (std::string_view text(block.data(), got); !text.empty();) {
            if (!in_word) {
                std::size_t start = text.find_first_not_of(kSpace);
                if (start == text.npos)
                    break;
                text.remove_prefix(start);
                in_word = true;
            }
            std::size_t end = text.find_first_of(kSpace);
            decoder.add(text.substr(0, end));
            if (end == text.npos)
                break;
            all_good &= decoder.end();
            in_word = false;
            text.remove_prefix(end);
        }
    }
    // Input may stop without white space after its last word, which then still has to be ended.
    if (in_word)
        all_good &= decoder.end();
    return all_good;
}

} // namespace qxmsg_tool
