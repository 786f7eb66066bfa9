/* A plain TCP relay for bench_tap: one thread, level-triggered epoll, one shared read buffer,
 * no listing, no counting, one read and one send per ready side and wake-up; what a send leaves
 * over waits in a copy of its own, and the side it came from is not read until it has gone. It
 * is the limit of a relay's hop: what the kernel's loopback and one more wake-up cost.
 *
 *   relay_plain TARGET_PORT PORT   prints "listening on 127.0.0.1 PORT"; ends on SIGINT/SIGTERM
 *
 * PORT 0 picks a free one (the echo services take their port last too). An end of file is passed on
 * as a half-close; an error or a reset closes both sides. */
#define _GNU_SOURCE
#include "plain_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

/* One side of a relayed connection; `left` holds what its peer sent and this side has not yet
 * taken. */
typedef struct side {
    int fd;
    struct side *peer;
    char *left;
    size_t left_len, left_at;
    int ended;         /* its end of file was read and passed on */
    struct side *dead; /* the next on the list freed after the wake-up, once it is closed */
} side_t;

static char buffer[256 * 1024];
static int epoll_fd;
static uint16_t target_port;
/* Sides closed in this wake-up: freed after it, as its later events may still name them. */
static side_t *dead;

/* A side is read while it has not ended and its peer holds nothing of it; written while it
 * holds bytes of its peer's. */
static void set_events(side_t *s) {
    uint32_t events = s->left ? EPOLLOUT : 0;
    if (!s->ended && !s->peer->left)
        events |= EPOLLIN;
    struct epoll_event ev = {.events = events, .data.ptr = s};
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, s->fd, &ev);
}

static void drop(side_t *s) {
    for (side_t *t = s; t; t = t == s ? s->peer : NULL) {
        close(t->fd);
        t->fd = -1;
        t->dead = dead;
        dead = t;
    }
}

static void bury(void) {
    while (dead) {
        side_t *next = dead->dead;
        free(dead->left);
        free(dead);
        dead = next;
    }
}

/* Sends to `to` from `at`; keeps what it does not take. Returns -1 when it is gone. */
static int put(side_t *to, const char *at, size_t n) {
    return plain_put(to->fd, at, n, &to->left, &to->left_len, &to->left_at);
}

/* Moves what one event on side `s` lets move; -1 once the connection is gone. */
static int serve(side_t *s, uint32_t ready) {
    side_t *peer = s->peer;
    if (s->left) {
        char *old = s->left;
        s->left = NULL;
        const int r = put(s, old + s->left_at, s->left_len - s->left_at);
        free(old);
        if (r < 0)
            return -1;
        if (!s->left) {
            if (peer->ended)
                shutdown(s->fd, SHUT_WR);
            set_events(peer); /* its reading resumes */
        }
        set_events(s);
    }
    if (s->ended && (ready & (EPOLLHUP | EPOLLERR)))
        return -1; /* nothing more will come, and nothing can be read to see it */
    if (!(ready & (EPOLLIN | EPOLLHUP | EPOLLERR)) || s->ended || peer->left)
        return 0;
    const ssize_t n = read(s->fd, buffer, sizeof buffer);
    if (n < 0 && errno == EAGAIN)
        return 0;
    if (n < 0)
        return -1;
    if (n == 0) {
        s->ended = 1;
        if (peer->ended)
            return -1; /* both directions are done */
        if (!peer->left)
            shutdown(peer->fd, SHUT_WR);
        set_events(s);
        return 0;
    }
    if (put(peer, buffer, (size_t)n) < 0)
        return -1;
    if (peer->left) {
        set_events(peer);
        set_events(s);
    }
    return 0;
}

/* The connect blocks: on loopback it is answered at once, and this relay is a limit, not a
 * tool. */
static void accepted(int epoll_set, int client) {
    (void)epoll_set; /* it is epoll_fd */
    const int one = 1;
    const struct sockaddr_in to = plain_loopback(target_port);
    const int target = socket(AF_INET, SOCK_STREAM, 0);
    if (target < 0 || connect(target, (const struct sockaddr *)&to, sizeof to) != 0 ||
        fcntl(target, F_SETFL, O_NONBLOCK) != 0) {
        if (target >= 0)
            close(target);
        close(client);
        return;
    }
    side_t *a = calloc(1, sizeof *a), *b = calloc(1, sizeof *b);
    a->fd = client;
    b->fd = target;
    a->peer = b;
    b->peer = a;
    for (side_t *s = a; s; s = s == a ? b : NULL) {
        setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = s};
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s->fd, &ev);
    }
}

static void ready(int epoll_set, void *tag, uint32_t events) {
    (void)epoll_set; /* it is epoll_fd */
    side_t *s = tag;
    if (s->fd >= 0 && serve(s, events) < 0)
        drop(s);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: relay_plain TARGET_PORT PORT\n");
        return 2;
    }
    target_port = (uint16_t)atoi(argv[1]);
    int listen_fd;
    epoll_fd = plain_listen("relay_plain", (uint16_t)atoi(argv[2]), &listen_fd);
    if (epoll_fd < 0)
        return 1;
    return plain_run(epoll_fd, listen_fd, (plain_calls_t){accepted, ready, bury});
}
