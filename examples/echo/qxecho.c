/* qxecho: a framed-message echo service. One thread, epoll, non-blocking sockets; every
 * message a peer sends comes back as one message with the same command and payload.
 *
 * Each connection owns an input ring, filled with qx_ringbuf_read_fd and cut into messages
 * with qx_msg_read_msg_into (into the one record the whole service reuses), and an output ring
 * that the replies are framed onto with qx_msg_write_msg and drained with qx_ringbuf_write_fd.
 * A connection whose output ring holds more than OUTPUT_BOUND bytes is not read until the ring
 * drains, so a peer that never reads cannot grow the service. A ring left empty gives its chunk
 * back at once, so an idle connection holds no chunk.
 *
 *   qxecho PORT [ADDRESS]     PORT 0 takes any free port; ADDRESS defaults to 127.0.0.1
 *
 * It prints "listening on ADDRESS PORT" once it accepts connections, a status line
 * ("connections N chunks N max_chunks N pool N limit N": open connections, chunks their rings
 * hold, the most one connection holds, free chunks pooled and the pool's limit) on SIGUSR1, and
 * ends cleanly on SIGINT or SIGTERM. */
#define _GNU_SOURCE
#include <qxmsg/init.h>
#include <qxmsg/msg.h>
#include <qxmsg/ringbuf.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

/* Output a connection may hold before the service stops reading it. */
#define OUTPUT_BOUND (1u << 20)
/* Capacity of the rings: the input ring holds the largest frame a header can announce (a broken
 * one of 6 + 65535 bytes); the output ring the bound plus the reply that passes it. */
#define INPUT_CAPACITY QX_RINGBUF_CHUNK_SIZE
#define OUTPUT_CAPACITY (OUTPUT_BOUND + 2 * QX_RINGBUF_CHUNK_SIZE)
/* Free chunks the pool keeps for the next busy connection; the rest go back to the allocator. */
#define POOL_LIMIT 16
#define MAX_EVENTS 256

typedef struct conn {
    int fd;
    qx_ringbuf_t *in;
    qx_ringbuf_t *out;
    uint32_t events;   /* what epoll watches for this connection */
    bool peer_done;    /* the peer sent end of file: answer what is whole, then close */
    struct conn *prev; /* the list of open connections */
    struct conn *next;
} conn_t;

typedef struct service {
    int epoll_fd;
    int listen_fd;
    int signal_fd;
    int spare_fd; /* given up to accept and drop a connection when descriptors run out */
    conn_t *conns;
    int conn_count;
    qx_msg_t record; /* the one record every message passes through */
} service_t;

/* epoll data of the listener and the signal descriptor; connections carry their conn_t. */
static char listener_tag, signal_tag;

static void die(const char *what) {
    perror(what);
    exit(1);
}

static int chain_length(const qx_ringbuf_t *rb) {
    int n = 0;
    for (const qx_ringbuf_chunk_t *c = rb->rd_chunk; c; c = c->next)
        n++;
    return n;
}

static void print_status(const service_t *s) {
    int chunks = 0, max_chunks = 0;
    for (const conn_t *c = s->conns; c; c = c->next) {
        const int n = chain_length(c->in) + chain_length(c->out);
        chunks += n;
        if (n > max_chunks)
            max_chunks = n;
    }
    printf("connections %d chunks %d max_chunks %d pool %d limit %d\n", s->conn_count, chunks,
           max_chunks, (int)qx_ringbuf_pool_count, (int)qx_ringbuf_pool_limit);
    fflush(stdout);
}

static void close_conn(service_t *s, conn_t *c) {
    close(c->fd); /* also takes it out of the epoll set */
    qx_ringbuf_free(c->in);
    qx_ringbuf_free(c->out);
    if (c->prev)
        c->prev->next = c->next;
    else
        s->conns = c->next;
    if (c->next)
        c->next->prev = c->prev;
    s->conn_count--;
    free(c);
}

/* Answers every whole message of the input ring while the output stays within its bound. A
 * broken frame is left to the library's reader to drop, once all of it is there (with less,
 * the reader would drop only what has come and the rest would be read as frames). */
