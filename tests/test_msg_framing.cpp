// Framing of messages on ring buffers: round trips through every reader in slices of every
// size, incomplete and broken messages, the writer's space check and the slimmed record.
#include "kit.h"
#include "support.h"

#include <qxmsg/init.h>
#include <qxmsg/malloc.h>
#include <qxmsg/msg.h>
#include <qxmsg/ringbuf.h>

#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

qx::ringbuf_ptr ringbuf() {
    return qx::ringbuf_ptr(qx_ringbuf_new(QX_RINGBUF_CHUNK_SIZE));
}

struct Message {
    uint32_t cmd;
    std::string payload;
    bool operator==(const Message &) const = default;
};

using qxkit::header;

void PrintTo(const Message &m, std::ostream *os) {
    *os << "{cmd " << m.cmd << ", " << m.payload.size() << " bytes}";
}

std::string frame(const Message &m) {
    return qxkit::frame(m.cmd, m.payload);
}

// Distinct bytes, so that a shifted or dropped byte shows.
std::string pattern(size_t n, unsigned seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7 + seed * 13 + 1) & 0xff);
    return s;
}

void put(qx_ringbuf_t *rb, const std::string &bytes) {
    ASSERT_EQ(qx_ringbuf_write(rb, bytes.data(), static_cast<uint32_t>(bytes.size())),
              bytes.size());
}

std::string contents(qx_ringbuf_t *rb) {
    std::string s(qx_ringbuf_used(rb), '\0');
    qx_ringbuf_peek(rb, s.data(), static_cast<uint32_t>(s.size()));
    return s;
}

Message message_of(const qx_msg_t *m) {
    return {m->cmd, std::string(reinterpret_cast<const char *>(m->data), m->len)};
}

// Size the allocator recorded for a block.
uint32_t block_size(const void *p) {
    return reinterpret_cast<const qx_malloc_hdr_t *>(static_cast<const char *>(p) -
                                                     QX_MALLOC_HDR_SIZE)
        ->size;
}

// One framing reader behind a common face: the message it took, or nothing.
struct Reader {
    const char *name;
    bool with_pool;        // usable while the message pool is on
    bool drops_header_too; // a broken message goes as n + 6 bytes, not n
    std::function<std::optional<Message>(qx_ringbuf_t *)> read;
};

void expect_fresh(const qx_msg_t *m) {
    EXPECT_EQ(m->magic, QX_MSG_LIVE);
    EXPECT_EQ(m->rd_pos, 0);
}

std::optional<Message> via_read_msg2(qx_ringbuf_t *rb) {
    uint8_t broken = 0;
    qx_msg_t *m = qx_msg_read_msg2(rb, &broken);
    if (!m)
        return std::nullopt;
    EXPECT_EQ(broken, 0);
    expect_fresh(m);
    EXPECT_EQ(m->next, nullptr);
    Message got = message_of(m);
    qx_msg_free(m);
    return got;
}

std::optional<Message> via_read_msg(qx_ringbuf_t *rb) {
    qx_msg_t *m = qx_msg_read_msg(rb);
    if (!m)
        return std::nullopt;
    Message got = message_of(m);
    qx_msg_free(m);
    return got;
}

std::optional<Message> via_read_msg_into(qx_ringbuf_t *rb) {
    static qx_msg_t rec; // one full record reused, as a caller would
    rec.rd_pos = 9;
    rec.next = &rec;
    const int ok = qx_msg_read_msg_into(rb, &rec);
    EXPECT_EQ(rec.next, &rec);
    expect_fresh(&rec);
    if (!ok)
        return std::nullopt;
    return message_of(&rec);
}

std::optional<Message> via_read_msg_slimmed(qx_ringbuf_t *rb) {
    qx_msg_t *m = qx_msg_read_msg_slimmed(rb);
    if (!m)
        return std::nullopt;
    expect_fresh(m);
    EXPECT_EQ(m->next, nullptr);
    EXPECT_EQ(block_size(m), QX_MSG_SLIM_SIZE(m->len)) << "room for exactly the payload";
    Message got = message_of(m);
    qx_free(m);
    return got;
}

const Reader kReaders[] = {
    {"qx_msg_read_msg2", true, false, via_read_msg2},
    {"qx_msg_read_msg", true, false, via_read_msg},
    {"qx_msg_read_msg_into", true, true, via_read_msg_into},
    {"qx_msg_read_msg_slimmed", false, true, via_read_msg_slimmed},
};

