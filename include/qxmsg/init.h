/* Library start-up and shut-down: the flags and the order in which the units start. */
#ifndef QX_INIT_H
#define QX_INIT_H

#include <stdint.h>

#include "qx_api.h"

/* Bit 0: message records come from the message pool. */
#define QX_INIT_MSG_POOL 0x1u
/* Bit 1: stored in qx_init_flags and read by no unit; the Python module passes it. */
#define QX_INIT_RESERVED 0x2u
/* Bit 2: every log area's threshold drops to Error before any unit starts. */
#define QX_INIT_LOG_ERROR 0x4u

QX_BEGIN_DECLS

/* The flags of the last start-up; 0 before the first. */
QX_API extern uint32_t qx_init_flags;

/* Stores the flags and starts the units in order. Returns 1 when all started; after a failure
 * shuts everything down again and returns 0. */
QX_API int qx_init(uint32_t flags);
/* Shuts every unit down, in reverse order of start-up. */
QX_API void qx_fini(void);

QX_END_DECLS

#endif
