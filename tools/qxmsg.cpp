// qxmsg: looks at framed message streams and makes them, and translates the library's hex
// text. Built on the library's public interface only.
#include "net.h"
#include "report.h"
#include "tool.h"

#include <cstdio>
#include <exception>

namespace {

using namespace qxmsg_tool;

// Picks a command by the first word of the command line, runs it and turns its outcome into the
// exit status. main hands the words after the program's name to run_main, which answers help and
// version itself and looks other names up in kCommands. run_command then parses the remaining
// words against that row's options and calls its function. Errors travel as exceptions: those
// raised once a command is known are reported under its name by run_command, and earlier ones by
// main under plain "qxmsg".
constexpr const char kMainUsage[] = R"(usage: qxmsg COMMAND [ARGS]

Looks at framed message streams and makes them. A frame is a 6-byte header
(command u32, payload length u16, both big-endian) and at most 32768 payload bytes.

commands:
  dump [OPTIONS] [FILE|-]   list the messages of a framed stream
  stats [OPTIONS] [FILE|-]  sum a framed stream up per command
  pack [FILE|-]             make a framed stream from text lines
  hex encode [STRING...]    write bytes in the library's hex text
  hex decode [HEX...]       turn the library's hex text back into bytes
  tap [OPTIONS] LISTEN TARGET
                            relay connections to TARGET, listing each message
  send [OPTIONS] ADDR [FILE|-]
                            send lines packed as pack does, list the replies

'qxmsg COMMAND --help' or 'qxmsg help COMMAND' describes a command; 'qxmsg --version'
or 'qxmsg -V' shows the version. 'man qxmsg' is the manual.
Exit status: 0 success, 1 data problems found or failure, 2 wrong usage.
)";

// The parser works from kDumpOptions, not from this text, so an option added to or dropped from
// that array has to be changed here by hand as well.
constexpr const char kDumpUsage[] = R"(usage: qxmsg dump [--json] [--cmd LIST] [--follow] [FILE|-]

Reads a framed stream from FILE, or from standard input when FILE is '-' or not
given, and lists each message: its offset in the stream, its command in decimal
and hex, its payload length, and its payload as hex dump lines. Each message is
listed as soon as its last byte has arrived; on a pipe, FIFO, socket or terminal
the listing is written out at once.

A length over 32768 makes a broken frame: the library's reader logs
"[General:Warning] Totally broken message - size = N" on standard error and drops
bytes, and the listing says how many. The writer is then out of step: what
follows is not read as frames but counted as unframed bytes. A stream that ends
inside a frame is reported with the number of bytes missing. The last line sums
the stream up.

options:
  --json        write JSON Lines instead: one object per message, broken frame
                and partial tail, and a summary object last
  --cmd LIST    list only the messages with these commands (decimal or 0x-hex,
                comma-separated; a repeated --cmd adds to the list); broken
                frames, the tail and the summary still cover the whole stream
  --follow      at the end of FILE, wait for it to grow, as 'tail -f' does, and
                list it from its start again when it is truncated; SIGINT or
                SIGTERM ends the listing with its summary

Exit status: 0 the stream is whole, 1 broken frames or a partial tail were found
or the input could not be read, 2 wrong usage.
)";

constexpr const char kStatsUsage[] = R"(usage: qxmsg stats [--json] [--cmd LIST] [FILE|-]

Reads a framed stream from FILE, or from standard input when FILE is '-' or not
given, in at most 64 bytes of memory a distinct command, and prints a line per
command: the number of its messages, their payload bytes, and the smallest and
largest payload. The last line gives the stream's bytes, messages, broken frames
and bytes missing, as dump's last line does.

options:
  --json        write the same as one JSON object
  --cmd LIST    count only the messages with these commands (decimal or 0x-hex,
                comma-separated; a repeated --cmd adds to the list) in the
                per-command lines; the totals still cover the whole stream

