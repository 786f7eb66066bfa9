// Message records and the message pool.
#include "support.h"

#include <qxmsg/init.h>
#include <qxmsg/malloc.h>
#include <qxmsg/msg.h>

#include <cstring>
#include <vector>

namespace {

TEST(MsgRecord, NewRecordIsLiveAndEmpty) {
    qx_msg_t *m = qx_msg_new(7);
    EXPECT_EQ(m->cmd, 7u);
    EXPECT_EQ(m->rd_pos, 0);
    EXPECT_EQ(m->len, 0);
    EXPECT_EQ(m->magic, QX_MSG_LIVE);
    EXPECT_EQ(m->next, nullptr);
    EXPECT_TRUE(qx_msg_is_empty(m));
    qx_msg_free(m);

    // The command is stored unsigned in 32 bits, so -1 reads back as 4294967295 and is not
    // refused.
    m = qx_msg_new(-1);
    EXPECT_EQ(m->cmd, 4294967295u);
    qx_msg_free(m);
    qx_msg_free(nullptr);
}

TEST(MsgRecord, CopyCarriesCommandCursorAndPayloadOnly) {
    qx_msg_t *src = qx_msg_new(42);
    std::memcpy(src->data, "0123456789", 10);
    src->len = 10;
    src->rd_pos = 4;
    // The self-link and the parked mark are planted so that a copy taking over the whole struct
    // would show: the copy must come out live and unlinked.
    src->next = src;
    src->magic = QX_MSG_PARKED;
    qx_msg_t *dst = qx_msg_copy(src);
    EXPECT_EQ(dst->cmd, 42u);
    EXPECT_EQ(dst->len, 10);
    EXPECT_EQ(dst->rd_pos, 4);
    EXPECT_EQ(std::memcmp(dst->data, "0123456789", 10), 0);
    EXPECT_EQ(dst->magic, QX_MSG_LIVE);
    EXPECT_EQ(dst->next, nullptr);
    qx_msg_free(dst);

    src->len = 0;
    src->rd_pos = 0;
    dst = qx_msg_copy(src);
    EXPECT_TRUE(qx_msg_is_empty(dst));
    qx_msg_free(dst);
    qx_msg_free(src);
}

TEST(MsgRecord, InitResetsOnlyCommandAndCursors) {
    qx_msg_t local;
    local.magic = 99;
    local.next = &local;
    local.len = 5;
    local.rd_pos = 5;
    // Emptiness does not compare the cursors: with 5 of 5 bytes read, the record still counts as
    // holding a message.
    EXPECT_FALSE(qx_msg_is_empty(&local)) << "a fully read record is not empty";
    qx_msg_init(&local, 3);
    EXPECT_EQ(local.cmd, 3u);
    EXPECT_EQ(local.magic, 99u);
    EXPECT_EQ(local.next, &local);
    EXPECT_TRUE(qx_msg_is_empty(&local));
    EXPECT_EQ(local.rd_pos, 0);
}

// Runs the library with the message pool for the duration of a test.
class MsgPool : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(qx_init(QX_INIT_MSG_POOL), 1); }
    void TearDown() override { qx_fini(); }
    // Points straight into the pool's block, so tests can compare a lent record with its position
    // there.
    qx_msg_t *record(int i) { return &qx_msg_pool_block[i]; }
};

TEST_F(MsgPool, StartsFullOfParkedRecordsInAddressOrder) {
    EXPECT_TRUE(qx_msg_use_pool);
    EXPECT_EQ(qx_fifo_used(qx_msg_pool_fifo), QX_MSG_POOL_SIZE);
    EXPECT_EQ(qx_fifo_space(qx_msg_pool_fifo), 0);
    for (int i = 0; i < QX_MSG_POOL_SIZE; i++)
        ASSERT_EQ(record(i)->magic, QX_MSG_PARKED) << i;
    qx_msg_t *first = qx_msg_new(1);
    EXPECT_EQ(first, record(0));
    EXPECT_EQ(first->magic, QX_MSG_LIVE);
    qx_msg_free(first);
    // Reading the record after its release is valid here because the pool keeps the memory until
    // qx_fini in TearDown.
    EXPECT_EQ(first->magic, QX_MSG_PARKED);
}

