// Library start-up and shut-down: the flags, and the fixed order in which the units start
// (allocator hook, lists, chunk pool, message pool) and stop (the reverse). Neither routine
// locks; no other library call may run while one of them does.
#define QX_UNIT "init"
#include <qxmsg/init.h>

#include <qxmsg/list.h>
#include <qxmsg/log.h>
#include <qxmsg/malloc.h>
#include <qxmsg/msg.h>
#include <qxmsg/ringbuf.h>

namespace {

int start_chunk_pool() {
    return qx_ringbuf_pool_init(0);
}

// Start-up steps in order; the first that returns 0 stops the sequence.
constexpr int (*kStartSteps[])() = {qx_malloc_init, qx_list_init, start_chunk_pool,
                                    qx_msg_pool_init};

} // namespace

extern "C" {

uint32_t qx_init_flags = 0;

int qx_init(uint32_t flags) {
    qx_init_flags = flags;
    if (flags & QX_INIT_LOG_ERROR)
        qx_log_set_all_levels(QX_LOG_ERROR);
    for (auto step : kStartSteps) {
        if (!step()) {
            // Every unit's shut-down copes with a unit that never started.
            qx_fini();
            return 0;
        }
    }
    return 1;
}

void qx_fini(void) {
    qx_msg_pool_fini();
    qx_ringbuf_pool_drain();
    qx_list_fini();
    qx_malloc_fini();
}

} // extern "C"
