// qxmsg pack: makes a framed stream from text lines, so that test streams can be written by
// hand. Messages go out through the library's frame writer; the unframed forms (header, raw,
// fill) exist to make broken frames and partial tails. Every line is read whole before any of
// its bytes are written, so a bad line leaves nothing behind.
#include "pack_text.h"
#include "tool.h"
#include "writer.h"

#include <unistd.h>

namespace qxmsg_tool {
namespace {

int pack(const Input &input) {
    StreamWriter writer([](const uint8_t *bytes, std::size_t n) { write_out(bytes, n); });
    // On a pipe or a terminal, what the lines read so far make goes out before pack waits for
    // more input, so that a reader at the other end sees each message as its line arrives.
    const bool live_out = !is_regular_file(STDOUT_FILENO);
    TextReader lines([&](char *into, std::size_t n) {
        if (live_out) {
            writer.drain();
            finish_out();
        }
        return input.read_some(into, n);
    });
    const uint64_t bad_lines = pack_lines(lines, writer, "qxmsg pack", input.name());
    return bad_lines ? kExitProblem : kExitOk;
}

} // namespace

int run_pack(const Operands &operands) {
    return run_on_input(operands.values, pack);
}

} // namespace qxmsg_tool
