/*
 * Handles byte budgeting, source-kind parsing and point and normal addressing for the octree
 * orientation field. A point is quantised per axis inside an owner's bounds. Its octant at each
 * depth is read from one bit of each coordinate, most significant bit first, so path_prefix and
 * octant describe the same descent that the field lookup follows.
 */
#include "turbid/state/turbid_field_cells.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "physics/turbid_field_geometry.h"

namespace vora::backend {
namespace {

constexpr std::uint64_t max_cells = 11704786848800476ull;
constexpr std::uint64_t max_owners = 768614336404564650ull;

void add_checked(std::uint64_t& total, std::uint64_t term) {
    if (total > std::numeric_limits<std::uint64_t>::max() - term) {
        throw std::overflow_error("Turbid field resident byte overflow");
    }
    total += term;
}

}  // namespace

// Matching is exact and case-sensitive; any other text throws with that text in the message.
TurbidFieldSourceKind parse_turbid_field_source_kind(std::string_view text) {
    if (text == "source") {
        return TurbidFieldSourceKind::source;
    }
    if (text == "direct") {
        return TurbidFieldSourceKind::direct;
    }
    if (text == "diffuse") {
        return TurbidFieldSourceKind::diffuse;
    }
    throw std::invalid_argument("unknown Turbid field source kind: " + std::string(text));
}

std::uint64_t turbid_field_resident_bytes(std::uint64_t cells, std::uint64_t owners) {
    if (cells > max_cells) {
        throw std::overflow_error("Turbid field cell byte overflow");
    }
    std::uint64_t total = turbid_field_cell_bytes * cells;
    // With no owners only the closing 8-byte offset is added, so one cell gives 1576 + 8 = 1584.
    if (owners == 0) {
        return total + 8;
    }
    if (owners > max_owners) {
        throw std::overflow_error("Turbid field owner byte overflow");
    }
    // 24 bytes of identity, 24 of bounds, 8 of cell offset per owner, and
    // the closing offset.
    add_checked(total, 24 * owners);
    add_checked(total, 24 * owners);
    // Two cells and one owner total 3152 + 24 + 24 + 16 = 3216; each add throws overflow_error
    // instead of wrapping.
    add_checked(total, 8 * owners + 8);
    return total;
}

std::uint32_t turbid_field_orientation_bin(const float normal[3]) {
    const double n[3] = {normal[0], normal[1], normal[2]};
    // The negated test also rejects a NaN length, which a plain comparison with zero would let
    // through.
    if (!(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) > 0.0)) {
        throw std::invalid_argument("Turbid field lookup normal is zero");
    }
    return turbid_field_normal_bin(normal);
}

std::array<double, 3> turbid_field_bin_centre(std::uint32_t bin) {
    std::array<double, 3> centre{};
    turbid_field_bin_centre_direction(bin, centre.data());
    return centre;
}

std::uint64_t TurbidFieldGridPoint::path_prefix(std::uint32_t depth) const {
    std::uint64_t path = 0;
    for (std::uint32_t d = 0; d < depth; ++d) {
        // Three bits per level, root level first: octants 5 then 3 give path (5 << 3) | 3 = 43.
        path = (path << 3) | octant(d);
    }
    return path;
}

std::uint32_t TurbidFieldGridPoint::octant(std::uint32_t depth) const {
    // Depth 0 reads bit 9 of each coordinate and depth 9 reads bit 0; x gives bit 0 of the octant,
    // y bit 1 and z bit 2, so coordinates (512, 0, 512) give octant 5 at depth 0.
    const std::uint32_t level = turbid_field_max_depth - 1 - depth;
    return ((coordinate[0] >> level) & 1u) | (((coordinate[1] >> level) & 1u) << 1) |
           (((coordinate[2] >> level) & 1u) << 2);
}

TurbidFieldGridPoint quantise_turbid_field_point(const float* bounds, const float point[3]) {
    TurbidFieldGridPoint grid;
    for (int a = 0; a < 3; ++a) {
        grid.coordinate[a] = turbid_field_grid_coordinate(bounds[a], bounds[3 + a], point[a]);
    }
    return grid;
}

}  // namespace vora::backend
