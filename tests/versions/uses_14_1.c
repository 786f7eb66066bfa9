/* Writes one line through qx_ringbuf_write_fd, the first function of 14.1. */
#include <qxmsg/ringbuf.h>

int main(void) {
    static const char line[] = "written by 14.1\n";
    qx_ringbuf_t *rb = qx_ringbuf_new(0);
    qx_ringbuf_write(rb, line, sizeof line - 1);
    const int written = qx_ringbuf_write_fd(rb, 1);
    qx_ringbuf_free(rb);
    return written == (int)(sizeof line - 1) ? 0 : 1;
}
