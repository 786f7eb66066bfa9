// dump's listings, for dump and tap alike.
#include "listing.h"

#include <qxmsg/strutil.h>

#include <charconv>
#include <cinttypes>
#include <cstring>
#include <string_view>

namespace qxmsg_tool {

// The command line is written in place, its numbers by to_chars: the line of every message is
// made here, and printf's parsing of its format, or a string's appends one by one, cost more
// than the rest of the listing of a short message.
namespace {

// The most characters after the prefix and the name: " at " and 20 digits, ": cmd " and 10,
// " (0x" and 8, "), len " and 10.
constexpr std::size_t kMostCommandTail = 4 + 20 + 6 + 10 + 4 + 8 + 7 + 10;

char *put_text(char *at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

template <typename Number>
char *put_decimal(char *at, Number value) {
    return std::to_chars(at, at + 20, value).ptr;
}

char *put_hex8(char *at, uint32_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 8; i++)
        at[i] = kDigits[value >> (28 - 4 * i) & 0xF];
    return at + 8;
}

} // namespace

void Listing::command_line(const char *what, uint64_t offset, const FrameHeader &header) {
    const std::string_view name(what);
    line_.resize(prefix_.size() + name.size() + kMostCommandTail);
    char *at = put_text(line_.data(), prefix_);
    at = put_text(put_text(at, name), " at ");
    at = put_text(put_decimal(at, offset), ": cmd ");
    at = put_text(put_decimal(at, header.cmd), " (0x");
    at = put_text(put_hex8(at, header.cmd), "), len ");
    at = put_decimal(at, header.len);
    line_.resize(static_cast<std::size_t>(at - line_.data()));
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
    // The payload's lines are made where they go out, their length known beforehand: a large
    // payload's listing is mostly these lines.
    static constexpr char kIndent[] = "  ";
    const int len = static_cast<int>(msg.len);
    const std::size_t dump_len = qx_hexdump_text(nullptr, 0, msg.data, len, kIndent);
    make_out(line_.size() + dump_len, [&](char *room) {
        std::memcpy(room, line_.data(), line_.size());
        qx_hexdump_text(room + line_.size(), dump_len, msg.data, len, kIndent);
    });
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
    // The digits go into room made once: appending them one by one cost more than the rest.
    const std::size_t at = line_.size();
    line_.resize(at + 2 * std::size_t{msg.len});
    char *digit = line_.data() + at;
    for (uint32_t i = 0; i < msg.len; ++i) {
        *digit++ = kDigits[msg.data[i] >> 4];
        *digit++ = kDigits[msg.data[i] & 0xf];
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
