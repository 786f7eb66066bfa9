/* The echo service of examples/echo written on libevent's bufferevents, for the end-to-end
 * benchmark: the same framing (6-byte header, at most 32768 payload bytes, a broken frame
 * dropped whole), each message taken out of the input evbuffer into one reused record and
 * framed again onto the output evbuffer, the same output bound with reading paused above it.
 *
 *   echo_libevent PORT      prints "listening on 127.0.0.1 PORT"; ends on SIGINT/SIGTERM */
#define _GNU_SOURCE
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#define HEADER_LEN 6
#define MAX_LEN 32768
#define OUTPUT_BOUND (1u << 20)

static uint8_t record[HEADER_LEN + MAX_LEN];

static void on_read(struct bufferevent *bev, void *arg);

/* Answers every whole message while the output stays within its bound. */
static void answer(struct bufferevent *bev) {
    struct evbuffer *in = bufferevent_get_input(bev);
    struct evbuffer *out = bufferevent_get_output(bev);
    while (evbuffer_get_length(out) <= OUTPUT_BOUND) {
        uint8_t header[HEADER_LEN];
        if (evbuffer_copyout(in, header, HEADER_LEN) < HEADER_LEN)
            break;
        const uint32_t len = (uint32_t)header[4] << 8 | header[5];
        if (evbuffer_get_length(in) < HEADER_LEN + len)
            break;
        if (len > MAX_LEN) {
            evbuffer_drain(in, HEADER_LEN + len);
            continue;
        }
        evbuffer_remove(in, record, HEADER_LEN + len);
        evbuffer_add(out, record, HEADER_LEN + len);
    }
    if (evbuffer_get_length(out) > OUTPUT_BOUND)
        bufferevent_disable(bev, EV_READ);
}

static void on_read(struct bufferevent *bev, void *arg) {
    (void)arg;
    answer(bev);
}

/* The output drained: read again, and answer what waited. */
static void on_write(struct bufferevent *bev, void *arg) {
    (void)arg;
    bufferevent_enable(bev, EV_READ);
    answer(bev);
}

static void on_event(struct bufferevent *bev, short what, void *arg) {
    (void)arg;
    if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR))
        bufferevent_free(bev);
}

static void on_accept(struct evconnlistener *listener, evutil_socket_t fd, struct sockaddr *addr,
                      int len, void *arg) {
    (void)listener;
    (void)addr;
    (void)len;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct bufferevent *bev = bufferevent_socket_new(arg, fd, BEV_OPT_CLOSE_ON_FREE);
    bufferevent_setcb(bev, on_read, on_write, on_event, NULL);
    bufferevent_setwatermark(bev, EV_READ, 0, 256 * 1024);
    /* libevent reads 4 KiB and writes 16 KiB a call unless told more: the same 256 KiB a call
     * as the library's service. */
    bufferevent_set_max_single_read(bev, 256 * 1024);
    bufferevent_set_max_single_write(bev, 256 * 1024);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
}

static void on_signal(evutil_socket_t sig, short what, void *base) {
    (void)sig;
    (void)what;
    event_base_loopexit(base, NULL);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: echo_libevent PORT\n");
        return 2;
    }
    struct event_base *base = event_base_new();
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)atoi(argv[1]));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct evconnlistener *listener =
        evconnlistener_new_bind(base, on_accept, base, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE,
                                SOMAXCONN, (struct sockaddr *)&addr, sizeof addr);
    if (!listener) {
        perror("echo_libevent: listen");
        return 1;
    }
    struct event *term = evsignal_new(base, SIGTERM, on_signal, base);
    struct event *intr = evsignal_new(base, SIGINT, on_signal, base);
    event_add(term, NULL);
    event_add(intr, NULL);
    socklen_t addr_len = sizeof addr;
    getsockname(evconnlistener_get_fd(listener), (struct sockaddr *)&addr, &addr_len);
    printf("listening on 127.0.0.1 %u\n", (unsigned)ntohs(addr.sin_port));
    fflush(stdout);
    event_base_dispatch(base);
    event_free(term);
    event_free(intr);
    evconnlistener_free(listener);
    event_base_free(base);
    return 0;
}
