/*
 * Answers the closed-boundary containment test for one prepared owner from two grids over
 * margin-grown triangle boxes. The constructor indexes only owners with at least 64 triangles. It
 * stores each triangle's box, lists the triangles whose box overlaps each cell of a 3D grid, and
 * lists them again per column of a (y, z) grid for rays along +x. contains rejects points outside
 * the grown bounding box. It then counts ray crossings unless a triangle lies within the margin or
 * the ray grazes an edge, and in those cases, or without an index, it calls
 * turbid_boundary_contains. The index keeps a reference to the owner, which must outlive it.
 */
#include "turbid/domain/turbid_boundary_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <omp.h>

#include "turbid/domain/turbid_sampling_execution.h"

namespace vora::backend {
namespace {

// Below this many triangles the full sum is as cheap as the index.
constexpr std::size_t indexed_triangle_minimum = 64;

// Squared distance from p to triangle (a, b, c), by the closest-point regions.
double triangle_distance2(const double p[3], const double a[3], const double b[3], const double c[3]) {
    auto sub = [](const double* u, const double* v, double* out) {
        for (int i = 0; i < 3; ++i) out[i] = u[i] - v[i];
    };
    auto dot = [](const double* u, const double* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
    double ab[3], ac[3], ap[3], bp[3], cp[3], q[3];
    sub(b, a, ab);
    sub(c, a, ac);
    sub(p, a, ap);
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    auto at = [&](double v, double w) {
        for (int i = 0; i < 3; ++i) q[i] = a[i] + v * ab[i] + w * ac[i];
        double d[3];
        sub(p, q, d);
        return dot(d, d);
    };
    // The seven returns cover the closest-point regions in turn: vertex a, vertex b, edge ab,
    // vertex c, edge ac, edge bc and the interior. Each passes (v, w) with closest point a + v ab
    // + w ac to at.
    if (d1 <= 0 && d2 <= 0) return at(0, 0);
    sub(p, b, bp);
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return at(1, 0);
    const double vc = d1 * d4 - d3 * d2;
    // On edge ab the parameter is d1 / (d1 - d3), the projection of p onto ab divided by its
    // length squared.
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return at(d1 / (d1 - d3), 0);
    sub(p, c, cp);
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return at(0, 1);
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return at(0, d2 / (d2 - d6));
    const double va = d3 * d6 - d5 * d4;
    // Edge bc, with w measured from b toward c, so the point is a + (1 - w) ab + w ac.
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return at(1 - w, w);
    }
    // Interior: vb and vc divided by the total area term are the barycentric weights of b and c.
    const double denom = 1.0 / (va + vb + vc);
    return at(vb * denom, vc * denom);
}

// Points outside the grid map to the border cells: with lo 0, cell 0.5 and res 4, x = 1.2 gives
// cell 2, x = -3 gives 0 and x = 10 gives 3.
int cell_of(double x, double lo, double cell, int res) {
    const double c = std::floor((x - lo) / cell);
    return static_cast<int>(std::clamp(c, 0.0, static_cast<double>(res - 1)));
}

// Above this many triangles the index is built in parallel.
constexpr std::size_t parallel_triangle_minimum = 2048;

// Counting sort of triangle indices into cells, each cell's in triangle order.
// The cells come in rows of equal length; each thread fills a block of rows
// from every triangle, so no two threads write one cell.
template <typename CellsOf>
void fill_cells(std::size_t triangles, int rows, std::size_t row_cells, bool parallel, CellsOf cells_of,
                std::vector<std::uint32_t>& offsets, std::vector<std::uint32_t>& members) {
    const std::size_t cells = std::size_t(rows) * row_cells;
    // Pass one counts the members of cell c into offsets[c + 1], so the prefix sum turns offsets
    // into start positions.
    offsets.assign(cells + 1, 0);
    const auto rows_of = [rows](int& first, int& last) {
        const int team = omp_get_num_threads(), id = omp_get_thread_num();
        // Row blocks split evenly. For 10 rows and 4 threads they are 0-1, 2-4, 5-6 and 7-9.
        // Without a parallel team one thread gets every row.
        first = int(std::int64_t(rows) * id / team);
        last = int(std::int64_t(rows) * (id + 1) / team) - 1;
    };
#pragma omp parallel if (parallel)
    {
        int first, last;
        rows_of(first, last);
        // Every thread walks all triangles in increasing t, so each cell lists its triangles in
        // index order. Both passes use the same row split, so each thread fills exactly the cells
        // it counted.
        for (std::size_t t = 0; t < triangles; ++t) {
            cells_of(t, first, last, [&](std::size_t c) { ++offsets[c + 1]; });
        }
    }
    for (std::size_t c = 0; c < cells; ++c) {
        offsets[c + 1] += offsets[c];
    }
    members.resize(offsets[cells]);
    // Per-cell write cursors start at each cell's first slot.
    std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
#pragma omp parallel if (parallel)
    {
        int first, last;
        rows_of(first, last);
        for (std::size_t t = 0; t < triangles; ++t) {
            cells_of(t, first, last, [&](std::size_t c) { members[fill[c]++] = static_cast<std::uint32_t>(t); });
        }
    }
}

}  // namespace

TurbidBoundaryIndex::TurbidBoundaryIndex(const PreparedTurbidSamplingOwner& owner) : owner_(owner) {
    const auto& corners = owner.boundary_vertices;
    const std::size_t count = corners.size() / 3;
    // With indexed_ left false, contains always takes the full solid-angle sum.
    if (count < indexed_triangle_minimum) {
        return;
    }
    // Several threads are worth waking only for a large boundary.
    const bool parallel = count > parallel_triangle_minimum && omp_get_max_threads() > 1;
    const std::int64_t n = static_cast<std::int64_t>(count);
    double lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = std::numeric_limits<double>::infinity();
        hi[a] = -std::numeric_limits<double>::infinity();
    }
    // Box layout per triangle: minimum x, y, z at 6t to 6t + 2, maximum at 6t + 3 to 6t + 5.
    boxes_.resize(6 * count);
#pragma omp parallel for schedule(static) reduction(min : lo[:3]) reduction(max : hi[:3]) if (parallel)
    for (std::int64_t i = 0; i < n; ++i) {
        const std::size_t t = static_cast<std::size_t>(i);
        for (int k = 0; k < 3; ++k) {
            const TurbidSamplingFloat4& q = corners[3 * t + k];
            const double c[3] = {q.x, q.y, q.z};
            for (int a = 0; a < 3; ++a) {
                double& mn = boxes_[6 * t + a];
                double& mx = boxes_[6 * t + 3 + a];
                // The first corner sets the box and the other two widen it.
                mn = k == 0 ? c[a] : std::min(mn, c[a]);
                mx = k == 0 ? c[a] : std::max(mx, c[a]);
                lo[a] = std::min(lo[a], c[a]);
                hi[a] = std::max(hi[a], c[a]);
            }
        }
    }
    std::copy_n(lo, 3, lo_);
    const double extent = std::max({hi[0] - lo_[0], hi[1] - lo_[1], hi[2] - lo_[2]});
    // Wider than the containment test's on-plane tolerance (1e-6) and than the
    // solid angle's rounding near a face.
    margin_ = std::max(1e-4 * extent, 1e-5);
    // Edge functions are products of two lengths, so their margin scales with extent squared.
    // Extent 10 gives 1e-8.
    edge_margin_ = 1e-10 * extent * extent;
#pragma omp parallel for schedule(static) if (parallel)
    for (std::int64_t i = 0; i < n; ++i) {
        const std::size_t t = static_cast<std::size_t>(i);
        for (int a = 0; a < 3; ++a) {
            boxes_[6 * t + a] -= margin_;
            boxes_[6 * t + 3 + a] += margin_;
        }
    }
    // About one triangle per cell: 1000 triangles give 10 cells per axis.
    const int res = std::clamp(static_cast<int>(std::lround(std::cbrt(double(count)))), 1, 128);
    for (int a = 0; a < 3; ++a) {
        lo_[a] -= margin_;
        res_[a] = res;
        // The grid spans the bounding box grown by the margin on both sides. The 1e-30 floor keeps
        // a flat axis from giving a zero cell size.
        cell_[a] = std::max((hi[a] + margin_ - lo_[a]) / res, 1e-30);
    }
    // 1000 triangles give lround(31.6) = 32 columns per axis.
    columns_ = std::clamp(static_cast<int>(std::lround(std::sqrt(double(count)))), 1, 1024);
    for (int a = 1; a < 3; ++a) {
        // cell_[a] * res_[a] is the full grown span of axis a, so the column grid covers the same
        // (y, z) range as the 3D grid.
        column_cell_[a - 1] = cell_[a] * res_[a] / columns_;
    }
    const auto range = [&](std::size_t t, int a, int& first, int& last) {
        first = cell_of(boxes_[6 * t + a], lo_[a], cell_[a], res_[a]);
        last = cell_of(boxes_[6 * t + 3 + a], lo_[a], cell_[a], res_[a]);
    };
    // Rows are x slabs of res * res cells, and cell (x, y, z) has index (x * res + y) * res + z.
    // Each triangle's x range is clipped to the thread's rows.
    fill_cells(count, res, std::size_t(res) * res, parallel,
               [&](std::size_t t, int first, int last, auto&& visit) {
                   int f[3], l[3];
                   range(t, 0, f[0], l[0]);
                   f[0] = std::max(f[0], first);
                   l[0] = std::min(l[0], last);
                   if (f[0] > l[0]) {
                       return;
                   }
                   for (int a = 1; a < 3; ++a) range(t, a, f[a], l[a]);
                   for (int x = f[0]; x <= l[0]; ++x)
                       for (int y = f[1]; y <= l[1]; ++y)
                           for (int z = f[2]; z <= l[2]; ++z) visit((std::size_t(x) * res + y) * res + z);
               },
               near_offsets_, near_triangles_);
    const int columns = columns_;
    // Here rows are y columns of `columns` cells each, and the clip applies to the triangle's y
    // range.
    fill_cells(count, columns, std::size_t(columns), parallel,
               [&](std::size_t t, int first, int last, auto&& visit) {
                   const int y0 = std::max(cell_of(boxes_[6 * t + 1], lo_[1], column_cell_[0], columns), first);
                   const int y1 = std::min(cell_of(boxes_[6 * t + 4], lo_[1], column_cell_[0], columns), last);
                   if (y0 > y1) {
                       return;
                   }
                   const int z0 = cell_of(boxes_[6 * t + 2], lo_[2], column_cell_[1], columns);
                   const int z1 = cell_of(boxes_[6 * t + 5], lo_[2], column_cell_[1], columns);
                   for (int y = y0; y <= y1; ++y)
                       for (int z = z0; z <= z1; ++z) visit(std::size_t(y) * columns + z);
               },
               column_offsets_, column_triangles_);
    // Set only after both grids are complete, since contains trusts the index once this is true.
    indexed_ = true;
}

