// The line loop of pack and send.
#include "pack_text.h"

#include <cstdio>

namespace qxmsg_tool {

// Packs text line by line: parse_line reads a whole line before put gets its piece, so a rejected
// line adds no bytes and the loop goes on with the next.
uint64_t pack_lines(TextReader &lines, StreamWriter &writer, const char *who,
                    const std::string &name) {
    std::string_view line;
    uint64_t bad_lines = 0;
    // Blank and comment lines count too, so a reported number matches the line in the input.
    for (uint64_t number = 1; lines.next_line(line); ++number) {
        try {
            if (std::optional<Piece> piece = parse_line(line))
                writer.put(*piece);
        } catch (const LineError &error) {
            std::fprintf(stderr, "%s: %s:%llu: %s\n", who, name.c_str(),
                         static_cast<unsigned long long>(number), error.what());
            ++bad_lines;
        }
    }
    writer.drain();
    if (bad_lines)
        std::fprintf(stderr, "%s: bad lines: %llu; nothing was written for them\n", who,
                     static_cast<unsigned long long>(bad_lines));
    return bad_lines;
}

} // namespace qxmsg_tool
