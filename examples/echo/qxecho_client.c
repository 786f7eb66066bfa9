/* qxecho_client: the echo service's counterpart, a blocking client. It connects to the
 * service, sends COUNT framed messages (message i has command i and SIZE payload bytes made
 * from i) in rounds, and reads each round's replies back whole with the library, checking that
 * every reply is the message that was sent, in order.
 *
 *   qxecho_client [-n COUNT] [-s SIZE] PORT [ADDRESS]    ADDRESS defaults to 127.0.0.1
 *
 * COUNT defaults to 100 and SIZE to 100 bytes (at most 32768). It prints "echoed COUNT
 * messages" and exits 0 when every reply matched; otherwise it says which reply differed or
 * what ended the connection, and exits 1 (2 for a bad command line). */
#define _POSIX_C_SOURCE 200809L
#include <qxmsg/init.h>
#include <qxmsg/log.h>
#include <qxmsg/msg.h>
#include <qxmsg/ringbuf.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Bytes sent before their replies are read: less than the service holds for a peer that is not
 * reading yet (1 MiB), so that neither side can wait for ever on a write. */
#define ROUND_BYTES (256u * 1024u)

static void die(const char *what) {
    perror(what);
    exit(1);
}

static void usage(void) {
    fprintf(stderr, "usage: qxecho_client [-n COUNT] [-s SIZE] PORT [ADDRESS]\n");
    exit(2);
}

/* A decimal number from 0 to max, or the usage. */
static unsigned long number(const char *text, unsigned long max) {
    char *end;
    errno = 0;
    const unsigned long n = strtoul(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || n > max)
        usage();
    return n;
}

/* A blocking TCP connection to a numeric IPv4 or IPv6 address (no name is looked up). */
static int connect_to(const char *address, uint16_t port) {
    struct sockaddr_in v4 = {.sin_family = AF_INET, .sin_port = htons(port)};
    struct sockaddr_in6 v6 = {.sin6_family = AF_INET6, .sin6_port = htons(port)};
    struct sockaddr *addr;
    socklen_t addr_len;
    if (inet_pton(AF_INET, address, &v4.sin_addr) == 1) {
        addr = (struct sockaddr *)&v4;
        addr_len = sizeof v4;
    } else if (inet_pton(AF_INET6, address, &v6.sin6_addr) == 1) {
        addr = (struct sockaddr *)&v6;
        addr_len = sizeof v6;
    } else {
        fprintf(stderr, "qxecho_client: bad address %s\n", address);
        exit(2);
    }
    const int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    if (connect(fd, addr, addr_len) != 0)
        die("connect");
    return fd;
}

/* Message i as it is sent, and as its reply must come back. */
static void make_message(qx_msg_t *msg, uint32_t i, uint32_t size) {
    qx_msg_init(msg, (int32_t)i);
    for (uint32_t k = 0; k < size; k++)
        msg->data[k] = (uint8_t)(i * 31u + k);
    msg->len = (uint16_t)size;
}

/* Writes everything out holds; false on an error, which it reports. A blocking socket takes
 * it in one call or several. */
static bool send_all(qx_ringbuf_t *out, int fd) {
    while (qx_ringbuf_used(out) > 0) {
        if (qx_ringbuf_write_fd(out, fd) < 0 && errno != EINTR) {
            perror("qxecho_client: write");
            return false;
        }
    }
    return true;
}

/* Reads until the next message is whole and cuts it into reply; false at the end of the
 * stream or on an error, which it reports. A broken frame from the peer is dropped by the
 * reader, and the reply after it then fails the check. */
static bool receive(qx_ringbuf_t *in, int fd, qx_msg_t *reply, uint32_t done) {
    while (!qx_msg_read_msg_into(in, reply)) {
        const int r = qx_ringbuf_read_fd_once(in, fd);
        if (r == 0) {
            fprintf(stderr, "qxecho_client: the service closed the connection after %u replies\n",
                    (unsigned)done);
            return false;
        }
        if (r < 0 && errno != EINTR) {
            perror("qxecho_client: read");
            return false;
        }
    }
    return true;
}

static bool same_message(const qx_msg_t *a, const qx_msg_t *b) {
    return a->cmd == b->cmd && a->len == b->len && memcmp(a->data, b->data, a->len) == 0;
}

/* Sends count messages of size bytes in rounds and checks every reply; false at the first
 * failure, which it reports. */
static bool echo_messages(int fd, qx_ringbuf_t *in, qx_ringbuf_t *out, uint32_t count,
                          uint32_t size) {
    static qx_msg_t sent, reply; /* static: a record holds 32 KiB */
    uint32_t framed = 0, done = 0;
    while (done < count) {
        /* A round: frame as many messages as fit in ROUND_BYTES (one at least), send them. */
        do {
            make_message(&sent, framed++, size);
            qx_msg_write_msg(out, &sent); /* fits: the ring holds ROUND_BYTES */
        } while (framed < count && qx_ringbuf_used(out) + QX_MSG_HEADER_LEN + size <= ROUND_BYTES);
        if (!send_all(out, fd))
            return false;
        /* Then read the round's replies and check each against the message it answers. */
        for (; done < framed; done++) {
            if (!receive(in, fd, &reply, done))
                return false;
            make_message(&sent, done, size);
            if (!same_message(&reply, &sent)) {
                fprintf(stderr, "qxecho_client: reply %u differs (command %u, %u bytes)\n",
                        (unsigned)done, (unsigned)reply.cmd, (unsigned)reply.len);
                return false;
            }
        }
    }
    return true;
}

int main(int argc, char **argv) {
    unsigned long count = 100, size = 100;
    int opt;
    while ((opt = getopt(argc, argv, "n:s:")) != -1) {
        if (opt == 'n')
            count = number(optarg, 1000000000ul);
        else if (opt == 's')
            size = number(optarg, QX_MSG_MAX_LEN);
        else
            usage();
    }
    if (argc - optind < 1 || argc - optind > 2)
        usage();
    const uint16_t port = (uint16_t)number(argv[optind], 65535);
    const char *address = argc - optind == 2 ? argv[optind + 1] : "127.0.0.1";

    const int fd = connect_to(address, port);
    if (!qx_init(0))
        return 1;
    /* Open the log so that the library's QX-BUG and QX-BADNESS reports reach standard error. */
    qx_log_set_all_levels(QX_LOG_WARNING);
    qx_log_set_print_level(QX_LOG_WARNING);
    qx_ringbuf_t *out = qx_ringbuf_new(ROUND_BYTES);
    qx_ringbuf_t *in = qx_ringbuf_new(ROUND_BYTES);
    const bool echoed = echo_messages(fd, in, out, (uint32_t)count, (uint32_t)size);
    if (echoed)
        printf("echoed %lu messages\n", count);

    close(fd);
    qx_ringbuf_free(in);
    qx_ringbuf_free(out);
    qx_fini();
    return echoed ? 0 : 1;
}
