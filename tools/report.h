// What dump and stats share: the messages chosen with --cmd, the stream read with its options,
// and the summary of a stream in text and in JSON.
#pragma once

#include "scan.h"
#include "tool.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qxmsg_tool {

// The commands to show: all of them, or those of a --cmd list.
class Selection {
  public:
    // From the command's operands; a bad --cmd list is a UsageError.
    explicit Selection(const Operands &operands);
    bool wants(uint32_t cmd) const;

  private:
    bool all_ = true;
    std::vector<uint32_t> commands_; // sorted
};

// The options of dump and stats that pick what is shown.
constexpr Option kCmdOption{"--cmd", true};
constexpr Option kJsonOption{"--json", false};
constexpr Option kFollowOption{"--follow", false};

// Reads the whole input through the scanner, following a regular file past its end when
// asked, and a truncated one from its start again; returns the totals of all it read.
Totals scan_input(const Input &input, FrameEvents &events, bool follow);

// The ending of a counted noun: "1 message", "2 messages".
inline const char *plural(uint64_t count) {
    return count == 1 ? "" : "s";
}

// "N bytes: M messages, B broken, X bytes missing", and ", U bytes unframed" when some were.
std::string summary_text(const Totals &totals);
// "stream of " and the summary_text
void print_summary(const Totals &totals);
// The members of the totals as JSON, without braces: "\"bytes\": N, ..., \"missing\": N",
// and "\"unframed\": N" after them when some bytes were.
std::string json_totals(const Totals &totals);

// The exit status that a stream's totals deserve.
inline int stream_status(const Totals &totals) {
    return totals.whole() ? kExitOk : kExitProblem;
}

} // namespace qxmsg_tool
