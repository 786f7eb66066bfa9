// The guarded allocator. Each block is laid out as
//   [hdr: reserved u16 | flags u16 | 4 unwritten | size u32 | 4 unwritten][n bytes]['<']
// and the caller's pointer points just past the 16-byte header, so it keeps malloc's
// alignment.
//
// The header alone cannot tell a released block: once free() has it, the C library writes its
// own links over those bytes or unmaps the pages. So the allocator also keeps a state byte for
// every granule (16 bytes on 64-bit glibc) of address space it has handed out a block in, which
// knows a caller pointer as live, and after its release as released, until malloc hands the
// same address out again.
// A release asks that map first; it reads the header only of a block that is live, or of a
// pointer never handed out (whose word in front belongs to the caller), and never touches
// memory that went back to the C library.
//
// Large blocks (a ring buffer's chunks above all) get an anonymous mapping each instead of
// malloc's memory, laid out as [prefix: mapping length u64 | check u64][hdr][n bytes]['<']:
// fresh pages are zero, so qx_zalloc writes nothing and a block has only the pages resident
// that its bytes are written on, and the release unmaps it at once (glibc keeps a released
// block of a few hundred KiB in its heap once its mapping threshold has risen). The map knows
// a mapped block by a key of its own, one granule per page, so that mappings share its pages.
#define QX_UNIT "malloc"
#include <qxmsg/malloc.h>

#include <qxmsg/log.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define QX_MALLOC_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_MALLOC_ASAN 1
#endif
#endif
#ifdef QX_MALLOC_ASAN
#include <sanitizer/asan_interface.h>
#endif

// A build for the schedule tests names the points where a test may hold a thread; in the
// library they are nothing.
#ifdef QX_MALLOC_PAUSE_POINTS
void qx_malloc_pause_point(const char *name);
#define QX_PAUSE_POINT(name) qx_malloc_pause_point(name)
#else
#define QX_PAUSE_POINT(name) static_cast<void>(0)
#endif

