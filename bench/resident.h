// The process's resident memory, as the kernel counts it, for benchmarks that report what a
// pattern of allocations keeps in memory.
#pragma once

#include <cstddef>
#include <cstdio>
#include <unistd.h>

namespace qxbench {

inline size_t page_size() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Bytes resident now; 0 when /proc cannot be read.
inline size_t resident_bytes() {
    unsigned long pages = 0;
    unsigned long resident = 0;
    if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * page_size();
}

} // namespace qxbench
