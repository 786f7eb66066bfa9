// The pieces that dump and stats share.
#include "report.h"

#include "source.h"
#include "text.h"

#include <algorithm>
#include <cinttypes>

namespace qxmsg_tool {

// Without any --cmd the loop body never runs, so all_ stays true and every command is wanted.
// Lists from repeated options are merged: "--cmd 7,3 --cmd 3" ends as 3, 3, 7, and the duplicate
// does no harm to the lookup.
Selection::Selection(const Operands &operands) {
    // Each --cmd adds its commands to the list.
    for (const std::string &list : operands.all(kCmdOption.name)) {
        std::optional<std::vector<uint32_t>> commands = parse_command_list(list);
        if (!commands)
            throw UsageError("bad command list '" + list +
                             "': want decimal or 0x-hex commands below 2^32, comma-separated");
        all_ = false;
        commands_.insert(commands_.end(), commands->begin(), commands->end());
    }
    // wants() does a binary search, which needs this order.
    std::sort(commands_.begin(), commands_.end());
}

bool Selection::wants(uint32_t cmd) const {
    return all_ || std::binary_search(commands_.begin(), commands_.end(), cmd);
}

Totals scan_input(const Input &input, FrameEvents &events, bool follow) {
    StreamSource source(input, follow);
    Totals totals;
    for (;;) {
        // What was pending when the file was truncated ends the old stream, as a stream's end.
        FrameScanner scanner;
        // run() returns once read() gives 0, which means end of input, a stop request or a
        // truncated file; restart() below tells the last from the others. Each pass has a new
        // scanner, so offsets start at 0 again and an out-of-step state does not carry over.
        scanner.run(events, [&source](char *into, std::size_t n) { return source.read(into, n); });
        // Added only after run(), whose finish() has by then counted the partial tail; missing
        // bytes therefore add up over the streams.
        totals += scanner.totals();
        if (!source.restart())
            return totals;
        finish_out(); // the old stream's end goes before the notice
        std::fprintf(stderr, "qxmsg dump: %s: file truncated\n", input.name().c_str());
        events.new_stream();
    }
}

std::string summary_text(const Totals &totals) {
    // 40 bytes holding one whole message give "40 bytes: 1 message, 0 broken, 0 bytes missing".
    std::string text = std::to_string(totals.bytes) + " byte" + plural(totals.bytes) + ": " +
                       std::to_string(totals.messages) + " message" + plural(totals.messages) +
                       ", " + std::to_string(totals.broken) + " broken, " +
                       std::to_string(totals.missing) + " byte" + plural(totals.missing) +
                       " missing";
    if (totals.unframed > 0)
        text += ", " + std::to_string(totals.unframed) + " byte" + plural(totals.unframed) +
                " unframed";
    return text;
}

void print_summary(const Totals &totals) {
    print_out("stream of %s\n", summary_text(totals).c_str());
}

std::string json_totals(const Totals &totals) {
    std::string members = "\"bytes\": " + std::to_string(totals.bytes) +
                          ", \"messages\": " + std::to_string(totals.messages) +
                          ", \"broken\": " + std::to_string(totals.broken) +
                          ", \"missing\": " + std::to_string(totals.missing);
    // The member is left out when zero, so a consumer has to take its absence as 0.
    if (totals.unframed > 0)
        members += ", \"unframed\": " + std::to_string(totals.unframed);
    return members;
}

} // namespace qxmsg_tool
