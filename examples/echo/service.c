/* The connection handling of the echo service (see service.h and the head of qxecho.c for what
 * it does at each limit). One thread: epoll for sockets and signals, its timeout for the timers.
 * Every connection is on at most four intrusive lists, each changed in O(1): all connections,
 * those not read while the budget is spent, and one list per timeout ordered by deadline (every
 * connection of a list has the same limit, so appending keeps the order). */
#define _GNU_SOURCE
#include "service.h"

#include <qxmsg/init.h>
#include <qxmsg/msg.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* An incomplete frame this short waits between reads outside the ring, whose chunk goes back
 * to the pool: a peer that trickles a header in holds these bytes, not a chunk. */
#define TAIL_MAX 64
/* Free chunks the pool keeps for the next busy connection; the rest go back to the allocator. */
#define POOL_LIMIT 16
#define MAX_EVENTS 256
/* How long the listener is not watched after accepting failed for want of memory. */
#define ACCEPT_PAUSE_MS 100

/* A node of a circular list with a sentinel; a node on no list points to itself. */
typedef struct link {
    struct link *prev, *next;
} link_t;

static void list_init(link_t *l) {
    l->prev = l->next = l;
}
static bool list_empty(const link_t *l) {
    return l->next == l;
}
static void list_remove(link_t *l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    list_init(l);
}
static void list_append(link_t *list, link_t *l) {
    list_remove(l);
    l->prev = list->prev;
    l->next = list;
    list->prev->next = l;
    list->prev = l;
}

/* A connection's place on a timer list: the list's limit after its last restart. */
typedef struct deadline {
    link_t link; /* first: a list node is its deadline */
    int64_t at;  /* milliseconds on the monotonic clock */
} deadline_t;

/* Connections by deadline, earliest first; limit 0 keeps the list empty. */
typedef struct timer_list {
    link_t due;
    int64_t limit_ms;
} timer_list_t;

typedef struct conn {
    int fd;
    qx_ringbuf_t *in;
    qx_ringbuf_t *out;
    uint32_t events;  /* what epoll watches for it */
    uint32_t held;    /* its bytes in the service's count of buffered bytes */
    bool peer_done;   /* end of file: answer what is whole, then close */
    bool out_of_step; /* a broken frame came: answer what came before it, then close */
    bool lingering;   /* answered and shut for writing; its input is read and dropped */
    bool paused;      /* not read while the budget is spent */
    uint8_t tail_len;
    uint8_t tail[TAIL_MAX]; /* a short incomplete frame, while the input ring is empty */
    link_t all;
    link_t paused_link;
    deadline_t frame; /* the incomplete frame at the front of the input */
    deadline_t idle;  /* the last byte either way */
} conn_t;

#define CONN_OF(node, member) ((conn_t *)((char *)(node)-offsetof(conn_t, member)))

typedef struct service {
    service_limits_t limits;
    service_answer_fn answer;
    int epoll_fd;
    int listen_fd;
    int signal_fd;
    int spare_fd;   /* given up to accept and shed a connection when descriptors run out */
    bool accepting; /* the listener is watched (not while no spare could be had, nor paused) */
    int64_t accept_again_at; /* end of the pause after accepting ran short of memory; -1: none */
    link_t conns;
    link_t paused;
    timer_list_t frame_timers;
    timer_list_t idle_timers;
    uint32_t conn_count;
    uint32_t paused_count;
    uint64_t buffered; /* bytes that all rings and tails hold */
    int64_t now;       /* milliseconds, read once per wake-up */
    /* Closed at once: shed at the descriptor limit, refused past the most connections. */
    uint64_t shed, refused;
    /* Closed for a timeout, for a broken frame; status lines the output could not take. */
    uint64_t timed_out, out_of_step, status_dropped;
    uint64_t accept_pauses; /* accepting failed for want of memory and paused */
} service_t;

/* epoll data of the listener and the signal descriptor; connections carry their conn_t. */
static char listener_tag, signal_tag;

static void die(const char *what) {
    perror(what);
    exit(1);
}

static int64_t monotonic_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* ---- limits ---- */

