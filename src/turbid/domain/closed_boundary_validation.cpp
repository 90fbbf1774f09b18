/*
 * Checks that a triangle boundary is closed, two-manifold, consistently oriented, free of
 * self-contact and correctly nested, and throws std::invalid_argument at the first rule that
 * fails. validate_closed_triangle_boundary first checks indices, finite coordinates and
 * non-degenerate triangles while it fills an edge map. It then requires each edge to be used twice
 * in opposite directions, builds per-vertex incidence lists and edge adjacency, and walks each
 * vertex fan to reject bow-ties. Only after that does it run check_self_intersection, a sweep over
 * sorted per-axis intervals, and check_shell_nesting, which uses connected shells, signed volumes
 * and containment depth. validate_owner_closed_triangle_boundary chooses what to validate for one
 * owner and cuts per-owner or per-part ranges into sub-requests with range-local indices; parallel
 * loops use OpenMP above 2048 triangles and carry exceptions out through exception_ptr.
 */
#include "turbid/domain/closed_boundary_validation.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "turbid/domain/turbid_boundary_math.h"

namespace vora::backend::turbid_sampling_debug_detail {
namespace {

// Undirected edge stored as its two vertex indices with low below high; key_of builds it so both
// directions of one edge reach the same map entry.
struct EdgeKey {
    std::uint32_t low;
    std::uint32_t high;
    bool operator==(const EdgeKey& other) const { return low == other.low && high == other.high; }
};

struct EdgeHash {
    std::size_t operator()(const EdgeKey& key) const {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(key.low) ^
                                        (static_cast<std::uint64_t>(key.high) << 1));
    }
};

// Per-edge tally built while scanning triangles: how many triangles use the edge, the net
// direction of those uses, and the first two triangles that used it.
struct EdgeUse {
    std::uint32_t use_count = 0;
    // Each use adds +1 when it runs from the lower to the higher index and -1 otherwise, so two
    // oppositely oriented uses sum to 0.
    std::int32_t orientation_sum = 0;
    // Only the first two users fit here; a third use fails as non-manifold.
    std::uint64_t triangles[2] = {0, 0};
};

using EdgeMap = std::unordered_map<EdgeKey, EdgeUse, EdgeHash>;

EdgeKey key_of(std::uint32_t a, std::uint32_t b) { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

[[noreturn]] void counter_overflow(const char* what) {
    throw std::invalid_argument(std::string("Turbid boundary ") + what + " counter overflow");
}

// Increments a statistics counter, and throws instead of wrapping when the counter already holds
// UINT64_MAX.
void count_checked(std::uint64_t& counter, const char* what) {
    if (counter == UINT64_MAX) {
        counter_overflow(what);
    }
    ++counter;
}

// Data for one connected shell: bounding box, triangle count and six times the signed enclosed
// volume measured from a reference corner, consumed by the orientation check in
// check_shell_nesting.
struct BoundaryShell {
    bool has_reference = false;
    // First corner of the first triangle reached in the shell; both the volume determinants and
    // the containment sums are taken relative to this point.
    float reference[3] = {0, 0, 0};
    double min[3] = {0, 0, 0};
    double max[3] = {0, 0, 0};
    double signed_volume6 = 0.0;
    double compensation = 0.0;
    std::uint64_t triangle_count = 0;
};

// Sub-request of one vertex range and triangle range; indices become range-local.
struct SubRequest {
    // Copy of the request narrowed to one owner's component and one vertex range; its triangle
    // span points into triangles, so the SubRequest must outlive every use of view.
    TurbidSamplingDebugRequest view;
    std::vector<std::uint32_t> triangles;
};

// Builds sub from vertex rows [v0, v1) and triangle rows [t0, t1) and rebases each index by v0. An
// index outside the vertex range fails. All offset spans are cleared, so the view reads as a
// single-owner request with one geometry range.
void make_sub_request(const TurbidSamplingDebugRequest& request, std::uint64_t owner, std::uint64_t v0,
                      std::uint64_t v1, std::uint64_t t0, std::uint64_t t1, SubRequest& sub) {
    sub.view = request;
    sub.view.descriptor.components = RequestSpan<TurbidComponent>{request.descriptor.components.data + owner, 1};
    // The vertex span counts rows of three floats, so the pointer moves 3 * v0 floats and the
    // count is v1 - v0.
    sub.view.vertices = RequestSpan<float>{request.vertices.data + 3 * v0, v1 - v0};
    sub.triangles.resize(3 * (t1 - t0));
    for (std::uint64_t i = 0; i < 3 * (t1 - t0); ++i) {
        const std::uint64_t index = request.triangles.data[3 * t0 + i];
        if (index < v0 || index >= v1) {
            fail("Turbid part triangle references another geometry range");
        }
        sub.triangles[i] = static_cast<std::uint32_t>(index - v0);
    }
    sub.view.triangles = RequestSpan<std::uint32_t>{sub.triangles.data(), t1 - t0};
    sub.view.component_vertex_offsets = {};
    sub.view.component_triangle_offsets = {};
    sub.view.component_part_offsets = {};
    sub.view.part_vertex_offsets = {};
    sub.view.part_triangle_offsets = {};
}

// Validates one range as an independent closed boundary without statistics; the SubRequest lives
// on this frame for the whole check.
void validate_range(const TurbidSamplingDebugRequest& request, std::uint64_t owner, std::uint64_t v0,
                    std::uint64_t v1, std::uint64_t t0, std::uint64_t t1) {
    SubRequest sub;
    make_sub_request(request, owner, v0, v1, t0, t1, sub);
    validate_closed_triangle_boundary(sub.view, nullptr);
}

TurbidSamplingFloat3 corner(const float* vertices, std::uint32_t index) {
    return TurbidSamplingFloat3{vertices[3 * index], vertices[3 * index + 1], vertices[3 * index + 2]};
}

// Throws if any two triangles meet beyond what their shared vertices or shared edge allow. It
// builds per-triangle boxes and chooses the axis whose sweep compares the fewest pairs, using
// estimates from sorted intervals. Pairs are then tested either by a counted sequential sweep or
// by a parallel backward scan.
void check_self_intersection(const float* vertices, const std::uint32_t* triangles, std::uint64_t count,
                             TurbidBoundaryValidationStats* stats) {
    std::vector<TriangleBounds> bounds(count);
    const std::int64_t n = static_cast<std::int64_t>(count);
    // The OpenMP loops in this function go parallel only above 2048 triangles.
    const bool parallel = n > 2048;
    double box_min[3], box_max[3], widths[3];
    for (int axis = 0; axis < 3; ++axis) {
        box_min[axis] = std::numeric_limits<double>::infinity();
        box_max[axis] = -std::numeric_limits<double>::infinity();
        widths[axis] = 0.0;
    }
#pragma omp parallel for schedule(static) reduction(min : box_min[:3]) reduction(max : box_max[:3], widths[:3]) \
    if (parallel)
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint64_t t = static_cast<std::uint64_t>(i);
        TriangleBounds& b = bounds[t];
        b.triangle = t;
        for (int k = 0; k < 3; ++k) {
            b.corners[k] = corner(vertices, triangles[3 * t + k]);
        }
        for (int axis = 0; axis < 3; ++axis) {
            const float c0 = axis == 0 ? b.corners[0].x : axis == 1 ? b.corners[0].y : b.corners[0].z;
            const float c1 = axis == 0 ? b.corners[1].x : axis == 1 ? b.corners[1].y : b.corners[1].z;
            const float c2 = axis == 0 ? b.corners[2].x : axis == 1 ? b.corners[2].y : b.corners[2].z;
            // Each box is the min and max of the three corners on each axis; the reductions also
            // collect the box of the whole boundary and the widest single triangle per axis, which
            // the parallel scan needs.
            b.min[axis] = std::min({double(c0), double(c1), double(c2)});
            b.max[axis] = std::max({double(c0), double(c1), double(c2)});
            box_min[axis] = std::min(box_min[axis], b.min[axis]);
            box_max[axis] = std::max(box_max[axis], b.max[axis]);
            widths[axis] = std::max(widths[axis], b.max[axis] - b.min[axis]);
        }
    }
    // extent is the longest side of the whole box, and the !(extent > 0.0) test turns a NaN first
    // side into 0. Example: box sides 2, 5 and 1 give extent 5 and tau 5e-7.
    double extent = box_max[0] - box_min[0];
    if (!(extent > 0.0)) {
        extent = 0.0;
    }
    for (int axis = 1; axis < 3; ++axis) {
        if (box_max[axis] - box_min[axis] > extent) {
            extent = box_max[axis] - box_min[axis];
        }
    }
    // tau is the slack by which two boxes may be apart and still count as touching; it scales with
    // the size of the boundary.
    const double tau = 1e-7 * extent;

    // The sweep runs along the axis whose intervals overlap least (the first on
    // ties), in that axis's order of minima.
    AxisIntervals intervals[3];
    std::uint64_t estimates[3] = {0, 0, 0};
    // Exceptions may not leave an OpenMP region, so each of the six sort tasks, and each axis
    // estimate, stores its own exception here and the region rethrows nothing.
    std::exception_ptr failures[6];
#pragma omp parallel if (parallel)
    {
#pragma omp for schedule(static, 1)
        // Task 2a sorts the minima of axis a and task 2a+1 sorts its maxima, so the two halves of
        // one axis can sort on different threads.
        for (int task = 0; task < 6; ++task) {
            try {
                sort_axis_intervals(bounds, task / 2, task % 2 == 0, intervals[task / 2]);
            } catch (...) {
                failures[task] = std::current_exception();
            }
        }
#pragma omp for schedule(static, 1)
        for (int a = 0; a < 3; ++a) {
            try {
                // An axis is estimated only when both of its sorts succeeded; a failed estimate
                // reuses the minima slot.
                if (!failures[2 * a] && !failures[2 * a + 1]) {
                    estimates[a] = interval_overlap_count(intervals[a], tau);
                }
            } catch (...) {
                failures[2 * a] = std::current_exception();
            }
        }
    }
    // Rethrows the first stored failure in task order.
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    // Keeps the axis with the smallest estimated total active-list length; the strict < keeps the
    // lowest axis on ties.
    int axis = 0;
    std::uint64_t best = estimates[0];
    for (int a = 1; a < 3; ++a) {
        if (estimates[a] < best) {
            best = estimates[a];
            axis = a;
        }
    }
    // order lists the triangles by their minimum on the chosen axis, with ties in triangle order,
    // read from the already sorted minima.
    std::vector<std::uint64_t> order(count);
    const std::vector<std::pair<double, std::uint64_t>>& minima = intervals[axis].minima;
#pragma omp parallel for schedule(static) if (parallel)
    for (std::int64_t i = 0; i < n; ++i) {
        order[static_cast<std::size_t>(i)] = minima[static_cast<std::size_t>(i)].second;
    }
    // The interval vectors are released here because pair testing needs only order.
    for (AxisIntervals& axis_intervals : intervals) {
        axis_intervals = AxisIntervals{};
    }
    // True when two boxes are more than tau apart on some axis, so the pair skips the exact test.
    const auto apart = [&](const TriangleBounds& a, const TriangleBounds& b) {
        for (int k = 0; k < 3; ++k) {
            if (a.min[k] - tau > b.max[k] || b.min[k] - tau > a.max[k]) {
                return true;
            }
        }
        return false;
    };
    // Exact test for the pair (t, x). The lower index always goes first, so both pair-testing
    // paths pass the same arguments and reach the same answer. Vertex indices shared with the
    // other triangle, at most two, are collected as corners of the lower one.
    const auto exceeds = [&](std::uint64_t t, std::uint64_t x) {
        const std::uint64_t lo = std::min(t, x), hi = std::max(t, x);
        std::array<TurbidSamplingFloat3, 2> shared{};
        std::uint64_t shared_count = 0;
        for (int k = 0; k < 3 && shared_count < 2; ++k) {
            const std::uint32_t index = triangles[3 * lo + k];
            if (index == triangles[3 * hi] || index == triangles[3 * hi + 1] || index == triangles[3 * hi + 2]) {
                shared[shared_count++] = bounds[lo].corners[k];
            }
        }
        return triangle_intersection_exceeds_shared_simplex(bounds[lo].corners, bounds[hi].corners, shared,
                                                            shared_count);
    };
    const char* violation =
        "Turbid closed triangle boundary has an intersection or overlap beyond the shared adjacent simplex";

    // The counted sweep keeps its active list, which defines the counters.
    const auto sweep = [&] {
        // active holds the earlier triangles in sweep order whose maximum still reaches the
        // current minimum within tau.
        std::vector<std::uint64_t> active;
        for (const std::uint64_t t : order) {
            const TriangleBounds& bt = bounds[t];
            // Drops triangles that end more than tau before t begins on the sweep axis; later
            // triangles begin no earlier, so a dropped triangle never becomes active again.
            std::erase_if(active, [&](std::uint64_t x) { return bt.min[axis] - tau > bounds[x].max[axis]; });
            for (const std::uint64_t x : active) {
                if (stats != nullptr) {
                    // Each active-list comparison counts as a broad-phase operation; only pairs
                    // whose boxes also meet on all three axes count as candidates.
                    count_checked(stats->broad_phase_operations, "broad-phase operation");
                }
                if (apart(bt, bounds[x])) {
                    continue;
                }
                if (stats != nullptr) {
                    count_checked(stats->candidate_pairs, "candidate-pair");
                }
                if (exceeds(t, x)) {
                    fail(violation);
                }
            }
            active.push_back(t);
        }
    };
    if (stats != nullptr) {
        // count is at least 4 here, so count - 1 cannot wrap. The counters are reset and the
        // function returns after the sweep, so statistics always come from the sequential sweep.
        stats->exhaustive_pairs = count * (count - 1) / 2;
        stats->broad_phase_operations = 0;
        stats->candidate_pairs = 0;
        sweep();
        return;
    }

    // Without counters each triangle finds its sweep partners on its own, so the
    // triangles run in parallel: x is on t's active list exactly when x comes
    // earlier in sweep order and x.max >= t.min - tau; since x.max <= x.min +
    // widest, the backward scan stops once x.min + widest < t.min - tau. Every
    // violation has the same message.
    const double widest = widths[axis] * (1.0 + 1e-9) + 1e-300;
    // The windows hold the active lists; when a few wide triangles make them far
    // longer (the active lists total `best`), the sweep is cheaper.
    std::uint64_t window_total = 0;
    // window_total adds up, for each triangle, how many earlier triangles the backward scan would
    // visit: those whose minimum lies within widest + tau of its own. first only moves forward
    // because order is sorted by minimum.
    for (std::size_t i = 0, first = 0; i < order.size(); ++i) {
        while (bounds[order[first]].min[axis] + widest < bounds[order[i]].min[axis] - tau) {
            ++first;
        }
        window_total += i - first;
    }
    // Falls back to the sweep when the windows total more than 4 * best + count. Example: best
    // 1000 and count 5000 give a threshold of 9000.
    if (window_total > 4 * best + count) {
        sweep();
        return;
    }
    // found is reduced with logical or; inside each thread it also ends that thread's inner scans
    // once the thread has seen a violation.
    int found = 0;
#pragma omp parallel for schedule(dynamic, 64) reduction(|| : found) if (n > 2048)
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint64_t t = order[static_cast<std::size_t>(i)];
        const TriangleBounds& bt = bounds[t];
        for (std::int64_t j = i - 1; j >= 0 && !found; --j) {
            const std::uint64_t x = order[static_cast<std::size_t>(j)];
            const TriangleBounds& bx = bounds[x];
            // Minima only decrease going back through order, so once an earlier minimum plus the
            // widest width falls more than tau below t's minimum, no earlier triangle can reach t.
            if (bx.min[axis] + widest < bt.min[axis] - tau) {
                break;
            }
            // Repeats the sweep's active-list test and then the same box test, so the same pairs
            // reach exceeds as in the sweep.
            if (bt.min[axis] - tau > bx.max[axis] || apart(bt, bx)) {
                continue;
            }
            if (exceeds(t, x)) {
                found = 1;
            }
        }
    }
    if (found) {
        fail(violation);
    }
}

