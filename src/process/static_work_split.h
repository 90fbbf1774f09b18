#pragma once

// The contiguous share of count items that thread `thread` of `threads` takes
// inside a parallel region: the first count % threads threads take one more.

#include <cstdint>

namespace vora {

struct WorkRange {
    std::int64_t begin;
    std::int64_t end;
};

inline WorkRange static_work_range(int thread, int threads, std::int64_t count) {
    const std::int64_t share = count / threads;
    const std::int64_t rest = count % threads;
    if (thread < rest) {
        const std::int64_t begin = thread * (share + 1);
        return WorkRange{begin, begin + share + 1};
    }
    const std::int64_t begin = thread * share + rest;
    return WorkRange{begin, begin + share};
}

}  // namespace vora
