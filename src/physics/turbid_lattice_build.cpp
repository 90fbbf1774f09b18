/*
 * Finds the turbid instances whose meshes are boxes and joins those that touch face to face on a
 * common grid into lattices with dense cell tables. find_turbid_lattices tests each mesh once with
 * box_of, places its corner and edges by the instance's 3x4 transform, and groups the placed boxes
 * first by frame (the axes their edges lie along) and then by size. add_lattices fits each axis of
 * a group to one spacing, splits the boxes into face-connected sets and writes each set's lattice,
 * cells, bounds and lattice_of entries. For periodic scenes add_tile_copies then appends shifted
 * copies, and close_free_faces runs last so that the copies' bounds count among the boxes that can
 * keep an upper face open.
 */
#include "physics/turbid_lattice_build.h"

#include "physics/periodic_tile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <map>
#include <unordered_map>

namespace vora::embree {
namespace {

using Vec = std::array<double, 3>;

// Double-precision helpers: the mesh's float vertices and transforms are widened before any test
// here.
Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec& a) { return std::sqrt(dot(a, a)); }

// A box mesh: a corner and its three edges, pairwise square, the other
// corners their sums; false for any other mesh.
struct MeshBox {
    // points[0], the first distinct vertex in the mesh's order.
    Vec corner{};
    // Vectors from the corner to three other vertices; pairwise perpendicular within a cosine of
    // 1e-5, lengths free.
    Vec edge[3]{};
};

// Needs exactly 8 distinct vertices (exact equality) and 12 triangles. Then tries every triple of
// the other seven points as edges from points[0]: the triple must be pairwise perpendicular, and
// each of the four remaining points must lie within tolerance of a sum of two or three edges. The
// first triple that passes is kept.
bool box_of(const TurbidMeshView& mesh, MeshBox& box) {
    std::vector<Vec> points;
    // Stops once a ninth distinct point is found, which is enough to reject the mesh.
    for (std::size_t k = 0; k < mesh.vertex_count && points.size() <= 8; ++k) {
        const Vec v{mesh.vertices[k].x, mesh.vertices[k].y, mesh.vertices[k].z};
        if (std::find(points.begin(), points.end(), v) == points.end()) {
            points.push_back(v);
        }
    }
    if (points.size() != 8 || mesh.triangle_count != 12) {
        return false;
    }
    // The largest distance from points[0]; for a box this is its diagonal.
    double size = 0.0;
    for (const Vec& p : points) {
        size = std::max(size, norm(sub(p, points[0])));
    }
    // Relative slack plus float rounding at the box's distance from the origin. For example, a
    // corner at distance 100 with a diagonal of 1.73 gives 1.73e-5 + 2.4e-7 * 101.73, about
    // 4.2e-5.
    const double tolerance = 1e-5 * size + 2.4e-7 * (norm(points[0]) + size);
    for (int a = 1; a < 8; ++a) {
        for (int b = a + 1; b < 8; ++b) {
            for (int c = b + 1; c < 8; ++c) {
                const Vec e[3] = {sub(points[a], points[0]), sub(points[b], points[0]), sub(points[c], points[0])};
                const double n[3] = {norm(e[0]), norm(e[1]), norm(e[2])};
                // A cosine above 1e-5 between any two edges rejects this triple.
                if (std::fabs(dot(e[0], e[1])) > 1e-5 * n[0] * n[1] || std::fabs(dot(e[0], e[2])) > 1e-5 * n[0] * n[2] ||
                    std::fabs(dot(e[1], e[2])) > 1e-5 * n[1] * n[2]) {
                    continue;
                }
                bool sums = true;
                for (int k = 1; k < 8 && sums; ++k) {
                    if (k == a || k == b || k == c) {
                        continue;
                    }
                    const Vec d = sub(points[k], points[0]);
                    double best = 1e300;
                    for (int m = 1; m < 8; ++m) {
                        // The bits of m choose which edges are summed. The single edges (m = 1, 2,
                        // 4) are points a, b and c themselves, so only the four sums of two or
                        // three edges are tried.
                        const double s0 = m & 1, s1 = (m >> 1) & 1, s2 = (m >> 2) & 1;
                        if (m == 1 || m == 2 || m == 4) {
                            continue;
                        }
                        const Vec w{s0 * e[0][0] + s1 * e[1][0] + s2 * e[2][0], s0 * e[0][1] + s1 * e[1][1] + s2 * e[2][1],
                                    s0 * e[0][2] + s1 * e[1][2] + s2 * e[2][2]};
                        best = std::min(best, norm(sub(d, w)));
                    }
                    sums = best <= tolerance;
                }
                if (sums) {
                    box.corner = points[0];
                    box.edge[0] = e[0];
                    box.edge[1] = e[1];
                    box.edge[2] = e[2];
                    return true;
                }
            }
        }
    }
    return false;
}

// Row-major 3x4 transform: rows x[0..3], x[4..7] and x[8..11], with the translation in the fourth
// column.
Vec placed_point(const float* x, const Vec& v) {
    return {x[0] * v[0] + x[1] * v[1] + x[2] * v[2] + x[3], x[4] * v[0] + x[5] * v[1] + x[6] * v[2] + x[7],
            x[8] * v[0] + x[9] * v[1] + x[10] * v[2] + x[11]};
}

// The same transform without the translation, for edge vectors.
Vec placed_vector(const float* x, const Vec& v) {
    return {x[0] * v[0] + x[1] * v[1] + x[2] * v[2], x[4] * v[0] + x[5] * v[1] + x[6] * v[2],
            x[8] * v[0] + x[9] * v[1] + x[10] * v[2]};
}

// A placed box in a frame: its extent along each frame axis.
struct FramedBox {
    // Index into instances.
    std::size_t instance;
    // Least and greatest projection of the eight placed corners on each frame axis.
    double lo[3];
    double hi[3];
    double tolerance;  // the rounding of its coordinates
};

struct Frame {
    // Unit vectors taken from the normalised edges of the first box that fitted no earlier frame.
    Vec axis[3];
};

// The frame axis each edge lies along (|cos| within the rounding); false when one lies along none.
bool in_frame(const Frame& frame, const Vec* edges) {
    // |cos| >= 1 - 1e-6 allows an angle of about 1.4e-3 radians between an edge and an axis.
    for (int k = 0; k < 3; ++k) {
        const double n = norm(edges[k]);
        bool along = false;
        for (int a = 0; a < 3 && !along; ++a) {
            along = std::fabs(dot(frame.axis[a], edges[k])) >= (1.0 - 1e-6) * n;
        }
        if (!along) {
            return false;
        }
    }
    return true;
}

// The planes of one axis: each box's low and high values, fitted to
// origin + k spacing; false when they fit no common spacing within the
// rounding of the boxes' coordinates.
bool fit_axis(const std::vector<FramedBox>& boxes, int a, double& origin, double& spacing,
              std::vector<std::int64_t>& lo_index) {
    // The mean size: far out one size rounds to a few, which it averages.
    double size = 0.0;
    // The coarsest rounding among the boxes applies to the whole axis.
    double tolerance = 0.0;
    for (const FramedBox& b : boxes) {
        size += b.hi[a] - b.lo[a];
        tolerance = std::max(tolerance, b.tolerance);
    }
    size /= double(boxes.size());
    // A cell wider than the rounding of its faces: the fit below tells its planes apart or finds no lattice.
    if (!(size > tolerance)) {
        return false;
    }
    std::vector<double> planes;
    for (const FramedBox& b : boxes) {
        planes.push_back(b.lo[a]);
        planes.push_back(b.hi[a]);
    }
    // Both faces of every box are included, so a face shared by two touching boxes appears twice.
    std::sort(planes.begin(), planes.end());
    // Each plane's index from the one before: local steps keep the rounding of the size from adding up.
    std::vector<double> values{planes[0]};
    std::vector<std::int64_t> index{0};
    for (std::size_t i = 1; i < planes.size(); ++i) {
        // The step is counted from the last kept plane. With size 1, the planes 0, 1, 1, 2.0000001
        // get indices 0 and 1, the repeated 1 merges (k = 0), and 2.0000001 gets index 2.
        const double step = (planes[i] - values.back()) / size;
        const auto k = static_cast<std::int64_t>(std::llround(step));
        if (std::fabs(planes[i] - values.back() - double(k) * size) > 2.0 * tolerance + 1e-3 * size * std::fabs(step)) {
            return false;
        }
        // A plane within rounding of the last kept one (k = 0) is the same face, so it adds no
        // index.
        if (k > 0) {
            values.push_back(planes[i]);
            index.push_back(index.back() + k);
        }
    }
    origin = values[0];
    // The spacing is spread over the whole span, so the error per cell shrinks. For example,
    // values 0 and 10.00001 at index 10 give 1.000001.
    spacing = index.back() > 0 ? (values.back() - values[0]) / double(index.back()) : size;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Every kept plane must sit within twice the rounding of its fitted position.
        if (std::fabs(values[i] - (origin + double(index[i]) * spacing)) > 2.0 * tolerance) {
            return false;
        }
    }
    lo_index.clear();
    for (const FramedBox& b : boxes) {
        const auto lo = static_cast<std::int64_t>(std::llround((b.lo[a] - origin) / spacing));
        const auto hi = static_cast<std::int64_t>(std::llround((b.hi[a] - origin) / spacing));
        // Each box must span exactly one cell. This rejects, for example, a box twice the spacing
        // that the size grouping let in.
        if (hi != lo + 1) {
            return false;
        }
        lo_index.push_back(lo);
    }
    return true;
}

