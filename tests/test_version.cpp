// The version: the library reports the version its headers name, and QXMSG_VERSION_AT_LEAST
// orders versions by major, then minor, then patch, in code and in #if.
#include "support.h"

#include <qxmsg/version.h>

#include <string>

namespace {

#if !QXMSG_VERSION_AT_LEAST(QXMSG_VERSION_MAJOR, 0, 0) ||                                          \
    QXMSG_VERSION_AT_LEAST(QXMSG_VERSION_MAJOR + 1, 0, 0)
#error "QXMSG_VERSION_AT_LEAST does not work in #if"
#endif

TEST(Version, LibraryReportsTheHeadersVersion) {
    const std::string parts = std::to_string(QXMSG_VERSION_MAJOR) + "." +
                              std::to_string(QXMSG_VERSION_MINOR) + "." +
                              std::to_string(QXMSG_VERSION_PATCH);
    EXPECT_EQ(parts, QXMSG_VERSION_STRING);
    EXPECT_STREQ(qx_version(), QXMSG_VERSION_STRING);
}

TEST(Version, AtLeastComparesMajorThenMinorThenPatch) {
    constexpr int major = QXMSG_VERSION_MAJOR, minor = QXMSG_VERSION_MINOR,
                  patch = QXMSG_VERSION_PATCH;
    struct Case {
        int major, minor, patch;
        bool expected;
    };
    const Case cases[] = {
        {major, minor, patch, true},
        {major, minor, patch + 1, false},
        {major, minor + 1, 0, false},
        {major + 1, 0, 0, false},
        {major - 1, minor + 99, patch + 99, true}, // a lower major wins over higher parts
        {major, minor - 1, patch + 99, true},      // so does a lower minor
        {0, 0, 0, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QXMSG_VERSION_AT_LEAST(c.major, c.minor, c.patch), c.expected)
            << c.major << "." << c.minor << "." << c.patch;
}

} // namespace