service_limits_t service_default_limits(void) {
    const service_limits_t limits = {
        .max_connections = SERVICE_MAX_CONNECTIONS,
        .budget = (uint64_t)SERVICE_BUDGET_MIB << 20,
        .output_bound = SERVICE_OUTPUT_BOUND_KIB << 10,
        .frame_timeout_s = SERVICE_FRAME_TIMEOUT_S,
        .idle_timeout_s = SERVICE_IDLE_TIMEOUT_S,
    };
    return limits;
}

/* A whole decimal number from min to max. */
static bool parse_count(const char *text, uint64_t min, uint64_t max, uint64_t *value) {
    char *end;
    errno = 0;
    const unsigned long long n = strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || n < min || n > max)
        return false;
    *value = n;
    return true;
}

bool service_set_limit(service_limits_t *limits, const char *name, const char *value) {
    uint64_t n;
    if (strcmp(name, "--max-connections") == 0 && parse_count(value, 1, INT32_MAX, &n))
        limits->max_connections = (uint32_t)n;
    else if (strcmp(name, "--budget") == 0 && parse_count(value, 1, 1u << 20, &n))
        limits->budget = n << 20;
    else if (strcmp(name, "--output-bound") == 0 && parse_count(value, 1, 1u << 20, &n))
        limits->output_bound = (uint32_t)(n << 10);
    else if (strcmp(name, "--frame-timeout") == 0 && parse_count(value, 0, 1000000, &n))
        limits->frame_timeout_s = (uint32_t)n;
    else if (strcmp(name, "--idle-timeout") == 0 && parse_count(value, 0, 1000000, &n))
        limits->idle_timeout_s = (uint32_t)n;
    else
        return false;
    return true;
}

/* ---- timers ---- */

static void deadline_restart(timer_list_t *t, deadline_t *d, int64_t now) {
    if (t->limit_ms == 0)
        return;
    d->at = now + t->limit_ms;
    list_append(&t->due, &d->link);
}

static bool deadline_running(const deadline_t *d) {
    return !list_empty(&d->link);
}

/* Milliseconds until the earliest deadline (the pause of accepting included), or -1 for none. */
static int wait_ms(const service_t *s) {
    int64_t earliest = s->accept_again_at;
    const timer_list_t *lists[] = {&s->frame_timers, &s->idle_timers};
    for (size_t i = 0; i < sizeof lists / sizeof *lists; i++) {
        const link_t *first = lists[i]->due.next;
        if (first != &lists[i]->due) {
            const int64_t at = ((const deadline_t *)first)->at;
            if (earliest < 0 || at < earliest)
                earliest = at;
        }
    }
    if (earliest < 0)
        return -1;
    const int64_t left = earliest - monotonic_ms();
    return left < 0 ? 0 : left > 86400000 ? 86400000 : (int)left;
}

/* ---- status ---- */

static int chain_length(const qx_ringbuf_t *rb) {
    int n = 0;
    for (const qx_ringbuf_chunk_t *c = rb->rd_chunk; c; c = c->next)
        n++;
    return n;
}

/* One line, written whole or not at all: standard output is non-blocking when it is a pipe
 * or a socket, so a reader that is gone or never reads costs a dropped line, not the service. */
static void print_status(service_t *s) {
    int chunks = 0, max_chunks = 0;
    for (const link_t *l = s->conns.next; l != &s->conns; l = l->next) {
        const conn_t *c = CONN_OF(l, all);
        const int n = chain_length(c->in) + chain_length(c->out);
        chunks += n;
        if (n > max_chunks)
            max_chunks = n;
    }
    char line[512];
    const int n = snprintf(
        line, sizeof line,
        "connections %u chunks %d max_chunks %d pool %d limit %d buffered %llu paused %u shed "
        "%llu refused %llu timed_out %llu out_of_step %llu status_dropped %llu accept_pauses "
        "%llu\n",
        s->conn_count, chunks, max_chunks, (int)qx_ringbuf_pool_count, (int)qx_ringbuf_pool_limit,
        (unsigned long long)s->buffered, s->paused_count, (unsigned long long)s->shed,
        (unsigned long long)s->refused, (unsigned long long)s->timed_out,
        (unsigned long long)s->out_of_step, (unsigned long long)s->status_dropped,
        (unsigned long long)s->accept_pauses);
    if (write(STDOUT_FILENO, line, (size_t)n) != n)
        s->status_dropped++;
}

static void make_output_nonblocking(void) {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
}

