#pragma once

// Count of the Embree ray queries (closest hit and occlusion) for benchmarks.
// Compiled in only with VORA_RAY_COUNTERS; each thread counts privately and
// adds its count to the total when it ends, so counting never contends.

#include <cstdint>

namespace vora::embree {

#if defined(VORA_RAY_COUNTERS)
void count_ray_query();
#else
inline void count_ray_query() {}
#endif

// Queries of every thread that has ended plus those of the calling thread;
// always 0 without VORA_RAY_COUNTERS.
std::uint64_t ray_query_count();

}  // namespace vora::embree
