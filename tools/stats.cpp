// qxmsg stats: sums a framed stream up per command, as the library's reader cuts it. Memory
// does not grow with the stream, only with the number of distinct commands in it.
#include "report.h"
#include "scan.h"
#include "tool.h"

#include <algorithm>
#include <cinttypes>
#include <string>
#include <unordered_map>
#include <vector>

namespace qxmsg_tool {
namespace {

struct CommandStats {
    uint64_t messages = 0;
    uint64_t bytes = 0; // of payload
    uint32_t min_len = UINT32_MAX;
    uint32_t max_len = 0;
};

class Counter : public FrameEvents {
  public:
    explicit Counter(const Selection &selection) : selection_(selection) {}

    void message(uint64_t, const qx_msg_t &msg) override {
        if (!selection_.wants(msg.cmd))
            return;
        CommandStats &stats = per_command_[msg.cmd];
        ++stats.messages;
        stats.bytes += msg.len;
        stats.min_len = std::min<uint32_t>(stats.min_len, msg.len);
        stats.max_len = std::max<uint32_t>(stats.max_len, msg.len);
    }
    void broken(uint64_t, const FrameHeader &, uint32_t, uint32_t) override {}
    void partial_header(uint64_t, uint32_t, uint32_t) override {}
    void partial_message(uint64_t, const FrameHeader &, uint32_t, uint32_t) override {}

    // By command, smallest first.
    std::vector<std::pair<uint32_t, CommandStats>> sorted() const {
        std::vector<std::pair<uint32_t, CommandStats>> rows(per_command_.begin(),
                                                            per_command_.end());
        std::sort(rows.begin(), rows.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        return rows;
    }

  private:
    const Selection &selection_;
    std::unordered_map<uint32_t, CommandStats> per_command_;
};

void print_text(const Counter &counter, const Totals &totals) {
    for (const auto &[cmd, stats] : counter.sorted())
        print_out("cmd %" PRIu32 " (0x%08" PRIx32 "): %" PRIu64 " message%s, %" PRIu64
                  " payload byte%s, len %" PRIu32 " to %" PRIu32 "\n",
                  cmd, cmd, stats.messages, plural(stats.messages), stats.bytes,
                  plural(stats.bytes), stats.min_len, stats.max_len);
    print_summary(totals);
}

void print_json(const Counter &counter, const Totals &totals) {
    std::string rows;
    for (const auto &[cmd, stats] : counter.sorted()) {
        if (!rows.empty())
            rows += ", ";
        rows += "{\"cmd\": " + std::to_string(cmd) +
                ", \"messages\": " + std::to_string(stats.messages) +
                ", \"bytes\": " + std::to_string(stats.bytes) +
                ", \"min_len\": " + std::to_string(stats.min_len) +
                ", \"max_len\": " + std::to_string(stats.max_len) + "}";
    }
    print_out("{\"commands\": [%s], %s}\n", rows.c_str(), json_totals(totals).c_str());
}

} // namespace

int run_stats(const Operands &operands) {
    const Selection selection(operands);
    const bool json = operands.has(kJsonOption.name);
    return run_on_input(operands.values, [&](const Input &input) {
        Counter counter(selection);
        Totals totals = scan_input(input, counter, false);
        (json ? print_json : print_text)(counter, totals);
        return stream_status(totals);
    });
}

} // namespace qxmsg_tool