/* ---- connections ---- */

static void watch_listener(service_t *s, bool on) {
    struct epoll_event ev = {.events = on ? EPOLLIN : 0, .data.ptr = &listener_tag};
    if (epoll_ctl(s->epoll_fd, EPOLL_CTL_MOD, s->listen_fd, &ev) != 0)
        die("epoll_ctl");
    s->accepting = on;
}

/* Brings the service's count of buffered bytes up to date with what the connection holds. */
static void account(service_t *s, conn_t *c) {
    const uint32_t held = qx_ringbuf_used(c->in) + qx_ringbuf_used(c->out) + c->tail_len;
    s->buffered = s->buffered - c->held + held;
    c->held = held;
}

static void unpause(service_t *s, conn_t *c) {
    if (c->paused) {
        list_remove(&c->paused_link);
        c->paused = false;
        s->paused_count--;
    }
}

static void close_conn(service_t *s, conn_t *c) {
    close(c->fd); /* also takes it out of the epoll set */
    c->tail_len = 0;
    qx_ringbuf_clear(c->in);
    qx_ringbuf_clear(c->out);
    account(s, c);
    qx_ringbuf_free(c->in);
    qx_ringbuf_free(c->out);
    unpause(s, c);
    list_remove(&c->all);
    list_remove(&c->frame.link);
    list_remove(&c->idle.link);
    s->conn_count--;
    free(c);
    /* A descriptor is free again: take the spare back and accept again; but a pause for want of
     * memory lasts its time, and its end watches the listener again. */
    if (!s->accepting && s->accept_again_at < 0) {
        s->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (s->spare_fd >= 0)
            watch_listener(s, true);
    }
}

/* Whether the connection is to be read, budget aside. */
static bool wants_input(const service_t *s, const conn_t *c) {
    return !c->peer_done && !c->out_of_step && qx_ringbuf_used(c->out) <= s->limits.output_bound &&
           qx_ringbuf_space(c->in) > 0;
}

/* An even share of the budget among the open connections. */
static uint64_t budget_share(const service_t *s) {
    return s->limits.budget / s->conn_count;
}

/* While the budget is spent, only connections holding less than an even share are read. */
static bool within_budget(const service_t *s, const conn_t *c) {
    return s->buffered < s->limits.budget || c->held < budget_share(s);
}

/* Sets what epoll watches for the connection, with a system call only when that changes. */
static void set_interest(service_t *s, conn_t *c) {
    uint32_t events = 0;
    if (c->lingering) {
        events = EPOLLIN;
    } else if (wants_input(s, c)) {
        if (within_budget(s, c)) {
            events |= EPOLLIN;
        } else if (!c->paused) {
            list_append(&s->paused, &c->paused_link);
            c->paused = true;
            s->paused_count++;
        }
    }
    if (qx_ringbuf_used(c->out) > 0)
        events |= EPOLLOUT;
    if (events != c->events) {
        struct epoll_event ev = {.events = events, .data.ptr = c};
        if (epoll_ctl(s->epoll_fd, EPOLL_CTL_MOD, c->fd, &ev) != 0)
            die("epoll_ctl");
        c->events = events;
    }
}

/* One read, while the budget is spent, of at most what keeps the connection within its share:
 * so the total stays under twice the budget. */
static int read_within_share(const service_t *s, conn_t *c) {
    uint8_t piece[16384];
    const uint64_t share = budget_share(s);
    uint64_t want = share > c->held ? share - c->held : 0;
    if (want > sizeof piece)
        want = sizeof piece;
    if (want > qx_ringbuf_space(c->in))
        want = qx_ringbuf_space(c->in);
    if (want == 0) {
        errno = EAGAIN; /* the share shrank since the connection was watched */
        return -1;
    }
    const ssize_t r = read(c->fd, piece, (size_t)want);
    if (r > 0)
        qx_ringbuf_write(c->in, piece, (uint32_t)r);
    return (int)r;
}

/* Reads what the peer sent, after the tail that waited outside the ring; returns false when
 * the connection is to end now. */