// Runs every test once with the message pool off and once with it on.
class Framing : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override { ASSERT_EQ(qx_init(pool() ? QX_INIT_MSG_POOL : 0), 1); }
    void TearDown() override { qx_fini(); }
    bool pool() const { return GetParam(); }

    template <class Fn>
    void for_each_reader(Fn fn) {
        for (const Reader &r : kReaders) {
            if (pool() && !r.with_pool)
                continue;
            SCOPED_TRACE(r.name);
            fn(r);
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Pool, Framing, testing::Values(false, true),
                         [](const auto &info) { return info.param ? "On" : "Off"; });

// Writes the messages with qx_msg_write_msg and returns the stream they make.
std::string written(const std::vector<Message> &msgs) {
    qx::ringbuf_ptr rb = ringbuf();
    qx_msg_t *rec = qx_msg_new(0);
    for (const Message &m : msgs) {
        qx_msg_init(rec, static_cast<int32_t>(m.cmd));
        rec->len = static_cast<uint16_t>(m.payload.size());
        std::memcpy(rec->data, m.payload.data(), m.payload.size());
        rec->rd_pos = 3;
        EXPECT_EQ(qx_msg_write_msg(rb.get(), rec), 1);
        EXPECT_EQ(rec->rd_pos, 3) << "the writer leaves the record alone";
    }
    qx_msg_free(rec);
    return contents(rb.get());
}

// Feeds the stream in slices of `slice` bytes and drains the buffer after each; a message must
// come out exactly when it is whole, and qx_msg_have_msg must say so beforehand.
std::vector<Message> feed_and_drain(const Reader &r, const std::string &stream, size_t slice) {
    qx::ringbuf_ptr rb = ringbuf();
    std::vector<Message> got;
    for (size_t at = 0; at < stream.size(); at += slice) {
        put(rb.get(), stream.substr(at, slice));
        for (;;) {
            const int have = qx_msg_have_msg(rb.get());
            const uint32_t before = qx_ringbuf_used(rb.get());
            std::optional<Message> m = r.read(rb.get());
            EXPECT_EQ(have, m.has_value());
            if (!m) {
                EXPECT_EQ(qx_ringbuf_used(rb.get()), before);
                break;
            }
            EXPECT_EQ(qx_ringbuf_used(rb.get()), before - frame(*m).size());
            got.push_back(*m);
        }
    }
    EXPECT_EQ(qx_ringbuf_used(rb.get()), 0u);
    return got;
}

TEST_P(Framing, MessagesComeOutWholeAndInOrderWhateverTheSlices) {
    std::vector<Message> msgs;
    const size_t lengths[] = {0, 1, 5, 6, 7, 100, 0, 255, 256, 1000};
    for (size_t i = 0; i < std::size(lengths); i++)
        msgs.push_back({static_cast<uint32_t>(i * 0x01010101), pattern(lengths[i], i)});
    msgs.push_back({2147483649u, "high bit"});
    msgs.push_back({0xffffffffu, ""});
    const std::string stream = written(msgs);
    std::string expected;
    for (const Message &m : msgs)
        expected += frame(m);
    ASSERT_EQ(stream, expected) << "wire form: u32 command, u16 length, big-endian";

    for_each_reader([&](const Reader &r) {
        for (size_t slice = 1; slice <= stream.size(); slice++) {
            SCOPED_TRACE(testing::Message() << "slices of " << slice);
            ASSERT_EQ(feed_and_drain(r, stream, slice), msgs);
        }
    });
}

TEST_P(Framing, LongestPayloadIsReadNormally) {
    const std::vector<Message> msgs = {{1, pattern(QX_MSG_MAX_LEN)}, {2, "next"}};
    const std::string stream = written(msgs);
    for_each_reader([&](const Reader &r) {
        for (size_t slice : {1, 4093, QX_MSG_MAX_LEN + 5, QX_MSG_MAX_LEN + 6, 100000})
            EXPECT_EQ(feed_and_drain(r, stream, slice), msgs) << "slices of " << slice;
    });
}

TEST_P(Framing, IncompleteMessagesLeaveTheBufferAsItWas) {
    const std::string ten = header(7, 10) + "0123456789";
    for (size_t buffered : {0, 5, 6, 15}) {
        const std::string bytes = ten.substr(0, buffered);
        SCOPED_TRACE(testing::Message() << buffered << " bytes buffered");
        qx::ringbuf_ptr rb = ringbuf();
        put(rb.get(), bytes);
        EXPECT_EQ(qx_msg_have_msg(rb.get()), 0);
        for_each_reader([&](const Reader &r) {
            EXPECT_EQ(r.read(rb.get()), std::nullopt);
            EXPECT_EQ(contents(rb.get()), bytes);
        });
    }

    // The record the caller supplies learns the header as soon as it is there.
    qx_msg_t rec{};
    rec.cmd = 99;
    rec.len = 99;
    qx::ringbuf_ptr rb = ringbuf();
    put(rb.get(), ten.substr(0, 5));
    EXPECT_EQ(qx_msg_read_msg_into(rb.get(), &rec), 0);
    EXPECT_EQ(rec.cmd, 99u);
    EXPECT_EQ(rec.len, 99);
    put(rb.get(), ten.substr(5, 10));
    EXPECT_EQ(qx_msg_read_msg_into(rb.get(), &rec), 0);
    EXPECT_EQ(rec.cmd, 7u);
    EXPECT_EQ(rec.len, 10);
    put(rb.get(), ten.substr(15));
    EXPECT_EQ(qx_msg_read_msg_into(rb.get(), &rec), 1);
    EXPECT_EQ(qx_ringbuf_used(rb.get()), 0u);
}

TEST_P(Framing, EmptyPayloadAloneIsAWholeMessage) {
    for_each_reader([&](const Reader &r) {
        qx::ringbuf_ptr rb = ringbuf();
        put(rb.get(), header(7, 0));
        EXPECT_EQ(qx_msg_have_msg(rb.get()), 1);
        EXPECT_EQ(r.read(rb.get()), (Message{7, ""}));
        EXPECT_EQ(qx_ringbuf_used(rb.get()), 0u);
    });
}

TEST_P(Framing, BrokenLengthsAreLoggedAndDroppedPerReader) {
    struct Case {
        uint32_t announced;
        size_t buffered;
        size_t dropped_as_n;
        size_t dropped_as_n_plus_header;
    };
    const Case cases[] = {
        {32769, 40000, 32769, 32775},
        {32769, 32774, 32769, 0}, // one byte short of n + 6: only the drop of n is whole
        {32769, 32769, 32769, 0}, // exactly n
        {32769, 32768, 0, 0},     // fewer than n: the header stays for the next call
        {40000, 32800, 0, 0},
        {65535, 65541, 65535, 65541},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.announced << " announced, " << c.buffered << " buffered");
        const std::string bytes = header(5, c.announced) + pattern(c.buffered - QX_MSG_HEADER_LEN);
        const std::string warning =
            "[General:Warning] Totally broken message - size = " + std::to_string(c.announced) +
            "\n";
        for_each_reader([&](const Reader &r) {
            const size_t dropped = r.drops_header_too ? c.dropped_as_n_plus_header : c.dropped_as_n;
            qx::ringbuf_ptr rb = ringbuf();
            put(rb.get(), bytes);
            qxtest::VerboseLog log;
            qxtest::StderrCapture err;
            EXPECT_EQ(r.read(rb.get()), std::nullopt);
            EXPECT_EQ(err.text(), warning);
            EXPECT_EQ(contents(rb.get()), bytes.substr(dropped));
        });
    }
}

