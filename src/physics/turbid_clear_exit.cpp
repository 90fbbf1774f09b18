/*
 * Decides, for placed instances of turbid-medium meshes, which of them a ray can leave without
 * meeting them again, and builds world-space slab bounds for each instance. turbid_instance_slabs
 * turns each instance's placement and object box into three slabs, each a unit normal, a centre
 * offset and a half-width, plus a validity flag. turbid_instance_outward takes each used mesh's
 * outward winding sign and tests the mesh for convexity, under one check budget shared by all
 * meshes, and for flatness. It then places each mesh's box in the world, and standing_apart's grid
 * keeps the flags only for convex or flat instances that no other box comes within
 * turbid_clear_exit_margin of. The flags are added to the sign as a multiple of 4, and the world
 * boxes of convex instances can be written out.
 */
#include "physics/turbid_clear_exit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "physics/turbid_membership.h"

namespace vora::embree {
namespace {

// Face-by-vertex checks a scene's convexity tests may spend.
constexpr double max_convexity_checks = 5e7;
// An instance box spanning more grid cells than this is checked against every other.
constexpr std::int64_t max_cells_per_box = 64;

// Bounds held in double, so margins added to them and transformed corners are not rounded to
// float.
struct Box {
    std::array<double, 3> lo;
    std::array<double, 3> hi;
};

// Inverted bounds, so the first point's min and max replace them; a box that no point was added to
// stays non-finite.
Box empty_box() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return Box{{{inf, inf, inf}}, {{-inf, -inf, -inf}}};
}

// With no vertices the result stays the empty box; both callers skip meshes with vertex_count 0
// before relying on it.
Box mesh_box(const TurbidMeshView& mesh) {
    Box box = empty_box();
    for (std::size_t k = 0; k < mesh.vertex_count; ++k) {
        const float3 v = mesh.vertices[k];
        const double c[3] = {v.x, v.y, v.z};
        for (int a = 0; a < 3; ++a) {
            box.lo[a] = std::min(box.lo[a], c[a]);
            box.hi[a] = std::max(box.hi[a], c[a]);
        }
    }
    return box;
}

// The placed corners of a mesh's box bound the placed mesh.
Box world_box(const Box& object, const float* xform) {
    // Bits 0, 1 and 2 of corner pick hi or lo for x, y and z; corner 5 (binary 101) takes hi x, lo
    // y and hi z. An affine map sends the box's corners to the corners of a parallelepiped, so
    // their bounds enclose the placed mesh.
    Box world = empty_box();
    for (int corner = 0; corner < 8; ++corner) {
        const double p[3] = {(corner & 1) ? object.hi[0] : object.lo[0], (corner & 2) ? object.hi[1] : object.lo[1],
                             (corner & 4) ? object.hi[2] : object.lo[2]};
        for (int a = 0; a < 3; ++a) {
            const float* row = xform + 4 * a;
            // Row a of the row-major 3 x 4 transform times (p, 1): the linear part plus the
            // translation held in column 3.
            const double w = row[0] * p[0] + row[1] * p[1] + row[2] * p[2] + row[3];
            world.lo[a] = std::min(world.lo[a], w);
            world.hi[a] = std::max(world.hi[a], w);
        }
    }
    return world;
}

// False where any bound is infinite or NaN, as for an empty box or a transform with non-finite
// entries.
bool finite(const Box& b) {
    for (int a = 0; a < 3; ++a) {
        if (!std::isfinite(b.lo[a]) || !std::isfinite(b.hi[a])) {
            return false;
        }
    }
    return true;
}

double largest_coordinate(const Box& b) {
    double m = 0.0;
    for (int a = 0; a < 3; ++a) {
        m = std::max({m, std::fabs(b.lo[a]), std::fabs(b.hi[a])});
    }
    return m;
}

// Whether a and b are farther apart than gap along some axis.
bool separated(const Box& a, const Box& b, double gap) {
    // Comparisons are strict, so boxes exactly gap apart are not separated. Example: with a.hi x =
    // 1 and gap = 0.01, b.lo x = 1.02 is separated and 1.01 is not.
    for (int k = 0; k < 3; ++k) {
        if (b.lo[k] > a.hi[k] + gap || b.hi[k] < a.lo[k] - gap) {
            return true;
        }
    }
    return false;
}

// Instances whose boxes no other box comes near, by a grid over x and y.
std::vector<bool> standing_apart(const std::vector<Box>& boxes, const std::vector<bool>& candidate) {
    // Box i is apart only when candidate[i] holds and every other box is separated from it by
    // gap[i], its own margin. Non-candidates are never apart, but they still block their
    // neighbours.
    const std::size_t n = boxes.size();
    std::vector<bool> apart(n, false);
    std::vector<double> gap(n, 0.0);
    double widest_gap = 0.0;
    double x0 = std::numeric_limits<double>::infinity();
    double y0 = x0;
    double x1 = -x0;
    double y1 = -x0;
    std::vector<double> sizes;
    for (std::size_t i = 0; i < n; ++i) {
        // A box's margin grows with its largest coordinate, as the float rounding of vertices
        // placed there does.
        gap[i] = turbid_clear_exit_margin(largest_coordinate(boxes[i]));
        widest_gap = std::max(widest_gap, gap[i]);
        x0 = std::min(x0, boxes[i].lo[0]);
        y0 = std::min(y0, boxes[i].lo[1]);
        x1 = std::max(x1, boxes[i].hi[0]);
        y1 = std::max(y1, boxes[i].hi[1]);
        sizes.push_back(std::max(boxes[i].hi[0] - boxes[i].lo[0], boxes[i].hi[1] - boxes[i].lo[1]));
    }
    if (n == 0) {
        return apart;
    }
    // Median of the boxes' larger x or y widths, partially sorted in place; the check for n == 0
    // above keeps this off an empty vector.
    std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(n / 2), sizes.end());
    // Cells about the size of a typical box, at most about 2 n + 64 of them.
    const double most = 2.0 * static_cast<double>(n) + 64.0;
    // Example: 100 boxes spread over 1000 x 1000 with median width 2 give most = 264 and cell =
    // max(2, 61.5, 3.79) ≈ 61.5, which makes 17 x 17 cells. The 1e-30 floor keeps the division
    // finite when every box is a single point at one place.
    const double cell = std::max({sizes[n / 2], std::sqrt((x1 - x0) * (y1 - y0) / most),
                                  std::max(x1 - x0, y1 - y0) / most, 1e-30});
    // The cap at most + 1 cells per axis keeps a few distant boxes from blowing up the grid.
    const auto cells_along = [&](double lo, double hi) {
        return std::min<std::int64_t>(static_cast<std::int64_t>((hi - lo) / cell) + 1,
                                      static_cast<std::int64_t>(most) + 1);
    };
    const std::int64_t nx = cells_along(x0, x1);
    const std::int64_t ny = cells_along(y0, y1);
    // Values outside the grid, as widened bounds can be, clamp to the edge cells.
    const auto cell_of = [&](double v, double origin, std::int64_t count) {
        return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((v - origin) / cell)), 0, count - 1);
    };
    struct Range {
        std::int64_t x0, x1, y0, y1;
    };
    const auto range_of = [&](const Box& b, double g) {
        return Range{cell_of(b.lo[0] - g, x0, nx), cell_of(b.hi[0] + g, x0, nx), cell_of(b.lo[1] - g, y0, ny),
                     cell_of(b.hi[1] + g, y0, ny)};
    };
    // Cells a range spans: x 2..4 with y 0..0 gives 3.
    const auto cell_count = [](const Range& r) { return (r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1); };
    // Boxes by cell (first[c] .. first[c + 1] of listed), widened by the
    // widest gap; boxes over many cells are kept apart, in large.
    std::vector<std::uint32_t> first(static_cast<std::size_t>(nx * ny) + 1, 0);
    std::vector<std::uint32_t> large;
    const auto each_cell = [&](const Range& r, auto&& visit) {
        for (std::int64_t y = r.y0; y <= r.y1; ++y) {
            for (std::int64_t x = r.x0; x <= r.x1; ++x) {
                visit(static_cast<std::size_t>(y * nx + x));
            }
        }
    };
    for (std::size_t j = 0; j < n; ++j) {
        // Each box is widened by the widest gap, so any box j within gap[i] of box i in x and y
        // shares a cell with i's unwidened range, and the lookup below needs only i's own cells.
        const Range r = range_of(boxes[j], widest_gap);
        if (cell_count(r) > max_cells_per_box) {
            large.push_back(static_cast<std::uint32_t>(j));
        } else {
            // This pass counts each cell's boxes into first[c + 1]; the prefix sums that follow
            // turn the counts into each cell's start in listed.
            each_cell(r, [&](std::size_t c) { ++first[c + 1]; });
        }
    }
    for (std::size_t c = 1; c < first.size(); ++c) {
        first[c] += first[c - 1];
    }
    std::vector<std::uint32_t> listed(first.back());
    // Write cursors, one per cell, start at each cell's first slot. The second pass must use the
    // same ranges and the same 64-cell test as the first, or the counts would not match.
    std::vector<std::uint32_t> filled(first.begin(), first.end() - 1);
    for (std::size_t j = 0; j < n; ++j) {
        const Range r = range_of(boxes[j], widest_gap);
        if (cell_count(r) <= max_cells_per_box) {
            each_cell(r, [&](std::size_t c) { listed[filled[c]++] = static_cast<std::uint32_t>(j); });
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!candidate[i]) {
            continue;
        }
        // A box never blocks itself, and the test uses i's own gap, not j's.
        const auto clear_of = [&](std::uint32_t j) { return j == i || separated(boxes[i], boxes[j], gap[i]); };
        // Boxes in large sit in no cell list, so each candidate tests all of them directly.
        bool clear = std::all_of(large.begin(), large.end(), clear_of);
        const Range r = range_of(boxes[i], 0.0);
        // A candidate spanning many cells is compared with every box instead of walking its cells.
        if (cell_count(r) > max_cells_per_box) {
            for (std::size_t j = 0; clear && j < n; ++j) {
                clear = clear_of(static_cast<std::uint32_t>(j));
            }
        } else {
            each_cell(r, [&](std::size_t c) {
                // A box listed in several of i's cells is tested once per cell; once clear is
                // false, no further all_of runs.
                clear = clear && std::all_of(listed.begin() + first[c], listed.begin() + first[c + 1], clear_of);
            });
        }
        apart[i] = clear;
    }
    return apart;
}

