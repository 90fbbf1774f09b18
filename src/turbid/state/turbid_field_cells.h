#pragma once

// Octree cells of a turbid orientation field: 4 polar by 8 azimuth leaf
// orientation bins per cell, cells addressed by 3-bit octant paths over an
// owner's bounds quantised at 1024 steps per axis.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "turbid/state/turbid_state_token.h"

namespace vora::backend {

inline constexpr std::uint32_t turbid_field_theta_bins = 4;
inline constexpr std::uint32_t turbid_field_phi_bins = 8;
inline constexpr std::uint32_t turbid_field_bins = turbid_field_theta_bins * turbid_field_phi_bins;
inline constexpr std::uint32_t turbid_field_max_depth = 10;
inline constexpr std::uint32_t turbid_field_no_parent = 0xFFFFFFFFu;
inline constexpr std::uint64_t turbid_field_cell_bytes = 1576;

struct TurbidFieldChannels {
    TurbidStateField source = TurbidStateField::absorbed_sw_top;
    TurbidStateField direct = TurbidStateField::absorbed_sw_top;
    TurbidStateField diffuse = TurbidStateField::absorbed_sw_top;

    bool operator==(const TurbidFieldChannels&) const = default;
};

// Which channel sum a field query returns.
enum class TurbidFieldSourceKind : std::uint8_t { source = 0, direct = 1, diffuse = 2 };

TurbidFieldSourceKind parse_turbid_field_source_kind(std::string_view text);

struct TurbidFieldBin {
    double weight_sum = 0.0;
    double source_sum = 0.0;
    double direct_sum = 0.0;
    double diffuse_sum = 0.0;
    double source_square_sum = 0.0;
    std::uint64_t sample_count = 0;
};

struct TurbidFieldCell {
    std::uint64_t morton_code = 0;
    std::uint64_t path = 0;
    std::uint32_t parent_index = turbid_field_no_parent;
    std::uint32_t owner_index = 0;
    std::uint32_t depth = 0;
    std::uint32_t sample_count = 0;
    std::uint8_t leaf = 1;
    std::array<TurbidFieldBin, turbid_field_bins> bins{};
};

// Budget size of a field with the given cells and owners.
std::uint64_t turbid_field_resident_bytes(std::uint64_t cells, std::uint64_t owners);

inline std::uint64_t turbid_field_morton_code(std::uint64_t path, std::uint32_t depth) {
    return depth == 0 ? 0 : (path << (36 - 3 * depth)) | depth;
}

// Orientation bin of a leaf normal; a leaf and its flip share a bin.
// Throws "Turbid field lookup normal is zero" for a zero or NaN normal.
std::uint32_t turbid_field_orientation_bin(const float normal[3]);

// Centre direction of an orientation bin.
std::array<double, 3> turbid_field_bin_centre(std::uint32_t bin);

struct TurbidFieldGridPoint {
    std::uint32_t coordinate[3] = {0, 0, 0};

    // Octant path of the cell of the given depth that holds the point.
    std::uint64_t path_prefix(std::uint32_t depth) const;
    // Child octant of the point below a cell of the given depth.
    std::uint32_t octant(std::uint32_t depth) const;
};

// The point quantised in bounds (min x, y, z, max x, y, z); points outside
// are clamped into the boundary cells.
TurbidFieldGridPoint quantise_turbid_field_point(const float* bounds, const float point[3]);

}  // namespace vora::backend