// neighbours holds three triangles per triangle, in edge-map order.
void check_shell_nesting(const TurbidSamplingDebugRequest& request, const std::vector<std::uint64_t>& neighbours,
                         const float* vertices, const std::uint32_t* triangles, std::uint64_t count) {
    // Splits the boundary into connected shells with an iterative depth-first walk across edge
    // neighbours. It then computes each shell's volume and the number of other shells that contain
    // it, and checks the sign against each component's transform and closed orientation.
    std::vector<std::vector<std::uint64_t>> shell_triangles;
    std::vector<std::uint8_t> visited(count, 0);
    std::vector<std::uint64_t> stack;
    for (std::uint64_t start = 0; start < count; ++start) {
        if (visited[start]) {
            continue;
        }
        std::vector<std::uint64_t>& members = shell_triangles.emplace_back();
        stack.assign(1, start);
        while (!stack.empty()) {
            const std::uint64_t t = stack.back();
            stack.pop_back();
            if (visited[t]) {
                continue;
            }
            visited[t] = 1;
            members.push_back(t);
            for (int k = 0; k < 3; ++k) {
                // After the edge checks in validate_closed_triangle_boundary, every triangle has
                // exactly three neighbours, one per edge.
                stack.push_back(neighbours[3 * t + k]);
            }
        }
    }
    std::vector<BoundaryShell> shells(shell_triangles.size());
    for (std::size_t s = 0; s < shells.size(); ++s) {
        BoundaryShell& shell = shells[s];
        CompensatedSum volume;
        for (const std::uint64_t t : shell_triangles[s]) {
            const float* p[3] = {vertices + 3 * triangles[3 * t], vertices + 3 * triangles[3 * t + 1],
                                 vertices + 3 * triangles[3 * t + 2]};
            if (!shell.has_reference) {
                shell.has_reference = true;
                for (int a = 0; a < 3; ++a) {
                    shell.reference[a] = p[0][a];
                    shell.min[a] = shell.max[a] = p[0][a];
                }
            }
            double d[3][3];
            for (int k = 0; k < 3; ++k) {
                for (int a = 0; a < 3; ++a) {
                    shell.min[a] = std::min(shell.min[a], double(p[k][a]));
                    shell.max[a] = std::max(shell.max[a], double(p[k][a]));
                    // Corners are taken relative to the reference point in double, so the
                    // determinant of the three rows is six times the signed volume of the
                    // tetrahedron from that point to the triangle.
                    d[k][a] = double(p[k][a]) - double(shell.reference[a]);
                }
            }
            volume.add(det3(d[0], d[1], d[2]));
            ++shell.triangle_count;
        }
        shell.signed_volume6 = volume.sum;
        shell.compensation = volume.compensation;
    }
    // depth[s] counts the other shells that enclose shell s, judged from the reference point of s.
    // For each shell k it sums triangle_solid_angle over the triangles of k, and a magnitude above
    // 6 counts as enclosing.
    std::vector<std::uint64_t> depth(shells.size(), 0);
    for (std::size_t s = 0; s < shells.size(); ++s) {
        for (std::size_t k = 0; k < shells.size(); ++k) {
            if (k == s) {
                continue;
            }
            float omega = 0.0f;
            for (const std::uint64_t t : shell_triangles[k]) {
                float c[3][3];
                for (int j = 0; j < 3; ++j) {
                    for (int a = 0; a < 3; ++a) {
                        c[j][a] = vertices[3 * triangles[3 * t + j] + a] - shells[s].reference[a];
                    }
                }
                omega += triangle_solid_angle(c[0], c[1], c[2]);
            }
            if (std::fabs(omega) > 6.0f) {
                ++depth[s];
            }
        }
    }
    const auto& components = request.descriptor.components;
    for (std::uint64_t ci = 0; ci < components.count; ++ci) {
        const TurbidComponent& component = components.data[ci];
        // A negative linear-part determinant flips the sign of the volume; its magnitude also
        // scales the error limit.
        const double det = linear_part_determinant(component.object_to_world);
        for (std::size_t s = 0; s < shells.size(); ++s) {
            const BoundaryShell& shell = shells[s];
            const double value = shell.signed_volume6 * det * component.closed_orientation;
            const double extent =
                std::max({shell.max[0] - shell.min[0], shell.max[1] - shell.min[1], shell.max[2] - shell.min[2]});
            double bound = 0.0;
            // bound comes from volume_error_bound for this triangle count and box extent; a false
            // result fails the shell.
            const bool bounded = volume_error_bound(shell.triangle_count, extent, bound);
            const double limit = bound * std::fabs(det);
            // An even depth (outer surface) needs value > limit and an odd depth (cavity) needs
            // value < -limit. Example: depth 0, positive signed_volume6, det 1 and
            // closed_orientation 1 pass, while closed_orientation -1 fails. A value within the
            // limit of zero fails at any depth.
            const bool ok = bounded && is_finite_double(value) && is_finite_double(limit) &&
                            (depth[s] % 2 == 0 ? value > limit : value < -limit);
            if (!ok) {
                fail("Turbid connected shell orientation does not match outer/cavity nesting semantics");
            }
        }
    }
}

}  // namespace