// The lattice's outer box in the world, grown by far more than the rounding
// of its corners (without pad, the box of its corners).
TurbidLatticeBounds world_bounds(const TurbidLattice& lattice, bool pad_it = true) {
    TurbidLatticeBounds b{};
    double largest = 0.0;
    for (int k = 0; k < 3; ++k) {
        b.lo[k] = 1e300;
        b.hi[k] = -1e300;
    }
    for (int c = 0; c < 8; ++c) {
        for (int k = 0; k < 3; ++k) {
            double p = lattice.origin[k];
            for (int a = 0; a < 3; ++a) {
                // Bit a of c picks the low (first) or high (first + cells) plane of axis a, so the
                // loop visits all eight corners.
                const double u = lattice.first[a] + (((c >> a) & 1) != 0 ? double(lattice.cells[a]) : 0.0);
                p += lattice.axis[a][k] * lattice.spacing[a] * u;
            }
            b.lo[k] = std::min(b.lo[k], p);
            b.hi[k] = std::max(b.hi[k], p);
            largest = std::max(largest, std::fabs(p));
        }
    }
    double size = 0.0;
    for (int k = 0; k < 3; ++k) {
        size = std::max(size, b.hi[k] - b.lo[k]);
    }
    // A relative pad of 1e-6 plus a floor of 1e-9, so a lattice at the origin still grows.
    const double pad = pad_it ? 1e-6 * (largest + size) + 1e-9 : 0.0;
    for (int k = 0; k < 3; ++k) {
        b.lo[k] -= pad;
        b.hi[k] += pad;
    }
    return b;
}

