/* A program of a library user: frames a message on a ring buffer, reads it back and shows its
 * payload in the library's hex text. Built against an installed copy of the library. */
#include <qxmsg/init.h>
#include <qxmsg/malloc.h>
#include <qxmsg/msg.h>
#include <qxmsg/ringbuf.h>
#include <qxmsg/strutil.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    if (!qx_init(0))
        return 1;
    qx_ringbuf_t *rb = qx_ringbuf_new(0);
    qx_msg_t *sent = qx_msg_new(7);
    memcpy(sent->data, "hi", 2);
    sent->len = 2;
    int written = qx_msg_write_msg(rb, sent);
    qx_msg_free(sent);
    qx_msg_t *got = qx_msg_read_msg(rb);
    if (!got)
        return 1;
    char *hex = qx_hex_encode("consumer", got->data, got->len);
    printf("written %d, read cmd %u len %u payload %s\n", written, (unsigned)got->cmd,
           (unsigned)got->len, hex);
    qx_free(hex);
    qx_msg_free(got);
    qx_ringbuf_free(rb);
    qx_fini();
    return 0;
}
