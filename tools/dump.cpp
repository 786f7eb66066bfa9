// qxmsg dump: lists a framed stream message by message. The library's own framing reader cuts
// the stream, so the listing shows what a reader built on the library sees, broken lengths
// and all; the tool only decides how many bytes to buffer before each read.
#include "listing.h"
#include "report.h"
#include "stop.h"
#include "tool.h"

#include <optional>

namespace qxmsg_tool {
namespace {

template <typename Output>
int list(const Input &input, const Selection &selection, bool follow) {
    // Caught up to the last write, so that the summary too cannot block past a stop.
    std::optional<StopSignals> stops;
    if (follow)
        stops.emplace();
    Output output(selection);
    Totals totals = scan_input(input, output, follow);
    output.finish(totals);
    finish_out();
    return stream_status(totals);
}

} // namespace

int run_dump(const Operands &operands) {
    const Selection selection(operands);
    const bool follow = operands.has(kFollowOption.name);
    auto command = operands.has(kJsonOption.name) ? list<JsonListing> : list<Listing>;
    return run_on_input(operands.values,
                        [&](const Input &input) { return command(input, selection, follow); });
}

} // namespace qxmsg_tool