struct CellKey {
    std::int64_t i, j, k;
    bool operator==(const CellKey& o) const { return i == o.i && j == o.j && k == o.k; }
};
struct CellHash {
    std::size_t operator()(const CellKey& c) const {
        // Spatial hash mixing the three indices. Colliding keys still compare on all three indices
        // through operator==, so a collision only costs speed.
        return std::hash<std::int64_t>()(c.i * 73856093 ^ c.j * 19349663 ^ c.k * 83492791);
    }
};

// Adds the lattices of one set of boxes of one cell size in one frame: the
// boxes that touch face to face, on one grid, whatever their materials.
void add_lattices(const std::vector<FramedBox>& boxes, const Frame& frame, const std::vector<std::int32_t>& material_of,
                  TurbidLattices& out) {
    // A single box gives no lattice.
    if (boxes.size() < 2) {
        return;
    }
    double origin[3];
    double spacing[3];
    std::vector<std::int64_t> index[3];
    for (int a = 0; a < 3; ++a) {
        // If any axis fails to fit, the whole group gets no lattice.
        if (!fit_axis(boxes, a, origin[a], spacing[a], index[a])) {
            return;
        }
    }
    std::unordered_map<CellKey, std::size_t, CellHash> cells;
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        if (!cells.emplace(CellKey{index[0][b], index[1][b], index[2][b]}, b).second) {
            return;  // two boxes in one cell overlap: no lattice
        }
    }
    // Boxes that touch face to face, one lattice per connected set.
    std::vector<std::int32_t> component(boxes.size(), -1);
    std::int32_t components = 0;
    for (std::size_t seed = 0; seed < boxes.size(); ++seed) {
        if (component[seed] >= 0) {
            continue;
        }
        std::vector<std::size_t> members{seed};
        component[seed] = components;
        for (std::size_t m = 0; m < members.size(); ++m) {
            const std::size_t b = members[m];
            for (int a = 0; a < 3; ++a) {
                for (int s = -1; s <= 1; s += 2) {
                    CellKey key{index[0][b], index[1][b], index[2][b]};
                    (a == 0 ? key.i : (a == 1 ? key.j : key.k)) += s;
                    const auto found = cells.find(key);
                    if (found != cells.end() && component[found->second] < 0) {
                        component[found->second] = components;
                        members.push_back(found->second);
                    }
                }
            }
        }
        ++components;
        // A lone box keeps its own faces, although its component number is still used up.
        if (members.size() < 2) {
            continue;
        }
        std::int64_t lo[3] = {INT64_MAX, INT64_MAX, INT64_MAX};
        std::int64_t hi[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
        for (const std::size_t b : members) {
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], index[a][b]);
                hi[a] = std::max(hi[a], index[a][b] + 1);
            }
        }
        const double dense = double(hi[0] - lo[0]) * double(hi[1] - lo[1]) * double(hi[2] - lo[2]);
        // A dense table no larger than a few times the boxes: sparser sets keep their faces.
        if (dense > 8.0 * double(members.size()) + 4096.0) {
            continue;
        }
        TurbidLattice lattice{};
        for (int a = 0; a < 3; ++a) {
            for (int k = 0; k < 3; ++k) {
                lattice.axis[a][k] = frame.axis[a][k];
            }
            lattice.spacing[a] = spacing[a];
            // Indices are relative to the group's fitted origin, so the lattices of one group
            // share origin and spacing and see a ray at the same grid coordinates.
            lattice.first[a] = double(lo[a]);
            lattice.cells[a] = static_cast<std::int32_t>(hi[a] - lo[a]);
        }
        for (int k = 0; k < 3; ++k) {
            // Rebuilds the world point whose frame coordinates are origin, using the
            // near-orthonormal frame axes.
            lattice.origin[k] = origin[0] * frame.axis[0][k] + origin[1] * frame.axis[1][k] + origin[2] * frame.axis[2][k];
        }
        // Starts from the seed's material; any member with another material makes it -1.
        lattice.material_id = material_of[boxes[seed].instance];
        for (const std::size_t b : members) {
            if (material_of[boxes[b].instance] != lattice.material_id) {
                lattice.material_id = -1;
            }
        }
        // Cells of several materials: each cell's material follows the instances.
        const auto count = static_cast<std::size_t>(dense);
        lattice.first_cell = static_cast<std::int64_t>(out.cells.size());
        // Cells start at -1, so empty cells read as no instance. With mixed materials a second
        // block of count entries holds each cell's material at slot + count.
        out.cells.resize(out.cells.size() + (lattice.material_id < 0 ? 2 * count : count), -1);
        lattice.flags = 0;
        // Full when every cell of the range holds a box; solid when also one material.
        if (double(members.size()) == dense) {
            lattice.flags = lattice.material_id >= 0 ? turbid_lattice_solid | turbid_lattice_full : turbid_lattice_full;
        }
        const auto id = static_cast<std::int32_t>(out.lattices.size());
        for (const std::size_t b : members) {
            // x varies fastest, matching turbid_lattice_slot.
            const std::int64_t c = (index[0][b] - lo[0]) +
                                   lattice.cells[0] * ((index[1][b] - lo[1]) + std::int64_t(lattice.cells[1]) * (index[2][b] - lo[2]));
            const auto slot = static_cast<std::size_t>(lattice.first_cell + c);
            out.cells[slot] = static_cast<std::int32_t>(boxes[b].instance);
            if (lattice.material_id < 0) {
                out.cells[slot + count] = material_of[boxes[b].instance];
            }
            out.lattice_of[boxes[b].instance] = id;
        }
        out.lattices.push_back(lattice);
        out.bounds.push_back(world_bounds(lattice));
    }
}