// Feeds the stream cut at the given offsets and, after each piece, reads until the reader
// neither returns a message nor drops anything.
std::vector<Message> read_all_fed_at(const Reader &r, const std::string &stream,
                                     const std::vector<size_t> &cuts) {
    qx::ringbuf_ptr rb = ringbuf();
    std::vector<Message> got;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        const size_t to = i < cuts.size() ? cuts[i] : stream.size();
        put(rb.get(), stream.substr(from, to - from));
        from = to;
        for (;;) {
            const uint32_t before = qx_ringbuf_used(rb.get());
            std::optional<Message> m = r.read(rb.get());
            if (m)
                got.push_back(*m);
            else if (qx_ringbuf_used(rb.get()) == before)
                break;
        }
    }
    EXPECT_EQ(qx_ringbuf_used(rb.get()), 0u);
    return got;
}

// A broken frame is acted on only once all the bytes its reader drops are there, so what
// follows it comes out alike whether the stream arrives whole, in two pieces cut anywhere near
// the frame's end, or a byte at a time.
TEST_P(Framing, BrokenFrameGivesOneResultHoweverTheBytesArrive) {
    const std::vector<Message> after = {{1, "abc"}, {2, ""}};
    for (uint32_t n : {32769u, 32770u, 40000u, 65535u}) {
        // A zero payload: the 6 bytes of it that qx_msg_read_msg2 leaves read as header(0, 0).
        const std::string stream =
            header(99, n) + std::string(n, '\0') + frame(after[0]) + frame(after[1]);
        const size_t end = QX_MSG_HEADER_LEN + n; // the broken frame's end in the stream
        std::vector<std::pair<std::string, std::vector<size_t>>> feeds = {{"whole", {}}};
        for (size_t cut = n - 1; cut <= end + 7; cut++)
            feeds.push_back({"cut at " + std::to_string(cut), {cut}});
        std::vector<size_t> bytewise(stream.size() - 1);
        std::iota(bytewise.begin(), bytewise.end(), size_t{1});
        feeds.push_back({"a byte at a time", bytewise});

        qxtest::StderrCapture err; // the warnings, in case the log is verbose
        for_each_reader([&](const Reader &r) {
            std::vector<Message> expected = after;
            if (!r.drops_header_too)
                expected.insert(expected.begin(), Message{0, ""});
            for (const auto &[name, cuts] : feeds)
                ASSERT_EQ(read_all_fed_at(r, stream, cuts), expected) << "n " << n << ", " << name;
        });
    }
}

