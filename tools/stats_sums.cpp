// The stats sums. Each shard's slots are a mapping of their own, so that the slots a
// growth leaves go back to the system at once instead of staying in the heap as holes.
#include "stats_sums.h"

#include <algorithm>
#include <new>
#include <sys/mman.h>
#include <vector>

namespace qxmsg_tool {
namespace {

constexpr uint32_t kFirstCapacity = 16;

// A bijective mix of the command, so that any set of commands spreads over shards and slots.
uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    return x;
}

uint32_t shard_of(uint32_t hash) {
    return hash >> 24;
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

StatsSums::~StatsSums() {
    for (Shard &shard : shards_)
        unmap_slots(shard.slots, shard.capacity);
}

// Linear probing from the hash's slot: the command's slot, or the empty one where it goes.
CommandSums &StatsSums::find_slot(const Shard &shard, uint32_t cmd, uint32_t hash) {
    for (uint32_t at = hash & (shard.capacity - 1);; at = (at + 1) & (shard.capacity - 1)) {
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
            find_slot(bigger, shard.slots[i].cmd, mix(shard.slots[i].cmd)) = shard.slots[i];
    unmap_slots(shard.slots, shard.capacity);
    shard = bigger;
}

void StatsSums::add(uint32_t cmd, uint16_t len) {
    const uint32_t hash = mix(cmd);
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
