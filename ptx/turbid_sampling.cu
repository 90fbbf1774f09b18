// Leaf-sample candidates of one turbid owner, one thread per candidate: the
// CPU generator's draw with the boundary containment test over all triangles.

#include <cstdint>

#include "cuda/kernel_launch.h"
#include "turbid/domain/turbid_candidate_draw.h"

extern "C" __global__ void turbidSamplingCandidates(const float* triangles, std::uint32_t triangle_count,
                                                    float min_x, float min_y, float min_z, float max_x, float max_y,
                                                    float max_z, std::uint32_t stream_key,
                                                    std::uint32_t leaf_angle_distribution,
                                                    std::int32_t closed_orientation, std::uint32_t first,
                                                    std::uint32_t count, float* positions, float* normals,
                                                    std::uint32_t* indices, std::uint32_t* statuses) {
    const std::int64_t i = vora::cuda::global_thread_index();
    if (i >= count) {
        return;
    }
    const std::uint32_t index = first + static_cast<std::uint32_t>(i);
    const float lo[3] = {min_x, min_y, min_z};
    const float hi[3] = {max_x, max_y, max_z};
    float p[3];
    vora::backend::turbid_candidate_position(stream_key, index, lo, hi, p);
    float n[3] = {0.0f, 0.0f, 1.0f};
    std::uint32_t status = 0;
    if (vora::backend::turbid_corners_contain(triangles, triangle_count, closed_orientation, p)) {
        vora::backend::turbid_candidate_normal(stream_key, index, static_cast<std::uint8_t>(leaf_angle_distribution),
                                               n);
        status = 1;
    }
    for (int a = 0; a < 3; ++a) {
        positions[4 * i + a] = p[a];
        normals[4 * i + a] = n[a];
    }
    positions[4 * i + 3] = 0.0f;
    normals[4 * i + 3] = 0.0f;
    indices[i] = index;
    statuses[i] = status;
}

#if !defined(__CUDACC__)
#include <cstring>
#include <mutex>

#include "platform/gpu_host/cuda_driver.h"

namespace vora::cuda {
namespace {

template <typename T>
T argument(void** params, int k) {
    T value;
    std::memcpy(&value, params[k], sizeof(T));
    return value;
}

void run_turbid_sampling_candidates(void** p) {
    turbidSamplingCandidates(argument<const float*>(p, 0), argument<std::uint32_t>(p, 1), argument<float>(p, 2),
                             argument<float>(p, 3), argument<float>(p, 4), argument<float>(p, 5),
                             argument<float>(p, 6), argument<float>(p, 7), argument<std::uint32_t>(p, 8),
                             argument<std::uint32_t>(p, 9), argument<std::int32_t>(p, 10),
                             argument<std::uint32_t>(p, 11), argument<std::uint32_t>(p, 12),
                             argument<float*>(p, 13), argument<float*>(p, 14), argument<std::uint32_t*>(p, 15),
                             argument<std::uint32_t*>(p, 16));
}

}  // namespace

// The host-compiled twin of the sampling kernel, for the GPU host layer.
void register_turbid_sampling_kernel() {
    static std::once_flag once;
    std::call_once(once, [] {
        gpu_host::register_host_kernel("turbidSamplingCandidates", &run_turbid_sampling_candidates);
    });
}

}  // namespace vora::cuda
#endif
