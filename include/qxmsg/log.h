/* The log (51 areas, 9 levels, two gates) and the fault reports.
 *
 * A line reaches standard error only when its call site's area threshold admits its level
 * (tested before anything is formatted) and the sink's print level admits it too.
 *
 * The log starts almost shut, from the moment the library is loaded: every area's threshold
 * is Info (Warning for the four audit areas, Debug for DEBUG), but the print level is Alert,
 * so a program prints nothing of the library's own, not even a QX-BUG report (Critical)
 * before its abort or a QX-BADNESS report (Warning). Two calls open it, after qx_init:
 * qx_log_set_print_level(QX_LOG_WARNING) lets both reports through, and
 * qx_log_set_all_levels(level) then sets every area's threshold (QX_LOG_VERBOSE with a print
 * level of QX_LOG_VERBOSE shows everything). qx_init with QX_INIT_LOG_ERROR sets every
 * threshold to Error, which holds the QX-BADNESS reports back until qx_log_set_all_levels
 * raises them again. */
#ifndef QX_LOG_H
#define QX_LOG_H

#include <stdbool.h>
#include <stdint.h>

#include "qx_api.h"

/* [2] How many areas and levels the log has: areas 0 to 50, levels 0 to 8. */
#define QX_LOG_AREA_COUNT 51
#define QX_LOG_LEVEL_COUNT 9

/* The one area the library logs in. */
#define QX_LOG_GENERAL 14

/* [9] The levels, most severe first; an area's threshold lets its level and all below it
 * through. */
#define QX_LOG_EMERGENCY 0
#define QX_LOG_ALERT 1
#define QX_LOG_CRITICAL 2
#define QX_LOG_ERROR 3
#define QX_LOG_WARNING 4
#define QX_LOG_NOTICE 5
#define QX_LOG_INFO 6
#define QX_LOG_DEBUG 7
#define QX_LOG_VERBOSE 8

QX_BEGIN_DECLS

/* [2] The names of the levels and of the areas, as log lines show them ("[General:Warning]"). */
QX_API extern const char *const qx_log_level_names[QX_LOG_LEVEL_COUNT];
QX_API extern const char *const qx_log_area_names[QX_LOG_AREA_COUNT];
/* Per-area call-site thresholds: the most verbose level each area lets through; initially
 * Info, Warning for the audit areas (37, 39, 47, 48) and Debug for DEBUG (50). */
QX_API extern uint32_t qx_log_area_levels[QX_LOG_AREA_COUNT];
/* The most verbose level the sink writes out; initially QX_LOG_ALERT, so that nothing the
 * library logs is printed until a program raises it with qx_log_set_print_level. */
QX_API extern uint32_t qx_log_print_level;

/* Formats one line and writes "[area:level] text\n" to stderr when the print level admits it.
 * Returns the formatter's result when nothing is written, else the write's result. Areas and
 * levels outside the name tables are shown by number. */
QX_API int qx_log(uint32_t area, uint32_t level, const char *format, ...) QX_PRINTF(3, 4);

/* The call-site gate: true when the area's threshold admits the level. */
static inline bool qx_log_enabled(uint32_t area, uint32_t level) {
    return area < QX_LOG_AREA_COUNT && qx_log_area_levels[area] >= level;
}

/* Stores the area's threshold; ignores an area above 50 or a level above 8. */
QX_API void qx_log_set_area_level(uint32_t area, uint32_t level);
/* Sets all 51 thresholds; returns 0 and changes nothing for a level above 8, else 1. */
QX_API int qx_log_set_all_levels(uint32_t level);
/* Stores the sink's print level, unchecked. */
QX_API void qx_log_set_print_level(uint32_t level);
/* Logs "LOGFILE STARTED" at Info in General when General admits Info. */
QX_API void qx_log_start(void);
/* Hex-dump line callback: `user` points to {area, level}; logs the line there, ungated. */
QX_API int qx_log_line_cb(const char *line, void *user);

/* Called by every QX-BUG report just before the abort; does nothing (a breakpoint target). */
QX_API void qx_bug_hook(void);
/* Logs "QX-BUG at unit:line/func(): " (plus the condition text and two spaces when `cond` is
 * not null) at Critical in General when General admits it, calls the hook and aborts. */
QX_API QX_NORETURN void qx_bug_report(const char *unit, int line, const char *func,
                                      const char *cond);
/* Logs "QX-BADNESS at unit:line/func(): " followed by the formatted message at Warning in
 * General. Callers gate it with the call-site test (QX_BADNESS does). */
QX_API void qx_badness_report(const char *unit, int line, const char *func, const char *format, ...)
    QX_PRINTF(4, 5);

QX_END_DECLS

/* The unit named in fault reports; library sources define it before including this header. */
#ifndef QX_UNIT
#define QX_UNIT __FILE__
#endif

/* Call-site logging: nothing is evaluated unless the area admits the level. */
#define QX_LOG(area, level, ...)                                                                   \
    do {                                                                                           \
        if (qx_log_enabled((area), (level)))                                                       \
            qx_log((area), (level), __VA_ARGS__);                                                  \
    } while (0)

/* [3] Fault reports at a fixed line number: the line is part of the report's text, so report
 * sites whose lines are published keep them whatever the file's layout, and each says so. */
#define QX_BUG_AT(line) qx_bug_report(QX_UNIT, (line), __func__, (const char *)0)
#define QX_BUG_ON_AT(line, condition)                                                              \
    do {                                                                                           \
        if (__builtin_expect(!!(condition), 0))                                                    \
            qx_bug_report(QX_UNIT, (line), __func__, #condition);                                  \
    } while (0)
#define QX_BADNESS_AT(line, ...)                                                                   \
    do {                                                                                           \
        if (qx_log_enabled(QX_LOG_GENERAL, QX_LOG_WARNING))                                        \
            qx_badness_report(QX_UNIT, (line), __func__, __VA_ARGS__);                             \
    } while (0)

/* [3] The reports at the line they stand on. New checks use these, QX_BUG_ON above all: the
 * invariant and its enforcement in one place. */
#define QX_BUG() QX_BUG_AT(__LINE__)
#define QX_BUG_ON(condition) QX_BUG_ON_AT(__LINE__, condition)
#define QX_BADNESS(...) QX_BADNESS_AT(__LINE__, __VA_ARGS__)

#endif
