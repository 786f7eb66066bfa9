// Chunked ring buffer and its process-wide chunk pool (being built).
#define QX_UNIT "ringbuf"
#include <qxmsg/ringbuf.h>

extern "C" {

qx_ringbuf_chunk_t *qx_ringbuf_pool_head = nullptr;
int32_t qx_ringbuf_pool_count = 0;
int32_t qx_ringbuf_pool_limit = 0;

int qx_ringbuf_pool_init(int limit) {
    qx_ringbuf_pool_count = 0;
    qx_ringbuf_pool_limit = limit;
    return 1;
}

void qx_ringbuf_pool_drain(void) {}

} // extern "C"