static void answer(service_t *s, conn_t *c) {
    while (qx_ringbuf_used(c->out) <= OUTPUT_BOUND) {
        uint8_t header[QX_MSG_HEADER_LEN];
        if (qx_ringbuf_peek(c->in, header, sizeof header) < sizeof header)
            return;
        const uint32_t len = (uint32_t)header[4] << 8 | header[5];
        if (qx_ringbuf_used(c->in) < QX_MSG_HEADER_LEN + len)
            return;
        if (qx_msg_read_msg_into(c->in, &s->record))
            qx_msg_write_msg(c->out, &s->record); /* fits: the capacity is over the bound */
        /* else the frame was broken and is gone */
    }
}

/* Gives back the chunk an empty ring keeps after its last read. */
static void release_if_empty(qx_ringbuf_t *rb) {
    if (qx_ringbuf_used(rb) == 0)
        qx_ringbuf_clear(rb);
}

/* Reads what the peer sent; returns false when the connection is to end now. */
static bool take_input(conn_t *c) {
    if (qx_ringbuf_space(c->in) == 0)
        return true; /* a full ring returns 0, which would read as end of file */
    const int r = qx_ringbuf_read_fd(c->in, c->fd);
    if (r == 0)
        c->peer_done = true;
    return r >= 0 || errno == EAGAIN || errno == EINTR;
}

/* Sends what the output ring holds; returns false when the connection is to end now. */
static bool flush_output(conn_t *c) {
    if (qx_ringbuf_used(c->out) == 0)
        return true;
    const int r = qx_ringbuf_write_fd(c->out, c->fd);
    return r >= 0 || errno == EAGAIN;
}

/* Reads, answers and writes until the connection waits for its peer; then sets what epoll
 * watches. Ends the connection on an error, or once a peer that is done has all its answers. */
static void serve(service_t *s, conn_t *c, uint32_t ready) {
    if ((ready & EPOLLIN) && !c->peer_done && !take_input(c)) {
        close_conn(s, c);
        return;
    }
    for (;;) {
        answer(s, c);
        const uint32_t pending = qx_ringbuf_used(c->out);
        if (!flush_output(c)) {
            close_conn(s, c);
            return;
        }
        /* Go on only when the flush made room that frames held back can use. */
        if (qx_ringbuf_used(c->out) != 0 || pending <= OUTPUT_BOUND)
            break;
    }
    release_if_empty(c->in);
    release_if_empty(c->out);
    const bool blocked = qx_ringbuf_used(c->out) > OUTPUT_BOUND;
    if (c->peer_done && qx_ringbuf_used(c->out) == 0) {
        close_conn(s, c); /* what is left in the input is a frame that will never complete */
        return;
    }
    uint32_t events = 0;
    if (!c->peer_done && !blocked && qx_ringbuf_space(c->in) > 0)
        events |= EPOLLIN;
    if (qx_ringbuf_used(c->out) > 0)
        events |= EPOLLOUT;
    if (events != c->events) {
        struct epoll_event ev = {.events = events, .data.ptr = c};
        if (epoll_ctl(s->epoll_fd, EPOLL_CTL_MOD, c->fd, &ev) != 0)
            die("epoll_ctl");
        c->events = events;
    }
}