// Copies the minima or maxima of one axis and sorts them. Minima pairs compare by value and then
// by triangle index, which gives the tie order the sweep uses.
void sort_axis_intervals(const std::vector<TriangleBounds>& bounds, int axis, bool minima, AxisIntervals& out) {
    if (minima) {
        out.minima.resize(bounds.size());
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            out.minima[i] = {bounds[i].min[axis], bounds[i].triangle};
        }
        std::sort(out.minima.begin(), out.minima.end());
    } else {
        out.maxima.resize(bounds.size());
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            out.maxima[i] = bounds[i].max[axis];
        }
        std::sort(out.maxima.begin(), out.maxima.end());
    }
}

// Gives the total active-list length of a sweep on this axis without running the sweep. For the
// i-th minimum, l counts maxima more than tolerance below it; each such interval also begins
// before it, so i - l earlier intervals stay active. Example: [0,1], [0.5,2] and [3,4] with
// tolerance 0 add 0, 1 and 0, for a total of 1.
std::uint64_t interval_overlap_count(const AxisIntervals& intervals, double tolerance) {
    const auto& minima = intervals.minima;
    const auto& maxima = intervals.maxima;
    std::uint64_t total = 0;
    std::size_t l = 0;
    for (std::size_t i = 0; i < minima.size(); ++i) {
        while (l < maxima.size() && minima[i].first - tolerance > maxima[l]) {
            ++l;
        }
        if (l < i) {
            const std::uint64_t add = i - l;
            // Throws instead of letting the total wrap.
            if (total > UINT64_MAX - add) {
                counter_overflow("broad-phase estimate");
            }
            total += add;
        }
    }
    return total;
}

