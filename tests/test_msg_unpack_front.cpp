// The typed decoder front gives what qx_msg_unpack gives with the same entries: the result,
// the cursor and every destination byte, on random entry lists and records built to fit them,
// cut short, started mid-field or missing.
#include "support.h"
#include "unpack_front.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

using namespace unpack_front;

// A payload that mostly follows the list (string lengths near the buffer's size, sometimes
// huge), then cut at a random point; the cursor starts at 0 or a few bytes in.
Case random_case(std::mt19937_64 &rng) {
    auto below = [&rng](uint64_t n) { return static_cast<uint32_t>(rng() % n); };
    Case c;
    c.shape = below(kShapes);
    const Shape &shape = kShapeTable[c.shape];
    c.entries.resize(shape.count);
    std::string wire(below(4), '\x5a');
    for (size_t i = 0; i < shape.count; i++) {
        Entry &e = c.entries[i];
        e.kind = shape.kinds[i];
        e.null_dst = below(4) == 0;
        e.size = below(kMaxSize + 1);
        if (e.kind == kString && !e.null_dst && e.size == 0 && below(2))
            e.size = 1;
        if (e.kind == kBlock && e.null_dst && below(8) == 0)
            e.size = 0xffffffffu - below(4);
        uint32_t body = e.size;
        if (e.kind <= kNumber8) {
            body = 1u << e.kind;
        } else if (e.kind == kString) {
            const uint32_t text = below(8) == 0 ? 0xfffffff0u + below(16) : below(kMaxSize + 8);
            for (int shift = 24; shift >= 0; shift -= 8)
                wire.push_back(static_cast<char>(text >> shift));
            body = std::min<uint32_t>(text, kMaxSize + 8);
        } else {
            body = std::min<uint32_t>(body, kMaxSize);
        }
        for (uint32_t i = 0; i < body; i++)
            wire.push_back(static_cast<char>(rng()));
    }
    const bool cut = below(2) == 0;
    c.payload = wire.substr(0, cut ? below(wire.size() + 1) : wire.size());
    c.rd_pos = static_cast<uint16_t>(below(8) == 0 ? below(c.payload.size() + 3) : 0);
    c.null_record = below(32) == 0;
    return c;
}

// Streamed, not added up: GCC's -O3 reports a false -Wrestrict for a literal prepended to a
// temporary string.
std::string describe(const Case &c) {
    std::ostringstream out;
    out << "entries:";
    for (const Entry &e : c.entries)
        out << ' ' << static_cast<int>(e.kind) << (e.null_dst ? "/null/" : "/") << e.size;
    out << "; payload " << c.payload.size() << " bytes from " << c.rd_pos
        << (c.null_record ? "; no record" : "");
    return out.str();
}

TEST(UnpackFront, AgreesWithTheVariadicDecoderOnRandomLists) {
    qxtest::Seed seed;
    std::mt19937_64 rng(seed.value());
    for (int trial = 0; trial < 200000; trial++) {
        const Case c = random_case(rng);
        Outcome typed, plain_call;
        if (!agree(c, typed, plain_call)) {
            ADD_FAILURE() << "trial " << trial << ", " << describe(c) << ": typed " << typed.result
                          << " at " << typed.rd_pos << ", qx_msg_unpack " << plain_call.result
                          << " at " << plain_call.rd_pos;
            return;
        }
    }
}

// Runs of numbers are checked once as a whole: a run that ends one byte short must still
// decode every number before the one that does not fit, and clear that one.
TEST(UnpackFront, RunCutShortDecodesUpToTheFieldThatDoesNotFit) {
    for (uint32_t len = 0; len <= 15; len++) {
        SCOPED_TRACE(testing::Message() << len << " payload bytes");
        const size_t run = 6 + kKinds * kKinds; // the shape of a u8, i16, u32, i64 run
        Case c{run,
               {{kNumber1, false, 0},
                {kNumber2, false, 0},
                {kNumber4, false, 0},
                {kNumber8, false, 0}},
               std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", len),
               0,
               false};
        Outcome typed, plain_call;
        EXPECT_TRUE(agree(c, typed, plain_call));
        EXPECT_EQ(typed.result, len == 15 ? 1 : 0);
    }
}

} // namespace
