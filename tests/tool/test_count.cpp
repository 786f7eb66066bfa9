// tap's frame counter against the scanner, which cuts streams with the library's own reader:
// the counts must agree on any stream, however its bytes are sliced and wherever they lie in
// the ring.
#include "count.h"
#include "kit.h"
#include "scan.h"
#include "support.h"

#include <qxmsg/init.h>
#include <qxmsg/log.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using namespace qxmsg_tool;

using qxkit::header;

class NoEvents : public FrameEvents {
    void message(uint64_t, const qx_msg_t &) override {}
    void broken(uint64_t, const FrameHeader &, uint32_t, uint32_t) override {}
    void partial_header(uint64_t, uint32_t, uint32_t) override {}
    void partial_message(uint64_t, const FrameHeader &, uint32_t, uint32_t) override {}
};

Totals scanned(const std::string &stream) {
    NoEvents events;
    FrameScanner scanner;
    std::size_t at = 0;
    scanner.run(events, [&](char *into, std::size_t n) {
        n = std::min(n, stream.size() - at);
        std::copy_n(stream.data() + at, n, into);
        at += n;
        return n;
    });
    return scanner.totals();
}

// Counts the stream as the tap does: each slice is written behind what a ring still holds and
// counted where it lies, and the front is consumed by random amounts, so that the pieces sit at
// every offset and across chunk boundaries.
Totals counted(const std::string &stream, std::mt19937_64 &rng) {
    FrameCounter counter;
    qx::ringbuf_ptr ring(qx_ringbuf_new(2 * QX_RINGBUF_CHUNK_SIZE));
    for (std::size_t at = 0; at < stream.size();) {
        const auto n = static_cast<uint32_t>(
            std::min<std::size_t>(stream.size() - at, 1 + rng() % (rng() % 2 ? 7 : 70000)));
        if (qx_ringbuf_space(ring.get()) < n)
            qx_ringbuf_skip(ring.get(), n);
        qx_ringbuf_skip(ring.get(), static_cast<uint32_t>(rng() % 40000));
        EXPECT_EQ(qx_ringbuf_write(ring.get(), stream.data() + at, n), n);
        counter.count(ring.get(), qx_ringbuf_used(ring.get()) - n, n);
        at += n;
    }
    counter.finish();
    return counter.totals();
}

void expect_same(const Totals &got, const Totals &want) {
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_EQ(got.messages, want.messages);
    EXPECT_EQ(got.broken, want.broken);
    EXPECT_EQ(got.missing, want.missing);
    EXPECT_EQ(got.unframed, want.unframed);
}

class FrameCounterTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(qx_init(0));
        qx_log_set_print_level(QX_LOG_ERROR); // broken frames would log
    }
    void TearDown() override { qx_fini(); }
};

// Each way a stream can end: whole, inside a header, inside a payload, inside a broken
// length's span (reported broken, nothing dropped), and frames at the limits.
TEST_F(FrameCounterTest, TailsAndLimitsCountAsTheScannerCountsThem) {
    const std::string body = header(1, 0) + header(2, 32768) + std::string(32768, 'a') +
                             header(3, 32769) + std::string(32763, 'b') + header(4, 65535) +
                             std::string(65529, 'c');
    const std::string tails[] = {"",
                                 header(5, 3).substr(0, 1),
                                 header(5, 3).substr(0, 5),
                                 header(5, 3) + "xy",
                                 header(6, 40000) + "short",
                                 header(7, 0)};
    std::mt19937_64 rng(1);
    for (const std::string &tail : tails) {
        SCOPED_TRACE(tail.size());
        expect_same(counted(body + tail, rng), scanned(body + tail));
    }
}

TEST_F(FrameCounterTest, RandomStreamsInRandomSlices) {
    qxtest::Seed seed;
    std::mt19937_64 rng(seed.value());
    for (int round = 0; round < 20; ++round) {
        std::string stream;
        while (stream.size() < 200000) {
            const uint32_t len =
                rng() % 5 == 0 ? 32760 + static_cast<uint32_t>(rng() % 40) : rng() % 100;
            // A broken length's span may be cut short by the frames written after it.
            stream += header(static_cast<uint32_t>(rng()), len) +
                      std::string(rng() % 3 ? len : rng() % (len + 1), 'p');
        }
        stream.resize(stream.size() - rng() % 50);
        expect_same(counted(stream, rng), scanned(stream));
    }
}

} // namespace
