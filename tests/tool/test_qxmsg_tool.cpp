// The qxmsg tool run as a user runs it: listings of known streams compared whole, from files
// and pipes, a long random stream and one past 4 GiB through a pipe, pack's line forms and
// errors, the hex codec, the exit statuses, and live input on pipes, FIFOs, sockets and
// terminals, fed piece by piece while the tool runs.
#include "kit.h"
#include "support.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

using qxkit::drain_into;
using qxkit::frame;
using qxkit::header;
using qxkit::InputSource;
using Result = qxkit::Finished;

// Runs the tool with `args` to its end, feeding standard input from `input`.
Result run(const std::vector<std::string> &args, const InputSource &input) {
    return qxkit::run_program(QXMSG_TOOL, args, input);
}

Result run(const std::vector<std::string> &args, const std::string &input = "") {
    return qxkit::run_program(QXMSG_TOOL, args, input);
}

// How a session feeds the tool's standard input (a FIFO is given as the FILE operand).
enum class Feed { Pipe, NonBlockingPipe, Socket, Fifo, Terminal };

const char *feed_name(Feed feed) {
    constexpr const char *kNames[] = {"pipe", "non-blocking pipe", "socket", "FIFO", "terminal"};
    return kNames[static_cast<int>(feed)];
}

// A run of the tool that the test talks to while it runs: input sent piece by piece, each
// answer awaited before the next piece goes.
class Session {
  public:
    Session(std::vector<std::string> args, Feed feed) {
        int in[2] = {-1, -1}, out[2], err[2];
        if (pipe(out) || pipe(err))
            std::abort();
        char fifo_dir[] = "/tmp/qxmsg-fifo-XXXXXX";
        if (feed == Feed::Fifo) {
            fifo_ = std::string(mkdtemp(fifo_dir)) + "/stream";
            if (mkfifo(fifo_.c_str(), 0600))
                std::abort();
            args.push_back(fifo_);
        }
        open_input(feed, in);
        pid_ = qxkit::start_program(QXMSG_TOOL, args,
                                    {.in = feed == Feed::Fifo ? -1 : in[0],
                                     .out = out[1],
                                     .err = err[1],
                                     .new_session = feed == Feed::Terminal});
        if (feed != Feed::Fifo)
            close(in[0]);
        close(out[1]);
        close(err[1]);
        to_child_ = feed == Feed::Fifo ? open(fifo_.c_str(), O_WRONLY) : in[1];
        from_out_ = out[0];
        from_err_ = err[0];
    }

    ~Session() {
        if (!fifo_.empty()) {
            unlink(fifo_.c_str());
            rmdir(fifo_.substr(0, fifo_.rfind('/')).c_str());
        }
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = write(to_child_, bytes.data(), bytes.size());
            ASSERT_GT(n, 0) << std::strerror(errno);
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Waits until the output is `expected` (bounded, so that a tool that holds its output
    // fails the test instead of hanging it); false when it did not come.
    bool wait_for_out(const std::string &expected) { return wait_for(result_.out, expected); }
    bool wait_for_err(const std::string &expected) { return wait_for(result_.err, expected); }

    // A tool that did not start is not signalled: its pid of -1 would reach every process.
    void signal(int sig) {
        if (pid_ > 0)
            kill(pid_, sig);
    }

    // Ends the input and collects the rest, up to the tool's exit.
    Result finish() {
        if (to_child_ >= 0)
            close(to_child_);
        to_child_ = -1;
        while (from_out_ >= 0 || from_err_ >= 0)
            collect(-1);
        result_.status = qxkit::wait_status(pid_);
        return result_;
    }

  private:
    bool wait_for(const std::string &seen, const std::string &expected) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (seen.size() < expected.size() && std::chrono::steady_clock::now() < give_up &&
               (from_out_ >= 0 || from_err_ >= 0))
            collect(100);
        return seen == expected;
    }

    void open_input(Feed feed, int in[2]) {
        switch (feed) {
        case Feed::Pipe:
        case Feed::NonBlockingPipe:
            if (pipe(in))
                std::abort();
            if (feed == Feed::NonBlockingPipe)
                fcntl(in[0], F_SETFL, O_NONBLOCK);
            break;
        case Feed::Socket:
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, in))
                std::abort();
            break;
        case Feed::Terminal: {
            // Raw mode, so that the line discipline passes every byte through unchanged.
            in[1] = posix_openpt(O_RDWR | O_NOCTTY);
            if (in[1] < 0 || grantpt(in[1]) || unlockpt(in[1]))
                std::abort();
            in[0] = open(ptsname(in[1]), O_RDWR | O_NOCTTY);
            termios raw{};
            tcgetattr(in[0], &raw);
            cfmakeraw(&raw);
            tcsetattr(in[0], TCSANOW, &raw);
            break;
        }
        case Feed::Fifo:
            break;
        }
    }

    void collect(int timeout_ms) {
        pollfd fds[] = {{from_out_, POLLIN, 0}, {from_err_, POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) <= 0)
            return;
        if (fds[0].revents)
            drain_into(from_out_, result_.out);
        if (fds[1].revents)
            drain_into(from_err_, result_.err);
    }

    pid_t pid_;
    std::string fifo_;
    int to_child_ = -1, from_out_ = -1, from_err_ = -1;
    Result result_{};
};

std::string bytes_upto(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += static_cast<char>(i);
    return s;
}

std::string log_line(unsigned size) {
    return "[General:Warning] Totally broken message - size = " + std::to_string(size) + "\n";
}

