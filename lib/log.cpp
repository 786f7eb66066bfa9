// The log sink, its tables and gates, and the QX-BUG / QX-BADNESS reports.
//
// The sink formats into a buffer on its own stack and emits each line with one formatted
// write, so concurrent callers share nothing but the (unsynchronised) thresholds.
#define QX_UNIT "log"
#include <qxmsg/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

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

} // namespace

extern "C" {

const char *const qx_log_level_names[QX_LOG_LEVEL_COUNT] = {
    "Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug", "Verbose",
};

const char *const qx_log_area_names[QX_LOG_AREA_COUNT] = {
    "Interface",
    "Memory",
    "Linklevel",
    "IPv4",
    "Host",
    "TCP",
    "Connections",
    "Services",
    "Ruleset",
    "Firewall",
    "Shaping",
    "List",
    "PPPoE",
    "DRDL",
    "General",
    "Connlog",
    "Proxy",
    "Backup",
    "Quorvaned",
    "QXDB",
    "Client",
    "Sysdiag",
    "Config",
    "Channel",
    "BGP",
    "Net",
    "Layer 4",
    "QXSD",
    "VBS",
    "Enterprise",
    "BCM",
    "Yukon",
    "Locks",
    "Virt",
    "E1K",
    "Bypass",
    "Statistics",
    "Audit Modify",
    "Divert",
    "Audit View",
    "E10K",
    "SNMP",
    "IPv6",
    "Shunt",
    "Mux",
    "Diameter",
    "ipfix",
    "Database Audit Modify",
    "Database Audit View",
    "Statsfs",
    "DEBUG",
};

// Info everywhere, Warning for the four audit areas (37, 39, 47, 48), Debug for area 50.
#define I QX_LOG_INFO
#define W QX_LOG_WARNING
uint32_t qx_log_area_levels[QX_LOG_AREA_COUNT] = {
    I,
    I,
    I,
    I,
    I,
    I,
    I,
    I,
    I,
    I, /*  0 */
    I,
    I,
    I,
    I,
    I,
    I,
    I,
    I,
    I,
    I, /* 10 */
    I,
    I,
    I,
    I,
    I,
    I,
    I,
    I,
    I,
    I, /* 20 */
    I,
    I,
    I,
    I,
    I,
    I,
    I,
    W,
    I,
    W, /* 30 */
    I,
    I,
    I,
    I,
    I,
    I,
    I,
    W,
    W,
    I,            /* 40 */
    QX_LOG_DEBUG, /* 50 */
};
#undef I
#undef W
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
