// Message records and the message pool.
//
// Without the pool every record is one guarded allocation. With it (start-up flag bit 0), 1000
// full records are allocated once and lent out oldest first through a FIFO; the pool is not
// locked, so takes and gives must be serialised by the caller.
#define QX_UNIT "msg"
#include <qxmsg/msg.h>

#include <qxmsg/init.h>
#include <qxmsg/log.h>
#include <qxmsg/malloc.h>

#include <cstring>

namespace {

qx_msg_t *take_record() {
    if (qx_msg_use_pool)
        return static_cast<qx_msg_t *>(qx_fifo_pop(qx_msg_pool_fifo));
    return static_cast<qx_msg_t *>(qx_malloc("qx_msg_t", sizeof(qx_msg_t)));
}

void park_record(qx_msg_t *rec) {
    rec->magic = QX_MSG_PARKED;
    qx_fifo_push(qx_msg_pool_fifo, rec);
}

} // namespace

extern "C" {

bool qx_msg_use_pool = false;
qx_fifo_t *qx_msg_pool_fifo = nullptr;
qx_msg_t *qx_msg_pool_block = nullptr;

int qx_msg_pool_init(void) {
    qx_msg_use_pool = (qx_init_flags & QX_INIT_MSG_POOL) != 0;
    if (!qx_msg_use_pool)
        return 1;
    // Neither allocation can return null (the allocator aborts instead); the tests keep the
    // start-up's failure path honest should that ever change.
    qx_msg_pool_fifo = qx_fifo_new(QX_MSG_POOL_SIZE);
    if (!qx_msg_pool_fifo)
        return 0;
    qx_msg_pool_block = static_cast<qx_msg_t *>(
        qx_malloc("qx_msg_t", uint64_t{QX_MSG_POOL_SIZE} * sizeof(qx_msg_t)));
    if (!qx_msg_pool_block)
        return 0;
    for (int i = 0; i < QX_MSG_POOL_SIZE; i++)
        park_record(&qx_msg_pool_block[i]);
    return 1;
}

void qx_msg_pool_fini(void) {
    if (!qx_msg_use_pool)
        return;
    qx_free(qx_msg_pool_block);
    qx_fifo_free(qx_msg_pool_fifo);
}

qx_msg_t *qx_msg_new(int32_t cmd) {
    qx_msg_t *rec = take_record();
    if (!rec)
        return nullptr;
    qx_msg_init(rec, cmd);
    rec->magic = QX_MSG_LIVE;
    rec->next = nullptr;
    return rec;
}

void qx_msg_init(qx_msg_t *rec, int32_t cmd) {
    rec->cmd = static_cast<uint32_t>(cmd);
    rec->rd_pos = 0;
    rec->len = 0;
}

qx_msg_t *qx_msg_copy(const qx_msg_t *src) {
    qx_msg_t *dst = qx_msg_new(static_cast<int32_t>(src->cmd));
    if (!dst)
        return nullptr;
    std::memcpy(dst->data, src->data, src->len);
    dst->len = src->len;
    dst->rd_pos = src->rd_pos;
    return dst;
}

void qx_msg_free(qx_msg_t *rec) {
    if (!rec)
        return;
    if (qx_msg_use_pool)
        park_record(rec);
    else
        qx_free(rec);
}

bool qx_msg_is_empty(const qx_msg_t *rec) {
    return rec->len == 0;
}

} // extern "C"
