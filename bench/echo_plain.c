/* A plain byte echo for the end-to-end benchmarks: one thread, epoll, one shared read buffer,
 * no framing, one read and one write per wake-up (a read that fills the buffer is followed by
 * another); what a write leaves over waits in a per-connection copy, and the connection is not
 * read until it has gone. It is the limit: what the kernel's loopback costs.
 *
 *   echo_plain PORT      prints "listening on 127.0.0.1 PORT"; ends on SIGINT/SIGTERM */
#define _GNU_SOURCE
#include "plain_loop.h"

#include <errno.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

typedef struct conn {
    int fd;
    char *left; /* bytes a write did not take, or null */
    size_t left_len, left_at;
} conn_t;

static char buffer[256 * 1024];

static void set_events(int epoll_fd, conn_t *c) {
    struct epoll_event ev = {.events = c->left ? EPOLLOUT : EPOLLIN, .data.ptr = c};
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c->fd, &ev);
}

static void drop(conn_t *c) {
    close(c->fd);
    free(c->left);
    free(c);
}

/* Writes from `at`; keeps what the socket does not take. Returns -1 when the peer is gone. */
static int put(conn_t *c, const char *at, size_t n) {
    return plain_put(c->fd, at, n, &c->left, &c->left_len, &c->left_at);
}

static void serve(int epoll_fd, void *tag, uint32_t ready) {
    conn_t *c = tag;
    if (c->left) {
        char *old = c->left;
        c->left = NULL;
        const int r = put(c, old + c->left_at, c->left_len - c->left_at);
        free(old);
        if (r < 0) {
            drop(c);
            return;
        }
        set_events(epoll_fd, c);
        if (c->left)
            return;
    }
    if (!(ready & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        return;
    for (;;) {
        const ssize_t n = read(c->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0 || put(c, buffer, (size_t)n) < 0) {
            drop(c);
            return;
        }
        if (c->left) {
            set_events(epoll_fd, c);
            return;
        }
        if ((size_t)n < sizeof buffer)
            return; /* the socket is empty, or nearly: epoll says when more comes */
    }
}

static void accepted(int epoll_fd, int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn_t *c = calloc(1, sizeof *c);
    c->fd = fd;
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: echo_plain PORT\n");
        return 2;
    }
    int listen_fd;
    const int epoll_fd = plain_listen("echo_plain", (uint16_t)atoi(argv[1]), &listen_fd);
    if (epoll_fd < 0)
        return 1;
    return plain_run(epoll_fd, listen_fd, (plain_calls_t){accepted, serve, NULL});
}