// The header's framing rule, which the tool follows to know when a reader will act, must say
// exactly what qx_msg_read_msg2 does: nothing one byte short of the span, the span taken at it.
TEST_P(Framing, FrameSpanIsWhereTheReaderActs) {
    struct Case {
        uint32_t len;
        bool broken;
        uint32_t span;
    };
    const Case cases[] = {
        {0, false, 6},        {1, false, 7},        {32768, false, 32774},
        {32769, true, 32769}, {40000, true, 40000}, {65535, true, 65535},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(qx_msg_len_is_broken(c.len), c.broken);
        ASSERT_EQ(qx_msg_frame_span(c.len), c.span);
        const std::string stream = header(3, c.len) + pattern(c.span - QX_MSG_HEADER_LEN + 10);
        qx::ringbuf_ptr rb = ringbuf();
        qxtest::StderrCapture err; // the broken lengths' warnings
        put(rb.get(), stream.substr(0, c.span - 1));
        if (c.span > QX_MSG_HEADER_LEN) {
            qx_msg_free(qx_msg_read_msg(rb.get()));
            EXPECT_EQ(qx_ringbuf_used(rb.get()), c.span - 1) << "one byte short: nothing taken";
        }
        put(rb.get(), stream.substr(c.span - 1));
        qx_msg_free(qx_msg_read_msg(rb.get()));
        EXPECT_EQ(contents(rb.get()), stream.substr(c.span));
    }
}

