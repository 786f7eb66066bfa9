// The guarded allocator: block layout, the release check on hand-made headers, and the fatal
// out-of-memory report.
#include "support.h"

#include <qxmsg/malloc.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_TEST_ASAN 1
#endif
#endif

namespace {

const qx_malloc_hdr_t *header(const void *p) {
    return reinterpret_cast<const qx_malloc_hdr_t *>(static_cast<const char *>(p) - 16);
}

TEST(Malloc, BlockLayout) {
    static_assert(sizeof(qx_malloc_hdr_t) == QX_MALLOC_HDR_SIZE);
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{100}, uint64_t{70000}}) {
        auto *p = static_cast<unsigned char *>(qx_malloc("test", n));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        EXPECT_EQ(header(p)->reserved, 0);
        EXPECT_EQ(header(p)->flags, QX_MALLOC_LIVE);
        EXPECT_EQ(header(p)->size, n);
        EXPECT_EQ(p[n], QX_MALLOC_TRAILER) << n;
        qx_free(p);
    }
}

TEST(Malloc, ZallocAndMemdup) {
    auto *z = static_cast<unsigned char *>(qx_zalloc("test", 64));
    EXPECT_EQ(std::vector<unsigned char>(z, z + 64), std::vector<unsigned char>(64, 0));
    EXPECT_EQ(z[64], QX_MALLOC_TRAILER);
    qx_free(z);

    const char text[] = "payload";
    auto *copy = static_cast<char *>(qx_memdup("test", text, sizeof text));
    EXPECT_STREQ(copy, text);
    EXPECT_EQ(copy[sizeof text], QX_MALLOC_TRAILER);
    qx_free(copy);

    void *empty = qx_memdup("test", text, 0);
    EXPECT_NE(empty, nullptr);
    qx_free(empty);
    EXPECT_EQ(qx_memdup("test", nullptr, 10), nullptr);
}

// A block laid out by hand: the C runtime reuses a released block's first bytes, so the
// release check is tested on headers the test controls.
struct FakeBlock {
    alignas(16) unsigned char bytes[32] = {};
    void *user() { return bytes + 16; }
    void set_flags(uint16_t flags) { std::memcpy(bytes + 2, &flags, sizeof flags); }
    uint16_t flags() const {
        uint16_t f;
        std::memcpy(&f, bytes + 2, sizeof f);
        return f;
    }
};

std::string pointer_text(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

TEST(Malloc, ReleaseCheckReportsAndLeavesTheBlockAlone) {
    struct Case {
        uint16_t flags;
        std::string message; // after the pointer
    };
    const Case cases[] = {
        {QX_MALLOC_FREED, "FREE: pointer %s is already freed"},
        {0, "FREE: pointer %s is not allocated, flags: 0"},
        {0x1234, "FREE: pointer %s is not allocated, flags: 1234"},
    };
    qxtest::VerboseLog open;
    for (const Case &c : cases) {
        FakeBlock block;
        block.set_flags(c.flags);
        const int line = c.flags == QX_MALLOC_FREED ? 227 : 229;
        std::string message = c.message;
        message.replace(message.find("%s"), 2, pointer_text(block.user()));
        qxtest::StderrCapture capture;
        qx_free(block.user());
        EXPECT_EQ(capture.text(), "[General:Warning] QX-BADNESS at malloc:" + std::to_string(line) +
                                      "/qx_free(): " + message + "\n");
        EXPECT_EQ(block.flags(), c.flags) << "a rejected release must not touch the header";
    }
}

TEST(Malloc, ReleaseCheckIsSilentBelowWarningAndForNull) {
    qxtest::VerboseLog open;
    qxtest::StderrCapture capture;
    qx_free(nullptr);
    qx_log_set_area_level(QX_LOG_GENERAL, QX_LOG_ERROR);
    FakeBlock block;
    block.set_flags(QX_MALLOC_FREED);
    qx_free(block.user());
    EXPECT_EQ(capture.text(), "");
}

TEST(Malloc, ImpossibleRequestsEndTheProcess) {
    qxtest::VerboseLog open;
    std::vector<uint64_t> sizes = {UINT64_MAX, UINT64_MAX - 16};
#ifndef QX_TEST_ASAN
    // AddressSanitizer's allocator aborts with its own report on a request this large.
    sizes.push_back(uint64_t{1} << 62);
#endif
    for (uint64_t n : sizes)
        qxtest::expect_fatal([n] { qx_malloc("test", n); },
                             "[General:Critical] QX-BUG at malloc:150/qx_malloc(): \n");
}

} // namespace
