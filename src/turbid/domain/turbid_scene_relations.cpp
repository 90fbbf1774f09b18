/*
 * Validates, fingerprints and synthesizes the scene-relation table that ties domain owners to
 * world-space parts, periodic aliases and overlapping media pairs. validate_turbid_scene_relations
 * checks identities, ownership and overlap pairs. It calls validate_part on each part to check its
 * geometry range, its closed and consistently oriented surface, and that its declared bounds and
 * volume agree with its vertices. synthesize_turbid_scene_relations builds one part per resident
 * component when the table has no owners. check_turbid_domain_relation_coverage confirms that a
 * stored table reproduces each resident component exactly. Tables are stored through
 * assign_scene_relations, which validates them and settles the revision from the fingerprint.
 */
#include "turbid/domain/turbid_scene_relations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/domain/turbid_sampling_preparation.h"

namespace vora {
namespace backend {
namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// Zero and turbid_reserved_identifier are never valid identities. The latter also marks "no alias"
// in alias_medium_id.
bool reserved(std::uint64_t id) { return id == 0 || id == turbid_reserved_identifier; }

// Larger gap from value to its finite float32 neighbours.
double float_spacing(double value) {
    const float f = static_cast<float>(value);
    const float up = std::nextafter(f, std::numeric_limits<float>::infinity());
    const float down = std::nextafter(f, -std::numeric_limits<float>::infinity());
    double gap = 0.0;
    // At the largest finite float the upward neighbour is infinity and is skipped. For 1.0f the
    // result is the upward gap, 2^-23, rather than the downward gap, 2^-24.
    if (std::isfinite(up)) gap = std::max(gap, double(up) - double(f));
    if (std::isfinite(down)) gap = std::max(gap, double(f) - double(down));
    return gap;
}

// The same measure in double precision. For 1.0 it is 2^-52.
double double_spacing(double value) {
    const double up = std::nextafter(value, std::numeric_limits<double>::infinity());
    const double down = std::nextafter(value, -std::numeric_limits<double>::infinity());
    double gap = 0.0;
    if (std::isfinite(up)) gap = std::max(gap, up - value);
    if (std::isfinite(down)) gap = std::max(gap, value - down);
    return gap;
}

// True exactly when a + b would wrap past the uint64 maximum.
bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > std::numeric_limits<std::uint64_t>::max() - b; }

// Throws on the first violated rule. On success, vertex_box holds the part's vertex minima in
// entries 0..2 and maxima in entries 3..5.
void validate_part(const TurbidSceneRelations& r, const TurbidScenePart& part, double vertex_box[6]) {
    const std::uint64_t vertex_total = r.vertices.size() / 3;
    const std::uint64_t triangle_total = r.triangles.size() / 3;
    for (int a = 0; a < 3; ++a) {
        if (!std::isfinite(part.shift[a]) || !std::isfinite(part.bounds_min[a]) || !std::isfinite(part.bounds_max[a]) ||
            !(part.bounds_max[a] > part.bounds_min[a])) {
            fail("invalid Turbid scene part bounds or shift");
        }
    }
    // A part is shifted exactly when it names an alias medium. A shift without an alias, or an
    // alias without a shift, is rejected.
    const bool shifted = part.shift[0] != 0.0f || part.shift[1] != 0.0f || part.shift[2] != 0.0f;
    if (shifted != (part.alias_medium_id != turbid_reserved_identifier)) {
        fail("Turbid scene part alias/shift structure is inconsistent");
    }
    if (!std::isfinite(part.volume) || !(part.volume > 0.0)) {
        fail("Turbid scene part volume must be positive");
    }
    // The wrap checks come before the sums are compared with the totals, so a huge offset cannot
    // wrap into a small in-range value.
    if (add_overflows(part.vertex_offset, part.vertex_count) ||
        add_overflows(part.triangle_offset, part.triangle_count) ||
        part.vertex_offset + part.vertex_count > vertex_total ||
        part.triangle_offset + part.triangle_count > triangle_total || part.vertex_count < 4 ||
        part.triangle_count < 4) {
        fail("Turbid scene part geometry range is invalid");
    }
    const std::uint64_t v0 = part.vertex_offset, v1 = v0 + part.vertex_count;
    // Every triangle index must lie within the part's own vertex range.
    for (std::uint64_t i = 3 * part.triangle_offset; i < 3 * (part.triangle_offset + part.triangle_count); ++i) {
        if (r.triangles[i] < v0 || r.triangles[i] >= v1) {
            fail("Turbid scene part triangle crosses a geometry range");
        }
    }
    for (std::uint64_t v = v0; v < v1; ++v) {
        for (int a = 0; a < 3; ++a) {
            const double x = r.vertices[3 * v + a];
            if (!std::isfinite(x)) {
                fail("Turbid scene part vertex must be finite");
            }
            // The first vertex seeds the box, so no sentinel values are needed.
            vertex_box[a] = v == v0 ? x : std::min(vertex_box[a], x);
            vertex_box[3 + a] = v == v0 ? x : std::max(vertex_box[3 + a], x);
        }
    }
    // Declared bounds may be float roundings of the vertex extremes. The allowed gap is the larger
    // of 2^-48 times the local scale and one float step at either value. For example, a bound of
    // 100 tolerates about 7.6e-6 (2^-17). Near zero scale, a fixed 16 subnormal steps is used.
    for (int a = 0; a < 3; ++a) {
        const double extent = vertex_box[3 + a] - vertex_box[a];
        for (int side = 0; side < 2; ++side) {
            const double b = side == 0 ? part.bounds_min[a] : part.bounds_max[a];
            const double e = vertex_box[3 * side + a];
            const double scale = std::max({std::fabs(b), std::fabs(e), extent});
            const double relative = scale < std::numeric_limits<double>::min() ? 16.0 * 0x1p-1074 : scale * 0x1p-48;
            const double spacing = std::max(float_spacing(b), float_spacing(e));
            if (std::fabs(e - b) > std::max(relative, spacing)) {
                fail("Turbid scene part bounds do not match authoritative geometry");
            }
        }
    }
    // Each edge is keyed by its smaller index in the high 32 bits and its larger index in the low
    // bits. first counts uses, and second adds +1 when the edge is traversed upward and -1 when
    // downward. For triangles (0,1,2) and (0,2,3), edge {0,2} is traversed 2→0 and then 0→2,
    // giving (2, 0). Any other count means an open, non-manifold or flipped surface.
    std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::int32_t>> edges;
    for (std::uint64_t t = part.triangle_offset; t < part.triangle_offset + part.triangle_count; ++t) {
        const std::uint32_t* tri = r.triangles.data() + 3 * t;
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) {
            fail("Turbid scene part contains a degenerate face");
        }
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t a = tri[k], b = tri[(k + 1) % 3];
            auto& use = edges[(std::uint64_t(std::min(a, b)) << 32) | std::max(a, b)];
            ++use.first;
            use.second += a < b ? 1 : -1;
        }
    }
    for (const auto& [key, use] : edges) {
        if (use.first != 2 || use.second != 0) {
            fail("Turbid scene part is not a consistently oriented closed surface");
        }
    }
    // The absolute value is taken because the edge test proves consistency but not which way the
    // surface faces.
    const double volume =
        std::fabs(scene_relation_signed_volume(r, part.vertex_offset, part.triangle_offset, part.triangle_count)) / 6.0;
    const double box_volume =
        (vertex_box[3] - vertex_box[0]) * (vertex_box[4] - vertex_box[1]) * (vertex_box[5] - vertex_box[2]);
    // The tolerance is 2^-47 of the largest of the box volume, the declared volume and the
    // computed volume, but at least 8 double steps at either volume.
    const double tolerance = std::max(std::max({box_volume, part.volume, volume}) * 0x1p-47,
                                      8.0 * std::max(double_spacing(part.volume), double_spacing(volume)));
    if (!(volume > 0.0) || !std::isfinite(volume) || std::fabs(volume - part.volume) > tolerance) {
        fail("Turbid scene part volume does not match authoritative geometry");
    }
}

}  // namespace