// A file that lives as long as the object.
class TempFile {
  public:
    explicit TempFile(const std::string &content) {
        char name[] = "/tmp/qxmsg-tool-XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        if (fd < 0 || write(fd, content.data(), content.size()) != ssize_t(content.size()))
            std::abort();
        close(fd);
    }
    ~TempFile() { unlink(path_.c_str()); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

std::string read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A stream with messages of 5, 0 and 17 bytes, a command with its high bit set, and a broken
// length that the reader drops: the writer is out of step there, so the frame and the partial
// tail written after it are unframed bytes.
const std::string kKnownStream =
    frame(1, "hello") + frame(2, "") + frame(0x80000001, bytes_upto(17)) + header(99, 40000) +
    std::string(39994, '\xee') + frame(4, "ok") + header(6, 16) + "\x01\x02\x03";

const char kKnownListing[] =
    "message at 0: cmd 1 (0x00000001), len 5\n"
    "  00000000: 6865 6c6c 6f                              hello\n"
    "message at 11: cmd 2 (0x00000002), len 0\n"
    "message at 17: cmd 2147483649 (0x80000001), len 17\n"
    "  00000000: 0001 0203 0405 0607  0809 0a0b 0c0d 0e0f  ........ ........\n"
    "  00000010: 10                                        .\n"
    "broken frame at 40: cmd 99 (0x00000063), len 40000 over 32768, 40000 bytes dropped\n"
    "unframed at 40040: 17 bytes after the broken frame\n"
    "stream of 40057 bytes: 3 messages, 1 broken, 0 bytes missing, 17 bytes unframed\n";

TEST(Dump, ListsAKnownStreamWholeFromAFileAndFromAPipe) {
    TempFile file(kKnownStream);
    for (const Result &r : {run({"dump", file.path()}), run({"dump"}, kKnownStream),
                            run({"dump", "-"}, kKnownStream)}) {
        EXPECT_EQ(r.out, kKnownListing);
        EXPECT_EQ(r.err, log_line(40000));
        EXPECT_EQ(r.status, 1);
    }
}

TEST(Dump, EndsOfStreamsAndBrokenLengths) {
    struct Case {
        const char *name;
        std::string stream;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {"empty stream", "", "stream of 0 bytes: 0 messages, 0 broken, 0 bytes missing\n", "", 0},
        {"header cut short", "\0\0\0"s,
         "partial header at 0: 3 of 6 bytes, 3 missing\n"
         "stream of 3 bytes: 0 messages, 0 broken, 3 bytes missing\n",
         "", 1},
        {"one byte short of a header", "\0\0\0\0\0"s,
         "partial header at 0: 5 of 6 bytes, 1 missing\n"
         "stream of 5 bytes: 0 messages, 0 broken, 1 byte missing\n",
         "", 1},
        {"one byte", "\0"s,
         "partial header at 0: 1 of 6 bytes, 5 missing\n"
         "stream of 1 byte: 0 messages, 0 broken, 5 bytes missing\n",
         "", 1},
        {"payload cut short", frame(3, "") + header(7, 10) + "abcd",
         "message at 0: cmd 3 (0x00000003), len 0\n"
         "partial message at 6: cmd 7 (0x00000007), len 10, 10 of 16 bytes, 6 missing\n"
         "stream of 16 bytes: 1 message, 0 broken, 6 bytes missing\n",
         "", 1},
        // The reader drops only once the announced length is buffered, and it logs each time
        // it looks: the tool must look once and stop, not loop on the same header.
        {"broken length at the end, too short to drop", header(9, 40000) + std::string(100, 'x'),
         "broken frame at 0: cmd 9 (0x00000009), len 40000 over 32768, only 106 bytes left, "
         "nothing dropped\n"
         "stream of 106 bytes: 0 messages, 1 broken, 0 bytes missing\n",
         log_line(40000), 1},
        // Out of step after a broken frame: what follows is not read as frames.
        {"smallest broken length", header(9, 32769) + std::string(32763, 'x') + frame(1, ""),
         "broken frame at 0: cmd 9 (0x00000009), len 32769 over 32768, 32769 bytes dropped\n"
         "unframed at 32769: 6 bytes after the broken frame\n"
         "stream of 32775 bytes: 0 messages, 1 broken, 0 bytes missing, 6 bytes unframed\n",
         log_line(32769), 1},
        {"broken frame last", frame(1, "") + header(9, 32769) + std::string(32763, 'x'),
         "message at 0: cmd 1 (0x00000001), len 0\n"
         "broken frame at 6: cmd 9 (0x00000009), len 32769 over 32768, 32769 bytes dropped\n"
         "stream of 32775 bytes: 1 message, 1 broken, 0 bytes missing\n",
         log_line(32769), 1},
        {"one byte after a broken frame", header(9, 32769) + std::string(32764, 'x'),
         "broken frame at 0: cmd 9 (0x00000009), len 32769 over 32768, 32769 bytes dropped\n"
         "unframed at 32769: 1 byte after the broken frame\n"
         "stream of 32770 bytes: 0 messages, 1 broken, 0 bytes missing, 1 byte unframed\n",
         log_line(32769), 1},
    };
    for (const Case &c : cases) {
        Result r = run({"dump"}, c.stream);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
    }
}

struct Listed {
    uint64_t offset;
    uint32_t cmd;
    uint32_t len;
    bool operator==(const Listed &) const = default;
};

std::vector<Listed> listed_messages(const std::string &listing) {
    std::vector<Listed> found;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        unsigned long long offset;
        unsigned cmd, len;
        if (std::sscanf(line.c_str(), "message at %llu: cmd %u (0x%*x), len %u", &offset, &cmd,
                        &len) == 3)
            found.push_back({offset, cmd, len});
    }
    return found;
}

// Several fills of the bounded buffer, with frames of every size, the largest included,
// straddling the points where the buffer is refilled.
TEST(Dump, LongRandomStreamThroughAPipe) {
    const qxtest::Seed seed;
    std::mt19937 rng(seed.value());
    std::string stream;
    std::vector<Listed> expected;
    while (stream.size() < 3 * 262144) {
        uint32_t len = rng() % 4 == 0 ? 32768 : rng() % 3000;
        expected.push_back({stream.size(), static_cast<uint32_t>(rng()), len});
        stream += frame(expected.back().cmd, std::string(len, static_cast<char>(rng())));
    }
    Result r = run({"dump"}, stream);
    EXPECT_EQ(listed_messages(r.out), expected);
    EXPECT_TRUE(r.out.ends_with("stream of " + std::to_string(stream.size()) +
                                " bytes: " + std::to_string(expected.size()) +
                                " messages, 0 broken, 0 bytes missing\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// 131072 messages of 32768 bytes, none of them chosen by --cmd, put a broken frame and the
// unframed bytes after it past 2^32.
TEST(Dump, StreamPastFourGibibytesInBoundedMemory) {
    constexpr int kMessages = 131072;
    const std::string block = frame(9, std::string(32768, '\0'));
    const std::string tail = header(9, 65535) + std::string(65535 - 6, '\0') + frame(7, "ok");
    int sent = 0;
    InputSource input = [&]() -> std::string_view {
        if (sent < kMessages)
            return ++sent, block;
        if (sent++ == kMessages)
            return tail;
        return {};
    };
    Result r = run({"dump", "--cmd", "7"}, input);
    const uint64_t broken_at = uint64_t{kMessages} * block.size();
    ASSERT_GT(broken_at, uint64_t{1} << 32);
    EXPECT_EQ(r.out, "broken frame at " + std::to_string(broken_at) +
                         ": cmd 9 (0x00000009), len 65535 over 32768, 65535 bytes dropped\n"
                         "unframed at " +
                         std::to_string(broken_at + 65535) +
                         ": 8 bytes after the broken frame\n"
                         "stream of " +
                         std::to_string(broken_at + tail.size()) +
                         " bytes: " + std::to_string(kMessages) +
                         " messages, 1 broken, 0 bytes missing, 8 bytes unframed\n");
    EXPECT_EQ(r.err, log_line(65535));
    EXPECT_EQ(r.status, 1);
    // Whole-stream buffering would take gibibytes; the bounded buffer takes one chunk. (The
    // sanitizers' quarantine of the records freed after each message hides what it holds.)
#ifndef QXTEST_MEMORY_HIDDEN
    EXPECT_LT(r.max_rss_kib, 256 * 1024);
#endif
}

std::string repeat(const std::string &s, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += s;
    return out;
}

TEST(Pack, LineForms) {
    struct Case {
        std::string input;
        std::string stream;
    } cases[] = {
        {"7 0a0B\n", frame(7, "\x0a\x0b")},
        {"0x10\n", frame(16, "")},
        {"0XfFfFfFfF ff\n", frame(0xffffffff, "\xff")},
        {"007 01\n", frame(7, "\x01")}, // decimal, not octal
        {"1 01 02  03\t04\n", frame(1, "\x01\x02\x03\x04")},
        {"2 ab # comment\n# a whole comment line\n\n  \n", frame(2, "\xab")},
        {"3 01\r\n4 02", frame(3, "\x01") + frame(4, "\x02")}, // CRLF, no final newline
        {"9 " + repeat("5a", 32768) + "\n", frame(9, std::string(32768, 'Z'))},
        {"header 99 40000\n", header(99, 40000)},
        {"raw 0102 03\n", "\x01\x02\x03"},
        {"fill 3 ee\nfill 0 ff\n", "\xee\xee\xee"},
    };
    for (const Case &c : cases) {
        Result r = run({"pack"}, c.input);
        EXPECT_EQ(r.out, c.stream) << c.input.substr(0, 40);
        EXPECT_EQ(r.err, "") << c.input.substr(0, 40);
        EXPECT_EQ(r.status, 0) << c.input.substr(0, 40);
    }
}

// Each bad line is named, nothing of it is written, and the lines around it still are.
TEST(Pack, BadLinesAreNamedAndLeaveNothingBehind) {
    const std::string number_error = "': want a decimal or 0x-hex number up to ";
    struct Case {
        std::string line;
        std::string error;
    } cases[] = {
        {"abc 00", "bad command 'abc" + number_error + "4294967295"},
        {"4294967296", "bad command '4294967296" + number_error + "4294967295"},
        {"-1 00", "bad command '-1" + number_error + "4294967295"},
        {"0x", "bad command '0x" + number_error + "4294967295"},
        {"1 0", "odd number of hex digits (1)"},
        {"1 0g", "bad hex digit 'g'"},
        {"1 " + repeat("00", 32769),
         "payload of 32769 bytes is over the 32768-byte limit (write a broken frame with "
         "'header' and 'fill')"},
        {"header 1", "wrong number of values; the form is 'header CMD LEN'"},
        {"header 1 65536", "bad length '65536" + number_error + "65535"},
        {"fill 4294967296 00", "bad count '4294967296" + number_error + "4294967295"},
        {"fill 2 eeee", "'fill' wants one byte in hex, not 'eeee'"},
        {"raw", "'raw' wants its bytes: raw HEX..."},
        {"raw 01 2", "odd number of hex digits (3)"},
        // Spaces stand between bytes, never between the two digits of one.
        {"3 0 1 2 3", "white space inside the byte '0 1'; spaces stand between bytes"},
        {"4 f 0", "white space inside the byte 'f 0'; spaces stand between bytes"},
        {"raw 01 2\t3", "white space inside the byte '2\\x093'; spaces stand between bytes"},
        // Read bytes are shown whole in the reason, NUL included.
        {"1\0 00"s, "bad command '1\\x00" + number_error + "4294967295"},
        {"1 0\0"s, "bad hex digit '\\x00'"},
        {"fill 1 e\0e"s, "odd number of hex digits (3)"},
        {"fill 1 \0e"s, "bad hex digit '\\x00'"},
        // A read word is quoted up to 64 bytes; a longer one is cut there and says how long it
        // was, so that a line of any length costs standard error a line of bounded length.
        {repeat("7", 63) + "x 00",
         "bad command '" + repeat("7", 63) + "x" + number_error + "4294967295"},
        {repeat("7", 64) + "x 00", "bad command '" + repeat("7", 64) +
                                       "' (the first 64 of 65 bytes)" + number_error.substr(1) +
                                       "4294967295"},
        {std::string(100, '\0') + " 00", "bad command '" + repeat("\\x00", 64) +
                                             "' (the first 64 of 100 bytes)" +
                                             number_error.substr(1) + "4294967295"},
        {"fill 1 " + repeat("e", 1 << 20), "'fill' wants one byte in hex, not '" + repeat("e", 64) +
                                               "' (the first 64 of 1048576 bytes)"},
        {"1 0" + std::string(100, ' ') + "1", "white space inside the byte '0" +
                                                  std::string(63, ' ') +
                                                  "' (the first 64 of 102 bytes); spaces stand "
                                                  "between bytes"},
    };
    const std::string good = frame(1, "\xaa") + frame(2, "\xbb");
    for (const Case &c : cases) {
        Result r = run({"pack"}, "1 aa\n" + c.line + "\n2 bb\n");
        EXPECT_EQ(r.out, good) << c.line.substr(0, 40);
        EXPECT_EQ(r.err, "qxmsg pack: <stdin>:2: " + c.error +
                             "\nqxmsg pack: bad lines: 1; nothing was written for them\n")
            << c.line.substr(0, 40);
        EXPECT_EQ(r.status, 1) << c.line.substr(0, 40);
    }
    TempFile file("1 aa\nbad\n\n2 zz\n");
    Result r = run({"pack", file.path()});
    EXPECT_EQ(r.out, frame(1, "\xaa"));
    EXPECT_EQ(r.err, "qxmsg pack: " + file.path() + ":2: bad command 'bad" + number_error +
                         "4294967295\nqxmsg pack: " + file.path() +
                         ":4: bad hex digit 'z'\n"
                         "qxmsg pack: bad lines: 2; nothing was written for them\n");
    EXPECT_EQ(r.status, 1);
}

// The main job's input: the shipped sample, packed and listed.
TEST(PackAndDump, SampleStreamListsAsExpected) {
    Result packed = run({"pack", QXMSG_SOURCE_DIR "/examples/sample.txt"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    Result listed = run({"dump"}, packed.out);
    EXPECT_EQ(listed.out, read_file(QXMSG_SOURCE_DIR "/tests/tool/sample.dump"));
    EXPECT_EQ(listed.err, log_line(40000));
    EXPECT_EQ(listed.status, 1);
}

TEST(Hex, EncodesAndDecodesTheLibraryAlphabet) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {{"hex", "encode", "hi", ""}, "", "8696\n\n", "", 0},
        {{"hex", "encode", "--", "-x"}, "", "=287\n", "", 0},
        {{"hex", "encode"}, "\x00\xff\x12"s, "00??21\n", "", 0},
        {{"hex", "decode", "8696", ";:"}, "", "hi\xab", "", 0},
        {{"hex", "decode"}, "8696\n  00??21\n", "hi\x00\xff\x12"s, "", 0},
        {{"hex", "decode", "86", "0", "0@", "96"},
         "",
         "hi",
         "qxmsg hex decode: not library hex: '0'\nqxmsg hex decode: not library hex: '0@'\n",
         1},
        // A NUL inside a word must not make a shorter word of it: the whole word is refused.
        {{"hex", "decode"},
         "86 12\0"s + std::string(27, '0') + " 96",
         "hi",
         "qxmsg hex decode: not library hex: '12\\x00" + std::string(27, '0') + "'\n",
         1},
        {{"hex", "decode"},
         "\0\0 \\\xff"s,
         "",
         "qxmsg hex decode: not library hex: '\\x00\\x00'\n"
         "qxmsg hex decode: not library hex: '\\\\\\xff'\n",
         1},
    };
    for (const Case &c : cases) {
        Result r = run(c.args, c.input);
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
        EXPECT_EQ(r.status, c.status) << c.args[1];
    }
    // Standard input is encoded block by block: the blocks must join seamlessly.
    std::string big;
    for (int i = 0; i < 200000; ++i)
        big += static_cast<char>(i * 7);
    Result encoded = run({"hex", "encode"}, big);
    ASSERT_EQ(encoded.status, 0);
    EXPECT_EQ(run({"hex", "decode"}, encoded.out).out, big);
}

TEST(CommandLine, UsageHelpAndFailures) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_start;
        std::string err;
    } cases[] = {
        {{}, 2, "", "qxmsg: no command given\nTry 'qxmsg --help'.\n"},
        {{"frob"}, 2, "", "qxmsg: unknown command 'frob'\nTry 'qxmsg --help'.\n"},
        {{"dump", "a", "b"},
         2,
         "",
         "qxmsg dump: too many operands; give at most one FILE\nTry 'qxmsg dump --help'.\n"},
        {{"pack", "--frob"},
         2,
         "",
         "qxmsg pack: unknown option '--frob'\nTry 'qxmsg pack --help'.\n"},
        {{"hex"}, 2, "", "qxmsg hex: hex wants 'encode' or 'decode'\nTry 'qxmsg hex --help'.\n"},
        {{"hex", "frob"},
         2,
         "",
         "qxmsg hex: hex wants 'encode' or 'decode', not 'frob'\nTry 'qxmsg hex --help'.\n"},
        {{"dump", "/nonexistent/stream"},
         1,
         "",
         "qxmsg dump: cannot open '/nonexistent/stream': No such file or directory\n"},
        {{"dump", "/"}, 1, "", "qxmsg dump: cannot read /: Is a directory\n"},
        {{"pack", "/"}, 1, "", "qxmsg pack: cannot read /: Is a directory\n"},
        {{"--help"}, 0, "usage: qxmsg COMMAND [ARGS]\n", ""},
        {{"dump", "--help"},
         0,
         "usage: qxmsg dump [--json] [--cmd LIST] [--follow] [FILE|-]\n",
         ""},
        {{"pack", "-h", "ignored"}, 0, "usage: qxmsg pack [FILE|-]\n", ""},
        {{"hex", "decode", "--help"}, 0, "usage: qxmsg hex encode [STRING...]\n", ""},
        {{"--version"}, 0, "qxmsg " QXMSG_VERSION "\n", ""},
        {{"-V"}, 0, "qxmsg " QXMSG_VERSION "\n", ""},
        {{"help"}, 0, "usage: qxmsg COMMAND [ARGS]\n", ""},
        {{"help", "stats"}, 0, "usage: qxmsg stats [--json] [--cmd LIST] [FILE|-]\n", ""},
        {{"help", "frob"}, 2, "", "qxmsg: unknown command 'frob'\nTry 'qxmsg --help'.\n"},
        {{"help", "dump", "pack"},
         2,
         "",
         "qxmsg: help takes at most one COMMAND\nTry 'qxmsg --help'.\n"},
    };
    for (const Case &c : cases) {
        Result r = run(c.args);
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_TRUE(r.out.starts_with(c.out_start)) << shown << ": " << r.out;
        EXPECT_EQ(r.err, c.err) << shown;
    }
}

// A failed write of the output fails the command, also for the texts printed before any input
// is read.
TEST(CommandLine, WriteErrorsFail) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--help"}, "qxmsg: cannot write the output: No space left on device\n"},
        {{"--version"}, "qxmsg: cannot write the output: No space left on device\n"},
        {{"dump", "--help"}, "qxmsg dump: cannot write the output: No space left on device\n"},
        {{"stats", "--help"}, "qxmsg stats: cannot write the output: No space left on device\n"},
        {{"help", "pack"}, "qxmsg: cannot write the output: No space left on device\n"},
        {{"hex", "encode", "x"}, "qxmsg hex: cannot write the output: No space left on device\n"},
    };
    for (const Case &c : cases) {
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        const pid_t pid = qxkit::start_program(QXMSG_TOOL, c.args, {.out = full, .err = err[1]});
        close(full);
        close(err[1]);
        std::string text;
        while (err[0] >= 0)
            drain_into(err[0], text);
        EXPECT_EQ(qxkit::wait_status(pid), 1) << c.args[0];
        EXPECT_EQ(text, c.err) << c.args[0];
    }
}

