// qxmsg hex: the library's own hex text (low nibble first, digits '0' to '?'), as it appears in
// logs, translated both ways with the library's codec. Standard input is translated as it is
// read, in fixed buffers and the decoded bytes of one word (see hexword.h).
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

// The bytes of each word to standard output; a word that is not library hex to standard
// error, whole, as it comes.
class DecodeOutput : public HexWordOutput {
  public:
    void bytes(std::span<const uint8_t> decoded) override {
        write_out(decoded.data(), decoded.size());
    }
    void bad_text(std::string_view text) override {
        if (!reporting_)
            std::fputs("qxmsg hex decode: not library hex: '", stderr);
        reporting_ = true;
        const std::string shown = escape_bytes(text);
        std::fwrite(shown.data(), 1, shown.size(), stderr);
    }
    void bad_end() override {
        std::fputs("'\n", stderr);
        reporting_ = false;
    }

  private:
    bool reporting_ = false; // inside a word's report
};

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
    DecodeOutput out;
    HexWordDecoder decoder(out);
    bool all_good = true;
    for (const std::string &word : operands) {
        decoder.add(word);
        all_good &= decoder.end();
    }
    if (operands.empty()) {
        Input input("-");
        all_good = decode_hex_words(stdin_source(input), out);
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
