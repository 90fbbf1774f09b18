#pragma once

// Proof that a turbid owner's triangle surface is closed, manifold, consistently
// oriented, free of self-contact and nested as outer surfaces and cavities in
// agreement with its closed orientation and transform handedness.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "turbid/domain/triangle_pair_predicates.h"
#include "turbid/domain/turbid_domain_request.h"

namespace vora::backend::turbid_sampling_debug_detail {

struct TriangleBounds {
    std::array<TurbidSamplingFloat3, 3> corners;
    double min[3];
    double max[3];
    std::uint64_t triangle;
};

struct TurbidBoundaryValidationStats {
    std::uint64_t exhaustive_pairs = 0;
    std::uint64_t broad_phase_operations = 0;
    std::uint64_t candidate_pairs = 0;
};

// Validates owner o's boundary (the whole request's when it has no per-owner
// geometry; then only owner 0 runs the check).
void validate_owner_closed_triangle_boundary(const TurbidSamplingDebugRequest& request, std::uint64_t owner,
                                             bool per_owner_geometry);

// Validates the request's vertices and triangles as one boundary.
void validate_closed_triangle_boundary(const TurbidSamplingDebugRequest& request,
                                       TurbidBoundaryValidationStats* stats);

// One axis's interval minima (with their triangles, ties in triangle order)
// and maxima, each sorted.
struct AxisIntervals {
    std::vector<std::pair<double, std::uint64_t>> minima;
    std::vector<double> maxima;
};

// Fills out.minima (minima true) or out.maxima of the bounds along axis.
void sort_axis_intervals(const std::vector<TriangleBounds>& bounds, int axis, bool minima, AxisIntervals& out);

// For every interval, the intervals before it in minimum order whose maximum
// reaches its minimum within tolerance.
std::uint64_t interval_overlap_count(const AxisIntervals& intervals, double tolerance);

}  // namespace vora::backend::turbid_sampling_debug_detail
