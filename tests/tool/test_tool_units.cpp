// The tool's input parsing on its own, where the tool as a process cannot reach: bytes fed
// one at a time, a write of 2^32 bytes and more, and the edges of the text reader.
#include "hexword.h"
#include "kit.h"
#include "scan.h"
#include "stats_sums.h"
#include "text.h"
#include "writer.h"

#include <qxmsg/init.h>
#include <qxmsg/log.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace {

using namespace qxmsg_tool;
using namespace std::string_literals;

class ToolUnits : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(qx_init(0));
        qx_log_set_print_level(QX_LOG_ERROR); // broken frames would log
    }
    void TearDown() override { qx_fini(); }
};

// Ends a write once enough has arrived, so a huge write can be checked without its bytes.
struct EnoughSeen {};

// A write of 2^32 bytes or more must go out in full; counted in 32 bits its remainder is 0
// and the writer makes no progress. The bytes are untouched pages of a reserved mapping.
TEST_F(ToolUnits, WriterTakesCountsPastThirtyTwoBits) {
    for (uint64_t size : {uint64_t{1} << 32, (uint64_t{1} << 32) + 5}) {
        void *map =
            mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        uint64_t seen = 0;
        StreamWriter writer([&seen](const uint8_t *bytes, std::size_t n) {
            EXPECT_TRUE(std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; }));
            if ((seen += n) >= (1u << 20))
                throw EnoughSeen{};
        });
        EXPECT_THROW(writer.write({static_cast<const uint8_t *>(map), size}), EnoughSeen) << size;
        munmap(map, size);
    }
}

TEST_F(ToolUnits, WriterKeepsThePiecesInOrder) {
    std::string out;
    StreamWriter writer([&out](const uint8_t *bytes, std::size_t n) {
        out.append(reinterpret_cast<const char *>(bytes), n);
    });
    writer.put(Piece{Raw{{1, 2}}});
    writer.put(Piece{Message{0x01020304, std::vector<uint8_t>(QX_MSG_MAX_LEN, 7)}});
    writer.put(Piece{Fill{0xee, 300000}}); // more than the buffer holds
    writer.put(Piece{Message{5, {}}});
    writer.drain();
    std::string expected = "\x01\x02\x01\x02\x03\x04\x80\x00"s + std::string(QX_MSG_MAX_LEN, 7) +
                           std::string(300000, '\xee') + "\x00\x00\x00\x05\x00\x00"s;
    EXPECT_EQ(out, expected);
}

// A source that hands out a text `step` bytes at a time.
ByteSource pieces_of(const std::string &text, std::size_t step) {
    return [&text, step, at = std::size_t{0}](char *into, std::size_t n) mutable {
        std::size_t got = std::min({n, step, text.size() - at});
        std::memcpy(into, text.data() + at, got);
        at += got;
        return got;
    };
}

TEST(TextReader, LinesAndWordsWhateverTheReadSizes) {
    const std::string long_line(200000, 'x'); // several refills
    struct Case {
        std::string text;
        std::vector<std::string> lines;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}, {}},
        {"\n", {""}, {}},
        {"a\nb", {"a", "b"}, {"a", "b"}},
        {"a b\n\n  c\t\n", {"a b", "", "  c\t"}, {"a", "b", "c"}},
        {"1\0 2\n"s, {"1\0 2"s}, {"1\0"s, "2"}},
        {long_line + "\n" + long_line, {long_line, long_line}, {long_line, long_line}},
    };
    for (const Case &c : cases) {
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
            std::vector<std::string> lines, words;
            TextReader line_reader(pieces_of(c.text, step));
            for (std::string_view line; line_reader.next_line(line);)
                lines.emplace_back(line);
            TextReader word_reader(pieces_of(c.text, step));
            for (std::string_view word; word_reader.next_word(word);)
                words.emplace_back(word);
            EXPECT_EQ(lines, c.lines) << c.text.substr(0, 20) << " step " << step;
            EXPECT_EQ(words, c.words) << c.text.substr(0, 20) << " step " << step;
        }
    }
}

