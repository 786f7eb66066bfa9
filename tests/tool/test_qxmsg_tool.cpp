// The qxmsg tool run as a user runs it: listings of known streams compared whole, from files
// and pipes, a long random stream and one past 4 GiB through a pipe, pack's line forms and
// errors, the hex codec, and the exit statuses.
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

struct Result {
    int status; // exit status, or 128 + signal
    std::string out;
    std::string err;
    long max_rss_kib;
};

// Hands out the child's standard input piece by piece; an empty piece ends it.
using InputSource = std::function<std::string_view()>;

InputSource from_string(const std::string &text) {
    return [text, done = false]() mutable -> std::string_view {
        if (done)
            return {};
        done = true;
        return text;
    };
}

void drain_into(int &fd, std::string &sink) {
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        sink.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
    }
}

// Runs the tool with `args`, feeding standard input from `input` while collecting both
// outputs, so that neither side can block the other on a full pipe.
Result run(const std::vector<std::string> &args, const InputSource &input) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err))
        std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        std::vector<char *> argv{const_cast<char *>(QXMSG_TOOL)};
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(QXMSG_TOOL, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    Result result{};
    int to_child = in[1], from_out = out[0], from_err = err[0];
    std::string_view pending = input();
    if (pending.empty()) {
        close(to_child);
        to_child = -1;
    }
    while (from_out >= 0 || from_err >= 0) {
        pollfd fds[] = {{to_child, POLLOUT, 0}, {from_out, POLLIN, 0}, {from_err, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0)
            continue;
        if (fds[0].revents) {
            ssize_t n = write(to_child, pending.data(), pending.size());
            if (n > 0)
                pending.remove_prefix(static_cast<size_t>(n));
            if ((n < 0 && errno == EPIPE) || (pending.empty() && (pending = input()).empty())) {
                close(to_child);
                to_child = -1;
            }
        }
        if (fds[1].revents)
            drain_into(from_out, result.out);
        if (fds[2].revents)
            drain_into(from_err, result.err);
    }
    if (to_child >= 0)
        close(to_child);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.max_rss_kib = usage.ru_maxrss;
    return result;
}

Result run(const std::vector<std::string> &args, const std::string &input = "") {
    return run(args, from_string(input));
}

std::string header(uint32_t cmd, uint16_t len) {
    const unsigned char bytes[] = {
        static_cast<unsigned char>(cmd >> 24), static_cast<unsigned char>(cmd >> 16),
        static_cast<unsigned char>(cmd >> 8),  static_cast<unsigned char>(cmd),
        static_cast<unsigned char>(len >> 8),  static_cast<unsigned char>(len)};
    return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

std::string frame(uint32_t cmd, const std::string &payload) {
    return header(cmd, static_cast<uint16_t>(payload.size())) + payload;
}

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

// A stream with every kind of frame: payloads of 5, 0 and 17 bytes, a command with its high
// bit set, a broken length that the reader drops and resynchronises after, a partial tail.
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
    "message at 40040: cmd 4 (0x00000004), len 2\n"
    "  00000000: 6f6b                                      ok\n"
    "partial message at 40048: cmd 6 (0x00000006), len 16, 9 of 22 bytes, 13 missing\n"
    "stream of 40057 bytes: 4 messages, 1 broken, 13 bytes missing\n";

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
        {"payload cut short", frame(3, "") + header(7, 10) + "abcd",
         "message at 0: cmd 3 (0x00000003), len 0\n"
         "partial message at 6: cmd 7 (0x00000007), len 10, 10 of 16 bytes, 6 missing\n"
         "stream of 16 bytes: 1 messages, 0 broken, 6 bytes missing\n",
         "", 1},
        // The reader drops only once the announced length is buffered, and it logs each time
        // it looks: the tool must look once and stop, not loop on the same header.
        {"broken length at the end, too short to drop", header(9, 40000) + std::string(100, 'x'),
         "broken frame at 0: cmd 9 (0x00000009), len 40000 over 32768, only 106 bytes left, "
         "nothing dropped\n"
         "stream of 106 bytes: 0 messages, 1 broken, 0 bytes missing\n",
         log_line(40000), 1},
        {"smallest broken length", header(9, 32769) + std::string(32763, 'x') + frame(1, ""),
         "broken frame at 0: cmd 9 (0x00000009), len 32769 over 32768, 32769 bytes dropped\n"
         "message at 32769: cmd 1 (0x00000001), len 0\n"
         "stream of 32775 bytes: 1 messages, 1 broken, 0 bytes missing\n",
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

// 65538 broken frames of 65535 bytes, each dropped whole, put the last message past 2^32.
TEST(Dump, StreamPastFourGibibytesInBoundedMemory) {
    constexpr int kBroken = 65538;
    const std::string block = header(9, 65535) + std::string(65535 - 6, '\0');
    const std::string tail = frame(7, "ok");
    int sent = 0;
    InputSource input = [&]() -> std::string_view {
        if (sent < kBroken)
            return ++sent, block;
        if (sent++ == kBroken)
            return tail;
        return {};
    };
    Result r = run({"dump"}, input);
    const uint64_t last = uint64_t{kBroken} * 65535;
    ASSERT_GT(last, uint64_t{1} << 32);
    EXPECT_TRUE(r.out.ends_with("broken frame at " + std::to_string(last - 65535) +
                                ": cmd 9 (0x00000009), len 65535 over 32768, 65535 bytes dropped\n"
                                "message at " +
                                std::to_string(last) + ": cmd 7 (0x00000007), len 2\n" +
                                "  00000000: 6f6b                                      ok\n"
                                "stream of " +
                                std::to_string(last + 8) + " bytes: 1 messages, 65538 broken, " +
                                "0 bytes missing\n"));
    std::string logs;
    for (int i = 0; i < kBroken; ++i)
        logs += log_line(65535);
    EXPECT_TRUE(r.err == logs);
    EXPECT_EQ(r.status, 1);
    // Whole-stream buffering would take gibibytes; the bounded buffer takes one chunk.
    EXPECT_LT(r.max_rss_kib, 256 * 1024);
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
        {{"dump", "--help"}, 0, "usage: qxmsg dump [FILE|-]\n", ""},
        {{"pack", "-h", "ignored"}, 0, "usage: qxmsg pack [FILE|-]\n", ""},
        {{"hex", "decode", "--help"}, 0, "usage: qxmsg hex encode [STRING...]\n", ""},
        {{"--version"}, 0, "qxmsg " QXMSG_VERSION "\n", ""},
    };
    for (const Case &c : cases) {
        Result r = run(c.args);
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_TRUE(r.out.starts_with(c.out_start)) << shown << ": " << r.out;
        EXPECT_EQ(r.err, c.err) << shown;
    }
}

} // namespace

int main(int argc, char **argv) {
    // A tool that exits early must not take the test down with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
