// The guarded allocator. Each block is laid out as
//   [hdr: reserved u16 | flags u16 | 4 unwritten | size u32 | 4 unwritten][n bytes]['<']
// and the caller's pointer points just past the 16-byte header, so it keeps malloc's
// alignment.
//
// The header alone cannot tell a released block: once free() has it, the C library writes its
// own links over those bytes or unmaps the pages. So every block handed out is also entered in
// a registry of caller pointers, which knows it as live, and after its release as released,
// until malloc hands the same address out again. A release asks the registry first; it reads
// the header only of a block that is live, or of a pointer never handed out (whose word in
// front belongs to the caller), and never touches memory that went back to the C library.
#define QX_UNIT "malloc"
#include <qxmsg/malloc.h>

#include <qxmsg/log.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>

namespace {

constexpr uint64_t kOverhead = QX_MALLOC_HDR_SIZE + 1;

qx_malloc_hdr_t *header_of(void *p) {
    return reinterpret_cast<qx_malloc_hdr_t *>(static_cast<unsigned char *>(p) -
                                               QX_MALLOC_HDR_SIZE);
}

// The registry: an open-addressing hash set (linear probing) split into shards, each under its
// own lock, so that threads allocating at once rarely meet. A slot holds a caller pointer,
// with bit 0 set once the block is released (caller pointers are even: malloc's alignment
// plus 16); 0 marks an empty slot. Slots are never emptied, so probing needs no tombstones:
// the table grows with the distinct addresses handed out, not with the number of calls.
constexpr unsigned kShardBits = 6;
constexpr uint32_t kFirstTableBits = 6; // 64 slots, made on a shard's first allocation
constexpr uintptr_t kReleased = 1;

// A spin lock of one word: a section under it is a few loads and stores (a table's growth
// aside), so a thread that finds it taken yields rather than sleeps, and leaving it costs a
// plain store. It is header-only atomics, so the library stays free of libstdc++ and C
// programs link the static library with the C compiler.
struct alignas(64) Shard {
    std::atomic<bool> locked{false};
    uintptr_t *slots = nullptr;
    uint32_t bits = 0; // log2 of the slot count; 0 while there is no table
    uint32_t used = 0; // slots holding a pointer
};

constinit Shard shards[1u << kShardBits];

// Holds a shard's lock for one scope.
class ShardLock {
  public:
    explicit ShardLock(Shard &s) : s_(s) { lock(s_); }
    ~ShardLock() { unlock(s_); }
    static void lock(Shard &s) {
        while (s.locked.exchange(true, std::memory_order_acquire))
            while (s.locked.load(std::memory_order_relaxed))
                sched_yield();
    }
    static void unlock(Shard &s) { s.locked.store(false, std::memory_order_release); }
    ShardLock(const ShardLock &) = delete;
    ShardLock &operator=(const ShardLock &) = delete;

