// qxmsg dump: lists a framed stream message by message. The library's own framing reader cuts
// the stream, so the listing shows what a reader built on the library sees, broken lengths
// and all; the tool only decides how many bytes to buffer before each read.
#include "report.h"
#include "scan.h"
#include "tool.h"

#include <qxmsg/strutil.h>

#include <cinttypes>
#include <memory>
#include <string>

namespace qxmsg_tool {
namespace {

int print_payload_line(const char *line, void *) {
    std::fprintf(stdout, "  %s\n", line);
    return 0;
}

void print_command(const char *what, uint64_t offset, const FrameHeader &header) {
    print_out("%s at %" PRIu64 ": cmd %" PRIu32 " (0x%08" PRIx32 "), len %" PRIu32, what, offset,
              header.cmd, header.cmd, header.len);
}

// The listing for people: a line per frame, the payload as hex dump lines.
class Listing : public FrameEvents {
  public:
    explicit Listing(const Selection &selection) : selection_(selection) {}

    void message(uint64_t offset, const qx_msg_t &msg) override {
        if (!selection_.wants(msg.cmd))
            return;
        print_command("message", offset, {msg.cmd, msg.len});
        print_out("\n");
        qx_hexdump(msg.data, msg.len, print_payload_line, nullptr);
    }

    void broken(uint64_t offset, const FrameHeader &header, uint32_t dropped,
                uint32_t left) override {
        print_command("broken frame", offset, header);
        if (dropped)
            print_out(" over %d, %" PRIu32 " bytes dropped\n", QX_MSG_MAX_LEN, dropped);
        else
            print_out(" over %d, only %" PRIu32 " bytes left, nothing dropped\n", QX_MSG_MAX_LEN,
                      left);
    }

    void partial_header(uint64_t offset, uint32_t have, uint32_t missing) override {
        print_out("partial header at %" PRIu64 ": %" PRIu32 " of %d bytes, %" PRIu32 " missing\n",
                  offset, have, QX_MSG_HEADER_LEN, missing);
    }

    void partial_message(uint64_t offset, const FrameHeader &header, uint32_t have,
                         uint32_t missing) override {
        print_command("partial message", offset, header);
        print_out(", %" PRIu32 " of %" PRIu32 " bytes, %" PRIu32 " missing\n", have,
                  span_to_act(header), missing);
    }

    // The library's warning goes to standard error: keep the two in order.
    void before_warning() override { finish_out(); }

    void finish(const Totals &totals) { print_summary(totals); }

  private:
    const Selection &selection_;
};

// JSON Lines for scripts: one object per frame, the summary last.
class JsonListing : public FrameEvents {
  public:
    explicit JsonListing(const Selection &selection) : selection_(selection) {}

    void message(uint64_t offset, const qx_msg_t &msg) override {
        if (!selection_.wants(msg.cmd))
            return;
        static constexpr char kDigits[] = "0123456789abcdef";
        line_.assign(start(offset, "message", msg.cmd, msg.len));
        line_ += ", \"payload\": \"";
        for (uint32_t i = 0; i < msg.len; ++i) {
            line_ += kDigits[msg.data[i] >> 4];
            line_ += kDigits[msg.data[i] & 0xf];
        }
        line_ += "\"}\n";
        write_out(line_.data(), line_.size());
    }

    void broken(uint64_t offset, const FrameHeader &header, uint32_t dropped, uint32_t) override {
        print_out("%s, \"dropped\": %" PRIu32 "}\n",
                  start(offset, "broken", header.cmd, header.len).c_str(), dropped);
    }

    void partial_header(uint64_t offset, uint32_t have, uint32_t missing) override {
        print_out("{\"offset\": %" PRIu64 ", \"kind\": \"partial\", \"cmd\": null, \"len\": null, "
                  "\"present\": %" PRIu32 ", \"missing\": %" PRIu32 "}\n",
                  offset, have, missing);
    }

    void partial_message(uint64_t offset, const FrameHeader &header, uint32_t have,
                         uint32_t missing) override {
        print_out("%s, \"present\": %" PRIu32 ", \"missing\": %" PRIu32 "}\n",
                  start(offset, "partial", header.cmd, header.len).c_str(), have, missing);
    }

    void before_warning() override { finish_out(); }

    void finish(const Totals &totals) {
        print_out("{\"kind\": \"summary\", %s}\n", json_totals(totals).c_str());
    }

  private:
    // The members every frame's object begins with.
    static std::string start(uint64_t offset, const char *kind, uint32_t cmd, uint32_t len) {
        return "{\"offset\": " + std::to_string(offset) + ", \"kind\": \"" + kind +
               "\", \"cmd\": " + std::to_string(cmd) + ", \"len\": " + std::to_string(len);
    }

    const Selection &selection_;
    std::string line_; // reused, as payloads make long lines
};

template <typename Output>
int list(const Input &input, const Selection &selection, bool follow) {
    Output output(selection);
    Totals totals = scan_input(input, output, follow);
    output.finish(totals);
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