// Throws std::invalid_argument at the first failing rule. Each stage relies on the ones before it:
// adjacency needs every edge used exactly twice, the fan walk needs adjacency, and the
// self-intersection and nesting checks need a closed manifold. stats may be null; when it is set,
// the pair counters are filled in.
void validate_closed_triangle_boundary(const TurbidSamplingDebugRequest& request,
                                       TurbidBoundaryValidationStats* stats) {
    const std::uint64_t vertex_count = request.vertices.count;
    const std::uint64_t count = request.triangles.count;
    // At least four vertex rows and four triangle rows are required; three or fewer fail.
    if (vertex_count <= 3 || request.vertices.data == nullptr) {
        fail("Turbid closed triangle boundary is missing geometry: vertices must hold at least 4 rows");
    }
    if (count <= 3 || request.triangles.data == nullptr) {
        fail("Turbid closed triangle boundary is missing geometry: triangles must hold at least 4 rows");
    }
    if (vertex_count >= (1ull << 31)) {
        fail("Turbid boundary vertex exceeds native device indexing");
    }
    if (count >= (1ull << 31)) {
        fail("Turbid boundary triangle exceeds native device indexing");
    }
    const float* vertices = request.vertices.data;
    const std::uint32_t* triangles = request.triangles.data;

    EdgeMap edges;
    edges.max_load_factor(1.0f);
    // A closed boundary has 3 * count / 2 distinct edges, so this reserve covers it without
    // rehashing.
    edges.reserve(3 * count);
    // Counts are stored one slot past each vertex, so a later in-place prefix sum turns them into
    // the start offset of each list.
    std::vector<std::uint64_t> incidence_offsets(vertex_count + 1, 0);
    for (std::uint64_t t = 0; t < count; ++t) {
        const std::uint32_t* tri = triangles + 3 * t;
        if (tri[0] >= vertex_count || tri[1] >= vertex_count || tri[2] >= vertex_count || tri[0] == tri[1] ||
            tri[1] == tri[2] || tri[0] == tri[2]) {
            fail("Turbid closed triangle boundary has invalid indices: triangles must index three distinct rows of "
                 "vertices");
        }
        float p[3][3];
        for (int k = 0; k < 3; ++k) {
            for (int a = 0; a < 3; ++a) {
                p[k][a] = vertices[3 * tri[k] + a];
                if (!is_finite_float(p[k][a])) {
                    fail("Turbid closed triangle boundary contains non-finite vertices");
                }
            }
        }
        const float e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const float e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        const float c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                            e1[0] * e2[1] - e1[1] * e2[0]};
        // This is four times the squared triangle area, summed in double from the float cross
        // product; a value at or below 1e-20, or NaN, means the triangle is degenerate.
        if (!(double(c[0]) * c[0] + double(c[1]) * c[1] + double(c[2]) * c[2] > 1e-20)) {
            fail("Turbid closed triangle boundary contains a degenerate triangle");
        }
        for (int k = 0; k < 3; ++k) {
            ++incidence_offsets[tri[k] + 1];
        }
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t from = tri[k], to = tri[(k + 1) % 3];
            EdgeUse& use = edges[key_of(from, to)];
            // Only the first two users are recorded; the count still grows, so a third use is
            // caught just below.
            if (use.use_count < 2) {
                use.triangles[use.use_count] = t;
            }
            ++use.use_count;
            use.orientation_sum += from < to ? 1 : -1;
            if (use.use_count > 2) {
                fail("Turbid closed triangle boundary has a non-manifold edge");
            }
        }
    }
    for (const auto& [key, use] : edges) {
        // An edge used once leaves the surface open. Two uses in the same direction sum to ±2 and
        // fail as inconsistent orientation.
        if (use.use_count != 2) {
            fail("Turbid closed triangle boundary is open: triangles must use every edge twice");
        }
        if (use.orientation_sum != 0) {
            fail("Turbid closed triangle boundary has inconsistent orientation");
        }
    }

    // Incidence lists in triangle order, stored flat.
    for (std::uint64_t v = 0; v < vertex_count; ++v) {
        // Prefix sum: incidence_offsets[v] becomes the start of the list for v and [v + 1] its
        // end.
        incidence_offsets[v + 1] += incidence_offsets[v];
    }
    std::vector<std::uint64_t> incidence(incidence_offsets[vertex_count]);
    {
        // fill is a per-vertex write cursor that starts at each list's start; triangles are
        // visited in index order, so each list ends up sorted by triangle.
        std::vector<std::uint64_t> fill(incidence_offsets.begin(), incidence_offsets.end() - 1);
        for (std::uint64_t t = 0; t < count; ++t) {
            for (int k = 0; k < 3; ++k) {
                incidence[fill[triangles[3 * t + k]]++] = t;
            }
        }
    }
    // Every triangle has three edges used twice: across[3 t + k] is the triangle
    // beyond its edge k, and neighbours lists the same triangles in edge-map order.
    std::vector<std::uint64_t> across(3 * count), neighbours(3 * count);
    {
        // filled[t] counts the neighbours written for t; it reaches three because each of the
        // three edges of t has exactly two users.
        std::vector<std::uint8_t> filled(count, 0);
        for (const auto& [key, use] : edges) {
            for (int side = 0; side < 2; ++side) {
                const std::uint64_t t = use.triangles[side], other = use.triangles[1 - side];
                const std::uint32_t* tri = triangles + 3 * t;
                for (int k = 0; k < 3; ++k) {
                    // Finds which local edge k of t matches this key, so across follows the
                    // triangle's own edge order.
                    if (key_of(tri[k], tri[(k + 1) % 3]) == key) {
                        across[3 * t + k] = other;
                    }
                }
                neighbours[3 * t + filled[t]++] = other;
            }
        }
    }
    // Each vertex's fan is walked across the edges at that vertex; a corner is
    // reached only from its own vertex, so the fans run in parallel.
    const std::int64_t vertex_total = static_cast<std::int64_t>(vertex_count);
    // reached marks corners as (triangle, local vertex slot); each corner belongs to one vertex,
    // so parallel fans never write the same entry.
    std::vector<std::uint8_t> reached(3 * count, 0);
    int bowtie = 0;
    std::exception_ptr failure;
