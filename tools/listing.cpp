// dump's listings, for dump and tap alike.
#include "listing.h"

#include <qxmsg/strutil.h>

#include <charconv>
#include <cinttypes>

namespace qxmsg_tool {
namespace {

int print_payload_line(const char *line, void *) {
    buffer_out("  ");
    buffer_out(line);
    buffer_out("\n");
    return 0;
}

} // namespace

// Numbers written in place: the line of every message is made here, and printf's parsing of
// its format costs more than the rest of the listing of a short message.
template <typename Number>
void append_number(std::string &text, Number value, int base = 10) {
    char digits[24];
    const char *end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    text.append(digits, static_cast<std::size_t>(end - digits));
}

void Listing::command_line(const char *what, uint64_t offset, const FrameHeader &header) {
    line_.assign(prefix_).append(what).append(" at ");
    append_number(line_, offset);
    line_.append(": cmd ");
    append_number(line_, header.cmd);
    line_.append(" (0x");
    const std::size_t hex_at = line_.size();
    append_number(line_, header.cmd, 16);
    line_.insert(hex_at, 8 - (line_.size() - hex_at), '0');
    line_.append("), len ");
    append_number(line_, header.len);
}

void Listing::print_command(const char *what, uint64_t offset, const FrameHeader &header) {
    command_line(what, offset, header);
    write_out(line_.data(), line_.size());
}

void Listing::message(uint64_t offset, const qx_msg_t &msg) {
    if (!selection_.wants(msg.cmd))
        return;
    command_line("message", offset, {msg.cmd, msg.len});
    line_ += '\n';
    write_out(line_.data(), line_.size());
    qx_hexdump(msg.data, msg.len, print_payload_line, nullptr);
}

void Listing::broken(uint64_t offset, const FrameHeader &header, uint32_t dropped, uint32_t left) {
    print_command("broken frame", offset, header);
    if (dropped)
        print_out(" over %d, %" PRIu32 " bytes dropped\n", QX_MSG_MAX_LEN, dropped);
    else
        print_out(" over %d, only %" PRIu32 " bytes left, nothing dropped\n", QX_MSG_MAX_LEN, left);
}

void Listing::partial_header(uint64_t offset, uint32_t have, uint32_t missing) {
    print_out("%spartial header at %" PRIu64 ": %" PRIu32 " of %d bytes, %" PRIu32 " missing\n",
              prefix_.c_str(), offset, have, QX_MSG_HEADER_LEN, missing);
}

void Listing::partial_message(uint64_t offset, const FrameHeader &header, uint32_t have,
                              uint32_t missing) {
    print_command("partial message", offset, header);
    print_out(", %" PRIu32 " of %" PRIu32 " bytes, %" PRIu32 " missing\n", have,
              span_to_act(header), missing);
}

void Listing::unframed(uint64_t offset, uint64_t bytes) {
    print_out("%sunframed at %" PRIu64 ": %" PRIu64 " byte%s after the broken frame\n",
              prefix_.c_str(), offset, bytes, plural(bytes));
}

void JsonListing::message(uint64_t offset, const qx_msg_t &msg) {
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

void JsonListing::broken(uint64_t offset, const FrameHeader &header, uint32_t dropped, uint32_t) {
    print_out("%s, \"dropped\": %" PRIu32 "}\n",
              start(offset, "broken", header.cmd, header.len).c_str(), dropped);
}

void JsonListing::partial_header(uint64_t offset, uint32_t have, uint32_t missing) {
    print_out("%s, \"cmd\": null, \"len\": null, \"present\": %" PRIu32 ", \"missing\": %" PRIu32
              "}\n",
              start(offset, "partial").c_str(), have, missing);
}

void JsonListing::partial_message(uint64_t offset, const FrameHeader &header, uint32_t have,
                                  uint32_t missing) {
    print_out("%s, \"present\": %" PRIu32 ", \"missing\": %" PRIu32 "}\n",
              start(offset, "partial", header.cmd, header.len).c_str(), have, missing);
}

void JsonListing::unframed(uint64_t offset, uint64_t bytes) {
    print_out("%s, \"bytes\": %" PRIu64 "}\n", start(offset, "unframed").c_str(), bytes);
}

void JsonListing::new_stream() {
    print_out("%s}\n", start(0, "truncated").c_str());
}

void JsonListing::finish(const Totals &totals) {
    print_out("{\"kind\": \"summary\", %s}\n", json_totals(totals).c_str());
}

std::string JsonListing::start(uint64_t offset, const char *kind) const {
    return "{" + members_ + "\"offset\": " + std::to_string(offset) + ", \"kind\": \"" + kind +
           "\"";
}

std::string JsonListing::start(uint64_t offset, const char *kind, uint32_t cmd,
                               uint32_t len) const {
    return start(offset, kind) + ", \"cmd\": " + std::to_string(cmd) +
           ", \"len\": " + std::to_string(len);
}

} // namespace qxmsg_tool
