// qxmsg hex: the library's own hex text (low nibble first, digits '0' to '?'), as it appears in
// logs, translated both ways with the library's codec. Standard input is translated as it is
// read, in constant memory beyond the longest word.
#include "hexword.h"
#include "text.h"
#include "tool.h"

#include <qxmsg/strutil.h>

#include <array>
#include <unistd.h>

namespace qxmsg_tool {
namespace {

void encode(std::string_view bytes) {
    qx::block_ptr<char> hex(
        qx_hex_encode(kHexTag, bytes.data(), static_cast<uint32_t>(bytes.size())));
    write_out(hex.get(), 2 * bytes.size());
}

// Standard input as it comes; on a pipe or a terminal, what is translated goes out before
// each wait for more.
ByteSource stdin_source(const Input &input) {
    const bool live_out = !is_regular_file(STDOUT_FILENO);
    return [&input, live_out](char *into, std::size_t n) {
        if (live_out)
            finish_out();
        return input.read_some(into, n);
    };
}

// Encoding is bytewise, so standard input goes block by block.
void encode_stdin() {
    Input input("-");
    ByteSource read = stdin_source(input);
    std::array<char, kIoBlock> block;
    while (std::size_t got = read(block.data(), block.size()))
        encode({block.data(), got});
    write_out("\n", 1);
}

// Writes the bytes of one word; false when it is not library hex.
bool decode(std::string_view word) {
    DecodedWord decoded = decode_library_hex(word);
    if (!decoded.bytes) {
        std::fprintf(stderr, "qxmsg hex decode: not library hex: %s\n", quote_bytes(word).c_str());
        return false;
    }
    write_out(decoded.bytes.get(), decoded.size);
    return true;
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
    bool all_good = true;
    for (const std::string &word : operands)
        all_good &= decode(word);
    if (operands.empty()) {
        Input input("-");
        TextReader words(stdin_source(input));
        for (std::string_view word; words.next_word(word);)
            all_good &= decode(word);
    }
    return all_good ? kExitOk : kExitProblem;
}

} // namespace

int run_hex(const Operands &operands) {
    const std::vector<std::string> &values = operands.values;
    if (values.empty())
        throw UsageError("hex wants 'encode' or 'decode'");
    const std::string &mode = values[0];
    if (mode != "encode" && mode != "decode")
        throw UsageError("hex wants 'encode' or 'decode', not '" + mode + "'");
    Library library;
    std::vector<std::string> rest(values.begin() + 1, values.end());
    int status = mode == "encode" ? run_encode(rest) : run_decode(rest);
    finish_out();
    return status;
}

} // namespace qxmsg_tool
