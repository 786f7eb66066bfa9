// qxmsg hex: the library's own hex text (low nibble first, digits '0' to '?'), as it appears in
// logs, translated both ways with the library's codec.
#include "tool.h"

#include <qxmsg/strutil.h>

#include <array>
#include <unistd.h>

namespace qxmsg_tool {
namespace {

constexpr const char *kTag = "qxmsg hex";

// Reads a block of standard input; 0 at its end.
std::size_t read_block(std::array<char, kIoBlock> &block) {
    ssize_t got = read(STDIN_FILENO, block.data(), block.size());
    if (got < 0)
        throw Failure(errno_text("cannot read <stdin>"));
    return static_cast<std::size_t>(got);
}

void encode(std::string_view bytes) {
    qx::block_ptr<char> hex(qx_hex_encode(kTag, bytes.data(), static_cast<uint32_t>(bytes.size())));
    write_out(hex.get(), 2 * bytes.size());
}

// Encoding is bytewise, so standard input goes block by block, in constant memory.
void encode_stdin() {
    std::array<char, kIoBlock> block;
    while (std::size_t got = read_block(block))
        encode({block.data(), got});
    write_out("\n", 1);
}

// Writes the bytes of one word; false when it is not library hex.
bool decode(const std::string &word) {
    qx::block_ptr<uint8_t> bytes(static_cast<uint8_t *>(qx_hex_decode(kTag, word.c_str())));
    if (!bytes) {
        std::fprintf(stderr, "qxmsg hex decode: not library hex: '%s'\n", word.c_str());
        return false;
    }
    write_out(bytes.get(), word.size() / 2);
    return true;
}

std::vector<std::string> stdin_words() {
    std::string text;
    std::array<char, kIoBlock> block;
    while (std::size_t got = read_block(block))
        text.append(block.data(), got);
    std::vector<std::string> words;
    for (std::string_view word : split_words(text))
        words.emplace_back(word);
    return words;
}

int run_encode(const std::vector<std::string> &strings) {
    if (strings.empty())
        encode_stdin();
    for (const std::string &s : strings) {
        encode(s);
        write_out("\n", 1);
    }
    return kExitOk;
}

int run_decode(const std::vector<std::string> &operands) {
    const std::vector<std::string> words = operands.empty() ? stdin_words() : operands;
    bool all_good = true;
    for (const std::string &word : words)
        all_good &= decode(word);
    return all_good ? kExitOk : kExitProblem;
}

} // namespace

int run_hex(const std::vector<std::string> &operands) {
    if (operands.empty())
        throw UsageError("hex wants 'encode' or 'decode'");
    const std::string &mode = operands[0];
    if (mode != "encode" && mode != "decode")
        throw UsageError("hex wants 'encode' or 'decode', not '" + mode + "'");
    Library library;
    std::vector<std::string> rest(operands.begin() + 1, operands.end());
    int status = mode == "encode" ? run_encode(rest) : run_decode(rest);
    finish_out();
    return status;
}

} // namespace qxmsg_tool