// The listing of a whole stream cut into the part of each frame, summary left off.
std::vector<std::string> listing_per_frame(const std::string &stream) {
    std::vector<std::string> parts;
    std::istringstream lines(run({"dump"}, stream).out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("message at") || line.starts_with("broken frame at"))
            parts.emplace_back();
        if (!line.starts_with("stream of"))
            parts.back() += line + "\n";
    }
    return parts;
}

// Each frame is listed as soon as its last byte is in, whatever the input: the writer sends a
// frame, in two pieces, only once the listing of the one before it has appeared.
TEST(Live, DumpListsEachFrameAsItArrives) {
    const std::vector<std::string> frames = {frame(1, "one"), frame(2, ""),
                                             frame(4, std::string(20, 'x')),
                                             header(9, 40000) + std::string(39994, 'z')};
    std::string stream;
    for (const std::string &f : frames)
        stream += f;
    const std::vector<std::string> parts = listing_per_frame(stream);
    ASSERT_EQ(parts.size(), frames.size());
    for (Feed feed : {Feed::Pipe, Feed::NonBlockingPipe, Feed::Socket, Feed::Fifo}) {
        Session session({"dump"}, feed);
        std::string expected;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            session.send(frames[i].substr(0, 4));
            session.send(frames[i].substr(4));
            expected += parts[i];
            ASSERT_TRUE(session.wait_for_out(expected)) << feed_name(feed) << ", frame " << i;
        }
        Result r = session.finish();
        EXPECT_EQ(r.out, expected + "stream of " + std::to_string(stream.size()) +
                             " bytes: 3 messages, 1 broken, 0 bytes missing\n")
            << feed_name(feed);
        EXPECT_EQ(r.err, log_line(40000)) << feed_name(feed);
        EXPECT_EQ(r.status, 1) << feed_name(feed);
    }
}