// Adds the copies of each lattice of a periodic scene one tile over that
// reach into the tile, as the tile copies of instances do: records of their
// own on the same cells, so that a walk within the tile meets them as it
// meets the lattice.
void add_tile_copies(TurbidLattices& out, float tile_x, float tile_y) {
    // The count is taken before the loop, so appended copies are never copied again.
    const std::size_t count = out.lattices.size();
    for (std::size_t l = 0; l < count; ++l) {
        // Unpadded bounds, narrowed to float for tile_copies.
        const TurbidLatticeBounds box = world_bounds(out.lattices[l], false);
        const float3 lo{static_cast<float>(box.lo[0]), static_cast<float>(box.lo[1]), static_cast<float>(box.lo[2])};
        const float3 hi{static_cast<float>(box.hi[0]), static_cast<float>(box.hi[1]), static_cast<float>(box.hi[2])};
        const TileCopies copies = tile_copies(lo, hi, tile_x, tile_y);
        if (meets_own_copies(lo, hi, tile_x, tile_y, copies)) {
            // Set on the original before any copy is taken, so every copy inherits the flag.
            out.lattices[l].flags |= turbid_lattice_own_copies;
        }
        for (std::int32_t k = 0; k < copies.count; ++k) {
            TurbidLattice copy = out.lattices[l];
            copy.flags |= turbid_lattice_tile_copy;
            if ((copy.flags & turbid_lattice_own_copies) != 0) {
                // Only copies of a lattice that meets its own copies carry their shift index, from
                // bit 4 up.
                copy.flags |= tile_shift_index(copies.shift[k]) << turbid_lattice_shift_bit;
            }
            // Tiling shifts only x and y.
            copy.origin[0] += double(copies.shift[k].x);
            copy.origin[1] += double(copies.shift[k].y);
            out.lattices.push_back(copy);
            out.bounds.push_back(world_bounds(copy));
        }
    }
}