static void add_conn(service_t *s, int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn_t *c = calloc(1, sizeof *c);
    if (!c)
        die("calloc");
    c->fd = fd;
    c->in = qx_ringbuf_new(INPUT_CAPACITY);
    c->out = qx_ringbuf_new(OUTPUT_CAPACITY);
    c->events = EPOLLIN;
    struct epoll_event ev = {.events = c->events, .data.ptr = c};
    if (epoll_ctl(s->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0)
        die("epoll_ctl");
    c->next = s->conns;
    if (s->conns)
        s->conns->prev = c;
    s->conns = c;
    s->conn_count++;
}

/* Accepts every waiting connection. Out of descriptors, it frees its spare one to accept and
 * drop a connection, so that the listener does not stay ready for ever. */
static void accept_all(service_t *s) {
    for (;;) {
        const int fd = accept4(s->listen_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            add_conn(s, fd);
            continue;
        }
        if ((errno == EMFILE || errno == ENFILE) && s->spare_fd >= 0) {
            close(s->spare_fd);
            const int dropped = accept(s->listen_fd, NULL, NULL);
            if (dropped >= 0)
                close(dropped);
            s->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        return; /* EAGAIN, or descriptors still short: the next round tries again */
    }
}

/* Returns true when the service is to end. */
static bool take_signal(service_t *s) {
    struct signalfd_siginfo info;
    while (read(s->signal_fd, &info, sizeof info) == (ssize_t)sizeof info) {
        if (info.ssi_signo == SIGUSR1)
            print_status(s);
        else
            return true;
    }
    return false;
}

static int listen_on(const char *address, const char *port_text) {
    char *end;
    const long port = strtol(port_text, &end, 10);
    if (*port_text == '\0' || *end != '\0' || port < 0 || port > 65535) {
        fprintf(stderr, "qxecho: bad port %s\n", port_text);
        exit(2);
    }
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    socklen_t addr_len;
    struct sockaddr_in *v4 = (struct sockaddr_in *)&addr;
    struct sockaddr_in6 *v6 = (struct sockaddr_in6 *)&addr;
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((uint16_t)port);
        addr_len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((uint16_t)port);
        addr_len = sizeof *v6;
    } else {
        fprintf(stderr, "qxecho: bad address %s\n", address);
        exit(2);
    }
    const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, (struct sockaddr *)&addr, addr_len) != 0)
        die("bind");
    if (listen(fd, SOMAXCONN) != 0)
        die("listen");
    return fd;
}

/* The port the listener is bound to, which is the one asked for unless that was 0. */
static unsigned bound_port(int fd) {
    struct sockaddr_storage addr;
    socklen_t addr_len = sizeof addr;
    if (getsockname(fd, (struct sockaddr *)&addr, &addr_len) != 0)
        die("getsockname");
    const in_port_t port = addr.ss_family == AF_INET ? ((struct sockaddr_in *)&addr)->sin_port
                                                     : ((struct sockaddr_in6 *)&addr)->sin6_port;
    return ntohs(port);
}

static void watch(service_t *s, int fd, void *tag) {
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = tag};
    if (epoll_ctl(s->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0)
        die("epoll_ctl");
}

static void run(service_t *s) {
    struct epoll_event events[MAX_EVENTS];
    for (;;) {
        const int n = epoll_wait(s->epoll_fd, events, MAX_EVENTS, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            die("epoll_wait");
        for (int i = 0; i < n; i++) {
            void *tag = events[i].data.ptr;
            uint32_t ready = events[i].events;
            /* An error or a hang-up is taken as readable: the read then tells which it is. */
            if (ready & (EPOLLERR | EPOLLHUP))
                ready |= EPOLLIN;
            if (tag == &listener_tag) {
                accept_all(s);
            } else if (tag == &signal_tag) {
                if (take_signal(s))
                    return;
            } else {
                serve(s, tag, ready);
            }
        }
    }
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: qxecho PORT [ADDRESS]\n");
        return 2;
    }
    if (!qx_init(0)) {
        fprintf(stderr, "qxecho: the library did not start\n");
        return 1;
    }
    qx_ringbuf_pool_set_limit(POOL_LIMIT);

    static service_t s; /* static: the record alone is 32 KiB */
    const char *address = argc == 3 ? argv[2] : "127.0.0.1";
    s.listen_fd = listen_on(address, argv[1]);
    s.spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    s.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (s.epoll_fd < 0)
        die("epoll_create1");
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGUSR1);
    sigprocmask(SIG_BLOCK, &mask, NULL);
    s.signal_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (s.signal_fd < 0)
        die("signalfd");
    qx_msg_init(&s.record, 0);
    watch(&s, s.listen_fd, &listener_tag);
    watch(&s, s.signal_fd, &signal_tag);
    printf("listening on %s %u\n", address, bound_port(s.listen_fd));
    fflush(stdout);

    run(&s);

    while (s.conns)
        close_conn(&s, s.conns);
    close(s.listen_fd);
    close(s.signal_fd);
    close(s.epoll_fd);
    if (s.spare_fd >= 0)
        close(s.spare_fd);
    qx_fini();
    return 0;
}
