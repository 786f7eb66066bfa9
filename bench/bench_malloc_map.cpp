// What the guarded allocator's map of granules keeps resident, beside malloc and free of the
// same blocks, on two patterns of large blocks (each served by its own mapping): 4,000 blocks of
// 1 MiB live at once and then all released, and one 1 MiB block allocated and released 5,000
// times while other mappings push each new one to fresh addresses. Each row reports the
// resident memory added while the blocks are live and what stays after their release (in MiB),
// and the pages that stay per MiB of address range that has held a block start; the map's
// bound is one such page. Each row runs once: the map's tables, once made, stay.
#include "allocators.h"
#include "resident.h"

#include <qxmsg/malloc.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <sys/mman.h>
#include <vector>

namespace {

constexpr uint64_t kBlock = uint64_t{1} << 20;
using qxbench::Guarded;
using qxbench::Libc;

// Every block of the size here gets its own mapping, as it would before the first release of
// one raised the heap's threshold.
[[maybe_unused]] const int kFixedMapThreshold = mallopt(M_MMAP_THRESHOLD, 256 * 1024);

// The address range that has held a block start, counted in MiB. Its room is made (and made
// resident) before anything is measured, so that it is not counted as the map's.
class Range {
  public:
    explicit Range(size_t starts) : mib_(starts) {}
    void add(const void *p) { mib_[added_++] = reinterpret_cast<uintptr_t>(p) >> 20; }
    size_t mib() {
        std::sort(mib_.begin(), mib_.begin() + static_cast<ptrdiff_t>(added_));
        return static_cast<size_t>(
            std::unique(mib_.begin(), mib_.begin() + static_cast<ptrdiff_t>(added_)) -
            mib_.begin());
    }

  private:
    std::vector<uintptr_t> mib_;
    size_t added_ = 0;
};

// The map's bound is one page per MiB, its pointer tables aside; twice that leaves room for
// the kernel's lag in counting resident pages and still tells a map that fills whole leaves.
constexpr double kMostPagesPerMiB = 2;

void report(benchmark::State &state, size_t before, size_t live, size_t after, Range &r) {
    constexpr double kMiB = 1 << 20;
    const double kept = static_cast<double>(after > before ? after - before : 0);
    const double pages_per_mib =
        kept / static_cast<double>(qxbench::page_size()) / static_cast<double>(r.mib());
    state.counters["live_MiB"] = static_cast<double>(live - before) / kMiB;
    state.counters["kept_MiB"] = kept / kMiB;
    state.counters["kept_pages_per_MiB"] = pages_per_mib;
    if (pages_per_mib > kMostPagesPerMiB)
        state.SkipWithError("more resident memory stays than the map's bound");
}

template <class Alloc>
void BM_LiveThenReleased(benchmark::State &state) {
    std::vector<void *> blocks(4000);
    Range range(blocks.size());
    size_t before = 0;
    size_t live = 0;
    size_t after = 0;
    for (auto _ : state) {
        before = qxbench::resident_bytes();
        for (void *&p : blocks) {
            p = Alloc::get(kBlock);
            range.add(p);
        }
        live = qxbench::resident_bytes();
        for (void *p : blocks)
            Alloc::put(p);
        after = qxbench::resident_bytes();
    }
    report(state, before, live, after, range);
}

// The fillers stay for the process's life, so that the rows after this one get addresses
// that neither the map nor this row has seen.
template <class Alloc>
void BM_ShiftingAddresses(benchmark::State &state) {
    constexpr int kRounds = 5000;
    Range range(kRounds);
    size_t before = 0;
    size_t after = 0;
    for (auto _ : state) {
        before = qxbench::resident_bytes();
        for (int i = 0; i < kRounds; i++) {
            void *p = Alloc::get(kBlock);
            range.add(p);
            Alloc::put(p);
            // Takes the released block's place, so that the next one lands elsewhere.
            if (mmap(nullptr, kBlock, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
                MAP_FAILED) {
                state.SkipWithError("no address range left for the fillers");
                break;
            }
        }
        after = qxbench::resident_bytes();
    }
    report(state, before, after, after, range);
}

BENCHMARK_TEMPLATE(BM_ShiftingAddresses, Guarded)->Iterations(1);
BENCHMARK_TEMPLATE(BM_ShiftingAddresses, Libc)->Iterations(1);
BENCHMARK_TEMPLATE(BM_LiveThenReleased, Guarded)->Iterations(1);
BENCHMARK_TEMPLATE(BM_LiveThenReleased, Libc)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