// A terminal gives no end of input, so the listing there is followed and ended by SIGINT.
TEST(Live, DumpOnATerminalEndsWithItsSummaryOnSigint) {
    Session session({"dump", "--follow"}, Feed::Terminal);
    session.send(frame(5, "tty"));
    ASSERT_TRUE(session.wait_for_out(listing_per_frame(frame(5, "tty"))[0]));
    session.signal(SIGINT);
    Result r = session.finish();
    EXPECT_TRUE(r.out.ends_with("stream of 9 bytes: 1 message, 0 broken, 0 bytes missing\n"));
    EXPECT_EQ(r.status, 0);
}

// pack writes each line's frame out before it waits for the next line; hex translates words
// as they come. Both on a non-blocking pipe, which must be waited on, not failed.
TEST(Live, PackAndHexAnswerEachLine) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> steps; // sent, then the output so far
    } cases[] = {
        {{"pack"},
         {{"1 aa\n", frame(1, "\xaa")},
          {"# nothing\n2\n", frame(1, "\xaa") + frame(2, "")},
          {"raw 01\n", frame(1, "\xaa") + frame(2, "") + "\x01"}}},
        {{"hex", "decode"}, {{"8696 ", "hi"}, {"96\n", "hi"}, {"86 ", "hi\x69\x68"}}},
        {{"hex", "encode"}, {{"hi", "8696"}, {"\xab", "8696;:"}}},
    };
    for (const Case &c : cases) {
        for (Feed feed : {Feed::Pipe, Feed::NonBlockingPipe}) {
            Session session(c.args, feed);
            for (const auto &[sent, out] : c.steps) {
                session.send(sent);
                ASSERT_TRUE(session.wait_for_out(out)) << c.args[0] << " " << feed_name(feed);
            }
            Result r = session.finish();
            EXPECT_EQ(r.status, 0) << c.args[0] << " " << feed_name(feed) << ": " << r.err;
        }
    }
}

