/*
 * Keeps per-thread query counts plus a total of threads that have ended; without VORA_RAY_COUNTERS
 * both functions are stubs.
 */
#include "cpu/ray_query_counter.h"

namespace vora::embree {

#if defined(VORA_RAY_COUNTERS)
std::atomic<bool> ray_query_counting{false};

namespace {

std::atomic<std::uint64_t> finished_threads_count{0};

struct ThreadRayCount {
    std::uint64_t value = 0;
    // Folds the thread's count into the shared total when the thread exits.
    ~ThreadRayCount() { finished_threads_count.fetch_add(value, std::memory_order_relaxed); }
};

thread_local ThreadRayCount thread_count;

}  // namespace

void count_ray_query_now() { ++thread_count.value; }

void start_counting_ray_queries() { ray_query_counting.store(true, std::memory_order_relaxed); }

std::uint64_t ray_query_count() {
    // Counts of other threads still running are not included.
    return finished_threads_count.load(std::memory_order_relaxed) + thread_count.value;
}
#else
void start_counting_ray_queries() {}

std::uint64_t ray_query_count() { return 0; }
#endif

}  // namespace vora::embree
