#pragma once

// Count of the Embree ray queries (closest hit and occlusion) for benchmarks.
// Compiled in only with VORA_RAY_COUNTERS, and then counting only once a
// caller has switched it on (the test module does, for its own copy of the
// renderers); each thread counts privately and adds its count to the total
// when it ends, so counting never contends.

#include <atomic>
#include <cstdint>

namespace vora::embree {

#if defined(VORA_RAY_COUNTERS)
// Off: a query costs one relaxed load instead of a thread-local access.
extern std::atomic<bool> ray_query_counting;
void count_ray_query_now();
inline void count_ray_query() {
    if (ray_query_counting.load(std::memory_order_relaxed)) {
        count_ray_query_now();
    }
}
#else
inline void count_ray_query() {}
#endif

// Counts the queries from now on; does nothing without VORA_RAY_COUNTERS.
void start_counting_ray_queries();

// Queries of every thread that has ended plus those of the calling thread;
// always 0 without VORA_RAY_COUNTERS or before counting starts.
std::uint64_t ray_query_count();

}  // namespace vora::embree