TEST(Text, QuotingAndCommandLists) {
    EXPECT_EQ(quote_bytes("a'b"), "'a'b'");
    EXPECT_EQ(quote_bytes("1\0\\\x7f\xff"s), "'1\\x00\\\\\\x7f\\xff'");
    EXPECT_EQ(json_quote("a\"b\\\0\n\x7f\xfe~"s), R"("a\"b\\\u0000\u000a\u007f\u00fe~")");
    using List = std::optional<std::vector<uint32_t>>;
    EXPECT_EQ(parse_command_list("7"), List(std::vector<uint32_t>{7}));
    EXPECT_EQ(parse_command_list("1,0x10,4294967295"),
              List(std::vector<uint32_t>{1, 16, 0xffffffff}));
    for (const char *bad : {"", ",", "1,", ",1", "1,,2", "4294967296", "1 ,2", "-1", "0x"})
        EXPECT_EQ(parse_command_list(bad), std::nullopt) << bad;
}

// What the scanner reports, as text, so that two runs compare whole.
class Record : public FrameEvents {
  public:
    std::string text;
    void message(uint64_t offset, const qx_msg_t &msg) override {
        text += "m" + std::to_string(offset) + ":" + std::to_string(msg.cmd) + ":" +
                std::string(reinterpret_cast<const char *>(msg.data), msg.len) + ";";
    }
    void broken(uint64_t offset, const FrameHeader &h, uint32_t dropped, uint32_t left) override {
        // What is left buffered after a drop depends on how the bytes came.
        text += "b" + std::to_string(offset) + ":" + std::to_string(h.len) + ":" +
                std::to_string(dropped) + ":" + std::to_string(dropped ? 0 : left) + ";";
    }
    void partial_header(uint64_t offset, uint32_t have, uint32_t missing) override {
        text += "h" + std::to_string(offset) + ":" + std::to_string(have) + ":" +
                std::to_string(missing) + ";";
    }
    void partial_message(uint64_t offset, const FrameHeader &h, uint32_t have,
                         uint32_t missing) override {
        text += "p" + std::to_string(offset) + ":" + std::to_string(h.len) + ":" +
                std::to_string(have) + ":" + std::to_string(missing) + ";";
    }
    void unframed(uint64_t offset, uint64_t bytes) override {
        text += "u" + std::to_string(offset) + ":" + std::to_string(bytes) + ";";
    }
};

using qxkit::header;

// A byte at a time, the scanner sees what it sees when the stream arrives whole: a message,
// a broken frame, and whatever follows it counted as unframed, a second broken header too.
TEST_F(ToolUnits, ScannerFedAByteAtATimeSeesTheWholeStream) {
    for (const std::string &tail :
         {""s, "\x01\x02"s, header(6, 16) + "abc", header(9, 40000) + "x"}) {
        std::string stream =
            header(1, 2) + "hi" + header(9, 40000) + std::string(39994, 'z') + header(2, 0) + tail;
        Record whole, bytewise;
        FrameScanner at_once, one_by_one;
        at_once.run(whole, pieces_of(stream, stream.size()));
        one_by_one.run(bytewise, pieces_of(stream, 1));
        EXPECT_EQ(bytewise.text, whole.text) << tail.size();
        EXPECT_EQ(whole.text,
                  "m0:1:hi;b8:40000:40000:0;u40008:" + std::to_string(6 + tail.size()) + ";")
            << tail.size();
        EXPECT_EQ(one_by_one.totals().bytes, stream.size());
        EXPECT_EQ(at_once.totals().unframed, 6 + tail.size());
    }
}

// What hex decode makes of words: the bytes of the good ones, the text of the bad ones, each
// bad word ended by '|'.
class Decoded : public HexWordOutput {
  public:
    std::string good, bad;
    void bytes(std::span<const uint8_t> b) override { good.append(b.begin(), b.end()); }
    void bad_text(std::string_view text) override { bad += text; }
    void bad_end() override { bad += '|'; }
};

std::string repeat(const std::string &s, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += s;
    return out;
}