// The run of whole frames at the front, counted from their headers in place: where it stops
// (a partial frame, a broken header, the limit), from a read position at a chunk's start and
// from ones that put headers across a chunk's end; the buffer stays as it was.
TEST(FramingRun, FramesLenCountsTheRunOfWholeFrames) {
    const auto f = [](uint32_t n, uint32_t cmd = 1) { return frame({cmd, pattern(n, cmd)}); };
    const uint32_t kAll = UINT32_MAX;
    struct Case {
        const char *name;
        std::string stream;
        uint32_t limit;
        uint32_t len;
        uint32_t frames;
        bool broken;
    };
    std::string many;
    uint32_t many_frames = 0;
    for (uint32_t i = 0; many.size() < 2 * QX_RINGBUF_CHUNK_SIZE; i++, many_frames++)
        many += f(i * 37 % 300, i);
    const auto many_len = static_cast<uint32_t>(many.size());
    const Case cases[] = {
        {"nothing", "", kAll, 0, 0, false},
        {"five bytes of a header", f(3).substr(0, 5), kAll, 0, 0, false},
        {"one frame", f(10), kAll, 16, 1, false},
        {"empty payloads", f(0) + f(0, 2) + f(0, 3), kAll, 18, 3, false},
        {"the longest payload", f(32768), kAll, 32774, 1, false},
        {"then part of a header", f(10) + header(2, 5).substr(0, 2), kAll, 16, 1, false},
        {"then part of a payload", f(10) + f(20).substr(0, 25), kAll, 16, 1, false},
        {"then a broken header", f(10) + header(2, 32769), kAll, 16, 1, true},
        {"then a broken frame, all there", f(10) + header(2, 40000) + pattern(40000), kAll, 16, 1,
         true},
        {"a broken header first", header(2, 65535) + f(10), kAll, 0, 0, true},
        {"then five bytes of a broken header", f(10) + header(2, 40000).substr(0, 5), kAll, 16, 1,
         false},
        {"a limit at the run's end", f(10) + f(20), 42, 42, 2, false},
        {"a limit one byte short", f(10) + f(20), 41, 16, 1, false},
        {"a limit of 0", f(10), 0, 0, 0, false},
        {"a limit before a broken header", f(10) + header(2, 32769), 16, 16, 1, true},
        {"frames over three chunks", many + f(50).substr(0, 30), kAll, many_len, many_frames,
         false},
        {"frames over three chunks, limited", many, many_len - 1,
         many_len - static_cast<uint32_t>(f((many_frames - 1) * 37 % 300).size()), many_frames - 1,
         false},
    };
    // From a chunk's start, and with the first header split across a chunk's end at each of its
    // five inner points (the frames after it meet the next chunk's end at other points).
    for (const uint32_t lead :
         {0u, QX_RINGBUF_CHUNK_SIZE - 1, QX_RINGBUF_CHUNK_SIZE - 2, QX_RINGBUF_CHUNK_SIZE - 3,
          QX_RINGBUF_CHUNK_SIZE - 4, QX_RINGBUF_CHUNK_SIZE - 5, QX_RINGBUF_CHUNK_SIZE - 6}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", from " << lead);
            qx::ringbuf_ptr rb(qx_ringbuf_new(4 * QX_RINGBUF_CHUNK_SIZE));
            put(rb.get(), pattern(lead));
            ASSERT_EQ(qx_ringbuf_skip(rb.get(), lead), lead);
            put(rb.get(), c.stream);
            uint32_t frames = 12345;
            bool broken = !c.broken;
            EXPECT_EQ(qx_msg_frames_len(rb.get(), c.limit, &frames, &broken), c.len);
            EXPECT_EQ(frames, c.frames);
            EXPECT_EQ(broken, c.broken);
            EXPECT_EQ(qx_msg_frames_len(rb.get(), c.limit, nullptr, nullptr), c.len);
            EXPECT_EQ(contents(rb.get()), c.stream) << "the buffer changed";
        }
    }
}

TEST_P(Framing, BrokenLengthSideEffectsOnTheCallersState) {
    const std::string bytes = header(5, 32769) + pattern(40000);

    // qx_msg_have_msg does not judge the length.
    qx::ringbuf_ptr rb = ringbuf();
    put(rb.get(), bytes);
    EXPECT_EQ(qx_msg_have_msg(rb.get()), 1);

    uint8_t broken = 0;
    EXPECT_EQ(qx_msg_read_msg2(rb.get(), &broken), nullptr);
    EXPECT_EQ(broken, 1);
    broken = 7;
    qx_ringbuf_clear(rb.get());
    put(rb.get(), frame({1, "ok"}));
    qx_msg_t *m = qx_msg_read_msg2(rb.get(), &broken);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(broken, 7) << "a good message leaves the flag alone";
    qx_msg_free(m);

    // The caller's record holds no message afterwards: len 0, never beyond its room.
    qx_msg_t rec{};
    rec.len = 3;
    rec.rd_pos = 2;
    put(rb.get(), bytes);
    EXPECT_EQ(qx_msg_read_msg_into(rb.get(), &rec), 0);
    EXPECT_EQ(rec.cmd, 5u);
    EXPECT_EQ(rec.len, 0);
    EXPECT_EQ(rec.rd_pos, 0);
    EXPECT_EQ(rec.magic, QX_MSG_LIVE);

    // Out of the box the warning stays behind the log's gates.
    qxtest::StderrCapture err;
    qx_ringbuf_clear(rb.get());
    put(rb.get(), header(5, 40000));
    EXPECT_EQ(qx_msg_read_msg(rb.get()), nullptr);
    EXPECT_EQ(err.text(), "");
}

