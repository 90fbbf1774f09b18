#pragma once

// Refusing work whose buffers cannot fit in the machine's memory. Linux grants
// large allocations lazily and ends the process when their pages are first
// written; a request beyond the physical memory is refused up front instead,
// as a failed allocation (std::bad_alloc, Python MemoryError).

#include <cstdint>
#include <new>

#include <unistd.h>

namespace vora {

inline long double physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
        return 0.0L;
    }
    return static_cast<long double>(pages) * static_cast<long double>(page_size);
}

inline void refuse_beyond_physical_memory(long double bytes) {
    const long double physical = physical_memory_bytes();
    if (physical > 0.0L && bytes > physical) {
        throw std::bad_alloc();
    }
}

}  // namespace vora
