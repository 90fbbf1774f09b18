#pragma once

// First index at which a predicate holds, scanned by an OpenMP team for large
// counts, so that validating a million-element request does not serialise the
// solve behind it. The answer is the same as a scan in index order.

#include <cstdint>

#include <omp.h>

#include "process/request_checks.h"
#include "process/static_work_split.h"

namespace vora {

inline constexpr std::uint64_t parallel_scan_threshold = 1u << 16;

// count when the predicate holds nowhere; the predicate must not throw.
template <typename Predicate>
std::uint64_t first_index_where(std::uint64_t count, const Predicate& holds) {
    if (count < parallel_scan_threshold) {
        for (std::uint64_t i = 0; i < count; ++i) {
            if (holds(i)) {
                return i;
            }
        }
        return count;
    }
    std::uint64_t first = count;
#pragma omp parallel reduction(min : first)
    {
        const WorkRange range = static_work_range(
            omp_get_thread_num(), omp_get_num_threads(), static_cast<std::int64_t>(count));
        for (std::int64_t i = range.begin; i < range.end; ++i) {
            if (holds(static_cast<std::uint64_t>(i))) {
                first = static_cast<std::uint64_t>(i);
                break;
            }
        }
    }
    return first;
}

// check_finite over a team: the same message for the same data.
inline void check_finite_parallel(const float* values, std::uint64_t count, std::string_view name) {
    if (first_index_where(count, [values](std::uint64_t i) { return !is_finite_float(values[i]); }) < count) {
        throw_invalid(name, " contains a non-finite value");
    }
}

}  // namespace vora
