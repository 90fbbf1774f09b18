/*
 * Answers point-and-normal queries on a built orientation field and tests whether a point lies
 * inside a closed triangle surface. descend_turbid_field finds the deepest cell of an owner whose
 * octant path matches the point. answer_turbid_field or spectral_turbid_field_cell then climbs
 * parent_index links from that cell until the orientation bin holds weight. The containment test
 * sums the signed solid angles that the surface's triangles subtend at the point.
 */
#include "turbid/state/turbid_field_lookup.h"

#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "turbid/domain/turbid_boundary_face.h"

namespace vora::backend {
namespace {

// Any kind other than direct or diffuse, source included, yields source_sum.
double channel_sum(const TurbidFieldBin& bin, TurbidFieldSourceKind kind) {
    switch (kind) {
    case TurbidFieldSourceKind::direct:
        return bin.direct_sum;
    case TurbidFieldSourceKind::diffuse:
        return bin.diffuse_sum;
    case TurbidFieldSourceKind::source:
        break;
    }
    return bin.source_sum;
}

using Vector = std::array<double, 3>;

double dot(const Vector& a, const Vector& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

double norm(const Vector& a) {
    return std::sqrt(dot(a, a));
}

// Returns the vertex relative to the query point, in double, so the solid angles below are
// measured from the point.
Vector vertex(std::span<const float> vertices, std::uint32_t index, const float point[3]) {
    const std::size_t at = 3 * static_cast<std::size_t>(index);
    return {static_cast<double>(vertices[at]) - point[0], static_cast<double>(vertices[at + 1]) - point[1],
            static_cast<double>(vertices[at + 2]) - point[2]};
}

}  // namespace

std::uint32_t descend_turbid_field(const TurbidFieldTopology& field, std::uint64_t owner, const float point[3]) {
    const std::uint64_t begin = field.owner_cell_offsets.at(owner);
    const std::uint64_t end = field.owner_cell_offsets.at(owner + 1);
    const float* bounds = &field.owner_bounds.at(6 * owner);
    const TurbidFieldGridPoint grid = quantise_turbid_field_point(bounds, point);
    // prefix[d] is the point's path at depth d, built with the same bit order as
    // TurbidFieldGridPoint::path_prefix.
    std::uint64_t prefix[turbid_field_max_depth + 1] = {0};
    for (std::uint32_t d = 0; d < turbid_field_max_depth; ++d) {
        prefix[d + 1] = (prefix[d] << 3) | grid.octant(d);
    }
    // The owner's first cell is the fallback. A later cell replaces the match only when it is
    // strictly deeper and lies on the point's path, so the deepest matching cell wins whatever the
    // cell order; among equal depths the first one stays.
    auto match = static_cast<std::uint32_t>(begin);
    for (std::uint64_t c = begin + 1; c < end; ++c) {
        const TurbidFieldCell& cell = field.cells[c];
        if (cell.depth > 0 && cell.depth <= turbid_field_max_depth && cell.depth > field.cells[match].depth &&
            cell.path == prefix[cell.depth]) {
            match = static_cast<std::uint32_t>(c);
        }
    }
    return match;
}

TurbidFieldLookupResult answer_turbid_field(const TurbidFieldTopology& field, std::uint32_t match,
                                            std::uint32_t bin, TurbidFieldSourceKind kind) {
    std::uint32_t cell = match;
    // The negated test treats a NaN weight as empty; only a strictly positive weight is answered,
    // so the division below never divides by zero.
    while (!(field.cells[cell].bins[bin].weight_sum > 0.0)) {
        cell = field.cells[cell].parent_index;
        if (cell == turbid_field_no_parent) {
            throw std::invalid_argument("Turbid field orientation has no populated ancestor");
        }
    }
    const TurbidFieldBin& answer = field.cells[cell].bins[bin];
    // The value is the weighted mean channel_sum / weight_sum, returned with the matched cell's
    // depth and the depth of the cell that actually answered.
    return TurbidFieldLookupResult{static_cast<float>(channel_sum(answer, kind) / answer.weight_sum),
                                   field.cells[match].depth, field.cells[cell].depth};
}

TurbidSpectralCell spectral_turbid_field_cell(const TurbidFieldTopology& field, std::uint64_t owner,
                                              const float point[3], const float normal[3]) {
    const std::uint32_t match = descend_turbid_field(field, owner, point);
    const std::uint32_t bin = turbid_field_orientation_bin(normal);
    std::uint32_t cell = match;
    while (!(field.cells[cell].bins[bin].weight_sum > 0.0)) {
        const std::uint32_t parent = field.cells[cell].parent_index;
        if (parent == turbid_field_no_parent) {
            // Unlike answer_turbid_field, reaching a cell with no parent ends the climb instead of
            // throwing, so the nearest-orientation fallback below can run on that cell.
            break;
        }
        cell = parent;
    }
    if (field.cells[cell].bins[bin].weight_sum > 0.0) {
        return {cell, bin};
    }
    // The normal is flipped into z >= 0 before comparing; its length is non-zero here because
    // turbid_field_orientation_bin already threw for a zero or NaN normal.
    Vector up{normal[0], normal[1], normal[2]};
    if (up[2] < 0.0) {
        up = {-up[0], -up[1], -up[2]};
    }
    const double length = norm(up);
    up = {up[0] / length, up[1] / length, up[2] / length};
    bool found = false;
    std::uint32_t best = 0;
    double best_dot = 0.0;
    for (std::uint32_t j = 0; j < turbid_field_bins; ++j) {
        if (!(field.cells[cell].bins[j].weight_sum > 0.0)) {
            continue;
        }
        const double d = dot(up, turbid_field_bin_centre(j));
        // The first populated bin seeds the search, and a later bin wins only with a strictly
        // larger dot product, so ties keep the lower index.
        if (!found || d > best_dot) {
            found = true;
            best = j;
            best_dot = d;
        }
    }
    if (!found) {
        throw std::invalid_argument("Turbid spectral field has no populated orientation");
    }
    return {cell, best};
}

bool turbid_surface_contains_point(const float bounds_min[3], const float bounds_max[3],
                                   std::span<const float> vertices, std::span<const std::uint32_t> triangles,
                                   std::uint64_t first, std::uint64_t count, const float point[3]) {
    for (int a = 0; a < 3; ++a) {
        const double p = point[a];
        // Points more than 1e-6 outside the axis-aligned bounds are rejected without looking at
        // any triangle.
        if (static_cast<double>(bounds_min[a]) - 1e-6 > p || p > static_cast<double>(bounds_max[a]) + 1e-6) {
            return false;
        }
    }
    // An empty triangle range encloses nothing.
    if (count == 0) {
        return false;
    }
    double solid_angle = 0.0;
    for (std::uint64_t t = first; t < first + count; ++t) {
        const std::size_t at = 3 * static_cast<std::size_t>(t);
        if (at + 2 >= triangles.size()) {
            throw std::out_of_range("turbid relation triangle index out of range");
        }
        std::array<Vector, 3> v;
        std::array<const float*, 3> corner;
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t index = triangles[at + static_cast<std::size_t>(k)];
            if (3 * static_cast<std::size_t>(index) + 2 >= vertices.size()) {
                throw std::out_of_range("turbid relation vertex index out of range");
            }
            v[static_cast<std::size_t>(k)] = vertex(vertices, index, point);
            corner[static_cast<std::size_t>(k)] = vertices.data() + 3 * static_cast<std::size_t>(index);
        }
        const Vector& a = v[0];
        const Vector& b = v[1];
        const Vector& c = v[2];
        const double la = norm(a);
        const double lb = norm(b);
        const double lc = norm(c);
        // A point within 1e-6 of a corner counts as inside, which also skips the degenerate solid
        // angle at that corner.
        if (la <= 1e-6 || lb <= 1e-6 || lc <= 1e-6) {
            return true;
        }
        // The sampler's boundary rule: a point on a face is inside.
        if (turbid_point_on_boundary_face(corner[0], corner[1], corner[2], point)) {
            return true;
        }
        const Vector bxc{b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
        // Signed solid angle of this triangle seen from the point; over a closed surface these add
        // up to about ±4π for an inside point and about 0 for an outside one.
        solid_angle += 2.0 * std::atan2(dot(a, bxc), la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la);
    }
    // The threshold 2π sits halfway between those two sums, leaving room for rounding.
    return std::fabs(solid_angle) > 2.0 * std::numbers::pi;
}

}  // namespace vora::backend