// Returns six times the signed volume: the sum over triangles of p0·(p1×p2), with corners taken
// relative to the reference vertex. Zero triangles return 0 before any range check. Any
// out-of-range index throws out_of_range.
double scene_relation_signed_volume(const TurbidSceneRelations& r, std::uint64_t reference_vertex,
                                    std::uint64_t first_triangle, std::uint64_t triangle_count) {
    if (triangle_count == 0) {
        return 0.0;
    }
    const std::uint64_t vertex_total = r.vertices.size() / 3;
    if (reference_vertex >= vertex_total || first_triangle + triangle_count > r.triangles.size() / 3) {
        throw std::out_of_range("Turbid scene relation index out of range");
    }
    const float* ref = r.vertices.data() + 3 * reference_vertex;
    double s = 0.0, c = 0.0;
    for (std::uint64_t t = first_triangle; t < first_triangle + triangle_count; ++t) {
        double p[3][3];
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t index = r.triangles[3 * t + k];
            if (index >= vertex_total) {
                throw std::out_of_range("Turbid scene relation index out of range");
            }
            for (int a = 0; a < 3; ++a) {
                p[k][a] = double(r.vertices[3 * index + a]) - double(ref[a]);
            }
        }
        const double bxc[3] = {p[1][1] * p[2][2] - p[1][2] * p[2][1], p[1][2] * p[2][0] - p[1][0] * p[2][2],
                               p[1][0] * p[2][1] - p[1][1] * p[2][0]};
        const double x = p[0][0] * bxc[0] + p[0][1] * bxc[1] + p[0][2] * bxc[2];
        const double sum = s + x;
        // c gathers the low-order bits lost in each addition. Picking the term by magnitude keeps
        // that error exact, and c is added back in the return.
        c += std::fabs(x) <= std::fabs(s) ? (s - sum) + x : (x - sum) + s;
        s = sum;
    }
    return s + c;
}