// A box in the world.
struct WorldBox {
    // Starts inverted, so the first add sets both corners.
    Vec lo{1e300, 1e300, 1e300};
    Vec hi{-1e300, -1e300, -1e300};

    void add(const Vec& p) {
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    }
    // Closed intervals: boxes that merely touch count as meeting.
    bool meets(const WorldBox& o) const {
        for (int k = 0; k < 3; ++k) {
            if (o.hi[k] < lo[k] || o.lo[k] > hi[k]) {
                return false;
            }
        }
        return true;
    }
};

// Closes each lattice's upper faces that no other turbid box reaches: the
// outer box of another lattice, the box of any other turbid instance's placed
// mesh.
void close_free_faces(const std::vector<TurbidMeshView>& meshes, const std::vector<TurbidInstanceView>& instances,
                      const std::vector<bool>& turbid, TurbidLattices& out) {
    // Lattice bounds come first, in the same order as out.lattices, so o == l below skips exactly
    // the lattice itself; tile copies of the same lattice still count.
    std::vector<WorldBox> others;
    for (const TurbidLatticeBounds& b : out.bounds) {
        others.push_back({{b.lo[0], b.lo[1], b.lo[2]}, {b.hi[0], b.hi[1], b.hi[2]}});
    }
    std::vector<WorldBox> mesh_box(meshes.size());
    std::vector<bool> mesh_done(meshes.size(), false);
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const std::int32_t m = instances[i].mesh_id;
        // Only turbid instances that out.holds does not report, with a valid mesh and transform,
        // add a box.
        if (!turbid[i] || out.holds(i) || m < 0 || static_cast<std::size_t>(m) >= meshes.size() ||
            instances[i].xform == nullptr) {
            continue;
        }
        // Each mesh's local box is computed once and reused for every instance of it.
        if (!mesh_done[m]) {
            for (std::size_t k = 0; k < meshes[m].vertex_count; ++k) {
                const float3 v = meshes[m].vertices[k];
                mesh_box[m].add({v.x, v.y, v.z});
            }
            mesh_done[m] = true;
        }
        WorldBox placed;
        for (int c = 0; c < 8; ++c) {
            const WorldBox& box = mesh_box[m];
            const Vec corner{(c & 1) ? box.hi[0] : box.lo[0], (c & 2) ? box.hi[1] : box.lo[1],
                             (c & 4) ? box.hi[2] : box.lo[2]};
            // Bounding box of the eight placed corners of the local box.
            placed.add(placed_point(instances[i].xform, corner));
        }
        others.push_back(placed);
    }
    for (std::size_t l = 0; l < out.lattices.size(); ++l) {
        TurbidLattice& lattice = out.lattices[l];
        const TurbidLatticeBounds& bounds = out.bounds[l];
        // Scale of 1e-6 times the largest bound coordinate, or 1e-6 when all coordinates are below
        // 1.
        double pad = 1.0;
        for (int k = 0; k < 3; ++k) {
            pad = std::max({pad, std::fabs(bounds.lo[k]), std::fabs(bounds.hi[k])});
        }
        pad *= 1e-6;
        lattice.closed_faces = 0;
        for (int a = 0; a < 3; ++a) {
            WorldBox face;
            for (int c = 0; c < 4; ++c) {
                Vec p{lattice.origin[0], lattice.origin[1], lattice.origin[2]};
                for (int b = 0; b < 3; ++b) {
                    // Axis a is always at its upper plane; the other two axes take bits 0 and 1 of
                    // c. For a = 0, axis 1 follows c & 1 and axis 2 follows c & 2.
                    const bool top = b == a || (b == (a + 1) % 3 ? (c & 1) != 0 : (c & 2) != 0);
                    const double u = lattice.first[b] + (top ? double(lattice.cells[b]) : 0.0);
                    for (int k = 0; k < 3; ++k) {
                        p[k] += lattice.axis[b][k] * lattice.spacing[b] * u;
                    }
                }
                face.add(p);
            }
            for (int k = 0; k < 3; ++k) {
                face.lo[k] -= pad;
                face.hi[k] += pad;
            }
            bool free = true;
            for (std::size_t o = 0; o < others.size() && free; ++o) {
                // A face is free only when no other lattice box or placed mesh box meets its
                // padded box.
                free = o == l || !face.meets(others[o]);
            }
            lattice.closed_faces |= free ? 1 << a : 0;
        }
    }
}

}  // namespace