// Words are decoded piece by piece whatever the read sizes: long ones across many pieces, and
// a bad one handed on whole, its decoded part written back as the text it was, wherever its
// fault is.
TEST_F(ToolUnits, HexWordsDecodePieceByPiece) {
    const std::string longer = repeat("86", 70000); // more than two pieces of text
    struct Case {
        std::string text;
        std::string bytes;
        std::string bad;
    } cases[] = {
        {"", "", ""},
        {" 8696\n96 ", "hii", ""},
        {repeat("8696", 50000), repeat("hi", 50000), ""},
        {longer + "x 86", "h", longer + "x|"},
        {"x" + longer, "", "x" + longer + "|"},
        {longer + "8", "", longer + "8|"},
        {"86\0"s + "96 86", "h", "86\0"s + "96|"},
        {"zz 8696 9", "hi", "zz|9|"},
    };
    for (const Case &c : cases) {
        for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
            if (step == 1 && c.text.size() > 1000)
                continue; // a byte at a time is slow and shows nothing more there
            Decoded out;
            bool good = decode_hex_words(pieces_of(c.text, step), out);
            EXPECT_TRUE(out.good == c.bytes) << c.text.substr(0, 20) << " step " << step;
            EXPECT_TRUE(out.bad == c.bad) << c.text.substr(0, 20) << " step " << step;
            EXPECT_EQ(good, c.bad.empty()) << c.text.substr(0, 20) << " step " << step;
        }
    }
}

// stats' table against a map: every command's sums, in order, whatever the commands (0 and
// 2^32 - 1 among them) and however many, across the growth of every shard.
TEST(StatsSums, SumsEveryCommandInOrder) {
    for (uint32_t distinct : {0u, 1u, 1000u, 300000u}) {
        std::mt19937 random(distinct);
        std::map<uint32_t, CommandSums> model;
        StatsSums table;
        for (uint32_t i = 0; i < 2 * distinct; ++i) {
            uint32_t cmd = i < 2 ? -i : static_cast<uint32_t>(random() % (distinct * 4));
            auto len = static_cast<uint16_t>(random() % (QX_MSG_MAX_LEN + 1));
            table.add(cmd, len);
            auto [entry, added] = model.try_emplace(cmd, CommandSums{0, 0, cmd, len, len});
            CommandSums &sums = entry->second;
            ++sums.messages;
            sums.bytes += len;
            sums.min_len = std::min(sums.min_len, len);
            sums.max_len = std::max(sums.max_len, len);
        }
        std::vector<CommandSums> rows;
        table.each_in_order([&rows](const CommandSums &row) { rows.push_back(row); });
        ASSERT_EQ(rows.size(), model.size()) << distinct;
        auto expected = model.begin();
        for (const CommandSums &row : rows) {
            const CommandSums &want = (expected++)->second;
            EXPECT_TRUE(row.cmd == want.cmd && row.messages == want.messages &&
                        row.bytes == want.bytes && row.min_len == want.min_len &&
                        row.max_len == want.max_len)
                << distinct << ": cmd " << row.cmd << " where " << want.cmd << " is due";
        }
    }
}

// Commands crafted to collide under an unkeyed hash cost the sums no more work than any others:
// a bounded number of slots looked at per command, where one run of slots would cost about
// count / 2 each. The random commands are the yardstick of the same size.
TEST(StatsSums, CraftedCommandsCostWhatRandomOnesCost) {
    constexpr uint32_t kCount = 1 << 14;
    std::mt19937 random(kCount);
    std::vector<uint32_t> random_commands(kCount);
    for (uint32_t &cmd : random_commands)
        cmd = random();
    const struct {
        const char *name;
        std::vector<uint32_t> commands;
    } cases[] = {{"random", random_commands}, {"crafted", qxkit::commands_in_one_run(kCount)}};
    for (const auto &[name, commands] : cases) {
        StatsSums table;
        for (int round = 0; round < 2; ++round) // each command new, then each one known
            for (uint32_t cmd : commands)
                table.add(cmd, 1);
        EXPECT_LT(table.probes(), 16u * 2 * kCount) << name;
        uint64_t rows = 0;
        table.each_in_order([&rows](const CommandSums &row) { rows += row.messages == 2; });
        EXPECT_EQ(rows, kCount) << name;
    }
}

} // namespace