void validate_turbid_scene_relations(const TurbidSceneRelations& r) {
    // Only contract revision 1 is accepted.
    if (r.contract_revision != 1) {
        fail("incompatible Turbid scene relation contract revision");
    }
    if (r.relation_revision == 0) {
        fail("Turbid scene relation revision must be non-zero");
    }
    if (r.vertices.size() % 3 != 0 || r.triangles.size() % 3 != 0) {
        fail("Turbid scene part geometry shape mismatch");
    }
    check_native_index(r.owners.size(), "Turbid scene owner");
    check_native_index(r.parts.size(), "Turbid scene part");
    check_native_index(r.overlaps.size(), "Turbid scene overlap");
    std::unordered_map<std::uint64_t, const TurbidSceneOwner*> owners;
    std::unordered_set<std::uint64_t> media;
    // Owner IDs and medium IDs must each be unique across owners, so each medium belongs to
    // exactly one owner.
    for (const TurbidSceneOwner& o : r.owners) {
        if (reserved(o.owner_id) || reserved(o.instance_id) || reserved(o.component_id) || reserved(o.medium_id) ||
            reserved(o.domain_key)) {
            fail("Turbid scene owner stable identifier is reserved");
        }
        if (!owners.emplace(o.owner_id, &o).second || !media.insert(o.medium_id).second) {
            fail("duplicate Turbid scene owner or medium identifier");
        }
    }
    std::unordered_set<std::uint64_t> part_ids, aliases, owners_with_parts;
    std::unordered_set<std::int32_t> backend_ids;
    // A part must point to a known owner and share its medium and domain key. Part IDs and
    // non-negative backend instance IDs must both be unique across parts.
    for (const TurbidScenePart& part : r.parts) {
        const auto owner = owners.find(part.owner_id);
        if (owner == owners.end() || reserved(part.part_id) || part.medium_id != owner->second->medium_id ||
            part.domain_key != owner->second->domain_key || part.backend_instance_id < 0 ||
            !part_ids.insert(part.part_id).second) {
            fail("invalid Turbid scene part ownership or identity");
        }
        if (!backend_ids.insert(part.backend_instance_id).second) {
            fail("duplicate Turbid scene part backend instance identity");
        }
        // An alias must be a fresh medium ID. It cannot be zero, the part's own medium, any
        // owner's medium, or an alias already used by another part.
        if (part.alias_medium_id != turbid_reserved_identifier &&
            (part.alias_medium_id == 0 || part.alias_medium_id == part.medium_id ||
             media.contains(part.alias_medium_id) || !aliases.insert(part.alias_medium_id).second)) {
            fail("invalid or duplicate Turbid periodic alias identity");
        }
        double box[6];
        validate_part(r, part, box);
        owners_with_parts.insert(part.owner_id);
    }
    // Every owner needs at least one part.
    for (const TurbidSceneOwner& o : r.owners) {
        if (!owners_with_parts.contains(o.owner_id)) {
            fail("Turbid scene owner requires an authoritative part");
        }
    }
    // Pairs must be strictly ordered (first < second), which rules out self-overlap. Both entries
    // must be owner media, not aliases, and no pair may repeat.
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const auto& pair : r.overlaps) {
        if (!(pair.first < pair.second) || !media.contains(pair.first) || !media.contains(pair.second)) {
            fail("invalid Turbid global overlap relation");
        }
        if (!seen.insert(pair).second) {
            fail("duplicate Turbid global overlap relation");
        }
    }
}