// Sets the tolerances of the flatness and convexity tests relative to the mesh's size.
double largest_vertex_coordinate(const TurbidMeshView& mesh) {
    double m = 0.0;
    for (std::size_t k = 0; k < mesh.vertex_count; ++k) {
        const float3 v = mesh.vertices[k];
        m = std::max({m, std::fabs(double(v.x)), std::fabs(double(v.y)), std::fabs(double(v.z))});
    }
    return m;
}

// The plane of face f: a point on it and its unit winding normal; false for a
// degenerate face.
struct FacePlane {
    float3 a;
    double n[3];
};

// The normal is (b - a) x (c - a) computed in double; !(length > 0) rejects zero area and NaN
// alike.
bool face_plane(const TurbidMeshView& mesh, std::size_t f, FacePlane& plane) {
    const int3 t = mesh.triangles[f];
    const float3 a = mesh.vertices[t.x];
    const float3 b = mesh.vertices[t.y];
    const float3 c = mesh.vertices[t.z];
    const double e1[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
    const double e2[3] = {double(c.x) - a.x, double(c.y) - a.y, double(c.z) - a.z};
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(length > 0.0)) {
        return false;
    }
    plane = FacePlane{a, {n[0] / length, n[1] / length, n[2] / length}};
    return true;
}