void append(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// --follow lists the file from its start, then what is appended, until a stop signal ends it
// with the summary and the status that the stream so far deserves.
TEST(Follow, ListsWhatIsAppendedUntilStopped) {
    struct Case {
        int signal;
        std::string tail; // appended with the last message, never completed
        std::string summary;
        int status;
    } cases[] = {
        {SIGINT, "", "stream of 24 bytes: 3 messages, 0 broken, 0 bytes missing\n", 0},
        {SIGTERM, header(6, 16) + "abc",
         "partial message at 24: cmd 6 (0x00000006), len 16, 9 of 22 bytes, 13 missing\n"
         "stream of 33 bytes: 3 messages, 0 broken, 13 bytes missing\n",
         1},
    };
    for (const Case &c : cases) {
        TempFile file(frame(1, "a"));
        Session session({"dump", "--follow", file.path()}, Feed::Pipe);
        const std::string whole = frame(1, "a") + frame(2, "bb") + frame(3, "ccc");
        const std::vector<std::string> parts = listing_per_frame(whole);
        ASSERT_TRUE(session.wait_for_out(parts[0]));
        append(file.path(), frame(2, "bb"));
        ASSERT_TRUE(session.wait_for_out(parts[0] + parts[1]));
        append(file.path(), frame(3, "ccc") + c.tail);
        ASSERT_TRUE(session.wait_for_out(parts[0] + parts[1] + parts[2]));
        session.signal(c.signal);
        Result r = session.finish();
        EXPECT_EQ(r.out, parts[0] + parts[1] + parts[2] + c.summary) << strsignal(c.signal);
        EXPECT_EQ(r.status, c.status) << strsignal(c.signal);
    }
}

// Rewrites a file from its start, as `> FILE` does.
void rewrite(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A followed file that shrinks, or whose bytes read last change, was truncated or rewritten:
// said on standard error, what was pending ends the old stream, and the new content is listed
// from offset 0 (in JSON after a line that says so); the summary covers both streams.
TEST(Follow, TruncatedFileStartsANewStream) {
    const std::string old_whole = repeat(frame(1, "a"), 10);
    const std::string old_tail = header(6, 16) + "abc";
    const std::string fresh = repeat(frame(2, "bb"), 40);
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::string old_stream;
        bool empty_first; // the file is emptied, and written only once the tool said so
        std::string new_stream;
        std::string old_end;    // what the old stream's end adds to the listing
        std::string new_begins; // what the listing says where the new stream begins
        std::string summary;
        int status;
    } cases[] = {
        {"emptied, then longer",
         {},
         old_whole,
         true,
         fresh,
         "",
         "",
         "stream of 390 bytes: 50 messages, 0 broken, 0 bytes missing\n",
         0},
        {"rewritten longer at once",
         {},
         old_whole,
         false,
         fresh,
         "",
         "",
         "stream of 390 bytes: 50 messages, 0 broken, 0 bytes missing\n",
         0},
        {"rewritten shorter, a partial frame pending",
         {},
         old_whole + old_tail,
         false,
         frame(2, "bb"),
         "partial message at 70: cmd 6 (0x00000006), len 16, 9 of 22 bytes, 13 missing\n",
         "",
         "stream of 87 bytes: 11 messages, 0 broken, 13 bytes missing\n",
         1},
        {"JSON",
         {"--json"},
         old_whole + old_tail,
         true,
         fresh,
         R"({"offset": 70, "kind": "partial", "cmd": 6, "len": 16, "present": 9, "missing": 13})"
         "\n",
         R"({"offset": 0, "kind": "truncated"})"
         "\n",
         R"({"kind": "summary", "bytes": 399, "messages": 50, "broken": 0, "missing": 13})"
         "\n",
         1},
    };
    // A listing without its last line, the summary.
    auto frames_listed = [](const std::vector<std::string> &args, const std::string &stream) {
        std::string listing = run(args, stream).out;
        return listing.substr(0, listing.rfind('\n', listing.size() - 2) + 1);
    };
    for (const Case &c : cases) {
        TempFile file(c.old_stream);
        std::vector<std::string> args = {"dump"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::string old_part = frames_listed(args, old_whole);
        const std::string new_part = frames_listed(args, c.new_stream);
        args.insert(args.begin() + 1, "--follow");
        args.push_back(file.path());
        Session session(args, Feed::Pipe);
        ASSERT_TRUE(session.wait_for_out(old_part)) << c.name;
        const std::string notice = "qxmsg dump: " + file.path() + ": file truncated\n";
        if (c.empty_first) {
            rewrite(file.path(), "");
            ASSERT_TRUE(session.wait_for_err(notice)) << c.name;
            append(file.path(), c.new_stream);
        } else {
            rewrite(file.path(), c.new_stream);
        }
        const std::string listing = old_part + c.old_end + c.new_begins + new_part;
        ASSERT_TRUE(session.wait_for_out(listing)) << c.name;
        session.signal(SIGINT);
        Result r = session.finish();
        EXPECT_EQ(r.out, listing + c.summary) << c.name;
        EXPECT_EQ(r.err, notice) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
    }
}

// Starts the tool with `fds` as its standard input, output and error (-1: left as the test's),
// nothing else of the test's open, and SIGPIPE ignored as the test has it, or back to its
// default, as a shell leaves it.
pid_t start_tool(const std::vector<std::string> &args, std::array<int, 3> fds,
                 bool default_sigpipe = false) {
    return qxkit::start_program(
        QXMSG_TOOL, args,
        {.in = fds[0], .out = fds[1], .err = fds[2], .default_sigpipe = default_sigpipe});
}

// Waits for `until` for at most 30 s; false when it did not come.
bool wait_until(const std::function<bool()> &until) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!until()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        usleep(1000);
    }
    return true;
}

// The exit status (128 + signal for a signal) of a child that ends by itself within 30 s, or
// -1 for one that does not, which is then killed.
int exit_status(pid_t pid) {
    int status = 0;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return qxkit::shell_status(status);
}

std::string read_all(int fd) {
    std::string text;
    while (fd >= 0)
        drain_into(fd, text);
    return text;
}

// A pipe that takes no more now, seen from a write end.
bool pipe_full(int write_end) {
    pollfd out{write_end, POLLOUT, 0};
    return poll(&out, 1, 0) == 0;
}

// Takes what a descriptor holds now, without waiting.
void drain_ready(int &fd, std::string &sink) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 0) > 0)
        drain_into(fd, sink);
}