// Hashes every owner, part, overlap, vertex and index in stored order, so reordering changes the
// value even when the content is the same. The revisions and the fingerprint are not hashed, which
// lets assign_scene_relations compare content alone.
std::uint64_t turbid_scene_relations_fingerprint(const TurbidSceneRelations& r) {
    Fnv1a64 h(turbid_fingerprint_start);
    for (const TurbidSceneOwner& o : r.owners) {
        h.add(o.owner_id);
        h.add(o.instance_id);
        h.add(o.component_id);
        h.add(o.medium_id);
        h.add(o.domain_key);
    }
    for (const TurbidScenePart& p : r.parts) {
        h.add(p.part_id);
        h.add(p.owner_id);
        h.add(p.medium_id);
        h.add(p.alias_medium_id);
        h.add(p.domain_key);
        h.add(p.backend_instance_id);
        for (const float v : p.shift) h.add(v);
        for (const float v : p.bounds_min) h.add(v);
        for (const float v : p.bounds_max) h.add(v);
        h.add(p.volume);
        h.add(p.vertex_offset);
        h.add(p.vertex_count);
        h.add(p.triangle_offset);
        h.add(p.triangle_count);
    }
    for (const auto& [first, second] : r.overlaps) {
        h.add(first);
        h.add(second);
    }
    for (const float v : r.vertices) h.add(v);
    for (const std::uint32_t v : r.triangles) h.add(v);
    return h.value();
}

namespace {

// World-space corner of vertex `index` of a domain's request under component c.
void world_vertex(const OwnedTurbidDomainRequest& request, const TurbidComponent& c, std::uint64_t index,
                  float out[3]) {
    transform_point(c.object_to_world, request.vertices.data() + 3 * index, out);
}

}  // namespace

