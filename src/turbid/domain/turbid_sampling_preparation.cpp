/*
 * Checks a sampling request and turns each owner's closed triangle boundary into a prepared record
 * holding its world-space corners, enclosed volume, per-sample weight, a seeded stream key and a
 * seed-free owner tag. prepare_request first validates the descriptor, config and revision. It
 * then calls check_offsets on the optional per-owner and per-part offset arrays. For each owner,
 * in order, it derives the owner's vertex and triangle range, rejects repeated tags or keys, and
 * calls measure_owner. Every failure throws before anything is returned, so a caller gets a
 * prepared record for every owner or none at all.
 */
#include "turbid/domain/turbid_sampling_preparation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "turbid/domain/closed_boundary_validation.h"
#include "turbid/domain/turbid_boundary_math.h"

namespace vora::backend {
namespace {

// Splits a 64-bit identifier into halves so that each 32-bit half can be mixed in separately by
// the key and tag hashes below.
std::uint32_t lo32(std::uint64_t x) { return static_cast<std::uint32_t>(x); }
std::uint32_t hi32(std::uint64_t x) { return static_cast<std::uint32_t>(x >> 32); }

// Owner vertex and triangle offsets come as a pair or not at all, and part offsets come as a
// triple or not at all. Owner arrays carry n+1 boundaries for n owners. Part vertex and triangle
// arrays carry p1 boundaries for p1-1 parts, so the owner-to-part array indexes up to p1-1.
void check_offsets(const TurbidSamplingDebugRequest& r) {
    const std::uint64_t n = r.descriptor.components.count;
    const bool has_vertex = r.component_vertex_offsets.count != 0;
    const bool has_triangle = r.component_triangle_offsets.count != 0;
    if (has_vertex != has_triangle) {
        throw std::invalid_argument("Turbid per-owner geometry offsets must be supplied together");
    }
    if (!has_vertex) {
        return;
    }
    // n + 1 would wrap to zero here, and the span checks below would then accept a wrong length.
    if (n == std::numeric_limits<std::uint64_t>::max()) {
        throw_invalid("Turbid owner geometry offsets", " size overflows size_t");
    }
    const auto& cv = r.component_vertex_offsets;
    const auto& ct = r.component_triangle_offsets;
    check_span_offsets(cv.data, cv.count, n + 1, r.vertices.count, "Turbid owner vertex");
    check_span_offsets(ct.data, ct.count, n + 1, r.triangles.count, "Turbid owner triangle");
    for (std::uint64_t o = 0; o < n; ++o) {
        // Four vertices and four triangles is the smallest closed triangle surface, a tetrahedron,
        // so any owner with fewer cannot enclose a volume.
        if (cv.data[o + 1] - cv.data[o] < 4 || ct.data[o + 1] - ct.data[o] < 4) {
            throw std::invalid_argument("Turbid owner geometry is missing a closed boundary");
        }
    }
    const auto& cp = r.component_part_offsets;
    const auto& pv = r.part_vertex_offsets;
    const auto& pt = r.part_triangle_offsets;
    // Counts how many of the three part arrays are non-empty. Zero means part data is absent, and
    // one or two means it is incomplete.
    const int present = int(cp.count != 0) + int(pv.count != 0) + int(pt.count != 0);
    if (present == 0) {
        return;
    }
    if (present != 3) {
        throw std::invalid_argument("Turbid part geometry offsets must be supplied together");
    }
    const std::uint64_t p1 = pv.count;
    // Fewer than two boundaries would describe no part at all.
    if (p1 != pt.count || p1 < 2) {
        throw std::invalid_argument("Turbid part geometry offsets have inconsistent counts");
    }
    check_span_offsets(cp.data, cp.count, n + 1, p1 - 1, "Turbid owner part");
    check_span_offsets(pv.data, pv.count, p1, r.vertices.count, "Turbid part vertex");
    check_span_offsets(pt.data, pt.count, p1, r.triangles.count, "Turbid part triangle");
    for (std::uint64_t o = 0; o < n; ++o) {
        const std::uint64_t a = cp.data[o], b = cp.data[o + 1];
        // Owner o owns parts a..b-1 and must own at least one. Its outer part boundaries must
        // equal its own boundaries. For example, cp = {0, 2, 5} gives owner 1 parts 2..4, so pv[2]
        // must equal cv[1] and pv[5] must equal cv[2], and the same holds for triangles.
        if (a == b || cv.data[o] != pv.data[a] || cv.data[o + 1] != pv.data[b] || ct.data[o] != pt.data[a] ||
            ct.data[o + 1] != pt.data[b]) {
            throw std::invalid_argument("Turbid part ranges do not partition owner geometry");
        }
    }
}

// A tiny positive double can round to 0.0f, and a value near float max can round to infinity, so
// the test is repeated after narrowing. NaN fails the first comparison.
bool float_representable_positive(double value) {
    if (!(value > 0.0) || !(value <= std::numeric_limits<float>::max())) {
        return false;
    }
    const float f = static_cast<float>(value);
    return f > 0.0f && std::isfinite(f);
}

// Walks triangles t0..t1, stores each corner in world space (three per triangle, so shared
// vertices repeat), tracks world and object bounding boxes, and sums the triple products of the
// corners taken relative to one reference point. That sum is six times the signed object-space
// volume. Measuring from a nearby reference keeps the products small and limits cancellation.
void measure_owner(const TurbidSamplingDebugRequest& r, std::uint64_t v0, std::uint64_t v1, std::uint64_t t0,
                   std::uint64_t t1, PreparedTurbidSamplingOwner& owner) {
    const TurbidComponent& c = owner.component;
    owner.boundary_vertices.reserve(3 * (t1 - t0));
    float world_min[3] = {0, 0, 0}, world_max[3] = {0, 0, 0};
    double object_min[3] = {0, 0, 0}, object_max[3] = {0, 0, 0};
    double reference[3] = {0, 0, 0};
    CompensatedSum sum;
    bool first = true;
    for (std::uint64_t t = t0; t < t1; ++t) {
        double d[3][3];
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t index = r.triangles.data[3 * t + k];
            // Each index must fall inside this owner's vertex range, so one owner's triangles
            // cannot pull in another owner's vertices.
            if (index < v0 || index >= v1) {
                throw std::invalid_argument("Turbid owner triangle references another owner geometry");
            }
            const float* p = r.vertices.data + 3 * index;
            float w[3];
            transform_point(c.object_to_world, p, w);
            owner.boundary_vertices.push_back(TurbidSamplingFloat4{w[0], w[1], w[2], 0.0f});
            // The first corner seen seeds both boxes and becomes the volume reference point. On a
            // closed surface the choice of reference cancels out.
            if (first) {
                for (int a = 0; a < 3; ++a) {
                    world_min[a] = world_max[a] = w[a];
                    reference[a] = object_min[a] = object_max[a] = p[a];
                }
                first = false;
            }
            for (int a = 0; a < 3; ++a) {
                world_min[a] = std::min(world_min[a], w[a]);
                world_max[a] = std::max(world_max[a], w[a]);
                object_min[a] = std::min(object_min[a], double(p[a]));
                object_max[a] = std::max(object_max[a], double(p[a]));
                d[k][a] = double(p[a]) - reference[a];
            }
        }
        sum.add(det3(d[0], d[1], d[2]));
    }
    // The tolerance is relative to the declared bound but never tighter than 1e-5 absolute. For
    // example, a declared 200 allows 0.002, while a declared 0.5 allows 1e-5.
    const auto mismatch = [](float world, float declared) {
        return std::fabs(world - declared) > 1e-5f * std::max(1.0f, std::fabs(declared));
    };
    for (int a = 0; a < 3; ++a) {
        if (mismatch(world_min[a], c.bounds_min[a])) {
            throw std::invalid_argument("Turbid component bounds do not match closed triangle boundary");
        }
    }
    for (int a = 0; a < 3; ++a) {
        if (mismatch(world_max[a], c.bounds_max[a])) {
            throw std::invalid_argument("Turbid component bounds do not match closed triangle boundary");
        }
    }
    // Multiplying by the determinant of the transform's linear part converts object volume to
    // world volume. closed_orientation sets the sign so that a correctly oriented boundary comes
    // out positive.
    const double det = linear_part_determinant(c.object_to_world);
    owner.volume = sum.sum * det * c.closed_orientation / 6.0;
    double extent = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double e = object_max[a] - object_min[a];
        if (e > extent) {
            extent = e;
        }
    }
    double bound = 0.0;
    // The allowed error comes from the triangle count and the largest object extent, and is scaled
    // to world space like the volume. A flat, inverted, non-finite or error-sized volume throws.
    const bool bounded = volume_error_bound(t1 - t0, extent, bound);
    const double limit = std::fabs(det) * bound / 6.0;
    if (!bounded || !is_finite_double(owner.volume) || !is_finite_double(limit) || !(owner.volume > limit)) {
        throw std::invalid_argument("Turbid closed triangle boundary is degenerate or has wrong orientation");
    }
    // For example, density 2 and volume 3 give area 6, and a budget of 1000 gives weight 0.006.
    // Both values must survive narrowing to float.
    const double area = static_cast<double>(c.leaf_area_density) * owner.volume;
    const double weight = area / static_cast<double>(r.config.sample_budget);
    if (!float_representable_positive(area) || !float_representable_positive(weight)) {
        throw std::overflow_error(
            "Turbid target leaf area and sample weight must be finite, positive, and float-representable");
    }
    owner.sample_weight = static_cast<float>(weight);
}

}  // namespace