TEST_P(Framing, WriteNeedsRoomForTheWholeMessage) {
    qx::ringbuf_ptr rb = ringbuf();
    const uint32_t capacity = qx_ringbuf_capacity(rb.get());
    put(rb.get(), std::string(capacity - 105, 'f'));
    qx_msg_t *rec = qx_msg_new(0x01020304);
    rec->len = 100;
    std::memcpy(rec->data, pattern(100).data(), 100);
    EXPECT_EQ(qx_msg_write_msg(rb.get(), rec), 0);
    EXPECT_EQ(qx_ringbuf_used(rb.get()), capacity - 105);

    char byte;
    qx_ringbuf_read(rb.get(), &byte, 1);
    EXPECT_EQ(qx_msg_write_msg(rb.get(), rec), 1);
    EXPECT_EQ(qx_ringbuf_space(rb.get()), 0u);
    qx_ringbuf_skip(rb.get(), capacity - 106);
    EXPECT_EQ(contents(rb.get()), "\x01\x02\x03\x04\x00\x64"s + pattern(100));
    qx_msg_free(rec);
}

// A len over the payload room would copy the memory after the record; the sanitizer build
// sees that read on the real block from qx_msg_new.
TEST_P(Framing, WriteRefusesALengthBeyondTheRecord) {
    qx_msg_t *rec = qx_msg_new(9);
    std::memcpy(rec->data, pattern(QX_MSG_MAX_LEN).data(), QX_MSG_MAX_LEN);
    for (uint16_t len : {uint16_t{QX_MSG_MAX_LEN + 1}, uint16_t{40000}, uint16_t{65535}}) {
        SCOPED_TRACE(len);
        qx::ringbuf_ptr rb = ringbuf();
        rec->len = len;
        EXPECT_EQ(qx_msg_write_msg(rb.get(), rec), 0); // stderr left alone for the sanitizer
        EXPECT_EQ(qx_ringbuf_used(rb.get()), 0u);
        qxtest::VerboseLog log;
        qxtest::StderrCapture err;
        EXPECT_EQ(qx_msg_write_msg(rb.get(), rec), 0);
        EXPECT_EQ(err.text(), "[General:Warning] Message too long to write - size = " +
                                  std::to_string(len) + "\n");
    }
    rec->len = QX_MSG_MAX_LEN;
    qx::ringbuf_ptr rb = ringbuf();
    EXPECT_EQ(qx_msg_write_msg(rb.get(), rec), 1);
    EXPECT_EQ(contents(rb.get()), header(9, QX_MSG_MAX_LEN) + pattern(QX_MSG_MAX_LEN));
    qx_msg_free(rec);
}

TEST(FramingPool, ExhaustedPoolStopsReadMsg2BeforeTheLength) {
    ASSERT_EQ(qx_init(QX_INIT_MSG_POOL), 1);
    std::vector<qx_msg_t *> lent;
    while (qx_msg_t *m = qx_msg_new(0))
        lent.push_back(m);
    qx::ringbuf_ptr rb = ringbuf();
    const std::string bytes = header(5, 32769) + pattern(32769);
    put(rb.get(), bytes);
    uint8_t broken = 0;
    {
        qxtest::VerboseLog log;
        qxtest::StderrCapture err;
        EXPECT_EQ(qx_msg_read_msg2(rb.get(), &broken), nullptr);
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(contents(rb.get()), bytes);
    for (qx_msg_t *m : lent)
        qx_msg_free(m);
    rb.reset();
    qx_fini();
}

TEST(FramingPoolDeathTest, SlimmedReadWithThePoolEndsTheProcess) {
    qxtest::expect_fatal(
        [] {
            qx_init(QX_INIT_MSG_POOL);
            qxtest::VerboseLog log;
            qx_msg_read_msg_slimmed(qx_ringbuf_new(0));
        },
        "[General:Critical] QX-BUG at msg:351/qx_msg_read_msg_slimmed(): qx_msg_use_pool  \n");
}

} // namespace
