// The stats sums. Each shard's slots are a mapping of their own, so that the slots a
// growth leaves go back to the system at once instead of staying in the heap as holes.
#include "stats_sums.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace qxmsg_tool {
namespace {

constexpr uint32_t kFirstCapacity = 16;

// A key of the system's random bytes; where there are none, one of the clock and the address
// space, which no input can know beforehand either.
std::array<uint64_t, 2> random_key() {
    std::array<uint64_t, 2> key{};
    if (getrandom(key.data(), sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key)) {
        key[0] = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        key[1] = reinterpret_cast<uintptr_t>(&key) ^ static_cast<uint64_t>(getpid());
    }
    return key;
}

uint64_t rotate(uint64_t x, int by) {
    return (x << by) | (x >> (64 - by));
}

void sip_round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
    v0 += v1;
    v1 = rotate(v1, 13) ^ v0;
    v0 = rotate(v0, 32);
    v2 += v3;
    v3 = rotate(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotate(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotate(v1, 17) ^ v2;
    v2 = rotate(v2, 32);
}

// SipHash-1-3 of the command's four bytes under the key: without the key, no choice of commands
// makes them meet in a shard or a run of slots more often than random ones do. The top byte
// picks the shard and the low bits the slot.
uint64_t keyed_hash(const std::array<uint64_t, 2> &key, uint32_t cmd) {
    uint64_t v0 = key[0] ^ 0x736f6d6570736575u, v1 = key[1] ^ 0x646f72616e646f6du;
    uint64_t v2 = key[0] ^ 0x6c7967656e657261u, v3 = key[1] ^ 0x7465646279746573u;
    const uint64_t last = (uint64_t{4} << 56) | cmd; // the length, then the bytes
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 3; ++i)
        sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint32_t shard_of(uint64_t hash) {
    return static_cast<uint32_t>(hash >> 56);
}

CommandSums *map_slots(uint32_t count) {
    void *slots = mmap(nullptr, std::size_t{count} * sizeof(CommandSums), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (slots == MAP_FAILED)
        throw std::bad_alloc();
    return static_cast<CommandSums *>(slots);
}

void unmap_slots(CommandSums *slots, uint32_t count) {
    if (slots)
        munmap(slots, std::size_t{count} * sizeof(CommandSums));
}

} // namespace

StatsSums::StatsSums() : key_(random_key()) {}

StatsSums::~StatsSums() {
    for (Shard &shard : shards_)
        unmap_slots(shard.slots, shard.capacity);
}

// Linear probing from the hash's slot: the command's slot, or the empty one where it goes.
CommandSums &StatsSums::find_slot(const Shard &shard, uint32_t cmd, uint64_t hash) {
    for (uint64_t at = hash & (shard.capacity - 1);; at = (at + 1) & (shard.capacity - 1)) {
        ++probes_;
        CommandSums &slot = shard.slots[at];
        if (slot.messages == 0 || slot.cmd == cmd)
            return slot;
    }
}

void StatsSums::grow(Shard &shard) {
    Shard bigger{map_slots(shard.capacity ? 2 * shard.capacity : kFirstCapacity),
                 shard.capacity ? 2 * shard.capacity : kFirstCapacity, shard.used};
    for (uint32_t i = 0; i < shard.capacity; ++i)
        if (shard.slots[i].messages)
            find_slot(bigger, shard.slots[i].cmd, keyed_hash(key_, shard.slots[i].cmd)) =
                shard.slots[i];
    unmap_slots(shard.slots, shard.capacity);
    shard = bigger;
}

void StatsSums::add(uint32_t cmd, uint16_t len) {
    const uint64_t hash = keyed_hash(key_, cmd);
    Shard &shard = shards_[shard_of(hash)];
    // At most 7/8 full, so that a probe meets an empty slot soon.
    if (uint64_t{shard.used + 1} * 8 > uint64_t{shard.capacity} * 7)
        grow(shard);
    CommandSums &slot = find_slot(shard, cmd, hash);
    if (slot.messages == 0) {
        slot = {0, 0, cmd, len, len};
        ++shard.used;
    }
    ++slot.messages;
    slot.bytes += len;
    slot.min_len = std::min(slot.min_len, len);
    slot.max_len = std::max(slot.max_len, len);
}

void StatsSums::each_in_order(const std::function<void(const CommandSums &)> &row) {
    auto by_cmd = [](const CommandSums &a, const CommandSums &b) { return a.cmd < b.cmd; };
    for (Shard &shard : shards_) {
        CommandSums *end = std::remove_if(shard.slots, shard.slots + shard.capacity,
                                          [](const CommandSums &s) { return s.messages == 0; });
        std::sort(shard.slots, end, by_cmd);
    }
    // A merge of the sorted shards: a heap of each shard's next row, smallest command on top.
    struct Next {
        const CommandSums *row;
        const CommandSums *end;
    };
    std::vector<Next> heap;
    for (const Shard &shard : shards_)
        if (shard.used)
            heap.push_back({shard.slots, shard.slots + shard.used});
    auto later = [](const Next &a, const Next &b) { return a.row->cmd > b.row->cmd; };
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Next &next = heap.back();
        row(*next.row);
        if (++next.row == next.end)
            heap.pop_back();
        else
            std::push_heap(heap.begin(), heap.end(), later);
    }
}

} // namespace qxmsg_tool
