/*
 * Decides whether two float triangles intersect, and, for triangles that share one or two corners,
 * whether their contact reaches beyond those shared corners or the shared edge. Each test derives
 * length, area and determinant tolerances from the longest edge of the pair and then classifies
 * the pair as coplanar or not. Non-coplanar pairs are tested by hitting each triangle's edges
 * against the other triangle in double precision. Coplanar pairs are projected onto the plane that
 * drops the dominant normal axis and tested for 2D edge crossings, endpoint touches and
 * containment.
 */
#include "turbid/domain/triangle_pair_predicates.h"

#include <algorithm>
#include <cmath>

namespace vora::backend::turbid_sampling_debug_detail {
namespace {

using F3 = TurbidSamplingFloat3;

F3 sub(const F3& a, const F3& b) { return F3{a.x - b.x, a.y - b.y, a.z - b.z}; }
F3 cross(const F3& a, const F3& b) {
    return F3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Products are summed in double, so length2 and dot return doubles from float inputs.
double dot(const F3& a, const F3& b) {
    return double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
}
double length2(const F3& a) { return dot(a, a); }
// The edge-plane hit runs in double precision: in single precision its hit
// parameter errs by far more than the length tolerance where an edge meets a
// neighbouring face at a shallow angle next to their shared vertex.
struct D3 {
    double x, y, z;
};
D3 dsub(const F3& a, const F3& b) { return D3{double(a.x) - b.x, double(a.y) - b.y, double(a.z) - b.z}; }
D3 dcross(const D3& a, const D3& b) {
    return D3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double ddot(const D3& a, const D3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

float coordinate(const F3& p, int axis) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); }

struct Tolerances {
    double eps;    // length
    double sigma;  // 2D orientation area
    double delta;  // floor of the segment-plane determinant
};

// Scales all three tolerances to the longest edge of the pair: eps with the length, sigma with its
// square and delta with its cube. Example: a longest edge of 10 gives eps 2e-5 and sigma 2e-4.
Tolerances tolerances_of(const Triangle3& a, const Triangle3& b) {
    const double lengths[6] = {length2(sub(a[0], a[1])), length2(sub(a[1], a[2])), length2(sub(a[2], a[0])),
                               length2(sub(b[0], b[1])), length2(sub(b[1], b[2])), length2(sub(b[2], b[0]))};
    // A NaN first length seeds 0, and later NaN lengths fail the > test, so a NaN never becomes
    // the scale.
    double scale2 = std::isnan(lengths[0]) ? 0.0 : lengths[0];
    for (int i = 1; i < 6; ++i) {
        if (lengths[i] > scale2) {
            scale2 = lengths[i];
        }
    }
    const double scale = std::sqrt(scale2);
    return Tolerances{2e-6 * scale, 2e-6 * scale2, 1.4210854715202004e-14 * scale2 * scale};
}

struct P2 {
    double u;
    double v;
};

struct Plane {
    F3 na;
    F3 nb;
    bool coplanar;
    int drop;  // dominant axis of na
};

// Both normals are computed in float. The pair is coplanar when the cross product of the normals
// is at most 2e-6 of the product of their lengths and b's first corner lies within eps of a's
// plane.
Plane classify(const Triangle3& a, const Triangle3& b, const Tolerances& tol) {
    Plane p;
    p.na = cross(sub(a[1], a[0]), sub(a[2], a[0]));
    p.nb = cross(sub(b[1], b[0]), sub(b[2], b[0]));
    const double na2 = length2(p.na);
    const double nb2 = length2(p.nb);
    const F3 nn = cross(p.na, p.nb);
    p.coplanar = length2(nn) <= 4e-12 * na2 * nb2 &&
                 std::fabs(dot(p.na, sub(b[0], a[0]))) <= std::sqrt(na2) * tol.eps;
    const double ax = std::fabs(p.na.x), ay = std::fabs(p.na.y), az = std::fabs(p.na.z);
    // The projection drops the axis of the largest component of a's normal, with ties going to x
    // and then y, so the projected triangle keeps the most area.
    p.drop = (ax >= ay && ax >= az) ? 0 : (ay >= az ? 1 : 2);
    return p;
}

P2 project(const F3& q, int drop) {
    switch (drop) {
        case 0: return P2{q.y, q.z};
        case 1: return P2{q.z, q.x};
        default: return P2{q.x, q.y};
    }
}

// Twice the signed area of p, q, r; positive for counterclockwise order.
double orient(const P2& p, const P2& q, const P2& r) {
    return (q.u - p.u) * (r.v - p.v) - (q.v - p.v) * (r.u - p.u);
}

// Accepts a point inside or on the triangle within sigma, for either winding of the triangle.
bool in_triangle(const P2& t0, const P2& t1, const P2& t2, const P2& pt, double sigma) {
    const double o0 = orient(t0, t1, pt), o1 = orient(t1, t2, pt), o2 = orient(t2, t0, pt);
    return (o0 >= -sigma && o1 >= -sigma && o2 >= -sigma) || (o0 <= sigma && o1 <= sigma && o2 <= sigma);
}

// Used together with a near-zero orient: a point inside the segment's box grown by eps is taken to
// lie on the segment.
bool in_box(const P2& a, const P2& b, const P2& pt, double eps) {
    return pt.u >= std::min(a.u, b.u) - eps && pt.u <= std::max(a.u, b.u) + eps &&
           pt.v >= std::min(a.v, b.v) - eps && pt.v <= std::max(a.v, b.v) + eps;
}

// 2D segment pair: proper crossing, and which endpoint (q, q', p, p') touches.
struct SegmentContact {
    bool proper = false;
    bool touch[4] = {false, false, false, false};
};

SegmentContact segment_contact(const P2& p, const P2& p1, const P2& q, const P2& q1, const Tolerances& tol) {
    const double s = tol.sigma;
    const double o1 = orient(p, p1, q), o2 = orient(p, p1, q1), o3 = orient(q, q1, p), o4 = orient(q, q1, p1);
    SegmentContact c;
    // A proper crossing needs each segment's endpoints on strictly opposite sides of the other
    // segment, beyond sigma. A touch needs only a near-zero orientation and containment in the
    // box.
    c.proper = ((o1 > s && o2 < -s) || (o1 < -s && o2 > s)) && ((o3 > s && o4 < -s) || (o3 < -s && o4 > s));
    c.touch[0] = std::fabs(o1) <= s && in_box(p, p1, q, tol.eps);
    c.touch[1] = std::fabs(o2) <= s && in_box(p, p1, q1, tol.eps);
    c.touch[2] = std::fabs(o3) <= s && in_box(q, q1, p, tol.eps);
    c.touch[3] = std::fabs(o4) <= s && in_box(q, q1, p1, tol.eps);
    return c;
}

// Moller-Trumbore with tolerances; t is the hit parameter along the segment.
bool segment_hits_triangle(const F3& s0, const F3& s1, const Triangle3& c, double delta, double& t) {
    const D3 e1 = dsub(c[1], c[0]);
    const D3 e2 = dsub(c[2], c[0]);
    const D3 dir = dsub(s1, s0);
    const D3 pv = dcross(dir, e2);
    const double det = ddot(e1, pv);
    // Rejects a segment that is nearly parallel to the plane: |det| must exceed both 2e-6 of
    // |pv||e1| and delta.
    if (!(std::fabs(det) > std::max(2e-6 * std::sqrt(ddot(pv, pv) * ddot(e1, e1)), delta))) {
        return false;
    }
    const double inv = 1.0 / det;
    const D3 w = dsub(s0, c[0]);
    const double u = ddot(w, pv) * inv;
    // u, v and the hit parameter t allow a slack of 2e-6 outside [0, 1], so hits at edges and
    // endpoints count.
    if (u < -2e-6 || u > 1.000002) {
        return false;
    }
    const D3 qv = dcross(w, e1);
    const double v = ddot(dir, qv) * inv;
    if (v < -2e-6 || u + v > 1.000002) {
        return false;
    }
    t = ddot(e2, qv) * inv;
    return t >= -2e-6 && t <= 1.000002;
}

// Calls visit(s0, s1, t) for every edge hit in the common order; stops when it returns true.
template <typename Visit>
bool any_edge_hit(const Triangle3& a, const Triangle3& b, double delta, Visit&& visit) {
    // Tests edge i of a against b and then edge i of b against a, for i from 0 to 2.
    for (int i = 0; i < 3; ++i) {
        double t = 0.0;
        if (segment_hits_triangle(a[i], a[(i + 1) % 3], b, delta, t) && visit(a[i], a[(i + 1) % 3], t)) {
            return true;
        }
        if (segment_hits_triangle(b[i], b[(i + 1) % 3], a, delta, t) && visit(b[i], b[(i + 1) % 3], t)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Any contact within tolerance counts as an intersection, including touching at a vertex or along
// an edge.
bool triangles_intersect(const Triangle3& a, const Triangle3& b) {
    const Tolerances tol = tolerances_of(a, b);
    for (int axis = 0; axis < 3; ++axis) {
        float amin = coordinate(a[0], axis), amax = amin, bmin = coordinate(b[0], axis), bmax = bmin;
        for (int k = 1; k < 3; ++k) {
            amin = std::min(amin, coordinate(a[k], axis));
            amax = std::max(amax, coordinate(a[k], axis));
            bmin = std::min(bmin, coordinate(b[k], axis));
            bmax = std::max(bmax, coordinate(b[k], axis));
        }
        // Boxes separated by more than eps on any axis cannot meet.
        if (amax < bmin - tol.eps || bmax < amin - tol.eps) {
            return false;
        }
    }
    const Plane plane = classify(a, b, tol);
    if (!plane.coplanar) {
        // Non-coplanar triangles count as meeting when some edge of one hits the other.
        return any_edge_hit(a, b, tol.delta, [](const F3&, const F3&, double) { return true; });
    }
    P2 pa[3], pb[3];
    for (int k = 0; k < 3; ++k) {
        pa[k] = project(a[k], plane.drop);
        pb[k] = project(b[k], plane.drop);
    }
    // Coplanar pairs meet when some edge pair crosses or touches; otherwise they meet only when
    // one triangle contains the other, which is tested with one corner of each.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const SegmentContact c = segment_contact(pa[i], pa[(i + 1) % 3], pb[j], pb[(j + 1) % 3], tol);
            if (c.proper || c.touch[0] || c.touch[1] || c.touch[2] || c.touch[3]) {
                return true;
            }
        }
    }
    return in_triangle(pb[0], pb[1], pb[2], pa[0], tol.sigma) || in_triangle(pa[0], pa[1], pa[2], pb[0], tol.sigma);
}

// Reports whether a and b meet anywhere except at their n shared corners: for n = 1 the shared
// corner is allowed, for n = 2 the whole shared edge is allowed, and for n = 0 any intersection
// counts.
bool triangle_intersection_exceeds_shared_simplex(const Triangle3& a_in, const Triangle3& b_in,
                                                  const std::array<TurbidSamplingFloat3, 2>& shared_in,
                                                  std::uint64_t n) {
    // Moves a's first corner to the origin, so the cross products and plane tests work on
    // coordinates near zero.
    const F3 origin = a_in[0];
    Triangle3 a, b;
    for (int k = 0; k < 3; ++k) {
        a[k] = sub(a_in[k], origin);
        b[k] = sub(b_in[k], origin);
    }
    if (n == 0) {
        return triangles_intersect(a, b);
    }
    F3 shared[2];
    for (std::uint64_t k = 0; k < n && k < 2; ++k) {
        shared[k] = sub(shared_in[k], origin);
    }
    const Tolerances tol = tolerances_of(a, b);
    const Plane plane = classify(a, b, tol);
    const double eps2 = tol.eps * tol.eps;

    if (!plane.coplanar) {
        // A non-coplanar hit counts only when the hit point lies more than eps outside the shared
        // simplex.
        return any_edge_hit(a, b, tol.delta, [&](const F3& s0, const F3& s1, double t) {
            const F3 dir = sub(s1, s0);
            const F3 h{static_cast<float>(s0.x + t * dir.x), static_cast<float>(s0.y + t * dir.y),
                       static_cast<float>(s0.z + t * dir.z)};
            const F3 h0 = sub(h, shared[0]);
            // n = 1: a hit within eps of the shared corner is allowed contact.
            if (n == 1) {
                return length2(h0) > eps2;
            }
            const F3 h1 = sub(h, shared[1]);
            // n = 2: a hit within eps of either shared corner is allowed. Otherwise the hit
            // exceeds when it projects outside the shared edge, with m / l2 as its position along
            // d, or when its squared distance from the edge's line, |d x h0|^2 / l2, is above
            // eps^2.
            if (!(length2(h0) > eps2 && length2(h1) > eps2)) {
                return false;
            }
            const F3 d = sub(shared[1], shared[0]);
            const double l2 = length2(d);
            const double m = dot(d, h0);
            return m < -2e-6 * l2 || m > 1.000002 * l2 || length2(cross(d, h0)) > l2 * eps2;
        });
    }

    P2 pa[3], pb[3], ps[2];
    for (int k = 0; k < 3; ++k) {
        pa[k] = project(a[k], plane.drop);
        pb[k] = project(b[k], plane.drop);
    }
    for (std::uint64_t k = 0; k < n; ++k) {
        ps[k] = project(shared[k], plane.drop);
    }
    const auto is_shared = [&](const P2& p) {
        for (std::uint64_t k = 0; k < n; ++k) {
            if (std::fabs(p.u - ps[k].u) <= tol.eps && std::fabs(p.v - ps[k].v) <= tol.eps) {
                return true;
            }
        }
        return false;
    };
    // Coplanar case: a corner of one triangle inside the other exceeds unless it is a shared
    // corner.
    for (int i = 0; i < 3; ++i) {
        if (!is_shared(pa[i]) && in_triangle(pb[0], pb[1], pb[2], pa[i], tol.sigma)) {
            return true;
        }
        if (!is_shared(pb[i]) && in_triangle(pa[0], pa[1], pa[2], pb[i], tol.sigma)) {
            return true;
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const P2& p = pa[i];
            const P2& p1 = pa[(i + 1) % 3];
            const P2& q = pb[j];
            const P2& q1 = pb[(j + 1) % 3];
            const SegmentContact c = segment_contact(p, p1, q, q1, tol);
            if (c.proper) {
                return true;
            }
            const P2* endpoints[4] = {&q, &q1, &p, &p1};
            for (int k = 0; k < 4; ++k) {
                // A touching endpoint exceeds only when it is not a shared corner, matched within
                // eps on each projected coordinate.
                if (c.touch[k] && !is_shared(*endpoints[k])) {
                    return true;
                }
            }
        }
    }
    return false;
}

}  // namespace vora::backend::turbid_sampling_debug_detail
