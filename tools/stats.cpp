// qxmsg stats: sums a framed stream up per command, as the library's reader cuts it. Memory
// does not grow with the stream, only with the number of distinct commands in it (see
// stats_sums.h), and the output is written row by row as it is made.
#include "report.h"
#include "scan.h"
#include "stats_sums.h"
#include "tool.h"

#include <cinttypes>
#include <string>

namespace qxmsg_tool {
namespace {

class Counter : public FrameEvents {
  public:
    explicit Counter(const Selection &selection) : selection_(selection) {}

    void message(uint64_t, const qx_msg_t &msg) override {
        if (selection_.wants(msg.cmd))
            table.add(msg.cmd, msg.len);
    }
    void broken(uint64_t, const FrameHeader &, uint32_t, uint32_t) override {}
    void partial_header(uint64_t, uint32_t, uint32_t) override {}
    void partial_message(uint64_t, const FrameHeader &, uint32_t, uint32_t) override {}

    StatsSums table;

  private:
    const Selection &selection_;
};

void print_text(StatsSums &table, const Totals &totals) {
    table.each_in_order([](const CommandSums &row) {
        print_out("cmd %" PRIu32 " (0x%08" PRIx32 "): %" PRIu64 " message%s, %" PRIu64
                  " payload byte%s, len %u to %u\n",
                  row.cmd, row.cmd, row.messages, plural(row.messages), row.bytes,
                  plural(row.bytes), row.min_len, row.max_len);
    });
    print_summary(totals);
}

void print_json(StatsSums &table, const Totals &totals) {
    print_out("{\"commands\": [");
    const char *separator = "";
    table.each_in_order([&separator](const CommandSums &row) {
        print_out("%s{\"cmd\": %" PRIu32 ", \"messages\": %" PRIu64 ", \"bytes\": %" PRIu64
                  ", \"min_len\": %u, \"max_len\": %u}",
                  separator, row.cmd, row.messages, row.bytes, row.min_len, row.max_len);
        separator = ", ";
    });
    print_out("], %s}\n", json_totals(totals).c_str());
}

} // namespace

int run_stats(const Operands &operands) {
    const Selection selection(operands);
    const bool json = operands.has(kJsonOption.name);
    return run_on_input(operands.values, [&](const Input &input) {
        Counter counter(selection);
        Totals totals = scan_input(input, counter, false);
        (json ? print_json : print_text)(counter.table, totals);
        return stream_status(totals);
    });
}

} // namespace qxmsg_tool