// A stop signal ends --follow even while the output pipe is full and never read: once the
// reader has taken nothing for the grace the rest is given up; what did go out is the
// listing's start, and the status the stream's.
TEST(Follow, StopSignalEndsItWhileTheOutputIsFull) {
    TempFile file(repeat(frame(7, bytes_upto(32)), 4000)); // about 1 MB of listing
    const std::string listing = run({"dump", file.path()}).out;
    for (int sig : {SIGTERM, SIGINT}) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = start_tool({"dump", "--follow", file.path()}, {-1, out[1], -1});
        ASSERT_TRUE(wait_until([&] { return pipe_full(out[1]); })) << strsignal(sig);
        kill(pid, sig);
        EXPECT_EQ(exit_status(pid), 0) << strsignal(sig);
        close(out[1]);
        std::string shown = read_all(out[0]);
        EXPECT_GT(shown.size(), 0u) << strsignal(sig);
        EXPECT_TRUE(listing.starts_with(shown)) << strsignal(sig);
    }
}

// A stop while a reader keeps up with the output loses nothing: cat, reading through a FIFO,
// gets every line of the listing whole and the summary last, however full the FIFO was when
// the signal came. Several rounds, as the FIFO is full at some signals and not at others.
TEST(Follow, StopKeepsTheListingWholeForAReaderThatKeepsUp) {
    const std::string payload(32768, 'p');
    TempFile file(repeat(frame(3, payload), 3000));
    const std::string payload_hex = repeat("70", payload.size());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        char dir[] = "/tmp/qxmsg-fifo-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        const std::string fifo = std::string(dir) + "/listing";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        TempFile copy("");
        // Both ends opened before cat starts, so that it never finds the FIFO without a writer:
        // the reader's end first, without waiting for a writer, then made blocking for cat.
        int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(in, 0);
        int out = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(out, 0);
        fcntl(in, F_SETFL, 0);
        int copied = open(copy.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        pid_t cat = qxkit::start_program("/bin/cat", {}, {.in = in, .out = copied});
        close(in);
        close(copied);
        fcntl(out, F_SETPIPE_SZ, 4096); // one page: full now and then, although read at once
        pid_t pid = start_tool({"dump", "--json", "--follow", file.path()}, {-1, out, -1});
        close(out);
        ASSERT_TRUE(wait_until([&] {
            struct stat st;
            return stat(copy.path().c_str(), &st) == 0 && st.st_size > 0;
        }));
        kill(pid, SIGINT);
        const int status = exit_status(pid);
        EXPECT_EQ(exit_status(cat), 0);
        unlink(fifo.c_str());
        rmdir(dir);
        const std::vector<std::string> lines = [&] {
            std::vector<std::string> all;
            std::istringstream text(read_file(copy.path()));
            for (std::string line; std::getline(text, line);)
                all.push_back(line);
            return all;
        }();
        // The stream so far may end inside a frame that the stop cut short: its partial tail.
        ASSERT_GE(lines.size(), 2u);
        size_t messages = lines.size() - 1;
        if (lines[messages - 1].find(R"("kind": "partial")") != std::string::npos) {
            --messages;
            unsigned long long offset, present, missing;
            ASSERT_EQ(std::sscanf(lines[messages].c_str(),
                                  R"({"offset": %llu, "kind": "partial", "cmd": 3, "len": )"
                                  R"(32768, "present": %llu, "missing": %llu})",
                                  &offset, &present, &missing),
                      3)
                << lines[messages];
            EXPECT_EQ(offset, messages * (payload.size() + 6));
            EXPECT_EQ(present + missing, payload.size() + 6);
        }
        for (size_t i = 0; i < messages; ++i) {
            const std::string expected =
                R"({"offset": )" + std::to_string(i * (payload.size() + 6)) +
                R"(, "kind": "message", "cmd": 3, "len": 32768, "payload": ")" + payload_hex +
                "\"}";
            ASSERT_TRUE(lines[i] == expected)
                << "line " << i << " of " << lines.size() << " is not whole: " << lines[i].size()
                << " bytes, " << lines[i].substr(0, 60);
        }
        ASSERT_TRUE(lines.back().starts_with(R"({"kind": "summary", "bytes": )"))
            << lines.back().substr(0, 200);
        EXPECT_NE(lines.back().find(R"(, "messages": )" + std::to_string(messages) + ", "),
                  std::string::npos)
            << lines.back();
        EXPECT_EQ(status, lines.back().ends_with(R"("missing": 0})") ? 0 : 1) << lines.back();
    }
}

// --follow ends when the reader of its output has gone, while it waits for more input: by
// SIGPIPE, as a write would, or where SIGPIPE is ignored with the write's error.
TEST(Follow, EndsWhenTheReaderHasGone) {
    struct Case {
        bool from_pipe; // follow standard input, a pipe kept open, rather than a file
        bool default_sigpipe;
        int status;
        std::string err;
    } cases[] = {
        {false, true, 128 + SIGPIPE, ""},
        {false, false, 1, "qxmsg dump: cannot write the output: Broken pipe\n"},
        {true, true, 128 + SIGPIPE, ""},
    };
    const std::string stream = frame(1, "a");
    const std::string listed = listing_per_frame(stream)[0];
    for (const Case &c : cases) {
        TempFile file(stream);
        int in[2], out[2], err[2];
        ASSERT_EQ(pipe(in) | pipe(out) | pipe(err), 0);
        std::vector<std::string> args = {"dump", "--follow"};
        if (!c.from_pipe)
            args.push_back(file.path());
        pid_t pid = start_tool(args, {in[0], out[1], err[1]}, c.default_sigpipe);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        ASSERT_EQ(write(in[1], stream.data(), stream.size()), ssize_t(stream.size()));
        std::string shown;
        ASSERT_TRUE(wait_until([&] {
            drain_ready(out[0], shown);
            return shown.size() >= listed.size();
        }));
        EXPECT_EQ(shown, listed);
        close(out[0]); // as head does once it has its bytes
        EXPECT_EQ(exit_status(pid), c.status) << c.from_pipe << c.default_sigpipe;
        EXPECT_EQ(read_all(err[0]), c.err) << c.from_pipe << c.default_sigpipe;
        close(in[1]);
    }
}

// A non-blocking standard output that fills up is waited on, as a blocking one blocks: the
// output is read only once the pipe is full.
TEST(CommandLine, NonBlockingOutputIsWaitedOn) {
    const std::string stream = repeat(frame(7, bytes_upto(32)), 2000);
    TempFile stream_file(stream);
    TempFile text_file(repeat("1 " + repeat("ab", 1000) + "\n", 300));
    TempFile bytes_file(repeat(bytes_upto(200), 1000));
    struct Case {
        std::vector<std::string> args;
        const TempFile &input;
        std::string expected;
    } cases[] = {
        {{"dump", stream_file.path()}, stream_file, run({"dump"}, stream).out},
        {{"pack"}, text_file, run({"pack"}, read_file(text_file.path())).out},
        {{"hex", "encode"}, bytes_file, run({"hex", "encode"}, read_file(bytes_file.path())).out},
    };
    for (const Case &c : cases) {
        ASSERT_GT(c.expected.size(), 200000u) << c.args[0];
        int in = open(c.input.path().c_str(), O_RDONLY);
        int out[2];
        ASSERT_EQ(pipe2(out, O_NONBLOCK), 0);
        pid_t pid = start_tool(c.args, {in, out[1], -1});
        close(in);
        int status = -1;
        ASSERT_TRUE(
            wait_until([&] { return pipe_full(out[1]) || waitpid(pid, &status, WNOHANG) == pid; }));
        close(out[1]);
        fcntl(out[0], F_SETFL, 0);
        EXPECT_TRUE(read_all(out[0]) == c.expected) << c.args[0]; // too long to show
        if (status == -1)
            waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.args[0];
    }
}

