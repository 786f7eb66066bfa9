/* qxecho: a framed-message echo service. Every message a peer sends comes back as one message
 * with the same command and payload. This file is what is particular to an echo: the answer
 * step, which takes whole frames from a connection's input ring and puts the replies on its
 * output ring, and the command line. service.c holds what every such service needs: one thread
 * on epoll, the listener, each connection's rings, and its limits.
 *
 *   qxecho [OPTION VALUE]... [--record] PORT [ADDRESS]
 *
 * PORT 0 takes any free port; ADDRESS (numeric IPv4 or IPv6) defaults to 127.0.0.1. It prints
 * "listening on ADDRESS PORT" once it accepts connections, a status line on SIGUSR1, and ends
 * with status 0 on SIGINT or SIGTERM.
 *
 * Each connection has an input ring, filled by one qx_ringbuf_read_fd_once per wake-up, and an
 * output ring drained with qx_ringbuf_write_fd; epoll is told only when what a connection waits
 * for changes. Two ways to answer, for two kinds of service:
 *
 * - By default, frames are passed on unread, as an echo, a relay or a router does: the run of
 *   whole frames at the front of the input is measured from their headers in place
 *   (qx_msg_frames_len). When it is all the input holds and nothing waits on the output, it is
 *   sent straight from the input; else it is moved onto the output (qx_ringbuf_move), which
 *   hands whole chunks over. Either way a payload byte is copied at most once.
 * - With --record, each message is read into the one record the service reuses
 *   (qx_msg_read_msg_into) and framed onto the output from it (qx_msg_write_msg): the shape of
 *   a service that must look inside its messages, at two copies of each payload byte.
 *
 * What it does at each limit:
 *
 * - Output: a connection whose output holds more than --output-bound KiB (1024) is not read
 *   until its peer takes some, so a peer that never reads holds at most that plus one reply.
 * - Budget: the bytes all connections hold (input, output, tails) have a budget, --budget MiB
 *   (64). While it is spent, a connection holding more than an even share of it (the budget
 *   over the open connections) is not read, and the others read at most up to that share, so
 *   heavy peers never stop the service and the total stays within about twice the budget.
 *   Those held back are read again once the total is under the budget.
 * - Partial frames: an incomplete frame of up to 64 bytes (a header that trickles in) waits
 *   between reads in the connection's own small buffer, and the ring's chunk goes back to the
 *   pool, so such a peer costs well under a kilobyte. A connection that has held the same
 *   incomplete frame for --frame-timeout seconds (30) is closed; 0 never closes.
 * - Idle: with --idle-timeout seconds (0: never), a connection with no byte read or written for
 *   that long is closed. Both timeouts keep connections on a list ordered by deadline, so a
 *   timer costs O(1) per event and the service sleeps in epoll_wait until the earliest one.
 * - Broken frames: a header announcing more than 32768 payload bytes means the peer is out of
 *   step. The frames before it are answered and nothing after it is: the service shuts its
 *   side (the peer reads the answers, then the end of the stream) and drops what the peer
 *   still sends until the peer closes, for at most --frame-timeout seconds (closing at once
 *   when that is 0, which may reset the connection before the answers arrive).
 * - Connections: past --max-connections (16384) open at once, a new one is accepted and closed
 *   at once. At the descriptor limit (EMFILE) a new one is accepted with a descriptor kept in
 *   reserve and closed, so the open connections go on being served and signals answered (had
 *   the reserve not come back, it would stop accepting until a connection closes). When the
 *   kernel is short of memory for a new socket (ENOMEM, ENOBUFS), or refuses it (EPERM), the
 *   listener is not watched for 100 ms, so the service never spins on a failing accept.
 * - Memory: empty rings give their chunk back, the pool keeps at most 17 free chunks.
 * - Status: "connections N chunks N max_chunks N pool N limit N buffered N paused N shed N
 *   refused N timed_out N out_of_step N status_dropped N accept_pauses N": open connections,
 *   chunks their rings hold, the most one connection holds, free chunks pooled and the pool's
 *   limit; bytes buffered, connections held back by the budget; connections shed at the
 *   descriptor limit, refused past the most connections, closed for a timeout and for a broken
 *   frame; status lines dropped; pauses of accepting for want of memory. SIGPIPE is ignored
 *   and standard output, when a pipe or a socket, is non-blocking: a line the output cannot
 *   take whole is dropped and counted. */
