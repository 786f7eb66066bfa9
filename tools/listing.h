// The listings of a framed stream that dump writes, frame by frame as the scanner reports them:
// text for people and JSON Lines for scripts. A listing may carry a prefix on each frame's
// line, which is how tap marks the connection and the direction.
#pragma once

#include "report.h"
#include "scan.h"

#include <string>

namespace qxmsg_tool {

// A line per frame, the payload as hex dump lines.
class Listing : public FrameEvents {
  public:
    // `prefix` starts each frame's line, e.g. "3 > ".
    explicit Listing(const Selection &selection, std::string prefix = {})
        : selection_(selection), prefix_(std::move(prefix)) {}

    void message(uint64_t offset, const qx_msg_t &msg) override;
    void broken(uint64_t offset, const FrameHeader &header, uint32_t dropped,
                uint32_t left) override;
    void partial_header(uint64_t offset, uint32_t have, uint32_t missing) override;
    void partial_message(uint64_t offset, const FrameHeader &header, uint32_t have,
                         uint32_t missing) override;
    void unframed(uint64_t offset, uint64_t bytes) override;
    // The library's warning goes to standard error: keep the two in order.
    void before_warning() override { finish_out(); }

    void finish(const Totals &totals) { print_summary(totals); }

  private:
    // "PREFIXWHAT at OFFSET: cmd CMD (0xHEX8), len LEN" into line_; print_command writes it.
    void command_line(const char *what, uint64_t offset, const FrameHeader &header);
    void print_command(const char *what, uint64_t offset, const FrameHeader &header);

    const Selection &selection_;
    const std::string prefix_;
    std::string line_; // reused
};

// One JSON object per frame, the summary last.
class JsonListing : public FrameEvents {
  public:
    // `members` come first in each frame's object, each followed by ", ".
    explicit JsonListing(const Selection &selection, std::string members = {})
        : selection_(selection), members_(std::move(members)) {}

    void message(uint64_t offset, const qx_msg_t &msg) override;
    void broken(uint64_t offset, const FrameHeader &header, uint32_t dropped, uint32_t) override;
    void partial_header(uint64_t offset, uint32_t have, uint32_t missing) override;
    void partial_message(uint64_t offset, const FrameHeader &header, uint32_t have,
                         uint32_t missing) override;
    void unframed(uint64_t offset, uint64_t bytes) override;
    void before_warning() override { finish_out(); }
    void new_stream() override;

    void finish(const Totals &totals);

  private:
    // The members every frame's object begins with.
    std::string start(uint64_t offset, const char *kind) const;
    std::string start(uint64_t offset, const char *kind, uint32_t cmd, uint32_t len) const;

    const Selection &selection_;
    const std::string members_;
    std::string line_; // reused, as payloads make long lines
};

} // namespace qxmsg_tool
