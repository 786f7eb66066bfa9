// Per-command sums of a stream in bounded memory per distinct command: 24 bytes a command in
// open-addressed tables at least 7/16 full, so at most 55 bytes a command once they have grown,
// however many commands there are. The table is split into 256 shards by a hash of the command,
// and a shard grows alone, so that growing costs one shard's copy, not the whole table's. The
// hash is keyed afresh for each table, so that a stream cannot choose commands that collide:
// the work per message stays bounded on average whatever the commands are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace qxmsg_tool {

struct CommandSums {
    uint64_t messages; // 0 marks an empty slot
    uint64_t bytes;    // of payload
    uint32_t cmd;
    uint16_t min_len; // payloads are at most 32768 bytes
    uint16_t max_len;
};
static_assert(sizeof(CommandSums) == 24);

class StatsSums {
  public:
    StatsSums();
    ~StatsSums();
    StatsSums(const StatsSums &) = delete;
    StatsSums &operator=(const StatsSums &) = delete;

    // Counts one message of `len` payload bytes (at most QX_MSG_MAX_LEN) for `cmd`.
    void add(uint32_t cmd, uint16_t len);
    // Hands every command's sums to `row`, smallest command first, without taking more memory.
    // The table is sorted in place by it: nothing may be added after.
    void each_in_order(const std::function<void(const CommandSums &)> &row);
    // The slots looked at so far, by adding and by growing: the work the sums have cost.
    uint64_t probes() const { return probes_; }

  private:
    struct Shard {
        CommandSums *slots = nullptr; // a mapping of `capacity` slots, zero-filled
        uint32_t capacity = 0;        // a power of two, or 0
        uint32_t used = 0;
    };
    CommandSums &find_slot(const Shard &shard, uint32_t cmd, uint64_t hash);
    void grow(Shard &shard);

    std::array<Shard, 256> shards_{};
    std::array<uint64_t, 2> key_; // of the hash, random for each table
    uint64_t probes_ = 0;
};

} // namespace qxmsg_tool
