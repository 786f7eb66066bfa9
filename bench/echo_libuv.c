/* The echo service of examples/echo written on libuv, for the end-to-end benchmark, the way a
 * good libuv user writes it: a 256 KiB read buffer per connection that libuv reads into, every
 * run of whole frames sent with uv_try_write straight from that buffer, what the socket does not
 * take queued with uv_write (a copy, since the buffer is reused), and reading stopped while more
 * than 1 MiB is queued. The same framing as the library's service: a 6-byte header, at most
 * 32768 payload bytes, a broken frame dropped whole once all of it has come.
 *
 *   echo_libuv PORT      prints "listening on 127.0.0.1 PORT"; ends on SIGINT/SIGTERM */
#include <uv.h>

#include <arpa/inet.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define HEADER_LEN 6
#define MAX_LEN 32768
#define READ_BUFFER (256 * 1024) /* holds the longest frame a header can announce, and more */
#define OUTPUT_BOUND (1u << 20)

typedef struct conn {
    uv_tcp_t tcp; /* first: the handle's address is the connection's */
    char *buf;    /* the read buffer, from the first read on */
    size_t used;  /* bytes in it: the front of a frame that has not come whole */
    bool reading;
} conn_t;

/* Bytes that uv_try_write did not take, waiting in libuv's write queue. */
typedef struct queued {
    uv_write_t req;
    char bytes[];
} queued_t;

static void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf);

static void on_close(uv_handle_t *handle) {
    conn_t *c = (conn_t *)handle;
    free(c->buf);
    free(c);
}

static void drop(conn_t *c) {
    if (!uv_is_closing((uv_handle_t *)&c->tcp))
        uv_close((uv_handle_t *)&c->tcp, on_close);
}

static void on_alloc(uv_handle_t *handle, size_t suggested, uv_buf_t *buf) {
    (void)suggested;
    conn_t *c = (conn_t *)handle;
    if (!c->buf)
        c->buf = malloc(READ_BUFFER);
    *buf = uv_buf_init(c->buf ? c->buf + c->used : NULL, c->buf ? READ_BUFFER - c->used : 0);
}

static void on_written(uv_write_t *req, int status) {
    conn_t *c = (conn_t *)req->handle;
    free(req);
    if (status < 0) {
        drop(c);
        return;
    }
    if (!c->reading && uv_stream_get_write_queue_size((uv_stream_t *)&c->tcp) <= OUTPUT_BOUND &&
        !uv_is_closing((uv_handle_t *)&c->tcp) &&
        uv_read_start((uv_stream_t *)&c->tcp, on_alloc, on_read) == 0)
        c->reading = true;
}

/* Sends n bytes: straight from the buffer while the socket takes them, the rest queued. */
static bool send_bytes(conn_t *c, const char *p, size_t n) {
    uv_buf_t b = uv_buf_init((char *)p, (unsigned)n);
    const int sent = uv_try_write((uv_stream_t *)&c->tcp, &b, 1);
    if (sent < 0 && sent != UV_EAGAIN)
        return false;
    if (sent > 0) {
        p += sent;
        n -= (size_t)sent;
    }
    if (n == 0)
        return true;
    queued_t *q = malloc(sizeof *q + n);
    if (!q)
        return false;
    memcpy(q->bytes, p, n);
    b = uv_buf_init(q->bytes, (unsigned)n);
    if (uv_write(&q->req, (uv_stream_t *)&c->tcp, &b, 1, on_written) != 0) {
        free(q);
        return false;
    }
    return true;
}

/* Echoes every whole frame at the front of the buffer, each run of them in one send, and keeps
 * what is left (the front of a frame) at the buffer's start. */
static bool answer(conn_t *c) {
    size_t at = 0, run = 0;
    while (c->used - at >= HEADER_LEN) {
        const uint8_t *h = (const uint8_t *)c->buf + at;
        const size_t frame = HEADER_LEN + ((size_t)h[4] << 8 | h[5]);
        if (c->used - at < frame)
            break;
        if (frame - HEADER_LEN > MAX_LEN) {
            if (at > run && !send_bytes(c, c->buf + run, at - run))
                return false;
            run = at + frame;
        }
        at += frame;
    }
    if (at > run && !send_bytes(c, c->buf + run, at - run))
        return false;
    memmove(c->buf, c->buf + at, c->used - at);
    c->used -= at;
    return true;
}

static void on_shutdown(uv_shutdown_t *req, int status) {
    (void)status;
    drop((conn_t *)req->handle);
    free(req);
}

static void on_read(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf) {
    (void)buf;
    conn_t *c = (conn_t *)stream;
    if (nread == UV_EOF) {
        /* What was whole is answered; the writes still queued go out before the close. */
        uv_read_stop(stream);
        c->reading = false;
        uv_shutdown_t *req = malloc(sizeof *req);
        if (!req || uv_shutdown(req, stream, on_shutdown) != 0) {
            free(req);
            drop(c);
        }
        return;
    }
    if (nread < 0) {
        drop(c);
        return;
    }
    c->used += (size_t)nread;
    if (!answer(c)) {
        drop(c);
        return;
    }
    if (uv_stream_get_write_queue_size(stream) > OUTPUT_BOUND) {
        uv_read_stop(stream);
        c->reading = false;
    }
}

static void on_connection(uv_stream_t *server, int status) {
    if (status < 0)
        return;
    conn_t *c = calloc(1, sizeof *c);
    if (!c)
        return;
    uv_tcp_init(server->loop, &c->tcp);
    c->tcp.data = c;
    if (uv_accept(server, (uv_stream_t *)&c->tcp) != 0) {
        drop(c);
        return;
    }
    uv_tcp_nodelay(&c->tcp, 1);
    c->reading = uv_read_start((uv_stream_t *)&c->tcp, on_alloc, on_read) == 0;
}

static void on_signal(uv_signal_t *handle, int signum) {
    (void)signum;
    uv_stop(handle->loop);
}

static void close_handle(uv_handle_t *handle, void *arg) {
    (void)arg;
    if (uv_is_closing(handle))
        return;
    /* Connections are the only handles with data of their own to free. */
    uv_close(handle, handle->type == UV_TCP && handle->data ? on_close : NULL);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: echo_libuv PORT\n");
        return 2;
    }
    uv_loop_t *loop = uv_default_loop();
    uv_tcp_t server;
    uv_tcp_init(loop, &server);
    server.data = NULL;
    struct sockaddr_in addr;
    uv_ip4_addr("127.0.0.1", atoi(argv[1]), &addr);
    int addr_len = sizeof addr;
    int r = uv_tcp_bind(&server, (const struct sockaddr *)&addr, 0);
    if (r == 0)
        r = uv_listen((uv_stream_t *)&server, SOMAXCONN, on_connection);
    if (r == 0)
        r = uv_tcp_getsockname(&server, (struct sockaddr *)&addr, &addr_len);
    if (r != 0) {
        fprintf(stderr, "echo_libuv: listen: %s\n", uv_strerror(r));
        return 1;
    }
    uv_signal_t term, intr;
    uv_signal_init(loop, &term);
    uv_signal_init(loop, &intr);
    term.data = intr.data = NULL;
    uv_signal_start(&term, on_signal, SIGTERM);
    uv_signal_start(&intr, on_signal, SIGINT);
    printf("listening on 127.0.0.1 %u\n", (unsigned)ntohs(addr.sin_port));
    fflush(stdout);
    uv_run(loop, UV_RUN_DEFAULT);
    uv_walk(loop, close_handle, NULL);
    uv_run(loop, UV_RUN_DEFAULT);
    uv_loop_close(loop);
    return 0;
}
