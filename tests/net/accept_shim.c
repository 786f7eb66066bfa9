/* A preloaded accept4 and accept that fail on demand, for a program at shortages the kernel
 * gives only under pressure. While the file named by QXSHIM_ACCEPT4_FLAG exists, each call of
 * the one named by QXSHIM_ACCEPT_CALL ("accept4", the default, or "accept") fails with the
 * error number QXSHIM_ACCEPT4_ERRNO. It leaves the connection waiting, as the kernel does when
 * it is short of memory for the socket; or, with QXSHIM_ACCEPT4_TAKES set, it takes the
 * connection and closes it, as the kernel does for an error of that connection alone, and
 * passes on what the real call says when none waits. With the descriptor table full, the real
 * call goes ahead and reports that, as the kernel takes the descriptor before it makes the
 * socket. The calls it fails are counted in the first 8 bytes of the file named by
 * QXSHIM_ACCEPT4_COUNT, which the test maps to read them while the program runs. Everything
 * else goes to the real calls. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*accept4_fn)(int, struct sockaddr *, socklen_t *, int);

/* The C library's accept4, which also stands for its accept (accept4 with no flags). */
static accept4_fn real_accept4(void) {
    static accept4_fn real;
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "accept4");
    return real;
}

/* The shared count of failed calls, or null when no count file was named. */
static uint64_t *failed_calls(void) {
    static uint64_t *count;
    if (count)
        return count;
    const char *path = getenv("QXSHIM_ACCEPT4_COUNT");
    const int fd = path ? open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0)
        return NULL;
    void *mapped = mmap(NULL, sizeof *count, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped != MAP_FAILED)
        count = mapped;
    return count;
}

/* Whether the process has a descriptor free. */
static bool descriptor_free(void) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

/* Whether calls of `name` fail now. */
static bool failing(const char *name) {
    const char *call = getenv("QXSHIM_ACCEPT_CALL");
    const char *flag = getenv("QXSHIM_ACCEPT4_FLAG");
    return strcmp(call ? call : "accept4", name) == 0 && flag && getenv("QXSHIM_ACCEPT4_ERRNO") &&
           access(flag, F_OK) == 0 && descriptor_free();
}

/* The failure, after the real call took the connection when the shortage is of it alone. */
static int fail(int fd, int flags) {
    if (getenv("QXSHIM_ACCEPT4_TAKES")) {
        const int taken = real_accept4()(fd, NULL, NULL, flags);
        if (taken < 0)
            return taken;
        close(taken);
    }
    uint64_t *count = failed_calls();
    if (count)
        __atomic_fetch_add(count, 1, __ATOMIC_SEQ_CST);
    errno = atoi(getenv("QXSHIM_ACCEPT4_ERRNO"));
    return -1;
}

int accept4(int fd, struct sockaddr *addr, socklen_t *addr_len, int flags) {
    return failing("accept4") ? fail(fd, flags) : real_accept4()(fd, addr, addr_len, flags);
}

int accept(int fd, struct sockaddr *addr, socklen_t *addr_len) {
    return failing("accept") ? fail(fd, 0) : real_accept4()(fd, addr, addr_len, 0);
}