// The known stream as JSON Lines.
const char kKnownJson[] =
    R"({"offset": 0, "kind": "message", "cmd": 1, "len": 5, "payload": "68656c6c6f"})"
    "\n"
    R"({"offset": 11, "kind": "message", "cmd": 2, "len": 0, "payload": ""})"
    "\n"
    R"({"offset": 17, "kind": "message", "cmd": 2147483649, "len": 17, )"
    R"("payload": "000102030405060708090a0b0c0d0e0f10"})"
    "\n"
    R"({"offset": 40, "kind": "broken", "cmd": 99, "len": 40000, "dropped": 40000})"
    "\n"
    R"({"offset": 40040, "kind": "unframed", "bytes": 17})"
    "\n"
    R"({"kind": "summary", "bytes": 40057, "messages": 3, "broken": 1, "missing": 0, )"
    R"("unframed": 17})"
    "\n";

// The members of a flat JSON object (numbers, strings without escapes, null), in order.
std::vector<std::pair<std::string, std::string>> json_members(const std::string &line) {
    std::vector<std::pair<std::string, std::string>> members;
    std::size_t at = 0;
    auto expect = [&](char c) {
        EXPECT_EQ(line[at], c) << "at " << at << " of " << line;
        ++at;
    };
    expect('{');
    while (at < line.size() && line[at] != '}') {
        if (!members.empty()) {
            expect(',');
            expect(' ');
        }
        expect('"');
        std::size_t name_end = line.find('"', at);
        std::string name = line.substr(at, name_end - at);
        at = name_end + 1;
        expect(':');
        expect(' ');
        std::size_t value_end =
            line[at] == '"' ? line.find('"', at + 1) + 1 : line.find_first_of(",}", at);
        members.emplace_back(name, line.substr(at, value_end - at));
        at = value_end;
    }
    expect('}');
    EXPECT_EQ(at, line.size()) << line;
    return members;
}

bool have_jq() {
    return std::system("jq --version > /dev/null 2>&1") == 0;
}

TEST(Json, DumpWritesJsonLines) {
    TempFile file(kKnownStream);
    Result r = run({"dump", "--json", file.path()});
    EXPECT_EQ(r.out, kKnownJson);
    EXPECT_EQ(r.err, log_line(40000));
    EXPECT_EQ(r.status, 1);

    using Members = std::vector<std::pair<std::string, std::string>>;
    std::vector<Members> objects;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        objects.push_back(json_members(line));
    ASSERT_EQ(objects.size(), 6u);
    EXPECT_EQ(objects[4],
              (Members{{"offset", "40040"}, {"kind", "\"unframed\""}, {"bytes", "17"}}));
    // A partial header has no command and no length yet; offsets are 64-bit.
    Result tail = run({"dump", "--json"}, frame(1, "") + "\x01\x02\x03");
    EXPECT_EQ(tail.out,
              R"({"offset": 0, "kind": "message", "cmd": 1, "len": 0, "payload": ""})"
              "\n"
              R"({"offset": 6, "kind": "partial", "cmd": null, "len": null, "present": 3, )"
              R"("missing": 3})"
              "\n"
              R"({"kind": "summary", "bytes": 9, "messages": 1, "broken": 0, "missing": 3})"
              "\n");

    if (!have_jq())
        GTEST_SKIP() << "jq is not installed (scripts/install-deps installs it)";
    // jq reads every line as JSON and finds the members where the listing has them.
    const std::string query =
        "jq -r -c 'if .kind == \"summary\" then [.kind, .bytes, .messages, .broken, .missing, "
        ".unframed] else [.offset, .kind, .cmd, .len, .payload // .dropped // .bytes] end' ";
    FILE *jq =
        popen((std::string(QXMSG_TOOL) + " dump --json " + file.path() + " 2>/dev/null | " + query)
                  .c_str(),
              "r");
    ASSERT_NE(jq, nullptr);
    std::string seen;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, jq))
        seen.append(buf, n);
    EXPECT_EQ(pclose(jq), 0);
    EXPECT_EQ(seen, "[0,\"message\",1,5,\"68656c6c6f\"]\n"
                    "[11,\"message\",2,0,\"\"]\n"
                    "[17,\"message\",2147483649,17,\"000102030405060708090a0b0c0d0e0f10\"]\n"
                    "[40,\"broken\",99,40000,40000]\n"
                    "[40040,\"unframed\",null,null,17]\n"
                    "[\"summary\",40057,3,1,0,17]\n");
}

// --cmd shows only the chosen messages; broken frames, the tail and the totals stay whole.
// (The partial tail is shown by the stream with a partial header in Json, DumpWritesJsonLines.)
TEST(Selection, CmdListForDumpAndStats) {
    // Repeated options add to the list.
    Result listed = run({"dump", "--cmd", "4,0x80000001"}, kKnownStream);
    EXPECT_EQ(run({"dump", "--cmd", "4", "--cmd=0x80000001"}, kKnownStream).out, listed.out);
    EXPECT_EQ(listed.out,
              "message at 17: cmd 2147483649 (0x80000001), len 17\n"
              "  00000000: 0001 0203 0405 0607  0809 0a0b 0c0d 0e0f  ........ ........\n"
              "  00000010: 10                                        .\n"
              "broken frame at 40: cmd 99 (0x00000063), len 40000 over 32768, 40000 bytes "
              "dropped\n"
              "unframed at 40040: 17 bytes after the broken frame\n"
              "stream of 40057 bytes: 3 messages, 1 broken, 0 bytes missing, 17 bytes unframed\n");
    EXPECT_EQ(listed.status, 1);
    Result json = run({"dump", "--json", "--cmd=2"}, kKnownStream);
    EXPECT_TRUE(json.out.starts_with(R"({"offset": 11, "kind": "message", "cmd": 2, )"))
        << json.out;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } bad[] = {
        {{"dump", "--cmd"}, "qxmsg dump: option '--cmd' wants a value\n"},
        {{"stats", "--cmd", "1,,2"},
         "qxmsg stats: bad command list '1,,2': want decimal or 0x-hex commands below 2^32, "
         "comma-separated\n"},
        {{"dump", "--cmd", "4294967296"},
         "qxmsg dump: bad command list '4294967296': want decimal or 0x-hex commands below "
         "2^32, comma-separated\n"},
        {{"stats", "--cmd", "1", "--cmd", "x"},
         "qxmsg stats: bad command list 'x': want decimal or 0x-hex commands below 2^32, "
         "comma-separated\n"},
        {{"stats", "--follow"}, "qxmsg stats: unknown option '--follow'\n"},
        {{"dump", "--json=1"}, "qxmsg dump: unknown option '--json=1'\n"},
    };
    for (const Case &c : bad) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args[1];
        EXPECT_EQ(r.err, c.err + "Try '" + "qxmsg " + c.args[0] + " --help'.\n") << c.args[1];
    }
}

