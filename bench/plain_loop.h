/* What the plain loopback programs of the end-to-end benchmarks (echo_plain, relay_plain)
 * share: a listening socket on 127.0.0.1 that says its port once it accepts, in one epoll set
 * with a signalfd that ends the program on SIGINT or SIGTERM, and the loop that waits on it; and a
 * send that keeps a copy of what the socket does not take. */
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

/* The tags of the listening socket's and the signalfd's events. */
static int plain_listen_tag, plain_signal_tag;

static inline struct sockaddr_in plain_loopback(uint16_t port) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

/* Listens on 127.0.0.1:port (0: a free one) with a non-blocking socket, blocks SIGINT and
 * SIGTERM for the signalfd, and prints "listening on 127.0.0.1 PORT". Returns the epoll set
 * that watches both (events tagged &plain_listen_tag, &plain_signal_tag), the listening socket
 * in *listen_fd; -1 after saying why on standard error, `name` first. */
static inline int plain_listen(const char *name, uint16_t port, int *listen_fd) {
    *listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(*listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = plain_loopback(port);
    socklen_t addr_len = sizeof addr;
    if (bind(*listen_fd, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        listen(*listen_fd, SOMAXCONN) != 0 ||
        getsockname(*listen_fd, (struct sockaddr *)&addr, &addr_len) != 0) {
        fprintf(stderr, "%s: listen: %s\n", name, strerror(errno));
        return -1;
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigprocmask(SIG_BLOCK, &mask, NULL);
    const int signal_fd = signalfd(-1, &mask, SFD_NONBLOCK);
    const int epoll_fd = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = &plain_listen_tag};
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, *listen_fd, &ev);
    ev.data.ptr = &plain_signal_tag;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, signal_fd, &ev);
    printf("listening on 127.0.0.1 %u\n", (unsigned)ntohs(addr.sin_port));
    fflush(stdout);
    return epoll_fd;
}

/* Sends n bytes from `at` on a non-blocking socket as far as it takes them; what it does not
 * take is copied into a block of its own, *left (*left_len bytes, *left_at 0). Returns -1 when
 * the peer is gone. */
static inline int plain_put(int fd, const char *at, size_t n, char **left, size_t *left_len,
                            size_t *left_at) {
    while (n > 0) {
        const ssize_t w = send(fd, at, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EAGAIN)
            break;
        if (w < 0)
            return -1;
        at += w;
        n -= (size_t)w;
    }
    if (n == 0)
        return 0;
    *left = malloc(n);
    memcpy(*left, at, n);
    *left_len = n;
    *left_at = 0;
    return 0;
}

/* What the loop calls: with each connection accepted (non-blocking), with each event of any
 * other descriptor (its epoll tag and events), and after each wake-up's events (may be NULL). */
typedef struct plain_calls {
    void (*accepted)(int epoll_fd, int fd);
    void (*ready)(int epoll_fd, void *tag, uint32_t events);
    void (*done)(void);
} plain_calls_t;

/* Serves the epoll set that plain_listen made until SIGINT or SIGTERM; returns 0 then. */
static inline int plain_run(int epoll_fd, int listen_fd, plain_calls_t calls) {
    for (;;) {
        struct epoll_event events[256];
        const int n = epoll_wait(epoll_fd, events, 256, -1);
        for (int i = 0; i < n; i++) {
            void *tag = events[i].data.ptr;
            if (tag == &plain_signal_tag)
                return 0;
            if (tag != &plain_listen_tag) {
                calls.ready(epoll_fd, tag, events[i].events);
                continue;
            }
            int fd;
            while ((fd = accept4(listen_fd, NULL, NULL, SOCK_NONBLOCK)) >= 0)
                calls.accepted(epoll_fd, fd);
        }
        if (calls.done)
            calls.done();
    }
}
