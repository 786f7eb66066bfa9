// The two allocators that the allocator benchmarks set side by side: the guarded one, and the
// C library's malloc and free of the same block (the request plus the guard bytes).
#pragma once

#include <qxmsg/malloc.h>

#include <cstdint>
#include <cstdlib>

namespace qxbench {

constexpr uint64_t kGuardBytes = QX_MALLOC_HDR_SIZE + 1;

struct Guarded {
    static void *get(uint64_t n) { return qx_malloc("bench", n); }
    static void put(void *p) { qx_free(p); }
};

struct Libc {
    static void *get(uint64_t n) { return std::malloc(n + kGuardBytes); }
    static void put(void *p) { std::free(p); }
};

} // namespace qxbench
