/* The guarded allocator: every block carries a 16-byte header in front and one trailer byte
 * behind, so that a double or foreign release is reported instead of corrupting the heap.
 * Besides the blocks, the allocator keeps a state byte for every 16 bytes (on 64-bit glibc; the
 * C library's block alignment elsewhere, up to 16) of the address range it has handed out
 * blocks from malloc in, and one for every 4 KiB of the range of its own mappings (below), kept
 * for the life of the process. Only the pages of these that are written become resident: one
 * for each 64 KiB of malloc's range in which a block starts, up to 64 KiB per MiB where small
 * blocks fill it, and one for each 16 MiB of mappings. Every entry point is safe to call from
 * several threads at once, and across fork, as malloc is.
 * A request of 128 KiB or more (by its low 32 bits) gets an anonymous mapping of its own, with
 * 16 bytes of the allocator's in front of the header: its fresh pages are zero, so qx_zalloc
 * writes nothing there and only the pages the caller writes (and those of the header and the
 * trailer) become resident; qx_free unmaps it at once. Smaller blocks come from malloc. */
#ifndef QX_MALLOC_H
#define QX_MALLOC_H

#include <stdint.h>

#include "qx_api.h"

/* [4] The flags word of a live and of a released block, the trailer byte behind every block and the
 * header's size in bytes. */
#define QX_MALLOC_LIVE 0xEA32
#define QX_MALLOC_FREED 0xDEAD
#define QX_MALLOC_TRAILER '<'
#define QX_MALLOC_HDR_SIZE 16

/* The header in front of every block; the caller's bytes follow it. */
typedef struct qx_malloc_hdr {
    uint16_t reserved; /* 0 */
    uint16_t flags;    /* QX_MALLOC_LIVE while allocated, QX_MALLOC_FREED once released */
    uint32_t unused0;  /* not written */
    uint32_t size;     /* the request, cut to 32 bits */
    uint32_t unused1;  /* not written */
} qx_malloc_hdr_t;

QX_BEGIN_DECLS

/* Returns n bytes behind a live header; never null: running out of memory (or a request too
 * large to guard) ends the process with a QX-BUG report, as does a block from malloc aligned
 * to less than the C library promises. The tag is informational only. */
QX_API void *qx_malloc(const char *tag, uint64_t n);
/* As qx_malloc, with the n bytes zeroed. */
QX_API void *qx_zalloc(const char *tag, uint64_t n);
/* Returns a guarded copy of n bytes at src, or null when src is null. */
QX_API void *qx_memdup(const char *tag, const void *src, uint64_t n);
/* Releases a block; null does nothing. A block released before, of any size, is reported as
 * QX-BADNESS "already freed" without its memory being read (until malloc hands that address
 * out again); a pointer never handed out, or a live block whose flags word was overwritten, is
 * reported by the flags word in front of it. Either way nothing is released. Of two threads
 * releasing one block at once, one releases it and the other reports it as already freed,
 * whatever happens to the address afterwards. */
QX_API void qx_free(void *p);

/* Start-up hook of the allocator; returns 1. */
QX_API int qx_malloc_init(void);
/* Shut-down hook of the allocator; does nothing. */
QX_API void qx_malloc_fini(void);
/* Does nothing. */
QX_API void qx_malloc_noop(void);

QX_END_DECLS

#ifdef __cplusplus
namespace qx {
/* Owns a block from the guarded allocator (or a function that returns one, such as
 * qx_hex_encode) and releases it with qx_free. */
template <class T>
using block_ptr = std::unique_ptr<T, release_with<void, qx_free>>;
} // namespace qx
#endif

#endif