Exit status: as for dump.
)";

// These forms are what parse_line accepts. "header 5 40000" is read without complaint because LEN
// is bounded by 65535, not by the 32768 that limits a message's payload; that gap is what lets a
// broken frame be written.
constexpr const char kPackUsage[] = R"(usage: qxmsg pack [FILE|-]

Reads text lines from FILE, or from standard input when FILE is '-' or not given,
and writes a framed stream to standard output. Each line is one of:

  CMD [HEX...]      a message: command CMD (decimal or 0x-hex, below 2^32) and its
                    payload in ordinary hex (0-9, a-f, A-F; two digits a byte, high
                    digit first; spaces between bytes, not inside one), at most
                    32768 bytes
  header CMD LEN    a bare 6-byte header announcing LEN payload bytes (0 to 65535)
  raw HEX...        bytes written as they are
  fill COUNT BYTE   COUNT copies of the byte BYTE, given in hex

Blank lines, and text from '#' to the end of a line, are ignored. 'header', 'raw'
and 'fill' write unframed bytes: a header with LEN over 32768 followed by its fill
makes a broken frame, and a header with too few bytes after it a partial tail.

A line that cannot be read is reported on standard error with its line number,
and nothing of it is written; the other lines are written and the exit status is 1.
)";

// A character is '0' plus the nibble's value: for 0xab the low nibble 11 gives ';' and then the
// high nibble 10 gives ':'. pack reads ordinary hex with the high digit first, so there the same
// byte is written "ab".
constexpr const char kHexUsage[] = R"(usage: qxmsg hex encode [STRING...]
       qxmsg hex decode [HEX...]

The library's hex text writes two characters a byte, low nibble first, from the
alphabet "0123456789:;<=>?": the byte 0xab is ";:", and "hi" is "8696".

encode writes one line for each STRING with its bytes encoded; without STRING it
encodes all of standard input as one line.
decode writes the bytes of each HEX; without HEX it decodes the words of standard
input as they come. A word that is not library hex (odd length, or a byte outside
'0' to '?', NUL included) is reported on standard error, whole, and nothing of it
is written; the exit status is then 1.
)";

// The limits named here, 1 MiB and 64 MiB among them, are plain text and not built from constants,
// so they do not follow a change in the code.
constexpr const char kTapUsage[] =
    R"(usage: qxmsg tap [--json] [--cmd LIST] [--quiet] [--lossless]
                 [--listing-bound MIB] LISTEN TARGET

Listens on LISTEN and relays each connection that it accepts to a new connection
to TARGET, both directions byte for byte: nothing is changed, held back beyond
the relay's bound, reordered or dropped, broken frames and partial tails
included. Each message is listed when its last byte has passed, as dump lists
it, after the connection's number and its direction: '>' client to target, '<'
target to client. A line marks each connection's open and its close, with how
it ended and each direction's bytes, messages, broken frames and bytes missing.

Addresses: HOST:PORT (an IPv4 address or a name), [IPV6]:PORT or unix:PATH.
LISTEN port 0 picks a free port; standard error tells which. A Unix socket that
tap makes is removed when it ends.

An end of file is passed on as a half-close once everything before it is
written, a reset as a reset. When TARGET refuses, the client's connection is
reset and the close line says why. Both directions stream; a side that does
not read holds the other side back once 1 MiB is held for it. At the descriptor
limit new clients are reset while the open connections go on; a client that
leaves while the connect to TARGET is pending cancels it; a TARGET that is
LISTEN is refused. The relay never waits for the listing:
while 64 MiB of it wait for a reader that has fallen behind, frames go unlisted,
and each close line and the summary say how many. SIGINT or SIGTERM stops
accepting, closes every connection and writes a summary.