// Folds the six 32-bit halves of seed, instance and component into one chain, each step with its
// own constant, so a change in any half changes the key. Unlike the owner tag, the key depends on
// the seed.
std::uint32_t turbid_stream_key(std::uint64_t seed, std::uint64_t instance_id, std::uint64_t component_id) {
    std::uint32_t h = lowbias32(lo32(seed) ^ 0x243f6a88u);
    h = lowbias32(h ^ hi32(seed) ^ 0x85a308d3u);
    h = lowbias32(h ^ lo32(instance_id) ^ 0x13198a2eu);
    h = lowbias32(h ^ hi32(instance_id) ^ 0x03707344u);
    h = lowbias32(h ^ lo32(component_id) ^ 0xa4093822u);
    return lowbias32(h ^ hi32(component_id) ^ 0x299f31d0u);
}

// Hashes instance and component separately and combines them, with no seed, so an owner keeps the
// same tag across seeds.
std::uint32_t turbid_owner_tag(std::uint64_t instance_id, std::uint64_t component_id) {
    return lowbias32(lowbias32(lo32(instance_id) ^ (hi32(instance_id) + 0x632be59bu)) ^
                     lowbias32(lo32(component_id) ^ (hi32(component_id) + 0x85157af5u)));
}

namespace turbid_sampling_debug_detail {

PreparedTurbidSamplingRequest prepare_request(const TurbidSamplingDebugRequest& r) {
    validate_turbid_domain_descriptor(r.descriptor);
    validate_turbid_sampling_config(r.config);
    check_non_zero(r.sampling_revision, "sampling revision");
    check_offsets(r);
    // Deciding from vertex offsets alone is enough, because check_offsets has already required the
    // triangle offsets to come with them.
    const bool per_owner = r.component_vertex_offsets.count != 0;

    PreparedTurbidSamplingRequest prepared;
    prepared.config = r.config;
    prepared.domain_revision = r.descriptor.domain_revision;
    prepared.geometry_revision = r.descriptor.geometry_revision;
    prepared.sampling_revision = r.sampling_revision;
    // When the caller gives no limit, the default is 1024 candidates per budgeted sample, clamped
    // to the uint32 range. For example, a budget of 1000 gives 1,024,000, and a budget of
    // 5,000,000 clamps to 4,294,967,295.
    prepared.candidate_limit =
        r.candidate_limit != 0
            ? r.candidate_limit
            : static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(r.config.sample_budget) * 1024,
                                                                 0xFFFFFFFFull));
    const std::uint64_t n = r.descriptor.components.count;
    prepared.owners.reserve(n);
    // A repeated tag would make sample IDs from two owners indistinguishable, and a repeated key
    // would give two owners the same random stream, so both abort the whole request.
    std::unordered_set<std::uint32_t> tags, keys;
    for (std::uint64_t o = 0; o < n; ++o) {
        validate_owner_closed_triangle_boundary(r, o, per_owner);
        // Without per-owner offsets, every owner spans the full vertex and triangle arrays.
        const std::uint64_t v0 = per_owner ? r.component_vertex_offsets.data[o] : 0;
        const std::uint64_t v1 = per_owner ? r.component_vertex_offsets.data[o + 1] : r.vertices.count;
        const std::uint64_t t0 = per_owner ? r.component_triangle_offsets.data[o] : 0;
        const std::uint64_t t1 = per_owner ? r.component_triangle_offsets.data[o + 1] : r.triangles.count;
        PreparedTurbidSamplingOwner owner;
        owner.component = r.descriptor.components.data[o];
        owner.stream_key = turbid_stream_key(r.config.seed, owner.component.instance_id, owner.component.component_id);
        owner.owner_tag = turbid_owner_tag(owner.component.instance_id, owner.component.component_id);
        if (!tags.insert(owner.owner_tag).second) {
            throw std::invalid_argument("Turbid stable owner tag collision; no ambiguous sample IDs were generated");
        }
        if (!keys.insert(owner.stream_key).second) {
            throw std::invalid_argument(
                "Turbid owner stream key collision; no correlated native sampling streams were launched");
        }
        measure_owner(r, v0, v1, t0, t1, owner);
        prepared.owners.push_back(std::move(owner));
    }
    return prepared;
}

}  // namespace turbid_sampling_debug_detail
}  // namespace vora::backend
