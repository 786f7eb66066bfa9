// The log's tables, its two gates, the exact line format and the fault reports.
#define QX_UNIT "test_log"
#include "support.h"

#include <qxmsg/log.h>

#include <string>

using qxtest::LogState;
using qxtest::StderrCapture;

namespace {

// What one qx_log call writes to standard error.
std::string logged(uint32_t area, uint32_t level, const char *text) {
    // Capturing starts before the call and covers only it. The text goes through "%s", so percent
    // signs in it would not be taken as conversions.
    StderrCapture capture;
    qx_log(area, level, "%s", text);
    return capture.text();
}

// Reads the live tables, so it holds only if any test run before it in the same process has put
// back what it changed.
TEST(Log, InitialThresholdsAndPrintLevel) {
    for (uint32_t area = 0; area < QX_LOG_AREA_COUNT; area++) {
        uint32_t expected = area == 50 ? QX_LOG_DEBUG : QX_LOG_INFO;
        if (area == 37 || area == 39 || area == 47 || area == 48)
            expected = QX_LOG_WARNING;
        EXPECT_EQ(qx_log_area_levels[area], expected) << "area " << area;
    }
    EXPECT_EQ(qx_log_print_level, uint32_t{QX_LOG_ALERT});
    EXPECT_STREQ(qx_log_area_names[QX_LOG_GENERAL], "General");
    EXPECT_STREQ(qx_log_area_names[26], "Layer 4");
    EXPECT_STREQ(qx_log_level_names[QX_LOG_VERBOSE], "Verbose");
}

// The print level is the highest level still written: at 1 a level 2 message is dropped, at 2 it
// passes, and at 0 level 0 still passes. No area threshold is set here, because qx_log itself does
// not consult one.
TEST(Log, SinkWritesOnlyLevelsUpToThePrintLevel) {
    struct Case {
        uint32_t print_level, area, level;
        const char *expected;
    };
    const Case cases[] = {
        {1, 14, 2, ""},
        {2, 14, 2, "[General:Critical] text\n"},
        {1, 14, 1, "[General:Alert] text\n"},
        {0, 14, 1, ""},
        {0, 0, 0, "[Interface:Emergency] text\n"},
        {8, 50, 8, "[DEBUG:Verbose] text\n"},
        // Outside the name tables the numbers stand in for the names.
        {9, 51, 9, "[51:9] text\n"},
        {UINT32_MAX, 4000000000u, 4000000000u, "[4000000000:4000000000] text\n"},
    };
    for (const Case &c : cases) {
        LogState restore;
        qx_log_set_print_level(c.print_level);
        EXPECT_EQ(logged(c.area, c.level, "text"), c.expected)
            << "print level " << c.print_level << ", level " << c.level;
    }
}

TEST(Log, ResultIsTheFormatterOrTheWrite) {
    LogState restore;
    // The print level is still Alert, so this Critical message is not written, yet the result is
    // 5, the length of "12345".
    EXPECT_EQ(qx_log(14, 2, "%d", 12345), 5);
    qx_log_set_print_level(2);
    StderrCapture capture;
    // Once the line is written the result counts all of it, prefix and newline included: 25 here.
    EXPECT_EQ(qx_log(14, 2, "%d", 12345), int(std::string("[General:Critical] 12345\n").size()));
}

TEST(Log, TextIsCutAt4095Characters) {
    LogState restore;
    qx_log_set_print_level(QX_LOG_VERBOSE);
    std::string longer(5000, 'x');
    // Only the text is cut, from 5000 characters to 4095; the prefix and the newline come on top
    // of that.
    EXPECT_EQ(logged(14, 4, longer.c_str()), "[General:Warning] " + std::string(4095, 'x') + "\n");
}

TEST(Log, Setters) {
    LogState restore;
    // Area 51 lies outside the tables and level 9 is above the highest level, so this call and the
    // next must change nothing.
    qx_log_set_area_level(51, 3);
    qx_log_set_area_level(0, 9);
    EXPECT_EQ(qx_log_area_levels[0], uint32_t{QX_LOG_INFO});
    qx_log_set_area_level(50, 8);
    EXPECT_EQ(qx_log_area_levels[50], 8u);

    // A level out of range is refused as a whole: the result is 0 and area 50 keeps the 8 set
    // above.
    EXPECT_EQ(qx_log_set_all_levels(9), 0);
    EXPECT_EQ(qx_log_area_levels[50], 8u);
    EXPECT_EQ(qx_log_set_all_levels(8), 1);
    for (uint32_t threshold : qx_log_area_levels)
        EXPECT_EQ(threshold, 8u);

    EXPECT_TRUE(qx_log_enabled(14, 8));
    // An unknown area is reported as disabled even at level 0, which the threshold of 8 would
    // admit in a known area.
    EXPECT_FALSE(qx_log_enabled(51, 0));
}

// The start line is an Info message, level 6. A General threshold of 5 stops it at the call, a
// print level of 5 stops it at the sink, and only 6 and 6 let it through.
TEST(Log, StartLineIsGatedTwice) {
    struct Case {
        uint32_t threshold, print_level;
        const char *expected;
    };
    const Case cases[] = {
        {5, 8, ""},
        {6, 5, ""},
        {6, 6, "[General:Info] LOGFILE STARTED\n"},
    };
    for (const Case &c : cases) {
        LogState restore;
        qx_log_set_area_level(QX_LOG_GENERAL, c.threshold);
        qx_log_set_print_level(c.print_level);
        StderrCapture capture;
        qx_log_start();
        EXPECT_EQ(capture.text(), c.expected) << c.threshold << "/" << c.print_level;
    }
}

TEST(Log, LineCallbackLogsUngatedInItsAreaAndLevel) {
    LogState restore;
    // Thresholds of 0 would stop a Notice if the callback looked at them, so the line below shows
    // that only the print level applies.
    qx_log_set_all_levels(0);
    qx_log_set_print_level(QX_LOG_NOTICE);
    // The user data is the area followed by the level; area 3 appears as IPv4 in the expected
    // line.
    uint32_t pair[2] = {3, QX_LOG_NOTICE};
    StderrCapture capture;
    qx_log_line_cb("00000000: 41", pair);
    EXPECT_EQ(capture.text(), "[IPv4:Notice] 00000000: 41\n");
}

// The line number is passed in, so the expected text stays the same when this code moves. The
// function name is part of that text too, so renaming it breaks the test.
void bug_unconditional() {
    QX_BUG_AT(150);
}
void bug_on_condition(int value) {
    QX_BUG_ON_AT(276, value == 3);
}
int evaluations = 0;
// Counts how often a report evaluates its argument, which shows whether a closed gate skips the
// formatting.
int counted(int v) {
    evaluations++;
    return v;
}
void badness(int v) {
    QX_BADNESS_AT(227, "pointer %d is %s", counted(v), "odd");
}

TEST(FaultReportsDeathTest, BugLinesAreExact) {
    qxtest::VerboseLog open;
    qxtest::expect_fatal(bug_unconditional,
                         "[General:Critical] QX-BUG at test_log:150/bug_unconditional(): \n");
    qxtest::expect_fatal([] { bug_on_condition(3); },
                         "[General:Critical] QX-BUG at test_log:276/bug_on_condition(): "
                         "value == 3  \n");
    bug_on_condition(2); // does not fire
}

TEST(FaultReportsDeathTest, BugAbortsSilentlyWhenEitherGateIsClosed) {
    {
        qxtest::VerboseLog open;
        // Critical ranks below Alert, so the call-site gate is closed while the print level would
        // still let the line through. The abort must come all the same.
        qx_log_set_area_level(QX_LOG_GENERAL, QX_LOG_ALERT);
        qxtest::expect_fatal(bug_unconditional, "");
    }
    qxtest::expect_fatal(bug_unconditional, ""); // the initial print level is Alert
}

TEST(FaultReports, BadnessIsAWarningThatGoesOn) {
    qxtest::VerboseLog open;
    {
        StderrCapture capture;
        badness(7);
        EXPECT_EQ(capture.text(),
                  "[General:Warning] QX-BADNESS at test_log:227/badness(): pointer 7 is odd\n");
    }
    qx_log_set_area_level(QX_LOG_GENERAL, QX_LOG_ERROR);
    // The first call above already evaluated its argument once, so the counter is reset before the
    // gated call.
    evaluations = 0;
    StderrCapture capture;
    badness(7);
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(evaluations, 0) << "a closed call-site gate must not evaluate the arguments";
}

} // namespace