bool TurbidBoundaryIndex::near_surface(const double p[3]) const {
    // A triangle within the margin of p has a grown box containing p, so it is listed in p's cell.
    const std::size_t c = (std::size_t(cell_of(p[0], lo_[0], cell_[0], res_[0])) * res_[1] +
                           cell_of(p[1], lo_[1], cell_[1], res_[1])) * res_[2] +
                          cell_of(p[2], lo_[2], cell_[2], res_[2]);
    for (std::uint32_t k = near_offsets_[c]; k < near_offsets_[c + 1]; ++k) {
        const std::uint32_t t = near_triangles_[k];
        const double* box = boxes_.data() + 6 * t;
        if (p[0] < box[0] || p[0] > box[3] || p[1] < box[1] || p[1] > box[4] || p[2] < box[2] || p[2] > box[5]) {
            continue;
        }
        double q[3][3];
        for (int j = 0; j < 3; ++j) {
            const TurbidSamplingFloat4& v = owner_.boundary_vertices[3 * t + j];
            q[j][0] = v.x;
            q[j][1] = v.y;
            q[j][2] = v.z;
        }
        // Distances are compared squared, against margin_ squared.
        if (triangle_distance2(p, q[0], q[1], q[2]) <= margin_ * margin_) {
            return true;
        }
    }
    return false;
}

