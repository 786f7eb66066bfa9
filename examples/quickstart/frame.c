/* Quick start in C: one message framed onto a pipe, as one process sends it to another, and
 * read back from the pipe whole. */
#include <qxmsg/init.h>
#include <qxmsg/log.h>
#include <qxmsg/msg.h>
#include <qxmsg/ringbuf.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void) {
    int fds[2];
    if (!qx_init(0) || pipe(fds) != 0)
        return 1;
    /* The log starts shut: each area lets Info through, but the sink prints only Alert. Open
     * both gates to Warning so that the library's QX-BUG and QX-BADNESS reports reach
     * standard error. */
    qx_log_set_all_levels(QX_LOG_WARNING);
    qx_log_set_print_level(QX_LOG_WARNING);

    /* Sending: a record with command 7 and its payload, framed into a buffer that goes out on
     * the descriptor. */
    qx_msg_t *msg = qx_msg_new(7);
    memcpy(msg->data, "hello", 5);
    msg->len = 5;
    qx_ringbuf_t *out = qx_ringbuf_new(0);
    qx_msg_write_msg(out, msg);
    qx_ringbuf_write_fd(out, fds[1]);
    close(fds[1]); /* the sender is done: the reader meets the end after the message */
    qx_msg_free(msg);

    /* Receiving: what the descriptor has, into a buffer; a whole message comes out of it. */
    qx_ringbuf_t *in = qx_ringbuf_new(0);
    qx_ringbuf_read_fd(in, fds[0]);
    qx_msg_t *got = qx_msg_read_msg(in);
    if (!got)
        return 1;
    printf("cmd %u, %u bytes: %.*s\n", (unsigned)got->cmd, (unsigned)got->len, (int)got->len,
           (const char *)got->data);

    close(fds[0]);
    qx_msg_free(got);
    qx_ringbuf_free(in);
    qx_ringbuf_free(out);
    qx_fini();
    return 0;
}