// Signed distance of v from the plane, positive on the normal's side, because n has unit length.
double height_above(const FacePlane& plane, float3 v) {
    return plane.n[0] * (double(v.x) - plane.a.x) + plane.n[1] * (double(v.y) - plane.a.y) +
           plane.n[2] * (double(v.z) - plane.a.z);
}

// Whether every vertex lies on the inner side of every face's plane, outward
// being the winding normals times outward_sign: a ray that leaves the mesh
// through a face never meets it again. False for a flat or an unsigned mesh,
// and once budget, one check per face and vertex, runs out.
bool convex_within(const TurbidMeshView& mesh, std::int32_t outward_sign, double& budget) {
    // A sign of 0 gives no outward side to test against, and fewer than 4 triangles cannot close a
    // volume.
    if (outward_sign == 0 || mesh.triangle_count < 4) {
        return false;
    }
    // Example: with vertices up to 1000 from the origin, a vertex up to 1e-3 outside a plane still
    // passes.
    const double tolerance = 1e-6 * largest_vertex_coordinate(mesh);
    for (std::size_t f = 0; f < mesh.triangle_count; ++f) {
        // The face is charged before it is checked, degenerate faces included. The budget carries
        // over to every mesh checked after this one, so meshes later in the list may count as not
        // convex.
        budget -= static_cast<double>(mesh.vertex_count);
        if (budget < 0.0) {
            return false;
        }
        FacePlane plane;
        if (!face_plane(mesh, f, plane)) {
            continue;
        }
        for (std::size_t k = 0; k < mesh.vertex_count; ++k) {
            // Multiplying by outward_sign makes positive mean outside, whichever way the mesh is
            // wound.
            if (outward_sign * height_above(plane, mesh.vertices[k]) > tolerance) {
                return false;
            }
        }
    }
    return true;
}