bool TurbidBoundaryIndex::winding_number(const double p[3], int& winding) const {
    // The column holding p's (y, z) lists every triangle whose grown box reaches it.
    const std::size_t c = std::size_t(cell_of(p[1], lo_[1], column_cell_[0], columns_)) * columns_ +
                          cell_of(p[2], lo_[2], column_cell_[1], columns_);
    winding = 0;
    for (std::uint32_t k = column_offsets_[c]; k < column_offsets_[c + 1]; ++k) {
        const std::uint32_t t = column_triangles_[k];
        const double* box = boxes_.data() + 6 * t;
        if (box[3] < p[0] || p[1] < box[1] || p[1] > box[4] || p[2] < box[2] || p[2] > box[5]) {
            continue;  // behind the point or beside its ray
        }
        const TurbidSamplingFloat4* v = owner_.boundary_vertices.data() + 3 * t;
        // Seen along the ray, a triangle with two corners at one (y, z) is a
        // line: the ray crosses the triangles that share its edges instead.
        if ((v[0].y == v[1].y && v[0].z == v[1].z) || (v[1].y == v[2].y && v[1].z == v[2].z) ||
            (v[2].y == v[0].y && v[2].z == v[0].z)) {
            continue;
        }
        double x[3], y[3], z[3];
        for (int j = 0; j < 3; ++j) {
            x[j] = owner_.boundary_vertices[3 * t + j].x;
            // Shifting y and z by p puts the ray at the origin of the projected plane.
            y[j] = owner_.boundary_vertices[3 * t + j].y - p[1];
            z[j] = owner_.boundary_vertices[3 * t + j].z - p[2];
        }
        // Edge functions of the projected triangle at the ray's (y, z).
        const double w0 = y[1] * z[2] - z[1] * y[2];
        const double w1 = y[2] * z[0] - z[2] * y[0];
        const double w2 = y[0] * z[1] - z[0] * y[1];
        // A near-zero edge function means the ray passes near an edge or corner. The crossing
        // count there is unreliable, so the caller falls back.
        if (std::fabs(w0) <= edge_margin_ || std::fabs(w1) <= edge_margin_ || std::fabs(w2) <= edge_margin_) {
            return false;
        }
        // The ray's (y, z) lies inside the projected triangle only when all three edge functions
        // share a sign.
        const bool crosses = (w0 > 0 && w1 > 0 && w2 > 0) || (w0 < 0 && w1 < 0 && w2 < 0);
        // The point is farther than the margin from the face, so where the ray
        // meets its plane is clearly ahead of or behind the point.
        if (crosses && (w0 * x[0] + w1 * x[1] + w2 * x[2]) / (w0 + w1 + w2) > p[0]) {
            winding += w0 > 0 ? 1 : -1;  // +1 leaving through a face whose normal has positive x
        }
    }
    return true;
}

bool TurbidBoundaryIndex::contains(const float p[3]) const {
    if (!indexed_) {
        return turbid_boundary_contains(owner_, p);
    }
    const double q[3] = {p[0], p[1], p[2]};
    for (int a = 0; a < 3; ++a) {
        // lo_ already includes the margin, and lo_ + cell_ * res_ is the grown upper bound unless
        // the 1e-30 floor applied.
        if (q[a] < lo_[a] || q[a] > lo_[a] + cell_[a] * res_[a]) {
            return false;  // outside every shell, farther than the margin
        }
    }
    int winding = 0;
    // near_surface runs first because the crossing count relies on p being farther than the margin
    // from every face.
    if (near_surface(q) || !winding_number(q, winding)) {
        return turbid_boundary_contains(owner_, p);
    }
    // The winding sign is relative to closed_orientation: orientation -1 with winding -1 is
    // inside, and winding 0 is always outside.
    return owner_.component.closed_orientation * winding > 0;
}

}  // namespace vora::backend