static bool take_input(service_t *s, conn_t *c, bool *progress) {
    if (c->tail_len > 0) {
        qx_ringbuf_write(c->in, c->tail, c->tail_len); /* fits: the ring was empty */
        c->tail_len = 0;
    }
    const int r = s->buffered < s->limits.budget ? qx_ringbuf_read_fd_once(c->in, c->fd)
                                                 : read_within_share(s, c);
    if (r > 0)
        *progress = true;
    if (r == 0)
        c->peer_done = true;
    return r >= 0 || errno == EAGAIN || errno == EINTR;
}

/* Sends what a ring of the connection holds; returns false when the connection is to end now. */
static bool send_ring(conn_t *c, qx_ringbuf_t *rb, bool *progress) {
    if (qx_ringbuf_used(rb) == 0)
        return true;
    const int r = qx_ringbuf_write_fd(rb, c->fd);
    if (r > 0)
        *progress = true;
    return r >= 0 || errno == EAGAIN;
}

/* Sends the replies on the output; or, when the answer step left the input's frames as their
 * own replies (as_is), sends them from the input with no move, and moves what the socket did
 * not take onto the output, where what waits to go out is kept. */
static bool send_replies(conn_t *c, uint32_t as_is, bool *progress) {
    if (as_is == 0) {
        const bool ok = send_ring(c, c->out, progress);
        if (qx_ringbuf_used(c->out) == 0)
            qx_ringbuf_clear(c->out); /* an empty output gives its chunk back */
        return ok;
    }
    const bool ok = send_ring(c, c->in, progress);
    if (qx_ringbuf_used(c->in) > 0)
        qx_ringbuf_move(c->out, c->in, qx_ringbuf_used(c->in));
    return ok;
}

/* Lets the service's answer step take what fits under the output bound (plus the one reply
 * that passes it). */
static answer_stop_t answer_some(service_t *s, conn_t *c, uint32_t *frames, uint32_t *as_is) {
    const uint32_t used = qx_ringbuf_used(c->out);
    if (used > s->limits.output_bound)
        return ANSWER_NEED_ROOM;
    const uint32_t room = s->limits.output_bound - used + QX_MSG_HEADER_LEN + QX_MSG_MAX_LEN;
    uint32_t n = 0;
    const answer_stop_t stop = s->answer(c->in, c->out, room, &n, as_is);
    *frames += n;
    return stop;
}

/* Keeps a short incomplete frame outside the ring, whose chunk goes back to the pool, as an
 * empty input's does. */
static void park_input(conn_t *c) {
    const uint32_t used = qx_ringbuf_used(c->in);
    if (c->tail_len == 0 && used <= TAIL_MAX) {
        c->tail_len = (uint8_t)qx_ringbuf_read(c->in, c->tail, used);
        qx_ringbuf_clear(c->in);
    }
}

/* Reads and drops what a lingering connection's peer still sends; false at its end. */
static bool drop_input(conn_t *c) {
    char scrap[16384];
    for (int i = 0; i < 4; i++) {
        const ssize_t r = read(c->fd, scrap, sizeof scrap);
        if (r <= 0)
            return r < 0 && (errno == EAGAIN || errno == EINTR);
    }
    return true;
}

/* Every answer of a connection out of step is out: its end of file follows them. Closing at
 * once with input unread would reset the connection, and a reset can overtake the answers, so
 * the service drops what still comes until the peer closes or the frame timeout passes. */
static void linger(service_t *s, conn_t *c) {
    if (s->frame_timers.limit_ms == 0 || shutdown(c->fd, SHUT_WR) != 0) {
        close_conn(s, c);
        return;
    }
    c->lingering = true;
    c->tail_len = 0;
    qx_ringbuf_clear(c->in);
    qx_ringbuf_clear(c->out);
    account(s, c);
    unpause(s, c);
    list_remove(&c->idle.link);
    deadline_restart(&s->frame_timers, &c->frame, s->now);
    set_interest(s, c);
}

/* Reads once, answers and writes until the connection waits for its peer; then sets its timers
 * and what epoll watches. Ends the connection on an error or a hang-up, once a peer that is
 * done has all its answers, and lingers once one out of step has them. */
