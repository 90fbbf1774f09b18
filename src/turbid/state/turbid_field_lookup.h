#pragma once

// Point and orientation queries of an orientation field's host cells.

#include <cstdint>
#include <span>

#include "turbid/state/turbid_field_topology.h"

namespace vora::backend {

struct TurbidFieldLookupResult {
    float value = 0.0f;
    std::uint32_t matched_depth = 0;
    std::uint32_t fallback_depth = 0;
};

// Index of the deepest cell of the owner on the point's path.
std::uint32_t descend_turbid_field(const TurbidFieldTopology& field, std::uint64_t owner, const float point[3]);

// The channel mean of the first cell from match towards the root whose bin
// holds weight; throws when even the root's bin is empty.
TurbidFieldLookupResult answer_turbid_field(const TurbidFieldTopology& field, std::uint32_t match,
                                            std::uint32_t bin, TurbidFieldSourceKind kind);

// Cell and bin that answer a spectral source query. Unlike answer_turbid_field,
// an empty root bin is answered by the populated root bin nearest in
// direction, so a tracer never stops at an unpopulated orientation.
struct TurbidSpectralCell {
    std::uint32_t cell = 0;
    std::uint32_t bin = 0;
};
TurbidSpectralCell spectral_turbid_field_cell(const TurbidFieldTopology& field, std::uint64_t owner,
                                              const float point[3], const float normal[3]);

// Whether the point lies inside the closed surface of the triangles
// [first, first + count); a point on a vertex or on a face counts as inside,
// by the rule the sampler applies to the same world corners.
bool turbid_surface_contains_point(const float bounds_min[3], const float bounds_max[3],
                                   std::span<const float> vertices, std::span<const std::uint32_t> triangles,
                                   std::uint64_t first, std::uint64_t count, const float point[3]);

}  // namespace vora::backend