options:
  --json        write JSON Lines: the members of dump --json plus "conn" and
                "dir" ("c2s" or "s2c"), "open" and "close" objects, a summary last
  --cmd LIST    list only the messages with these commands, as dump does
  --quiet       list only the opens, the closes and the summary
  --lossless    list every frame, holding up the relay while the listing's
                reader does not keep up
  --listing-bound MIB
                the listing held for a reader that falls behind, past which
                frames go unlisted (default 64; open and close lines up to twice
                as much)

Exit status: 0 every stream was whole, 1 broken frames or partial tails were
seen or the tap failed, 2 wrong usage.
)";

// The line forms are left to pack's usage, so a new form needs describing in kPackUsage and not
// here.
constexpr const char kSendUsage[] =
    R"(usage: qxmsg send [--json] [--cmd LIST] [--timeout SECONDS] ADDR [FILE|-]

Connects to the service at ADDR (HOST:PORT, [IPV6]:PORT or unix:PATH), reads
text lines from FILE, or from standard input when FILE is '-' or not given,
packs them as pack does and sends each message as soon as its line is read.
When the input ends, the connection is half-closed. Meanwhile what the service
sends back is listed as dump lists it; send ends when the service closes, with
dump's summary line. SIGINT or SIGTERM ends it at once with its summary.

options:
  --json        write JSON Lines, as dump --json does
  --cmd LIST    list only the replies with these commands, as dump does
  --timeout SECONDS
                after the input ends, wait at most SECONDS (fractions allowed)
                for the service to close, then end with the replies so far

Exit status: 0 the replies were a whole stream and every line was good, 1 bad
lines, broken frames or a partial tail in the replies, or the connection
failed, 2 wrong usage.
)";

// One row of the command table: everything run_command needs to parse, explain and start a
// command.
struct Command {
    std::string_view name;
    const char *usage;
    // Gets operands that are already parsed, and is not called when help was asked for. Its result
    // becomes the exit status of the process; it may also throw, and run_command then chooses the
    // status.
    int (*run)(const Operands &operands);
    // A view that owns nothing, so the array behind it must live as long as the table; the arrays
    // below last for the whole run.
    std::span<const Option> options;
};

// These arrays stand ahead of kCommands because its rows take views of them. Of the four, this is
// the one that offers kFollowOption.
constexpr Option kDumpOptions[] = {kJsonOption, kCmdOption, kFollowOption};
constexpr Option kStatsOptions[] = {kJsonOption, kCmdOption};
constexpr Option kTapOptions[] = {kJsonOption, kCmdOption, kQuietOption, kLosslessOption,
                                  kListingBoundOption};
constexpr Option kSendOptions[] = {kJsonOption, kCmdOption, kTimeoutOption};

// Names must differ, as the first match wins. A row called "help" could not be run, because
// run_main takes that word before it looks here. An empty options list, as for pack and hex, gives
// the parser no options from the table. A new row also needs its line in kMainUsage.
constexpr Command kCommands[] = {
    {"dump", kDumpUsage, run_dump, kDumpOptions}, {"stats", kStatsUsage, run_stats, kStatsOptions},
    {"pack", kPackUsage, run_pack, {}},           {"hex", kHexUsage, run_hex, {}},
    {"tap", kTapUsage, run_tap, kTapOptions},     {"send", kSendUsage, run_send, kSendOptions},
};

// Wants the exact name: "stat" or "Dump" finds nothing and gives null, which command_named turns
// into an error.
const Command *find_command(std::string_view name) {
    // Walked by reference because the address is returned: it must point into the table, not at a
    // copy that ends with the loop.
    for (const Command &command : kCommands)
        if (command.name == name)
            return &command;
    return nullptr;
}

// Writes the reason and a hint to standard error and returns the status, so that a handler can
// return the call itself. An unknown command foo gives "qxmsg: unknown command 'foo'" and then
// "Try 'qxmsg --help'."
int usage_error(const char *who, const std::string &text, const char *help) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", who, text.c_str(), help);
    return kExitUsage;
}