static void serve(service_t *s, conn_t *c, uint32_t ready) {
    if ((ready & (EPOLLERR | EPOLLHUP)) || (c->lingering && !drop_input(c))) {
        close_conn(s, c); /* reset, gone both ways, or gone after lingering */
        return;
    }
    if (c->lingering)
        return;
    bool progress = false;
    if ((ready & EPOLLIN) && (c->events & EPOLLIN) && !take_input(s, c, &progress)) {
        close_conn(s, c);
        return;
    }
    uint32_t frames = 0;
    answer_stop_t stop;
    for (;;) {
        uint32_t as_is = 0;
        stop = answer_some(s, c, &frames, &as_is);
        if (!send_replies(c, as_is, &progress)) {
            close_conn(s, c);
            return;
        }
        /* Go on only when the flush emptied the output that frames were held back for. */
        if (stop != ANSWER_NEED_ROOM || qx_ringbuf_used(c->out) != 0)
            break;
    }
    if (stop == ANSWER_BROKEN && !c->out_of_step) {
        c->out_of_step = true;
        s->out_of_step++;
    }
    if (c->peer_done && qx_ringbuf_used(c->out) == 0) {
        close_conn(s, c); /* what is left in the input is a frame that never completes */
        return;
    }
    if (c->out_of_step && qx_ringbuf_used(c->out) == 0) {
        linger(s, c);
        return;
    }
    park_input(c);
    account(s, c);
    if (progress)
        deadline_restart(&s->idle_timers, &c->idle, s->now);
    if (stop != ANSWER_NEED_INPUT || qx_ringbuf_used(c->in) + c->tail_len == 0)
        list_remove(&c->frame.link);
    else if (frames > 0 || !deadline_running(&c->frame))
        deadline_restart(&s->frame_timers, &c->frame, s->now); /* a new frame began */
    set_interest(s, c);
}

static void add_conn(service_t *s, int fd) {
    conn_t *c = calloc(1, sizeof *c);
    if (!c) {
        close(fd);
        return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->fd = fd;
    c->events = EPOLLIN;
    struct epoll_event ev = {.events = c->events, .data.ptr = c};
    if (epoll_ctl(s->epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd); /* the kernel's watch table is full: shed it */
        free(c);
        s->shed++;
        return;
    }
    c->in = qx_ringbuf_new(QX_RINGBUF_CHUNK_SIZE);
    c->out = qx_ringbuf_new(s->limits.output_bound + 2 * QX_RINGBUF_CHUNK_SIZE);
    list_init(&c->all);
    list_init(&c->paused_link);
    list_init(&c->frame.link);
    list_init(&c->idle.link);
    list_append(&s->conns, &c->all);
    s->conn_count++;
    deadline_restart(&s->idle_timers, &c->idle, s->now);
}

/* Whether accept failed for the one connection it took: the kernel passes on a network error
 * that the connection met before it was accepted, and drops it, so the next one may succeed.
 * (EOPNOTSUPP is not among them here: it also says that the listener cannot accept at all.) */
static bool failed_for_one_connection(int error) {
    switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
        return true;
    default:
        return false;
    }
}

/* Any other failure (ENOMEM, ENOBUFS: the kernel is short of memory for the socket; EPERM: a
 * security module refuses before the connection is taken) leaves the connection waiting and
 * the listener ready, and accepting again at once would only fail again: the listener is not
 * watched for a while, and the open connections are served meanwhile. */
static void pause_accepting(service_t *s) {
    watch_listener(s, false);
    s->accept_again_at = s->now + ACCEPT_PAUSE_MS;
    s->accept_pauses++;
}

/* The pause is over: the listener is watched again, as it was when accepting paused. */
static void resume_accepting(service_t *s) {
    s->accept_again_at = -1;
    watch_listener(s, true);
}

/* Whether a failed accept leaves a connection waiting and the listener ready for nothing: any
 * error but EAGAIN (none waits), EINTR and one of the connection taken. */
static bool accepting_must_pause(int error) {
    return error != EAGAIN && error != EINTR && !failed_for_one_connection(error);
}

/* Out of descriptors: gives up the spare to accept the waiting connection and close it, so that
 * its peer hears at once and the listener does not stay ready; true when one was shed. When
 * the spare cannot be had back, the listener is not watched until a connection closes; when
 * the accept fails for want of memory as well, accepting pauses. */
static bool shed_one(service_t *s) {
    if (s->spare_fd >= 0)
        close(s->spare_fd);
    const int fd = accept(s->listen_fd, NULL, NULL); /* non-blocking, as the listener is */
    const int error = errno;
    if (fd >= 0) {
        close(fd);
        s->shed++;
    }
    s->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (s->spare_fd < 0)
        watch_listener(s, false);
    else if (fd < 0 && accepting_must_pause(error))
        pause_accepting(s);
    return fd >= 0 && s->spare_fd >= 0;
}