#pragma omp parallel reduction(|| : bowtie) if (count > 2048)
    {
        std::vector<std::uint64_t> stack;
#pragma omp for schedule(dynamic, 1024)
        for (std::int64_t vi = 0; vi < vertex_total; ++vi) {
            const std::uint64_t v = static_cast<std::uint64_t>(vi);
            const std::uint64_t begin = incidence_offsets[v], end = incidence_offsets[v + 1];
            // Unused vertices have no fan and are skipped. bowtie is this thread's reduction copy,
            // so after its own failure a thread skips its remaining vertices.
            if (begin == end || bowtie) {
                continue;
            }
            try {
                std::uint64_t visited = 0;
                // Starts at the vertex's first incident triangle and moves only across the two
                // edges of each triangle that touch v.
                stack.assign(1, incidence[begin]);
                while (!stack.empty()) {
                    const std::uint64_t t = stack.back();
                    stack.pop_back();
                    const std::uint32_t* tri = triangles + 3 * t;
                    // Local slot of v in t; each triangle on the stack contains v because it was
                    // reached across an edge at v.
                    const int at = tri[0] == v ? 0 : tri[1] == v ? 1 : 2;
                    if (reached[3 * t + at]) {
                        continue;
                    }
                    reached[3 * t + at] = 1;
                    ++visited;
                    for (int k = 0; k < 3; ++k) {
                        if (tri[k] == v || tri[(k + 1) % 3] == v) {
                            stack.push_back(across[3 * t + k]);
                        }
                    }
                }
                // At a manifold vertex one fan reaches every incident triangle. Example: two cones
                // touching at their tips share the tip, but the walk from a triangle of one cone
                // reaches only that cone's corners, so visited falls short of end - begin.
                if (visited != end - begin) {
                    bowtie = 1;
                }
            } catch (...) {
#pragma omp critical(turbid_fan_failure)
                // Only one failure is kept; the named critical section keeps concurrent writes to
                // it apart.
                failure = std::current_exception();
                bowtie = 1;
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (bowtie) {
        fail("Turbid closed triangle boundary has a bow-tie/non-manifold vertex");
    }

    // Both checks run only after the boundary has passed as a closed, oriented manifold;
    // check_shell_nesting depends on neighbours holding exactly three triangles each.
    check_self_intersection(vertices, triangles, count, stats);
    check_shell_nesting(request, neighbours, vertices, triangles, count);
}

void validate_owner_closed_triangle_boundary(const TurbidSamplingDebugRequest& request, std::uint64_t owner,
                                             bool per_owner_geometry) {
    // Without per-owner geometry the whole request is one boundary, checked only on the call for
    // owner 0 so it runs a single time.
    if (!per_owner_geometry) {
        if (owner == 0) {
            validate_closed_triangle_boundary(request, nullptr);
        }
        return;
    }
    // Reads the entries at owner and owner + 1, so each offset array needs at least owner + 2
    // entries; the owner's rows are [v0, v1) and [t0, t1).
    const std::uint64_t v0 = request.component_vertex_offsets.data[owner];
    const std::uint64_t v1 = request.component_vertex_offsets.data[owner + 1];
    const std::uint64_t t0 = request.component_triangle_offsets.data[owner];
    const std::uint64_t t1 = request.component_triangle_offsets.data[owner + 1];
    // With no parts, the owner's whole range is one boundary.
    if (request.component_part_offsets.count == 0) {
        validate_range(request, owner, v0, v1, t0, t1);
        return;
    }
    const std::uint64_t p0 = request.component_part_offsets.data[owner];
    const std::uint64_t p1 = request.component_part_offsets.data[owner + 1];
    // Each part is validated alone as a closed boundary, and its vertex bounding box is kept as
    // min x, y, z followed by max x, y, z.
    std::vector<std::array<double, 6>> boxes;
    for (std::uint64_t p = p0; p < p1; ++p) {
        const std::uint64_t pv0 = request.part_vertex_offsets.data[p], pv1 = request.part_vertex_offsets.data[p + 1];
        // Part triangles may index only the part's own vertex rows.
        validate_range(request, owner, pv0, pv1, request.part_triangle_offsets.data[p],
                       request.part_triangle_offsets.data[p + 1]);
        std::array<double, 6> box{};
        for (std::uint64_t v = pv0; v < pv1; ++v) {
            for (int a = 0; a < 3; ++a) {
                const double x = request.vertices.data[3 * v + a];
                box[a] = v == pv0 ? x : std::min(box[a], x);
                box[3 + a] = v == pv0 ? x : std::max(box[3 + a], x);
            }
        }
        boxes.push_back(box);
    }
    // If two part boxes overlap with positive volume, the parts could meet, so the whole owner
    // range is validated together, which also checks contact and nesting between parts. Because of
    // the strict >, boxes that only share a face or an edge count as separate. With no overlap,
    // the per-part checks are the whole result.
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        for (std::size_t j = i + 1; j < boxes.size(); ++j) {
            bool overlap = true;
            for (int a = 0; a < 3 && overlap; ++a) {
                overlap = std::min(boxes[i][3 + a], boxes[j][3 + a]) > std::max(boxes[i][a], boxes[j][a]);
            }
            if (overlap) {
                validate_range(request, owner, v0, v1, t0, t1);
                return;
            }
        }
    }
}

}  // namespace vora::backend::turbid_sampling_debug_detail