#include "service.h"

#include <qxmsg/msg.h>

#include <stdio.h>
#include <string.h>

/* Why a run of whole frames ended: at a broken header, at a whole frame whose reply did not
 * fit, or at the end of the input or an incomplete frame. */
static answer_stop_t why_run_ended(qx_ringbuf_t *in, bool broken) {
    return broken ? ANSWER_BROKEN : qx_msg_have_msg(in) ? ANSWER_NEED_ROOM : ANSWER_NEED_INPUT;
}

/* Echoes whole frames unread: the run that fits is found from the headers in place. When it
 * is all the input holds and nothing waits on the output (the common case), it stays where it
 * is and the service sends it from the input; else its chunks go over from the input ring to
 * the output ring. Either way a payload byte is copied at most once (where a frame ends inside
 * a chunk). The path for a service that forwards or echoes. */
static answer_stop_t answer_by_moving(qx_ringbuf_t *in, qx_ringbuf_t *out, uint32_t room,
                                      uint32_t *frames, uint32_t *as_is) {
    bool broken;
    const uint32_t run = qx_msg_frames_len(in, room, frames, &broken);
    if (run == qx_ringbuf_used(in) && qx_ringbuf_used(out) == 0) {
        *as_is = run; /* nothing follows the run, so the input is answered to its end */
        return ANSWER_NEED_INPUT;
    }
    qx_ringbuf_move(out, in, run);
    return why_run_ended(in, broken);
}

/* Reads each whole message of the run into one record, where a service looks inside it, and
 * frames the record onto the output: each payload byte is copied twice. */
static answer_stop_t answer_by_record(qx_ringbuf_t *in, qx_ringbuf_t *out, uint32_t room,
                                      uint32_t *frames, uint32_t *as_is) {
    (void)as_is;            /* its replies are on the output */
    static qx_msg_t record; /* static: 32 KiB */
    bool broken;
    qx_msg_frames_len(in, room, frames, &broken);
    for (uint32_t i = 0; i < *frames; i++) {
        qx_msg_read_msg_into(in, &record); /* whole and well-formed: the run says so */
        qx_msg_write_msg(out, &record);    /* fits: the run's replies fit in room */
    }
    return why_run_ended(in, broken);
}

/* The usage on standard output for --help (status 0), else on standard error (status 2). */
static int usage(bool asked) {
    fprintf(asked ? stdout : stderr,
            "usage: qxecho [OPTION VALUE]... [--record] PORT [ADDRESS]\n"
            "  PORT 0 takes any free port; ADDRESS defaults to 127.0.0.1\n"
            "  --max-connections N  connections open at once; past it new ones are closed (%d)\n"
            "  --budget MIB         bytes buffered across connections; while spent, those\n"
            "                       holding most are not read (%d)\n"
            "  --output-bound KIB   output a connection holds before it is not read (%d)\n"
            "  --frame-timeout S    an incomplete frame held this long closes its connection;\n"
            "                       0: never (%d)\n"
            "  --idle-timeout S     no byte either way this long closes a connection; 0: never "
            "(%d)\n"
            "  --record             read each message into a record before answering it\n",
            SERVICE_MAX_CONNECTIONS, SERVICE_BUDGET_MIB, SERVICE_OUTPUT_BOUND_KIB,
            SERVICE_FRAME_TIMEOUT_S, SERVICE_IDLE_TIMEOUT_S);
    return asked ? 0 : 2;
}

int main(int argc, char **argv) {
    service_limits_t limits = service_default_limits();
    service_answer_fn answer = answer_by_moving;
    const char *positional[2];
    int count = 0;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--", 2) != 0 && count < 2)
            positional[count++] = argv[i];
        else if (strcmp(argv[i], "--record") == 0)
            answer = answer_by_record;
        else if (strcmp(argv[i], "--help") == 0)
            return usage(true);
        else if (i + 1 < argc && service_set_limit(&limits, argv[i], argv[i + 1]))
            i++;
        else
            return usage(false);
    }
    if (count == 0)
        return usage(false);
    return service_run(count == 2 ? positional[1] : "127.0.0.1", positional[0], &limits, answer);
}
