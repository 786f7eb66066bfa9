// The log sink, its tables and gates, and the QX-BUG / QX-BADNESS reports.
//
// The sink formats into a buffer on its own stack and emits each line with one formatted
// write, so concurrent callers share nothing but the (unsynchronised) thresholds.
#define QX_UNIT "log"
#include <qxmsg/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#ifdef QXMSG_COVERAGE
// libgcov's: writes the coverage counts now, as exit does.
extern "C" void __gcov_dump(void); // NOLINT(bugprone-reserved-identifier)
#endif

namespace {

constexpr std::size_t kTextSize = 4096;

// A name from a table, or the number in decimal when it lies outside the table.
template <std::size_t N>
const char *name_or_number(const char *const (&names)[N], uint32_t index, char (&buf)[16]) {
    if (index < N)
        return names[index];
    std::snprintf(buf, sizeof buf, "%u", index);
    return buf;
}

int log_va(uint32_t area, uint32_t level, const char *format, va_list args) {
    char text[kTextSize];
    int formatted = std::vsnprintf(text, sizeof text, format, args);
    if (level > qx_log_print_level)
        return formatted;
    char area_buf[16], level_buf[16];
    return std::fprintf(stderr, "[%s:%s] %s\n", name_or_number(qx_log_area_names, area, area_buf),
                        name_or_number(qx_log_level_names, level, level_buf), text);
}

struct Area {
    const char *name;
    uint32_t level; // the call-site threshold it starts at
};

constexpr bool same_text(const char *a, const char *b) {
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

// Every area in number order, with the threshold it starts at: Info, but Warning for the four
// audit areas and Debug for DEBUG.
constexpr Area kAreas[] = {
    {"Interface", QX_LOG_INFO}, // 0
    {"Memory", QX_LOG_INFO},
    {"Linklevel", QX_LOG_INFO},
    {"IPv4", QX_LOG_INFO},
    {"Host", QX_LOG_INFO},
    {"TCP", QX_LOG_INFO},
    {"Connections", QX_LOG_INFO},
    {"Services", QX_LOG_INFO},
    {"Ruleset", QX_LOG_INFO},
    {"Firewall", QX_LOG_INFO},
    {"Shaping", QX_LOG_INFO}, // 10
    {"List", QX_LOG_INFO},
    {"PPPoE", QX_LOG_INFO},
    {"DRDL", QX_LOG_INFO},
    {"General", QX_LOG_INFO},
    {"Connlog", QX_LOG_INFO},
    {"Proxy", QX_LOG_INFO},
    {"Backup", QX_LOG_INFO},
    {"Quorvaned", QX_LOG_INFO},
    {"QXDB", QX_LOG_INFO},
    {"Client", QX_LOG_INFO}, // 20
    {"Sysdiag", QX_LOG_INFO},
    {"Config", QX_LOG_INFO},
    {"Channel", QX_LOG_INFO},
    {"BGP", QX_LOG_INFO},
    {"Net", QX_LOG_INFO},
    {"Layer 4", QX_LOG_INFO},
    {"QXSD", QX_LOG_INFO},
    {"VBS", QX_LOG_INFO},
    {"Enterprise", QX_LOG_INFO},
    {"BCM", QX_LOG_INFO}, // 30
    {"Yukon", QX_LOG_INFO},
    {"Locks", QX_LOG_INFO},
    {"Virt", QX_LOG_INFO},
    {"E1K", QX_LOG_INFO},
    {"Bypass", QX_LOG_INFO},
    {"Statistics", QX_LOG_INFO},
    {"Audit Modify", QX_LOG_WARNING},
    {"Divert", QX_LOG_INFO},
    {"Audit View", QX_LOG_WARNING},
    {"E10K", QX_LOG_INFO}, // 40
    {"SNMP", QX_LOG_INFO},
    {"IPv6", QX_LOG_INFO},
    {"Shunt", QX_LOG_INFO},
    {"Mux", QX_LOG_INFO},
    {"Diameter", QX_LOG_INFO},
    {"ipfix", QX_LOG_INFO},
    {"Database Audit Modify", QX_LOG_WARNING},
    {"Database Audit View", QX_LOG_WARNING},
    {"Statsfs", QX_LOG_INFO},
    {"DEBUG", QX_LOG_DEBUG}, // 50
};
static_assert(std::size(kAreas) == QX_LOG_AREA_COUNT);

constexpr bool row_is(uint32_t area, const char *name, uint32_t level) {
    return same_text(kAreas[area].name, name) && kAreas[area].level == level;
}
static_assert(row_is(0, "Interface", QX_LOG_INFO) &&
              row_is(QX_LOG_GENERAL, "General", QX_LOG_INFO));
static_assert(row_is(26, "Layer 4", QX_LOG_INFO) && row_is(37, "Audit Modify", QX_LOG_WARNING) &&
              row_is(39, "Audit View", QX_LOG_WARNING));
static_assert(row_is(47, "Database Audit Modify", QX_LOG_WARNING) &&
              row_is(48, "Database Audit View", QX_LOG_WARNING) &&
              row_is(50, "DEBUG", QX_LOG_DEBUG));

} // namespace

extern "C" {

const char *const qx_log_level_names[QX_LOG_LEVEL_COUNT] = {
    "Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug", "Verbose",
};

// The two tables are spelled out by expanding the rows of kAreas at compile time.
#define QX_AREAS5(field, i)                                                                        \
    kAreas[i].field, kAreas[(i) + 1].field, kAreas[(i) + 2].field, kAreas[(i) + 3].field,          \
        kAreas[(i) + 4].field
#define QX_AREAS10(field, i) QX_AREAS5(field, i), QX_AREAS5(field, (i) + 5)
#define QX_AREAS(field)                                                                            \
    QX_AREAS10(field, 0), QX_AREAS10(field, 10), QX_AREAS10(field, 20), QX_AREAS10(field, 30),     \
        QX_AREAS10(field, 40), kAreas[50].field
constexpr const char *qx_log_area_names[QX_LOG_AREA_COUNT] = {QX_AREAS(name)};
uint32_t qx_log_area_levels[QX_LOG_AREA_COUNT] = {QX_AREAS(level)};
#undef QX_AREAS
#undef QX_AREAS10
#undef QX_AREAS5

// The expansion stops at row 50, so the last name checks that it covered every row.
static_assert(QX_LOG_AREA_COUNT == 51 && same_text(qx_log_area_names[50], "DEBUG"));

uint32_t qx_log_print_level = QX_LOG_ALERT;

int qx_log(uint32_t area, uint32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = log_va(area, level, format, args);
    va_end(args);
    return result;
}

void qx_log_set_area_level(uint32_t area, uint32_t level) {
    if (area < QX_LOG_AREA_COUNT && level < QX_LOG_LEVEL_COUNT)
        qx_log_area_levels[area] = level;
}

int qx_log_set_all_levels(uint32_t level) {
    if (level >= QX_LOG_LEVEL_COUNT)
        return 0;
    for (uint32_t &threshold : qx_log_area_levels)
        threshold = level;
    return 1;
}

void qx_log_set_print_level(uint32_t level) {
    qx_log_print_level = level;
}

void qx_log_start(void) {
    QX_LOG(QX_LOG_GENERAL, QX_LOG_INFO, "LOGFILE STARTED");
}

int qx_log_line_cb(const char *line, void *user) {
    const auto *pair = static_cast<const uint32_t *>(user);
    return qx_log(pair[0], pair[1], "%s", line);
}

void qx_bug_hook(void) {
    // Kept out of line and non-empty to the optimiser so that a debugger can stop here.
    asm volatile("");
}

void qx_bug_report(const char *unit, int line, const char *func, const char *cond) {
    if (qx_log_enabled(QX_LOG_GENERAL, QX_LOG_CRITICAL)) {
        if (cond)
            qx_log(QX_LOG_GENERAL, QX_LOG_CRITICAL, "QX-BUG at %s:%d/%s(): %s  ", unit, line, func,
                   cond);
        else
            qx_log(QX_LOG_GENERAL, QX_LOG_CRITICAL, "QX-BUG at %s:%d/%s(): ", unit, line, func);
    }
    qx_bug_hook();
#ifdef QXMSG_COVERAGE
    __gcov_dump(); // an abort would lose the counts, and death tests end their children here
#endif
    std::abort();
}

void qx_badness_report(const char *unit, int line, const char *func, const char *format, ...) {
    char text[kTextSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    qx_log(QX_LOG_GENERAL, QX_LOG_WARNING, "QX-BADNESS at %s:%d/%s(): %s", unit, line, func, text);
}

} // extern "C"