TEST_F(MsgPool, LendsOldestFirstAndRunsDry) {
    std::vector<qx_msg_t *> lent;
    for (int i = 0; i < QX_MSG_POOL_SIZE; i++)
        lent.push_back(qx_msg_new(i));
    EXPECT_EQ(qx_msg_new(0), nullptr);
    EXPECT_EQ(qx_msg_copy(lent[0]), nullptr) << "a copy from an empty pool copies nowhere";

    // With the pool dry, this is the only parked record, so the next request must return it. That
    // puts it on loan again, and the loop below gives each record back exactly once.
    qx_msg_free(lent[5]);
    EXPECT_EQ(qx_msg_new(0), lent[5]);
    for (qx_msg_t *m : lent)
        qx_msg_free(m);
}

// With records 0 and 1 lent, the FIFO runs from record 2 to the last; r0 then joins behind the
// last, so record 2 is next.
TEST_F(MsgPool, GivenBackRecordWaitsBehindThoseParkedBefore) {
    qx_msg_t *r0 = qx_msg_new(0);
    qx_msg_t *r1 = qx_msg_new(0);
    std::memcpy(r0->data, "old", 3);
    r0->len = 3;
    r0->rd_pos = 2;
    qx_msg_free(r0);
    qx_msg_t *next = qx_msg_new(0);
    EXPECT_EQ(next, record(2));

    // Lend out everything parked before r0, then r0 comes back with its old bytes.
    std::vector<qx_msg_t *> rest;
    // Starts at 3 because records 0 to 2 have already been taken; afterwards r0 alone is parked.
    for (int i = 3; i < QX_MSG_POOL_SIZE; i++)
        rest.push_back(qx_msg_new(0));
    qx_msg_t *again = qx_msg_new(9);
    EXPECT_EQ(again, r0);
    // Lending resets the length from 3 and the cursor from 2 to 0 but leaves the payload bytes, so
    // a new record's data must not be taken for zeroed.
    EXPECT_EQ(std::memcmp(again->data, "old", 3), 0);
    EXPECT_EQ(again->len, 0);
    EXPECT_EQ(again->rd_pos, 0);
    for (qx_msg_t *m : rest)
        qx_msg_free(m);
    qx_msg_free(again);
    qx_msg_free(next);
    qx_msg_free(r1);
}

TEST_F(MsgPool, ForeignFullRecordIsParkedAndNotReleasedByShutDown) {
    qx_msg_new(0); // makes room in the FIFO; the shut-down reclaims the whole block
    auto *foreign = static_cast<qx_msg_t *>(qx_malloc("qx_msg_t", sizeof(qx_msg_t)));
    qx_msg_free(foreign);
    EXPECT_EQ(foreign->magic, QX_MSG_PARKED);
    std::vector<qx_msg_t *> before;
    // Record 0 stays lent, so QX_MSG_POOL_SIZE - 1 requests drain the pool's own records and leave
    // the foreign one at the head.
    for (int i = 1; i < QX_MSG_POOL_SIZE; i++)
        before.push_back(qx_msg_new(0));
    EXPECT_EQ(qx_msg_new(0), foreign);
    qx_fini();
    // Still a live allocation of ours: the shut-down did not release it.
    qx_free(foreign);
    // TearDown calls qx_fini again, so the library is started once more to keep the calls paired.
    ASSERT_EQ(qx_init(QX_INIT_MSG_POOL), 1);
}

TEST(MsgPoolOff, StartUpWithoutBitZeroAllocatesNothing) {
    ASSERT_EQ(qx_init(0), 1);
    EXPECT_FALSE(qx_msg_use_pool);
    qx_msg_pool_fini(); // pool off: nothing to release
    qx_msg_t *m = qx_msg_new(1);
    EXPECT_NE(m, nullptr);
    qx_msg_free(m);
    qx_fini();
}

} // namespace
