#include "cpu/ray_query_counter.h"

#include <atomic>

namespace vora::embree {

#if defined(VORA_RAY_COUNTERS)
namespace {

std::atomic<std::uint64_t> finished_threads_count{0};

struct ThreadRayCount {
    std::uint64_t value = 0;
    ~ThreadRayCount() { finished_threads_count.fetch_add(value, std::memory_order_relaxed); }
};

thread_local ThreadRayCount thread_count;

}  // namespace

void count_ray_query() { ++thread_count.value; }

std::uint64_t ray_query_count() {
    return finished_threads_count.load(std::memory_order_relaxed) + thread_count.value;
}
#else
std::uint64_t ray_query_count() { return 0; }
#endif

}  // namespace vora::embree
