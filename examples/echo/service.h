/* The part of the echo service that any framed-message service over TCP needs and that does not
 * depend on what it answers: the listener, one thread on epoll, each connection's input and
 * output rings, and what the service does at each of its limits (descriptors, connections,
 * buffered bytes, output per connection, time). A service gives it one function, the answer
 * step, that takes whole frames from a connection's input and puts replies on its output. */
#ifndef QXECHO_SERVICE_H
#define QXECHO_SERVICE_H

#include <qxmsg/ringbuf.h>

#include <stdbool.h>
#include <stdint.h>

/* The defaults of the limits, as the usage names them. */
#define SERVICE_MAX_CONNECTIONS 16384
#define SERVICE_BUDGET_MIB 64
#define SERVICE_OUTPUT_BOUND_KIB 1024
#define SERVICE_FRAME_TIMEOUT_S 30
#define SERVICE_IDLE_TIMEOUT_S 0

typedef struct service_limits {
    uint32_t max_connections; /* open at once; past it new ones are closed at once */
    uint64_t budget;          /* bytes buffered across all connections */
    uint32_t output_bound;    /* output bytes a connection holds before it is not read */
    uint32_t frame_timeout_s; /* an incomplete frame held longer closes its connection */
    uint32_t idle_timeout_s;  /* no byte either way for this long closes it; 0: never */
} service_limits_t;

/* Why an answer step stopped. */
typedef enum answer_stop {
    ANSWER_NEED_INPUT, /* the input is empty or its front frame is incomplete */
    ANSWER_NEED_ROOM,  /* the next reply would pass the room it was given */
    ANSWER_BROKEN      /* the front frame is broken: the peer is out of step */
} answer_stop_t;

/* Answers whole frames from the front of in onto out while their replies fit in room bytes of
 * out (room is 0, or enough for the largest frame); stores the frames taken in *frames. Frames
 * that are their own replies (an echo's) may instead stay where they are, when out is empty and
 * they are all that in holds: the step then stores their bytes in *as_is (0 before the call)
 * and the service sends them straight from in. */
typedef answer_stop_t (*service_answer_fn)(qx_ringbuf_t *in, qx_ringbuf_t *out, uint32_t room,
                                           uint32_t *frames, uint32_t *as_is);

/* The defaults above. */
service_limits_t service_default_limits(void);
/* Sets the limit that the option --name names from its text; false for an unknown name or a
 * value that is not a whole number in range. */
bool service_set_limit(service_limits_t *limits, const char *name, const char *value);
/* Listens on ADDRESS (numeric IPv4 or IPv6) and PORT (0: any free one), prints "listening on
 * ADDRESS PORT" and serves until SIGINT or SIGTERM; returns the exit status. */
int service_run(const char *address, const char *port, const service_limits_t *limits,
                service_answer_fn answer);

#endif