namespace {

constexpr uint64_t kOverhead = QX_MALLOC_HDR_SIZE + 1;

qx_malloc_hdr_t *header_of(void *p) {
    return reinterpret_cast<qx_malloc_hdr_t *>(static_cast<unsigned char *>(p) -
                                               QX_MALLOC_HDR_SIZE);
}

// Requests of this many bytes and more are mapped. The header's size (the request's low 32
// bits) tells the release which kind a block is, so the rule is on those bits: a request of
// 4 GiB or more whose low bits fall below it takes malloc, which maps such a block itself.
constexpr uint32_t kMapFrom = 128 * 1024;

bool mapped_size(uint64_t n) {
    return static_cast<uint32_t>(n) >= kMapFrom;
}

// In front of a mapped block's header: the mapping's length, and a check word that ties it to
// the mapping's address, so that a header whose size a stray write changed is not taken for a
// mapping.
struct MapPrefix {
    uint64_t bytes;
    uint64_t check;
};
static_assert(sizeof(MapPrefix) % QX_MALLOC_HDR_SIZE == 0, "the header keeps its alignment");
constexpr uint64_t kMapCheck = 0x716d6170'6d61726bu;

// Asked each time: sysconf answers from the loader's data, and a function-local static would
// need the C++ runtime's guard calls, which a C program linking the static library lacks.
size_t page_size() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Where a mapped block's caller pointer lies in its first page.
bool at_mapped_offset(const void *p) {
    return reinterpret_cast<uintptr_t>(p) % page_size() == sizeof(MapPrefix) + QX_MALLOC_HDR_SIZE;
}

uint64_t map_check(const MapPrefix *prefix) {
    return prefix->bytes ^ reinterpret_cast<uintptr_t>(prefix) ^ kMapCheck;
}

#ifdef QX_MALLOC_ASAN
// AddressSanitizer checks malloc's blocks but knows nothing of a mapping's bounds: the pages'
// slack behind the trailer is marked off limits while the block lives.
void guard_slack(unsigned char *trailer, unsigned char *end) {
    ASAN_POISON_MEMORY_REGION(trailer + 1, static_cast<size_t>(end - trailer - 1));
}
void open_mapping(void *base, size_t bytes) {
    ASAN_UNPOISON_MEMORY_REGION(base, bytes);
}
#else
void guard_slack(unsigned char *, unsigned char *) {}
void open_mapping(void *, size_t) {}
#endif

// The header of a new mapped block of n caller bytes, or null when there is no memory for it.
void *map_block(uint64_t n) {
    const size_t page = page_size();
    if (n > SIZE_MAX - kOverhead - sizeof(MapPrefix) - page)
        return nullptr;
    const size_t bytes = (sizeof(MapPrefix) + kOverhead + n + page - 1) / page * page;
    void *base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    // Neighbouring mappings merge, and with transparent huge pages always on, a merged range
    // would take its first written byte as a 2 MiB page.
    madvise(base, bytes, MADV_NOHUGEPAGE);
    auto *prefix = static_cast<MapPrefix *>(base);
    prefix->bytes = bytes;
    prefix->check = map_check(prefix);
    unsigned char *hdr = static_cast<unsigned char *>(base) + sizeof(MapPrefix);
    guard_slack(hdr + QX_MALLOC_HDR_SIZE + n, static_cast<unsigned char *>(base) + bytes);
    return hdr;
}

void *allocate_block(uint64_t n) {
    if (n > SIZE_MAX - kOverhead)
        return nullptr;
    return mapped_size(n) ? map_block(n) : std::malloc(n + kOverhead);
}

// Gives a block that this release holds back to where it came from.
void release_block(qx_malloc_hdr_t *hdr) {
    auto *prefix = reinterpret_cast<MapPrefix *>(hdr) - 1;
    if (mapped_size(hdr->size) && prefix->check == map_check(prefix)) {
        open_mapping(prefix, prefix->bytes);
        munmap(prefix, prefix->bytes);
    } else {
        std::free(hdr);
    }
}

// The granule: caller pointers lie 16 bytes into a block, so they keep malloc's alignment up to
// 16. glibc aligns every block to twice a size_t or to long double, whichever is more (16 on
// every 64-bit target, s390x too, whose max_align_t asks only 8); other C libraries promise
// max_align_t. qx_malloc checks each block, so that a C library that gives less is reported
// instead of mixing up two blocks' granules.
#ifdef __GLIBC__
constexpr size_t kMallocAlignment = std::max(2 * sizeof(size_t), alignof(long double));
#else
constexpr size_t kMallocAlignment = alignof(std::max_align_t);
#endif
constexpr size_t kGranule = std::min(kMallocAlignment, size_t{QX_MALLOC_HDR_SIZE});
constexpr unsigned kGrainBits = std::countr_zero(kGranule);
static_assert(std::has_single_bit(kGranule));

bool granule_aligned(const void *block) {
    return reinterpret_cast<uintptr_t>(block) % kGranule == 0;
}

// The map: a radix tree over the address, one state byte per granule. A byte of its own lets
// an allocation mark its block with a plain store and a release decide with one
// compare-exchange, with no lock and no neighbour to contend with. Tables are made on first
// use, installed with a compare-exchange and never freed, so a reader needs no lock either:
// the top level, for addresses below 2^48, is static; addresses above it go through one more,
// lazily made, level.
constexpr unsigned kLeafBits = 16; // a leaf: 64 KiB of state bytes for 1 MiB of addresses
constexpr unsigned kMidBits = 12;  // a middle table: 32 KiB of pointers for 4 GiB
constexpr unsigned kTopBits = 48 - kGrainBits - kLeafBits - kMidBits; // 2^48 bytes
constexpr unsigned kHighBits = 64 - 48;

struct Leaf {
    uint8_t state[size_t{1} << kLeafBits];
};
struct Mid {
    Leaf *leaf[size_t{1} << kMidBits];
};
struct Top {
    Mid *mid[size_t{1} << kTopBits];
};
struct High {
    Top *top[size_t{1} << kHighBits];
};

constinit Top low_top{};
constinit High *high = nullptr;

// Tables come from mappings of their own that the kernel fills a page at a time as they are
// written: a leaf whose range holds one block start costs one page, not 64 KiB. The mappings
// are carved in units, many tables to a mapping, so that they stay few. The cursor is the
// current mapping's address (page-aligned) with the units taken from it in the low bits.
constexpr size_t kUnit = sizeof(Leaf);
constexpr uintptr_t kArenaUnits = 64;
constexpr size_t kArenaBytes = kArenaUnits * kUnit;
constexpr uintptr_t kTakenMask = 4096 - 1; // below the smallest page size
static_assert(kArenaUnits <= kTakenMask);

constinit uintptr_t arena_cursor = 0;

void *map_arena() {
    void *arena = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (arena == MAP_FAILED)
        return nullptr;
    // A huge page would make the first byte written cost 2 MiB.
    madvise(arena, kArenaBytes, MADV_NOHUGEPAGE);
    return arena;
}

// Zeroed memory for a table of the given size; null when the system has no address range left.
void *carve(size_t bytes) {
    const uintptr_t units = (bytes + kUnit - 1) / kUnit;
    const std::atomic_ref cursor(arena_cursor);
    uintptr_t seen = cursor.load(std::memory_order_acquire);
    for (;;) {
        const uintptr_t taken = seen & kTakenMask;
        if (seen && taken + units <= kArenaUnits) {
            if (cursor.compare_exchange_weak(seen, seen + units, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
                return reinterpret_cast<void *>((seen & ~kTakenMask) + taken * kUnit);
            continue;
        }
        void *arena = map_arena();
        if (!arena)
            return nullptr;
        if (cursor.compare_exchange_strong(seen, reinterpret_cast<uintptr_t>(arena) | units,
                                           std::memory_order_acq_rel, std::memory_order_acquire))
            return arena;
        munmap(arena, kArenaBytes); // another thread's came first: carve from that one
    }
}

// What a granule's byte says. A release in progress holds the block by the mark kClaimed.
constexpr uint8_t kNever = 0;
constexpr uint8_t kLive = 1;
constexpr uint8_t kReleased = 2;
constexpr uint8_t kClaimed = 0x80;

// Makes the table of an empty slot, or finds the one another thread installed first; null
// only when there is no memory for it. A loser's table is left unused: never written, it
// holds no page. Out of line: it runs about once per MiB.
template <class Table>
[[gnu::noinline, gnu::cold]] Table *install(Table *&slot) {
    auto *fresh = static_cast<Table *>(carve(sizeof(Table)));
    if (!fresh)
        return nullptr;
    Table *table = nullptr;
    if (std::atomic_ref(slot).compare_exchange_strong(table, fresh, std::memory_order_acq_rel,
                                                      std::memory_order_acquire))
        return fresh;
    return table;
}

// The table a slot points to; with kMake, one is made when there is none.
template <bool kMake, class Table>
Table *table_at(Table *&slot) {
    Table *table = std::atomic_ref(slot).load(std::memory_order_acquire);
    if (kMake && !table) [[unlikely]]
        return install(slot);
    return table;
}

size_t index_of(uint64_t address, unsigned below, unsigned bits) {
    return static_cast<size_t>((address >> below) & ((uint64_t{1} << bits) - 1));
}

// The state byte of a granule; null when its tables do not exist (and, with kMake, cannot be
// made).
template <bool kMake>
uint8_t *state_of(const void *p) {
    const uint64_t address = reinterpret_cast<uintptr_t>(p);
    constexpr unsigned kMidShift = kGrainBits + kLeafBits;
    constexpr unsigned kTopShift = kMidShift + kMidBits;
    constexpr unsigned kHighShift = kTopShift + kTopBits;
    Top *top = &low_top;
    if (address >> kHighShift) [[unlikely]] {
        High *tops = table_at<kMake>(high);
        top = tops ? table_at<kMake>(tops->top[address >> kHighShift]) : nullptr;
        if (!top)
            return nullptr;
    }
    Mid *mid = table_at<kMake>(top->mid[index_of(address, kTopShift, kTopBits)]);
    Leaf *leaf = mid ? table_at<kMake>(mid->leaf[index_of(address, kMidShift, kMidBits)]) : nullptr;
    return leaf ? &leaf->state[index_of(address, kGrainBits, kLeafBits)] : nullptr;
}

// A mapped block is entered under a key of its own instead of its address: one granule for each
// page of address, in a range where no block lies (bit 63 set, which no user address has), so
// that the blocks of 16 MiB of mappings share one page of the map instead of taking one each.
const void *mapped_key(const void *p) {
    const auto address = reinterpret_cast<uintptr_t>(p);
    if constexpr (sizeof address < sizeof(uint64_t))
        return p; // no room for the range: the block's own granule
    else
        return reinterpret_cast<const void *>((uintptr_t{1} << 63) | (address >> 12 << kGrainBits));
}

// The byte that decides a release of p: its granule's, unless that says nothing and p lies
// where a mapped block's caller pointer lies, in which case its key's; null when neither has
// a table.
uint8_t *block_state(const void *p) {
    if (!granule_aligned(p))
        return nullptr;
    uint8_t *own = state_of<false>(p);
    if ((own && std::atomic_ref(*own).load(std::memory_order_acquire) != kNever) ||
        !at_mapped_offset(p))
        return own;
    uint8_t *key = state_of<false>(mapped_key(p));
    return key ? key : own;
}

// The blocks that releases in progress may hold by their mark, one slot per release, so that a
// child of fork, which has only the thread that forked, can settle those that its parent's
// other threads held (settle_orphans). A mark that a process meets is then always one of its
// own threads', at any depth of forks. A thread starts at a slot of its own, a cache line
// apart from the others', and goes on to the next while that one is taken.
constexpr unsigned kHolders = 256;
struct alignas(64) Holder {
    void *block;
};
constinit Holder holders[kHolders]{};
constinit unsigned holders_handed = 0;
constinit thread_local unsigned home_holder = kHolders; // kHolders: none chosen yet

Holder *hold(void *p) {
    unsigned i = home_holder;
    if (i == kHolders) [[unlikely]]
        i = home_holder =
            std::atomic_ref(holders_handed).fetch_add(1, std::memory_order_relaxed) % kHolders;
    for (unsigned tried = 0;; i = (i + 1) % kHolders) {
        void *free_slot = nullptr;
        if (std::atomic_ref(holders[i].block)
                .compare_exchange_strong(free_slot, p, std::memory_order_relaxed))
            return &holders[i];
        if (++tried % kHolders == 0)
            sched_yield(); // as many releases in progress as slots: one ends soon
    }
}

void let_go(Holder *h) {
    std::atomic_ref(h->block).store(nullptr, std::memory_order_release);
}

// In a child of fork: the blocks that the parent's other threads held are settled from their
// headers, as far as each release had got (the header is marked released before the byte).
void settle_orphans() {
    for (Holder &h : holders) {
        void *p = std::atomic_ref(h.block).load(std::memory_order_relaxed);
        if (!p)
            continue;
        uint8_t *byte = block_state(p);
        if (byte && std::atomic_ref(*byte).load(std::memory_order_relaxed) == kClaimed) {
            const bool decided = header_of(p)->flags == QX_MALLOC_FREED;
            std::atomic_ref(*byte).store(decided ? kReleased : kLive, std::memory_order_relaxed);
        }
        std::atomic_ref(h.block).store(nullptr, std::memory_order_relaxed);
    }
}

[[maybe_unused]] const int fork_hook = pthread_atfork(nullptr, nullptr, settle_orphans);

// Marks a block just handed out as live; false when the map cannot grow to hold it. No other
// thread writes the byte meanwhile: nobody can be releasing an address that malloc hands out.
bool enter_live(const void *p) {
    uint8_t *state = state_of<true>(p);
    if (!state)
        return false;
    std::atomic_ref(*state).store(kLive, std::memory_order_release);
    return true;
}

// Marks a mapped block just handed out as live under its key. The byte of its own address is
// cleared, as a released malloc block there before may have left it, so that releases look at
// the key.
bool enter_mapped(const void *p) {
    if (uint8_t *own = state_of<false>(p))
        std::atomic_ref(*own).store(kNever, std::memory_order_relaxed);
    return enter_live(mapped_key(p));
}

// What a release finds: whether this call took the block over (it is now marked released and
// must go back to the C library), and otherwise the flags word that the report shows.
struct Claim {
    bool taken;
    uint16_t flags;
};

// Decides a block that this call holds by its mark. One overwritten by a stray write is left
// live, as a pointer never handed out is left alone. The header is marked before the byte is,
// so that a child forked in between knows from the header how far the release got.
Claim settle(void *p, std::atomic_ref<uint8_t> state) {
    qx_malloc_hdr_t *hdr = header_of(p);
    if (hdr->flags != QX_MALLOC_LIVE) {
        const uint16_t flags = hdr->flags;
        state.store(kLive, std::memory_order_release);
        return {false, flags};
    }
    hdr->flags = QX_MALLOC_FREED;
    QX_PAUSE_POINT("decided");
    state.store(kReleased, std::memory_order_release);
    return {true, QX_MALLOC_FREED};
}

// A pointer never handed out: the word in front of it is the caller's, at any alignment.
Claim foreign(void *p) {
    uint16_t flags;
    std::memcpy(&flags,
                static_cast<unsigned char *>(p) - QX_MALLOC_HDR_SIZE +
                    offsetof(qx_malloc_hdr_t, flags),
                sizeof flags);
    return {false, flags};
}

// Of two threads releasing one block, the one whose compare-exchange marks it decides; the
// other reports it as already freed (it was being released) and looks at it no more, since
// the address may be the C library's, or a new block's, as soon as the first is done. The
// block is in a holder slot from before the mark until after the decision.
Claim decide(void *p, std::atomic_ref<uint8_t> state) {
    Holder *held = hold(p);
    uint8_t seen = kLive; // expecting a live block, the compare-exchange is also the first load
    // Release order: a child forked after the mark finds the block in its slot.
    while (!state.compare_exchange_weak(seen, kClaimed, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        if (seen == kLive)
            continue; // a spurious failure
        let_go(held);
        if (seen == kNever)
            return foreign(p);
        QX_PAUSE_POINT("contended"); // kReleased, or kClaimed by another release
        return {false, QX_MALLOC_FREED};
    }
    QX_PAUSE_POINT("claimed");
    const Claim c = settle(p, state);
    let_go(held);
    return c;
}

Claim claim(void *p) {
    uint8_t *byte = block_state(p);
    return byte ? decide(p, std::atomic_ref<uint8_t>(*byte)) : foreign(p);
}

} // namespace

extern "C" {

void *qx_malloc(const char *, uint64_t n) {
    // A request too large to carry its guard bytes is reported like running out of memory, and
    // so is a map of granules that cannot grow to hold the block.
    void *block = allocate_block(n);
    if (!block)
        QX_BUG_AT(150); // line number is in the report
    auto *hdr = static_cast<qx_malloc_hdr_t *>(block);
    hdr->reserved = 0;
    hdr->flags = QX_MALLOC_LIVE;
    hdr->size = static_cast<uint32_t>(n);
    QX_BUG_ON_AT(295, !granule_aligned(block)); // line number is in the report
    unsigned char *user = static_cast<unsigned char *>(block) + QX_MALLOC_HDR_SIZE;
    user[n] = QX_MALLOC_TRAILER;
    if (!(mapped_size(n) ? enter_mapped(user) : enter_live(user)))
        QX_BUG_AT(150); // line number is in the report
    return user;
}

void *qx_zalloc(const char *tag, uint64_t n) {
    void *p = qx_malloc(tag, n);
    if (!mapped_size(n)) // a fresh mapping is zero already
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
        release_block(header_of(p));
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