TurbidLattices find_turbid_lattices(const std::vector<TurbidMeshView>& meshes,
                                    const std::vector<TurbidInstanceView>& instances,
                                    const std::vector<std::int32_t>& material_of, const std::vector<bool>& turbid,
                                    float tile_x, float tile_y) {
    TurbidLattices out;
    // Starts at -1 for every instance; only members of a written lattice change it.
    out.lattice_of.assign(instances.size(), -1);
    // Box classification is cached per mesh, since many instances share one mesh.
    std::vector<int> mesh_state(meshes.size(), 0);  // 0 unknown, 1 box, -1 other
    std::vector<MeshBox> mesh_boxes(meshes.size());
    std::vector<Frame> frames;
    // Boxes by frame, then by cell size.
    std::map<std::size_t, std::vector<std::vector<FramedBox>>> groups;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const std::int32_t m = instances[i].mesh_id;
        if (!turbid[i] || m < 0 || static_cast<std::size_t>(m) >= meshes.size() || instances[i].xform == nullptr) {
            continue;
        }
        if (mesh_state[m] == 0) {
            mesh_state[m] = box_of(meshes[m], mesh_boxes[m]) ? 1 : -1;
        }
        if (mesh_state[m] < 0) {
            continue;
        }
        const MeshBox& box = mesh_boxes[m];
        const float* x = instances[i].xform;
        const Vec corner = placed_point(x, box.corner);
        Vec edges[3];
        bool square = true;
        for (int k = 0; k < 3; ++k) {
            edges[k] = placed_vector(x, box.edge[k]);
            // A transform that scales an edge to zero or infinity rejects the box.
            square = square && norm(edges[k]) > 0.0 && std::isfinite(norm(edges[k]));
        }
        for (int k = 0; k < 3 && square; ++k) {
            const Vec& e = edges[k];
            const Vec& f = edges[(k + 1) % 3];
            // A shearing transform that breaks perpendicularity rejects the box.
            square = std::fabs(dot(e, f)) <= 1e-6 * norm(e) * norm(f);
        }
        if (!square) {
            continue;
        }
        std::size_t f = 0;
        // Reuses the first frame whose axes the placed edges lie along; otherwise this box's
        // normalised edges start a new frame.
        while (f < frames.size() && !in_frame(frames[f], edges)) {
            ++f;
        }
        if (f == frames.size()) {
            Frame frame;
            for (int k = 0; k < 3; ++k) {
                const double n = norm(edges[k]);
                frame.axis[k] = {edges[k][0] / n, edges[k][1] / n, edges[k][2] / n};
            }
            frames.push_back(frame);
        }
        FramedBox framed{i, {}, {}, 0.0};
        double largest = 0.0;
        for (int a = 0; a < 3; ++a) {
            framed.lo[a] = 1e300;
            framed.hi[a] = -1e300;
        }
        for (int c = 0; c < 8; ++c) {
            Vec p = corner;
            for (int k = 0; k < 3; ++k) {
                if ((c >> k) & 1) {
                    p = {p[0] + edges[k][0], p[1] + edges[k][1], p[2] + edges[k][2]};
                }
            }
            largest = std::max({largest, std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])});
            for (int a = 0; a < 3; ++a) {
                // Frame coordinates of each corner, by projection on the unit axes.
                const double q = dot(frames[f].axis[a], p);
                framed.lo[a] = std::min(framed.lo[a], q);
                framed.hi[a] = std::max(framed.hi[a], q);
            }
        }
        // Each coordinate rounds once to float (half a step), and a turned frame mixes three of them.
        const Frame& held = frames[f];
        bool along_axes = true;
        for (int a = 0; a < 3; ++a) {
            // An axis with exactly two zero components lies along a world axis.
            const int zeros = (held.axis[a][0] == 0.0) + (held.axis[a][1] == 0.0) + (held.axis[a][2] == 0.0);
            along_axes = along_axes && zeros == 2;
        }
        // 6e-8 is about half a float step (2^-24) relative to the largest coordinate; a turned
        // frame mixes three rounded coordinates, so it gets six times that.
        framed.tolerance = (along_axes ? 6e-8 : 3.6e-7) * largest + 1e-12;
        std::vector<std::vector<FramedBox>>& sets = groups[f];
        std::size_t s = 0;
        // The first box of each set stands for the set's size.
        for (; s < sets.size(); ++s) {
            const FramedBox& first = sets[s].front();
            bool same = true;
            // Sizes within the rounding of both boxes' faces: far out, one cell size rounds to a few.
            for (int a = 0; a < 3; ++a) {
                const double size = first.hi[a] - first.lo[a];
                same = same && std::fabs((framed.hi[a] - framed.lo[a]) - size) <=
                                   1e-3 * size + 2.0 * (first.tolerance + framed.tolerance);
            }
            if (same) {
                break;
            }
        }
        if (s == sets.size()) {
            sets.emplace_back();
        }
        sets[s].push_back(framed);
    }
    for (const auto& [frame, sets] : groups) {
        for (const std::vector<FramedBox>& boxes : sets) {
            // Each size set is fitted on its own; sets whose planes do not line up simply add no
            // lattice.
            add_lattices(boxes, frames[frame], material_of, out);
        }
    }
    if (out.lattices.empty()) {
        // With no lattices, lattice_of is left empty rather than filled with -1.
        out.lattice_of.clear();
    } else {
        // Tile copies are added only when both tile sizes are positive.
        if (tile_x > 0.0f && tile_y > 0.0f) {
            add_tile_copies(out, tile_x, tile_y);
        }
        // Runs after the copies are added, so their bounds can keep a lattice's upper face open.
        close_free_faces(meshes, instances, turbid, out);
    }
    return out;
}

}  // namespace vora::embree
