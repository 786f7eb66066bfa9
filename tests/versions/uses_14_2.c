/* Writes one line through the functions 14.2 added: it reads the line from a pipe with
 * qx_ringbuf_read_fd_once, counts it as one frame with qx_msg_frames_len, checks it with
 * qx_ringbuf_peek_at and moves it to a second buffer with qx_ringbuf_move. */
#include <qxmsg/msg.h>
#include <qxmsg/ringbuf.h>

#include <string.h>
#include <unistd.h>

int main(void) {
    /* One frame: command 1, 16 payload bytes. */
    static const char frame[] = "\0\0\0\1\0\20written by 14.2\n";
    const int frame_len = (int)(sizeof frame - 1);
    int fds[2];
    if (pipe(fds) != 0 || write(fds[1], frame, (size_t)frame_len) != frame_len)
        return 1;
    qx_ringbuf_t *in = qx_ringbuf_new(0);
    qx_ringbuf_t *out = qx_ringbuf_new(0);
    uint32_t frames = 0;
    char text[16];
    int ok = qx_ringbuf_read_fd_once(in, fds[0]) == frame_len &&
             qx_msg_frames_len(in, UINT32_MAX, &frames, NULL) == (uint32_t)frame_len &&
             frames == 1 && qx_ringbuf_peek_at(in, 6, text, sizeof text) == sizeof text &&
             memcmp(text, frame + 6, sizeof text) == 0 &&
             qx_ringbuf_move(out, in, UINT32_MAX) == (uint32_t)frame_len;
    qx_ringbuf_skip(out, 6);
    ok = ok && qx_ringbuf_write_fd(out, 1) == (int)sizeof text;
    qx_ringbuf_free(in);
    qx_ringbuf_free(out);
    return ok ? 0 : 1;
}