  private:
    Shard &s_;
};

// Blocks of one 4 KiB page share a shard and a run of slots, one slot per 16 bytes, so that
// blocks allocated one after the other are looked up in the same few cache lines. The page
// is spread by Fibonacci hashing, whose product's high bits depend on every bit of it: the
// top bits pick the shard and the next ones where the page's run begins.
constexpr unsigned kPageBits = 12;
constexpr unsigned kGrainBits = 4;

uint64_t hash_of(uintptr_t key) {
    return (key >> kPageBits) * UINT64_C(0x9E3779B97F4A7C15);
}

Shard &shard_of(uint64_t hash) {
    return shards[hash >> (64 - kShardBits)];
}

// The slot holding key, live or released, or the empty slot where it would go. The load
// limit keeps an empty slot in every table, so the probe ends.
uintptr_t &slot_of(const Shard &s, uint64_t hash, uintptr_t key) {
    const size_t mask = (size_t{1} << s.bits) - 1;
    const size_t run = (hash << kShardBits) >> (64 - s.bits);
    const size_t in_page = (key & ((uintptr_t{1} << kPageBits) - 1)) >> kGrainBits;
    for (size_t i = (run + in_page) & mask;; i = (i + 1) & mask) {
        uintptr_t &slot = s.slots[i];
        if (slot == 0 || (slot & ~kReleased) == key)
            return slot;
    }
}

// At most three quarters of the slots may be used.
bool is_full(const Shard &s) {
    return (uint64_t{s.used} + 1) * 4 > (uint64_t{3} << s.bits);
}

// Doubles the table (or makes the first one); false when the C library has no memory for it.
bool grow(Shard &s) {
    const uint32_t bits = s.bits ? s.bits + 1 : kFirstTableBits;
    auto *slots = static_cast<uintptr_t *>(std::calloc(size_t{1} << bits, sizeof(uintptr_t)));
    if (!slots)
        return false;
    uintptr_t *old = s.slots;
    const size_t old_count = s.bits ? size_t{1} << s.bits : 0;
    s.slots = slots;
    s.bits = bits;
    for (size_t i = 0; i < old_count; i++) {
        if (const uintptr_t entry = old[i]) {
            const uintptr_t key = entry & ~kReleased;
            slot_of(s, hash_of(key), key) = entry;
        }
    }
    std::free(old);
    return true;
}

// Enters a block just handed out as live; false when the registry cannot grow.
bool enter_live(void *p) {
    const auto key = reinterpret_cast<uintptr_t>(p);
    const uint64_t hash = hash_of(key);
    Shard &s = shard_of(hash);
    const ShardLock guard(s);
    uintptr_t *slot = s.bits ? &slot_of(s, hash, key) : nullptr;
    if (!slot || (*slot == 0 && is_full(s))) {
        if (!grow(s))
            return false;
        slot = &slot_of(s, hash, key);
    }
    if (*slot == 0)
        s.used++;
    *slot = key;
    return true;
}

// What a release finds: whether this call took the block over (it is now marked released and
// must go back to the C library), and otherwise the flags word that the report shows.
struct Claim {
    bool taken;
    uint16_t flags;
};

// Decided under the shard's lock, so that of two threads releasing one block only one takes it.
Claim claim(void *p) {
    const auto key = reinterpret_cast<uintptr_t>(p);
    const uint64_t hash = hash_of(key);
    Shard &s = shard_of(hash);
    {
        const ShardLock guard(s);
        uintptr_t *slot = s.bits ? &slot_of(s, hash, key) : nullptr;
        if (slot && *slot == (key | kReleased))
            return {false, QX_MALLOC_FREED};
        if (slot && *slot == key) {
            // Live, so its header is still ours; one overwritten by a stray write is left
            // alone, as a pointer never handed out is.
            qx_malloc_hdr_t *hdr = header_of(p);
            if (hdr->flags != QX_MALLOC_LIVE)
                return {false, hdr->flags};
            hdr->flags = QX_MALLOC_FREED;
            *slot = key | kReleased;
            return {true, QX_MALLOC_FREED};
        }
    }
    // Never handed out: the word in front of it is the caller's, at any alignment.
    uint16_t flags;
    std::memcpy(&flags,
                static_cast<unsigned char *>(p) - QX_MALLOC_HDR_SIZE +
                    offsetof(qx_malloc_hdr_t, flags),
                sizeof flags);
    return {false, flags};
}

// A fork while another thread holds a shard's lock must not leave the child a lock that no
// thread of its own will ever release; malloc itself takes the same care.
void lock_all_shards() {
    for (Shard &s : shards)
        ShardLock::lock(s);
}

void unlock_all_shards() {
    for (Shard &s : shards)
        ShardLock::unlock(s);
}

[[maybe_unused]] const int fork_hooks =
    pthread_atfork(lock_all_shards, unlock_all_shards, unlock_all_shards);

} // namespace

extern "C" {

void *qx_malloc(const char *, uint64_t n) {
    // A request too large to carry its guard bytes is reported like running out of memory, and
    // so is a registry that cannot grow to hold the block.
    void *block = n <= SIZE_MAX - kOverhead ? std::malloc(n + kOverhead) : nullptr;
    if (!block)
        QX_BUG_AT(150); // line number is in the report
    auto *hdr = static_cast<qx_malloc_hdr_t *>(block);
    hdr->reserved = 0;
    hdr->flags = QX_MALLOC_LIVE;
    hdr->size = static_cast<uint32_t>(n);
    unsigned char *user = static_cast<unsigned char *>(block) + QX_MALLOC_HDR_SIZE;
    user[n] = QX_MALLOC_TRAILER;
    if (!enter_live(user))
        QX_BUG_AT(150); // line number is in the report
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
    const Claim c = claim(p);
    if (c.taken)
        std::free(header_of(p));
    else if (c.flags == QX_MALLOC_FREED)
        QX_BADNESS_AT(227, "FREE: pointer %p is already freed", p); // line number is in the report
    else
        QX_BADNESS_AT(229, "FREE: pointer %p is not allocated, flags: %x", p,
                      static_cast<unsigned>(c.flags)); // line number is in the report
}

int qx_malloc_init(void) {
    return 1;
}

void qx_malloc_fini(void) {}

void qx_malloc_noop(void) {}

} // extern "C"
