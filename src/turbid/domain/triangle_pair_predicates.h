#pragma once

// Tolerance predicates deciding whether two boundary triangles meet beyond what
// they share. Differences and cross products are single precision; dot
// products, orientations and comparisons are double precision.

#include <array>
#include <cstdint>

namespace vora::turbid::sampling_detail {

struct TurbidSamplingFloat3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

}  // namespace vora::turbid::sampling_detail

namespace vora::backend::turbid_sampling_debug_detail {

using turbid::sampling_detail::TurbidSamplingFloat3;
using Triangle3 = std::array<TurbidSamplingFloat3, 3>;

// True when the triangles intersect or touch within tolerance.
bool triangles_intersect(const Triangle3& a, const Triangle3& b);

// True when the triangles meet outside their shared vertex (shared_count 1) or
// shared edge (2); with nothing shared, any contact counts. a has the smaller
// triangle index.
bool triangle_intersection_exceeds_shared_simplex(const Triangle3& a, const Triangle3& b,
                                                  const std::array<TurbidSamplingFloat3, 2>& shared,
                                                  std::uint64_t shared_count);

}  // namespace vora::backend::turbid_sampling_debug_detail