// Writes a text that ends the command, such as its usage; a failed write is a failure.
int print_and_exit(const char *text) {
    // The text goes in as an argument, not as the format, so a percent sign in it would be printed
    // as it stands.
    print_out("%s", text);
    // A short text is still in the output buffer at this point. Writing it out before returning
    // lets a failed write be thrown here, so that success is not reported for text nobody
    // received.
    finish_out();
    return kExitOk;
}

// Expects `args` without the command's own name. Exceptions derived from std::exception end here
// as a message and a status, so main's handlers do not see them.
int run_command(const Command &command, std::span<char *const> args) {
    // Built outside the try block because both handlers need it.
    std::string who = "qxmsg " + std::string(command.name);
    try {
        Operands operands = parse_operands(args, command.options);
        // Checked before the command starts, so asking for help reads no input and opens no
        // connection.
        if (operands.help)
            return print_and_exit(command.usage);
        return command.run(operands);
    } catch (const UsageError &error) {
        // The same name serves as prefix and in the hint, so wrong usage of dump points to 'qxmsg
        // dump --help' and not to the main usage.
        return usage_error(who.c_str(), error.what(), who.c_str());
    } catch (const std::exception &error) {
        // What the command made before it failed goes out ahead of the message: a dump whose input
        // breaks off still shows the messages already listed. The quiet form is needed because a
        // write error thrown here would replace the reason being reported.
        finish_out_quietly();
        std::fprintf(stderr, "%s: %s\n", who.c_str(), error.what());
        return kExitProblem;
    }
}

// Throws for an unknown name, so its callers can use the result without a null check. Both call it
// outside run_command, which is why the error carries the plain "qxmsg" prefix.
const Command *command_named(std::string_view name) {
    const Command *command = find_command(name);
    if (!command)
        throw UsageError("unknown command '" + std::string(name) + "'");
    return command;
}

// "qxmsg help [COMMAND]": the usage that --help prints.
int run_help(std::span<char *const> args) {
    if (args.size() > 1)
        throw UsageError("help takes at most one COMMAND");
    // At most one word is left here. Without one the main usage is printed and no lookup is made;
    // "help dump" prints the same text as "dump --help".
    return print_and_exit(args.empty() ? kMainUsage : command_named(args[0])->usage);
}

// Decides on the first word alone: what follows --help or --version is not looked at. The empty
// case has to be ruled out before that word is read.
int run_main(std::span<char *const> args) {
    if (args.empty())
        throw UsageError("no command given");
    // As a string_view it is compared by its characters; comparing the char pointer with a literal
    // would compare addresses.
    std::string_view first = args[0];
    if (first == "--help" || first == "-h")
        return print_and_exit(kMainUsage);
    // The version is joined to the literals around it at compile time, so QXMSG_VERSION must be a
    // macro that expands to a string literal.
    if (first == "--version" || first == "-V")
        return print_and_exit("qxmsg " QXMSG_VERSION "\n");
    if (first == "help")
        return run_help(args.subspan(1));
    // The lookup throws before anything is run. For "dump --json x" the command gets "--json" and
    // "x"; for "dump" alone it gets an empty span.
    return run_command(*command_named(first), args.subspan(1));
}

} // namespace

int main(int argc, char **argv) {
    // Skips the program's name. With argc 1 the span is empty, and run_main reports that no
    // command was given.
    std::span<char *const> args(argv + 1, static_cast<std::size_t>(argc - 1));
    try {
        return run_main(args);
    } catch (const UsageError &error) {
        // Gets the usage errors raised outside run_command: no command, an unknown one, or more
        // than one word after help.
        return usage_error("qxmsg", error.what(), "qxmsg");
    } catch (const std::exception &error) {
        // Reached, for example, when the main usage or the version cannot be written.
        std::fprintf(stderr, "qxmsg: %s\n", error.what());
        return kExitProblem;
    }
}