// Does nothing when a table already has owners or when there are no residents. Otherwise it builds
// one owner and one part per component.
void synthesize_turbid_scene_relations(TurbidDomainStorage& storage) {
    if (!storage.relations.owners.empty() || storage.residents.empty()) {
        return;
    }
    // Iterating a key-ordered map makes the vertex order, backend IDs and overlap list independent
    // of the residents' own iteration order. The revision is the largest geometry revision seen,
    // but at least 1.
    std::map<std::uint64_t, const TurbidDomainStorage::Resident*> by_key;
    std::uint64_t revision = 1;
    for (const auto& [key, resident] : storage.residents) {
        by_key.emplace(key, &resident);
        revision = std::max(revision, resident.request.request.descriptor.geometry_revision);
    }
    TurbidSceneRelations r;
    r.relation_revision = revision;
    std::unordered_set<std::uint64_t> owner_ids, part_ids;
    for (const auto& [key, resident] : by_key) {
        const OwnedTurbidDomainRequest& request = resident->request;
        for (std::size_t ci = 0; ci < request.components.size(); ++ci) {
            const TurbidComponent& c = request.components[ci];
            // The owner ID hashes the domain key, instance, component and medium. The part ID
            // hashes the owner ID, the geometry ID and two zero words.
            Fnv1a64 owner_hash(turbid_scene_owner_start);
            owner_hash.add(key);
            owner_hash.add(c.instance_id);
            owner_hash.add(c.component_id);
            owner_hash.add(c.medium_id);
            const std::uint64_t owner_id = owner_hash.value();
            Fnv1a64 part_hash(turbid_scene_part_start);
            part_hash.add(owner_id);
            part_hash.add(c.geometry_id);
            part_hash.add(std::uint64_t{0});
            part_hash.add(std::uint64_t{0});
            const std::uint64_t part_id = part_hash.value();
            if (reserved(owner_id) || reserved(part_id)) {
                throw std::overflow_error("Synthesized Turbid relation identifier is reserved");
            }
            if (!owner_ids.insert(owner_id).second || !part_ids.insert(part_id).second) {
                fail("Synthesized Turbid relation identity collision");
            }
            r.owners.push_back(TurbidSceneOwner{owner_id, c.instance_id, c.component_id, c.medium_id, key});

            // Vertices are stored already transformed to world space. The part bounds come from
            // those same float corners, so validate_part compares them exactly.
            const TurbidComponentRange range = turbid_component_range(request, ci);
            const std::uint64_t vertex_base = r.vertices.size() / 3;
            const std::uint64_t triangle_base = r.triangles.size() / 3;
            TurbidScenePart part;
            for (std::uint64_t v = 0; v < range.vertex_count; ++v) {
                float w[3];
                world_vertex(request, c, range.first_vertex + v, w);
                for (int a = 0; a < 3; ++a) {
                    r.vertices.push_back(w[a]);
                    part.bounds_min[a] = v == 0 ? w[a] : std::min(part.bounds_min[a], w[a]);
                    part.bounds_max[a] = v == 0 ? w[a] : std::max(part.bounds_max[a], w[a]);
                }
            }
            for (std::uint64_t i = 0; i < 3 * range.triangle_count; ++i) {
                const std::uint32_t index = request.triangles[3 * range.first_triangle + i];
                // Re-bases each index from the request's numbering to the table's. For example,
                // with first_vertex 10 and vertex_base 40, index 12 becomes 42.
                r.triangles.push_back(static_cast<std::uint32_t>(index - range.first_vertex + vertex_base));
            }
            part.part_id = part_id;
            part.owner_id = owner_id;
            part.medium_id = c.medium_id;
            part.alias_medium_id = c.related_medium_id;
            part.domain_key = key;
            // The backend instance ID is the part's position in the table, which keeps it unique
            // and non-negative.
            part.backend_instance_id = static_cast<std::int32_t>(r.parts.size());
            part.vertex_offset = vertex_base;
            part.vertex_count = range.vertex_count;
            part.triangle_offset = triangle_base;
            part.triangle_count = range.triangle_count;
            // The volume is computed from the corners just appended, so validate_part later
            // recomputes the same value.
            part.volume = std::fabs(scene_relation_signed_volume(r, vertex_base, triangle_base, range.triangle_count)) / 6.0;
            if (!(part.volume > 0.0) || !std::isfinite(part.volume)) {
                fail("Synthesized Turbid relation part is not a closed volume");
            }
            r.parts.push_back(part);
            const auto& offsets = request.overlap_offsets;
            // Each component's overlap partners are stored as (smaller, larger) pairs. Repeated
            // pairs are sorted and removed below so that validation accepts them.
            for (std::uint64_t k = offsets[ci]; k < offsets[ci + 1]; ++k) {
                const std::uint64_t other = request.overlap_medium_ids[k];
                r.overlaps.emplace_back(std::min(c.medium_id, other), std::max(c.medium_id, other));
            }
        }
    }
    std::sort(r.overlaps.begin(), r.overlaps.end());
    r.overlaps.erase(std::unique(r.overlaps.begin(), r.overlaps.end()), r.overlaps.end());
    // Validation runs inside assign_scene_relations, so a bad synthesized table throws there and
    // is not stored.
    storage.assign_scene_relations(std::move(r));
}

