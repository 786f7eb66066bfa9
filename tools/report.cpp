// The pieces that dump and stats share.
#include "report.h"

#include "source.h"
#include "text.h"

#include <algorithm>
#include <cinttypes>

namespace qxmsg_tool {

Selection::Selection(const Operands &operands) {
    auto given = operands.options.find(kCmdOption.name);
    if (given == operands.options.end())
        return;
    std::optional<std::vector<uint32_t>> commands = parse_command_list(given->second);
    if (!commands)
        throw UsageError("bad command list '" + given->second +
                         "': want decimal or 0x-hex commands below 2^32, comma-separated");
    all_ = false;
    commands_ = std::move(*commands);
    std::sort(commands_.begin(), commands_.end());
}

bool Selection::wants(uint32_t cmd) const {
    return all_ || std::binary_search(commands_.begin(), commands_.end(), cmd);
}

Totals scan_input(const Input &input, FrameEvents &events, bool follow) {
    StreamSource source(input, follow);
    FrameScanner scanner;
    scanner.run(events, [&source](char *into, std::size_t n) { return source.read(into, n); });
    return scanner.totals();
}

void print_summary(const Totals &totals) {
    print_out("stream of %" PRIu64 " bytes: %" PRIu64 " messages, %" PRIu64 " broken, %" PRIu32
              " bytes missing\n",
              totals.bytes, totals.messages, totals.broken, totals.missing);
}

std::string json_totals(const Totals &totals) {
    return "\"bytes\": " + std::to_string(totals.bytes) +
           ", \"messages\": " + std::to_string(totals.messages) +
           ", \"broken\": " + std::to_string(totals.broken) +
           ", \"missing\": " + std::to_string(totals.missing);
}

} // namespace qxmsg_tool