/* Accepts the waiting connections, a bounded number per wake-up. Past the most connections, or
 * out of descriptors, each is closed at once. Short of memory, accepting pauses. */
static void accept_some(service_t *s) {
    for (int i = 0; i < MAX_EVENTS; i++) {
        const int fd = accept4(s->listen_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 && s->conn_count >= s->limits.max_connections) {
            close(fd);
            s->refused++;
        } else if (fd >= 0) {
            add_conn(s, fd);
        } else if (errno == EMFILE || errno == ENFILE) {
            if (!shed_one(s))
                return;
        } else if (errno == EAGAIN) {
            return; /* none waits */
        } else if (accepting_must_pause(errno)) {
            pause_accepting(s);
            return;
        }
    }
}

/* Closes the connections whose deadline on the list has come. */
static void expire(service_t *s, timer_list_t *t, size_t offset) {
    while (!list_empty(&t->due)) {
        const deadline_t *d = (const deadline_t *)t->due.next;
        if (d->at > s->now)
            return;
        conn_t *c = (conn_t *)((char *)d - offset);
        s->timed_out += !c->lingering;
        close_conn(s, c);
    }
}

/* The budget has room again: the connections it held back are read again. */
static void resume_paused(service_t *s) {
    while (!list_empty(&s->paused)) {
        conn_t *c = CONN_OF(s->paused.next, paused_link);
        unpause(s, c);
        set_interest(s, c);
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

static void run(service_t *s) {
    struct epoll_event events[MAX_EVENTS];
    for (;;) {
        const int n = epoll_wait(s->epoll_fd, events, MAX_EVENTS, wait_ms(s));
        if (n < 0 && errno != EINTR)
            die("epoll_wait");
        s->now = monotonic_ms();
        for (int i = 0; i < n; i++) {
            void *tag = events[i].data.ptr;
            if (tag == &listener_tag)
                accept_some(s);
            else if (tag == &signal_tag && take_signal(s))
                return;
            else if (tag != &signal_tag)
                serve(s, tag, events[i].events);
        }
        expire(s, &s->frame_timers, offsetof(conn_t, frame));
        expire(s, &s->idle_timers, offsetof(conn_t, idle));
        if (!list_empty(&s->paused) && s->buffered < s->limits.budget)
            resume_paused(s);
        if (s->accept_again_at >= 0 && s->now >= s->accept_again_at)
            resume_accepting(s);
    }
}

/* ---- start ---- */

static int listen_on(const char *address, const char *port_text) {
    uint64_t port;
    if (!parse_count(port_text, 0, 65535, &port)) {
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

int service_run(const char *address, const char *port, const service_limits_t *limits,
                service_answer_fn answer) {
    if (!qx_init(0)) {
        fprintf(stderr, "qxecho: the library did not start\n");
        return 1;
    }
    qx_ringbuf_pool_set_limit(POOL_LIMIT);
    signal(SIGPIPE, SIG_IGN); /* a status reader that is gone gives EPIPE */

    service_t s = {.limits = *limits, .answer = answer, .accepting = true, .accept_again_at = -1};
    list_init(&s.conns);
    list_init(&s.paused);
    list_init(&s.frame_timers.due);
    list_init(&s.idle_timers.due);
    s.frame_timers.limit_ms = (int64_t)limits->frame_timeout_s * 1000;
    s.idle_timers.limit_ms = (int64_t)limits->idle_timeout_s * 1000;
    s.listen_fd = listen_on(address, port);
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
    watch(&s, s.listen_fd, &listener_tag);
    watch(&s, s.signal_fd, &signal_tag);
    printf("listening on %s %u\n", address, bound_port(s.listen_fd));
    fflush(stdout);
    make_output_nonblocking();

    run(&s);

    while (!list_empty(&s.conns))
        close_conn(&s, CONN_OF(s.conns.next, all));
    close(s.listen_fd);
    close(s.signal_fd);
    close(s.epoll_fd);
    if (s.spare_fd >= 0)
        close(s.spare_fd);
    qx_fini();
    return 0;
}