// The table must hold one owner per resident component, each matched on domain key, instance,
// component and medium. That owner's parts, ordered by vertex_offset, must together reproduce the
// component's transformed vertices bit for bit and its triangle indices after re-basing. For
// example, parts with 6 and 8 vertices must cover a 14-vertex component, and the second part's
// vertex 0 is compared with component vertex 6.
void check_turbid_domain_relation_coverage(const TurbidDomainStorage& storage) {
    const TurbidSceneRelations& r = storage.relations;
    validate_turbid_scene_relations(r);
    std::uint64_t components = 0;
    for (const auto& [key, resident] : storage.residents) {
        components += resident.request.components.size();
    }
    if (r.owners.size() != components) {
        fail("Turbid domain/relation owner coverage mismatch");
    }
    for (const auto& [key, resident] : storage.residents) {
        const OwnedTurbidDomainRequest& request = resident.request;
        for (std::size_t ci = 0; ci < request.components.size(); ++ci) {
            const TurbidComponent& c = request.components[ci];
            const auto owner = std::find_if(r.owners.begin(), r.owners.end(), [&](const TurbidSceneOwner& o) {
                return o.domain_key == key && o.instance_id == c.instance_id && o.component_id == c.component_id &&
                       o.medium_id == c.medium_id;
            });
            if (owner == r.owners.end()) {
                fail("Missing Turbid domain/relation owner coverage");
            }
            std::vector<const TurbidScenePart*> parts;
            for (const TurbidScenePart& p : r.parts) {
                if (p.owner_id == owner->owner_id) {
                    parts.push_back(&p);
                }
            }
            std::sort(parts.begin(), parts.end(), [](const TurbidScenePart* a, const TurbidScenePart* b) {
                return a->vertex_offset < b->vertex_offset;
            });
            const TurbidComponentRange range = turbid_component_range(request, ci);
            std::uint64_t vertices = 0, triangles = 0;
            for (const TurbidScenePart* p : parts) {
                for (std::uint64_t v = 0; v < p->vertex_count; ++v) {
                    if (vertices + v >= range.vertex_count) {
                        fail("Turbid domain/relation vertex mismatch");
                    }
                    float w[3];
                    world_vertex(request, c, range.first_vertex + vertices + v, w);
                    for (int a = 0; a < 3; ++a) {
                        if (r.vertices[3 * (p->vertex_offset + v) + a] != w[a]) {
                            fail("Turbid domain/relation vertex mismatch");
                        }
                    }
                }
                for (std::uint64_t i = 0; i < 3 * p->triangle_count; ++i) {
                    const std::uint64_t local = 3 * (triangles) + i;
                    if (local >= 3 * range.triangle_count ||
                        std::uint64_t(r.triangles[3 * p->triangle_offset + i]) - p->vertex_offset + vertices !=
                            std::uint64_t(request.triangles[3 * range.first_triangle + local]) - range.first_vertex) {
                        fail("Turbid domain/relation triangle mismatch");
                    }
                }
                vertices += p->vertex_count;
                triangles += p->triangle_count;
            }
            // Every part can match and still leave the component partly uncovered, so the totals
            // must also match exactly.
            if (vertices != range.vertex_count || triangles != range.triangle_count) {
                fail("Turbid domain/relation geometry range mismatch");
            }
        }
    }
}

}  // namespace backend

// Per-component ranges are used only when both offset arrays hold n+1 entries. Otherwise every
// component spans the whole vertex and triangle arrays. For example, vertex offsets {0, 8, 20}
// give component 1 a first vertex of 8 and a count of 12.
TurbidComponentRange turbid_component_range(const OwnedTurbidDomainRequest& request, std::size_t component) {
    const std::size_t n = request.components.size();
    if (request.component_vertex_offsets.size() == n + 1 && request.component_triangle_offsets.size() == n + 1) {
        const auto& v = request.component_vertex_offsets;
        const auto& t = request.component_triangle_offsets;
        return TurbidComponentRange{v[component], v[component + 1] - v[component], t[component],
                                    t[component + 1] - t[component]};
    }
    return TurbidComponentRange{0, request.vertices.size() / 3, 0, request.triangles.size() / 3};
}

// Validation throws before anything is replaced, so a rejected table leaves the stored one
// untouched. A first table keeps its own revision. Later, an unchanged fingerprint keeps the
// current revision, and a changed one takes bump_turbid_revision of the old and proposed
// revisions.
void TurbidDomainStorage::assign_scene_relations(TurbidSceneRelations&& r) {
    backend::validate_turbid_scene_relations(r);
    r.fingerprint = backend::turbid_scene_relations_fingerprint(r);
    if (!relations.owners.empty()) {
        r.relation_revision = r.fingerprint == relations.fingerprint
                                  ? relations.relation_revision
                                  : backend::bump_turbid_revision(relations.relation_revision, r.relation_revision);
    }
    relations = std::move(r);
}

}  // namespace vora