TEST(Stats, PerCommandAndTotalsInTextAndJson) {
    // Messages before the known stream's broken frame: its unframed bytes count as no command.
    const std::string stream = kKnownStream.substr(0, 40) + frame(4, "") +
                               frame(1, std::string(300, 'x')) + frame(7, "y") +
                               kKnownStream.substr(40);
    Result text = run({"stats"}, stream);
    EXPECT_EQ(text.out, "cmd 1 (0x00000001): 2 messages, 305 payload bytes, len 5 to 300\n"
                        "cmd 2 (0x00000002): 1 message, 0 payload bytes, len 0 to 0\n"
                        "cmd 4 (0x00000004): 1 message, 0 payload bytes, len 0 to 0\n"
                        "cmd 7 (0x00000007): 1 message, 1 payload byte, len 1 to 1\n"
                        "cmd 2147483649 (0x80000001): 1 message, 17 payload bytes, len 17 to 17\n"
                        "stream of 40376 bytes: 6 messages, 1 broken, 0 bytes missing, 17 bytes "
                        "unframed\n");
    EXPECT_EQ(text.err, log_line(40000));
    EXPECT_EQ(text.status, 1);

    TempFile file(kKnownStream);
    Result json = run({"stats", "--json", "--cmd", "1,6", file.path()});
    EXPECT_EQ(json.out, R"({"commands": [{"cmd": 1, "messages": 1, "bytes": 5, "min_len": 5, )"
                        R"("max_len": 5}], "bytes": 40057, "messages": 3, "broken": 1, )"
                        R"("missing": 0, "unframed": 17})"
                        "\n");
    EXPECT_EQ(json.status, 1);
    Result empty = run({"stats", "--json"});
    EXPECT_EQ(empty.out, R"({"commands": [], "bytes": 0, "messages": 0, "broken": 0, )"
                         R"("missing": 0})"
                         "\n");
    EXPECT_EQ(empty.status, 0);
}

// Hands out `count` copies of `block` between a head and a tail, so that the test itself holds
// no large input (a child forked from a large test would count its pages).
InputSource repeated(std::string head, std::string block, std::size_t count, std::string tail) {
    return [=, step = 0u]() mutable -> std::string_view {
        ++step;
        if (step == 1)
            return head;
        if (step <= count + 1)
            return block;
        return step == count + 2 ? std::string_view(tail) : std::string_view();
    };
}

// A child's peak includes the pages of the test at the fork, so each output is dropped before
// the next child starts, and the heap that earlier tests left is given back first. Under an
// emulator the peak includes the emulator's own memory too, so there the peak of the same
// command on no input is taken off.
Result run_measured(const std::vector<std::string> &args, const InputSource &input) {
    malloc_trim(0);
    Result result = run(args, input);
    if (qxtest::kEmulated)
        result.max_rss_kib -= run(args).max_rss_kib;
    return result;
}

// Memory follows the longest line or word, not the input: a long line is held once with a
// small overhead, and the words of a long input go through one at a time. (Under the
// sanitizers the figures say nothing.)
TEST(Memory, PackAndHexDecodeStayBounded) {
    const std::size_t blocks = 128; // of 3 * 65536 text bytes
    long pack_rss_kib = 0;
    {
        Result packed =
            run_measured({"pack"}, repeated("raw", repeat(" 5a", 65536), blocks, "\n1\n"));
        EXPECT_EQ(packed.status, 0);
        EXPECT_EQ(packed.out.size(), blocks * 65536 + 6);
        EXPECT_TRUE(packed.out.ends_with(frame(1, "")));
        pack_rss_kib = packed.max_rss_kib;
    }

    const std::string words = repeat(repeat("8696", 16) + "\n", 1000);
    Result decoded = run_measured({"hex", "decode"}, repeated(words, words, 799, ""));
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.out.size(), 800u * 1000 * 32);
#ifndef QXTEST_MEMORY_HIDDEN
    const long line_kib = blocks * 3 * 64;
    EXPECT_LT(pack_rss_kib, 3 * line_kib);
    EXPECT_LT(decoded.max_rss_kib, 16 * 1024); // of 52 MB of input
#else
    (void)pack_rss_kib;
#endif
}
// hex decode holds no more than 1.5 times the longest word (its decoded bytes are half of it),
// for a word that is library hex and for one found not to be at its very end, which is
// reported whole.
TEST(Memory, HexDecodeHoldsLittleMoreThanTheLongestWord) {
    const std::size_t blocks = 1024; // of 65536 text bytes: a word of 64 MiB
    const std::string block = repeat("8696", 16384);
    [[maybe_unused]] const long word_kib = blocks * 64;
    {
        Result good = run_measured({"hex", "decode"}, repeated(block, block, blocks - 1, "\n"));
        EXPECT_EQ(good.status, 0);
        EXPECT_EQ(good.out.size(), blocks * 32768);
        EXPECT_TRUE(good.out.starts_with("hihi") && good.out.ends_with("hihi"));
#ifndef QXTEST_MEMORY_HIDDEN
        EXPECT_LT(good.max_rss_kib, word_kib * 3 / 2);
#endif
    }
    Result bad = run_measured({"hex", "decode"}, repeated(block, block, blocks / 4 - 1, "x 8696"));
    const std::string report = "qxmsg hex decode: not library hex: '";
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "hi");
    EXPECT_EQ(bad.err.size(), report.size() + blocks / 4 * 65536 + 3);
    EXPECT_TRUE(bad.err.starts_with(report + "86968696") && bad.err.ends_with("8696x'\n"));
#ifndef QXTEST_MEMORY_HIDDEN
    EXPECT_LT(bad.max_rss_kib, word_kib / 4 * 3 / 2);
#endif
}

// A stream of `count` empty messages with distinct commands, made as it is read.
InputSource distinct_commands(uint32_t count) {
    return [count, next = 0u, block = std::string()]() mutable -> std::string_view {
        block.clear();
        for (; next < count && block.size() < 65536; ++next)
            block += header(next * 2654435761u, 0); // an odd factor: distinct, and spread
        return block;
    };
}

// stats holds at most 64 bytes a distinct command at its peak, in text and in JSON, whose
// output is written as it is made, not built whole first.
TEST(Memory, StatsHoldsLittlePerCommand) {
    const uint32_t commands = 1 << 20;
    for (const char *json : {"", "--json"}) {
        std::vector<std::string> args = {"stats"};
        if (*json)
            args.push_back(json);
        Result r = run_measured(args, distinct_commands(commands));
        EXPECT_EQ(r.status, 0) << json;
        EXPECT_TRUE(r.out.ends_with(*json ? R"("bytes": 6291456, "messages": 1048576, )"
                                            R"("broken": 0, "missing": 0})"
                                            "\n"
                                          : "stream of 6291456 bytes: 1048576 messages, 0 broken, "
                                            "0 bytes missing\n"))
            << json;
#ifndef QXTEST_MEMORY_HIDDEN
        const long baseline_kib = 16 * 1024; // the process without any command
        EXPECT_LT(r.max_rss_kib, baseline_kib + 64 * long{commands} / 1024) << json;
#endif
    }
}
} // namespace

int main(int argc, char **argv) {
    // A tool that exits early must not take the test down with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
