/* A plain byte echo for the end-to-end benchmarks: one thread, epoll, one shared read buffer,
 * no framing, one read and one write per wake-up (a read that fills the buffer is followed by
 * another); what a write leaves over waits in a per-connection copy, and the connection is not
 * read until it has gone. It is the limit: what the kernel's loopback costs.
 *
 *   echo_plain PORT      prints "listening on 127.0.0.1 PORT"; ends on SIGINT/SIGTERM */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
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
    while (n > 0) {
        const ssize_t w = send(c->fd, at, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EAGAIN)
            break;
        if (w < 0)
            return -1;
        at += w;
        n -= (size_t)w;
    }
    if (n == 0)
        return 0;
    char *copy = malloc(n);
    memcpy(copy, at, n);
    c->left = copy;
    c->left_len = n;
    c->left_at = 0;
    return 0;
}

static void serve(int epoll_fd, conn_t *c, uint32_t ready) {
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

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: echo_plain PORT\n");
        return 2;
    }
    const int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)atoi(argv[1]));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addr_len = sizeof addr;
    if (bind(listen_fd, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        listen(listen_fd, SOMAXCONN) != 0 ||
        getsockname(listen_fd, (struct sockaddr *)&addr, &addr_len) != 0) {
        perror("echo_plain: listen");
        return 1;
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigprocmask(SIG_BLOCK, &mask, NULL);
    const int signal_fd = signalfd(-1, &mask, SFD_NONBLOCK);
    const int epoll_fd = epoll_create1(0);
    static int listen_tag, signal_tag;
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = &listen_tag};
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
    ev.data.ptr = &signal_tag;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, signal_fd, &ev);
    printf("listening on 127.0.0.1 %u\n", (unsigned)ntohs(addr.sin_port));
    fflush(stdout);
    for (;;) {
        struct epoll_event events[256];
        const int n = epoll_wait(epoll_fd, events, 256, -1);
        for (int i = 0; i < n; i++) {
            void *tag = events[i].data.ptr;
            if (tag == &signal_tag)
                return 0;
            if (tag != &listen_tag) {
                serve(epoll_fd, tag, events[i].events);
                continue;
            }
            int fd;
            while ((fd = accept4(listen_fd, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                conn_t *c = calloc(1, sizeof *c);
                c->fd = fd;
                struct epoll_event cev = {.events = EPOLLIN, .data.ptr = c};
                epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &cev);
            }
        }
    }
}