// Whether every vertex lies within the tolerance of one plane: a ray that
// leaves the mesh's surface never meets it again.
bool flat(const TurbidMeshView& mesh) {
    const double tolerance = 1e-6 * largest_vertex_coordinate(mesh);
    // Only the plane of the first non-degenerate face is tested, since every vertex within
    // tolerance of it puts all of them near one plane. A mesh with no such face is not flat, and
    // the test spends no budget.
    for (std::size_t f = 0; f < mesh.triangle_count; ++f) {
        FacePlane plane;
        if (!face_plane(mesh, f, plane)) {
            continue;
        }
        for (std::size_t k = 0; k < mesh.vertex_count; ++k) {
            // Negated so that a NaN distance also fails.
            if (!(std::fabs(height_above(plane, mesh.vertices[k])) <= tolerance)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

}  // namespace

std::vector<float> turbid_instance_slabs(const std::vector<TurbidMeshView>& meshes,
                                         const std::vector<TurbidInstanceView>& instances) {
    // One record of turbid_slab_floats per instance; instances skipped below keep an all-zero
    // record.
    std::vector<float> slabs(turbid_slab_floats * instances.size(), 0.0f);
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const auto m = static_cast<std::size_t>(instances[i].mesh_id);
        if (instances[i].mesh_id < 0 || m >= meshes.size() || meshes[m].vertex_count == 0 ||
            instances[i].xform == nullptr) {
            continue;
        }
        const Box box = mesh_box(meshes[m]);
        const float* x = instances[i].xform;
        // l is the linear 3 x 3 part of the row-major 3 x 4 transform, and t is its translation
        // column.
        const double l[3][3] = {{x[0], x[1], x[2]}, {x[4], x[5], x[6]}, {x[8], x[9], x[10]}};
        const double t[3] = {x[3], x[7], x[11]};
        const double det = l[0][0] * (l[1][1] * l[2][2] - l[1][2] * l[2][1]) -
                           l[0][1] * (l[1][0] * l[2][2] - l[1][2] * l[2][0]) +
                           l[0][2] * (l[1][0] * l[2][1] - l[1][1] * l[2][0]);
        // A singular or non-finite placement has no inverse, so the instance keeps its zero
        // record.
        if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) {
            continue;
        }
        float* out = slabs.data() + turbid_slab_floats * i;
        bool volume = true;
        for (int a = 0; a < 3; ++a) {
            // Row a of the inverse placement: the gradient of the mesh's coordinate a in the world.
            const int b = (a + 1) % 3;
            const int c = (a + 2) % 3;
            // Row a of l's inverse by cofactors: the cross product of columns b and c over det.
            // For l = diag(2, 1, 1) and a = 0 this gives g = (0.5, 0, 0).
            const double g[3] = {(l[1][b] * l[2][c] - l[2][b] * l[1][c]) / det,
                                 (l[2][b] * l[0][c] - l[0][b] * l[2][c]) / det,
                                 (l[0][b] * l[1][c] - l[1][b] * l[0][c]) / det};
            const double norm = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
            // Dividing by |g| turns object-space widths into world distances along the unit normal
            // g/|g|. With g = (0.5, 0, 0) and an object box 0..1 in x, half is 1, matching a scale
            // of 2.
            const double half = 0.5 * (box.hi[a] - box.lo[a]) / norm;
            // Object coordinate a is g·(w - t), so the box centre c on that axis lies where
            // (g/|g|)·w = c/|g| + g·t/|g|. The slab holds every w with |(g/|g|)·w - offset| ≤
            // half.
            const double offset = 0.5 * (box.hi[a] + box.lo[a]) / norm + (g[0] * t[0] + g[1] * t[1] + g[2] * t[2]) / norm;
            volume = volume && half > 0.0 && std::isfinite(half) && std::isfinite(offset);
            for (int k = 0; k < 3; ++k) {
                // Floats 5a to 5a + 4 of the record hold the unit normal, the offset and the
                // half-width.
                out[5 * a + k] = static_cast<float>(g[k] / norm);
            }
            out[5 * a + 3] = static_cast<float>(offset);
            out[5 * a + 4] = static_cast<float>(half);
        }
        if (volume) {
            // Float 15 marks a record whose three slabs all have positive, finite width; any other
            // record is zeroed whole, so no partial slab is left in it.
            out[15] = 1.0f;
        } else {
            std::fill(out, out + turbid_slab_floats, 0.0f);
        }
    }
    return slabs;
}

// Example: a box reaching 100 from the origin gets 25 × (1e-5 + 1e-6 × 100) = 2.75e-3.
double turbid_clear_exit_margin(double largest) { return 25.0 * (1e-5 + 1e-6 * largest); }

std::vector<std::int32_t> turbid_instance_outward(const std::vector<TurbidMeshView>& meshes,
                                                  const std::vector<TurbidInstanceView>& instances,
                                                  std::vector<float>* exit_boxes) {
    if (exit_boxes != nullptr) {
        // Six floats per instance, lo then hi, left zero for every instance that gets no clear
        // exit below.
        exit_boxes->assign(6 * instances.size(), 0.0f);
    }
    std::vector<std::int32_t> mesh_outward(meshes.size(), 0);
    std::vector<bool> mesh_convex(meshes.size(), false);
    std::vector<bool> mesh_flat(meshes.size(), false);
    std::vector<bool> mesh_used(meshes.size(), false);
    for (const TurbidInstanceView& instance : instances) {
        // Only meshes some instance refers to are analysed, so unused meshes spend neither budget
        // nor time.
        if (instance.mesh_id >= 0 && static_cast<std::size_t>(instance.mesh_id) < meshes.size()) {
            mesh_used[static_cast<std::size_t>(instance.mesh_id)] = true;
        }
    }
    std::vector<Box> mesh_boxes(meshes.size(), empty_box());
    // Once this many face-by-vertex checks are spent, the remaining meshes count as not convex.
    double budget = max_convexity_checks;
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        if (!mesh_used[m]) {
            continue;
        }
        mesh_outward[m] = mesh_outward_sign(meshes[m].vertices, meshes[m].triangles, meshes[m].triangle_count);
        // Each mesh is analysed once, however many instances it has, and its box stays in object
        // space until placed per instance.
        mesh_boxes[m] = mesh_box(meshes[m]);
        mesh_convex[m] = convex_within(meshes[m], mesh_outward[m], budget);
        mesh_flat[m] = flat(meshes[m]);
    }
    std::vector<std::int32_t> outward(instances.size(), 0);
    std::vector<Box> boxes;
    std::vector<bool> candidate;
    std::vector<std::size_t> placed;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const auto m = static_cast<std::size_t>(instances[i].mesh_id);
        if (instances[i].mesh_id >= 0 && m < meshes.size()) {
            // Every instance with a valid mesh id gets its mesh's sign, even when the mesh is
            // empty.
            outward[i] = mesh_outward[m];
        }
    }
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const auto m = static_cast<std::size_t>(instances[i].mesh_id);
        // Empty meshes stay out of the grid, so they block no other instance.
        if (instances[i].mesh_id < 0 || m >= meshes.size() || meshes[m].vertex_count == 0) {
            continue;
        }
        const Box box = world_box(mesh_boxes[m], instances[i].xform);
        // An instance of unknown place could lie anywhere: no exit is clear then.
        if (!finite(box)) {
            // The signs are returned without flags for any instance, and exit_boxes stays all
            // zero.
            return outward;
        }
        boxes.push_back(box);
        // Only convex or flat meshes can earn a flag, but every placed box counts as an obstacle.
        candidate.push_back(mesh_convex[m] || mesh_flat[m]);
        placed.push_back(i);
    }
    const std::vector<bool> apart = standing_apart(boxes, candidate);
    for (std::size_t k = 0; k < placed.size(); ++k) {
        // apart and boxes are indexed by position in placed, not by instance; placed maps each
        // position back to its instance.
        if (apart[k]) {
            const auto m = static_cast<std::size_t>(instances[placed[k]].mesh_id);
            // A convex mesh earns the exit flag and a flat one the departure flag; a mesh that is
            // both earns both.
            const std::int32_t flags = (mesh_convex[m] ? turbid_clear_exit_flag : 0) |
                                       (mesh_flat[m] ? turbid_clear_departure_flag : 0);
            // The flags are added to the mesh's outward sign as a multiple of 4.
            outward[placed[k]] += 4 * flags;
            // Only convex instances get an exit box: their world box, rounded to float.
            if (exit_boxes != nullptr && mesh_convex[m]) {
                for (int a = 0; a < 3; ++a) {
                    (*exit_boxes)[6 * placed[k] + a] = static_cast<float>(boxes[k].lo[a]);
                    (*exit_boxes)[6 * placed[k] + 3 + a] = static_cast<float>(boxes[k].hi[a]);
                }
            }
        }
    }
    return outward;
}

}  // namespace vora::embree
