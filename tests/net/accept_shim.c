/* A preloaded accept4 that fails on demand, for a program at shortages the kernel gives only
 * under pressure. While the file named by QXSHIM_ACCEPT4_FLAG exists, each call fails with the
 * error number QXSHIM_ACCEPT4_ERRNO. It leaves the connection waiting, as the kernel does when
 * it is short of memory for the socket; or, with QXSHIM_ACCEPT4_TAKES set, it takes the
 * connection and closes it, as the kernel does for an error of that connection alone, and
 * passes on what the real call says when none waits. The calls it fails are counted in the
 * first 8 bytes of the file named by QXSHIM_ACCEPT4_COUNT, which the test maps to read them
 * while the program runs. Everything else goes to the real accept4. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*accept4_fn)(int, struct sockaddr *, socklen_t *, int);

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

int accept4(int fd, struct sockaddr *addr, socklen_t *addr_len, int flags) {
    static accept4_fn real;
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "accept4");
    const char *flag = getenv("QXSHIM_ACCEPT4_FLAG");
    const char *error = getenv("QXSHIM_ACCEPT4_ERRNO");
    if (!flag || !error || access(flag, F_OK) != 0)
        return real(fd, addr, addr_len, flags);
    if (getenv("QXSHIM_ACCEPT4_TAKES")) {
        const int taken = real(fd, addr, addr_len, flags);
        if (taken < 0)
            return taken;
        close(taken);
    }
    uint64_t *count = failed_calls();
    if (count)
        __atomic_fetch_add(count, 1, __ATOMIC_SEQ_CST);
    errno = atoi(error);
    return -1;
}
