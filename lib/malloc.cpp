// The guarded allocator. Each block is laid out as
//   [hdr: reserved u16 | flags u16 | 4 unwritten | size u32 | 4 unwritten][n bytes]['<']
// and the caller's pointer points just past the 16-byte header, so it keeps malloc's
// alignment. Only `flags` is ever read back: it tells live blocks from released ones.
#define QX_UNIT "malloc"
#include <qxmsg/malloc.h>

#include <qxmsg/log.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kOverhead = QX_MALLOC_HDR_SIZE + 1;

qx_malloc_hdr_t *header_of(void *p) {
    return reinterpret_cast<qx_malloc_hdr_t *>(static_cast<unsigned char *>(p) -
                                               QX_MALLOC_HDR_SIZE);
}

} // namespace

extern "C" {

void *qx_malloc(const char *, uint64_t n) {
    // A request too large to carry its guard bytes is reported like running out of memory.
    void *block = n <= SIZE_MAX - kOverhead ? std::malloc(n + kOverhead) : nullptr;
    if (!block)
        QX_BUG_AT(150);
    auto *hdr = static_cast<qx_malloc_hdr_t *>(block);
    hdr->reserved = 0;
    hdr->flags = QX_MALLOC_LIVE;
    hdr->size = static_cast<uint32_t>(n);
    unsigned char *user = static_cast<unsigned char *>(block) + QX_MALLOC_HDR_SIZE;
    user[n] = QX_MALLOC_TRAILER;
    return user;
}

void *qx_zalloc(const char *tag, uint64_t n) {
    void *p = qx_malloc(tag, n);
    std::memset(p, 0, n);
    return p;
}

void *qx_memdup(const char *tag, const void *src, uint64_t n) {
    if (!src)
        return nullptr;
    void *p = qx_malloc(tag, n);
    std::memcpy(p, src, n);
    return p;
}

void qx_free(void *p) {
    if (!p)
        return;
    qx_malloc_hdr_t *hdr = header_of(p);
    switch (hdr->flags) {
    case QX_MALLOC_LIVE:
        hdr->flags = QX_MALLOC_FREED;
        std::free(hdr);
        break;
    case QX_MALLOC_FREED:
        QX_BADNESS_AT(227, "FREE: pointer %p is already freed", p);
        break;
    default:
        QX_BADNESS_AT(229, "FREE: pointer %p is not allocated, flags: %x", p,
                      static_cast<unsigned>(hdr->flags));
        break;
    }
}

int qx_malloc_init(void) {
    return 1;
}

void qx_malloc_fini(void) {}

void qx_malloc_noop(void) {}

} // extern "C"
