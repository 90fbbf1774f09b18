/*
 * Answers ray queries against the Embree scenes the manager has built: closest hits, shadow tests,
 * eight-ray packets, periodic tiles and voxel lattices. A closest-hit query runs through
 * trace_tiled and trace_embree. trace_embree runs one Embree intersection, with the
 * drop_skipped_faces filter when faces must be skipped or an instance passed, and resolve_hit
 * turns the Embree hit into a backend::RayHit with normals and surface plane. Lattice events are
 * merged after the Embree hit, using thread-local memos keyed by trace_serial_. Shadow queries
 * combine the top scene, lattice cells, tile copies and an optional directional occlusion grid.
 */
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "cpu/directional_occlusion_grid.h"
#include "cpu/embree_scene_manager.h"
#include "cpu/ray_query_counter.h"
#include "physics/instance_transform.h"
#include "physics/periodic_tile.h"
#include "physics/turbid_lattice_trace.h"
#include "physics/turbid_membership.h"

namespace vora::embree {
namespace {

// A thread's walk through the lattice of the last event its queries found.
TurbidLatticeMemo& lattice_walk_memo() {
    // thread_local gives each tracing thread its own memo with no lock; it is returned by
    // reference so its state carries from one query on that thread to the next.
    thread_local TurbidLatticeMemo memo;
    return memo;
}

// A thread's last traversal hit of a walk's queries (TurbidLatticeQueryMemo).
TurbidLatticeQueryMemo& lattice_query_memo() {
    // Same per-thread arrangement as lattice_walk_memo, kept separately so a query's Embree hit
    // and the lattice walk are remembered apart.
    thread_local TurbidLatticeQueryMemo memo;
    return memo;
}

// Writes ray into lane k of a packet.
void set_lane(RTCRay8& rays, int k, const RTCRay& ray) {
    // Copies only the ray's input fields; the packet's hit fields are left for the caller to set.
    rays.org_x[k] = ray.org_x;
    rays.org_y[k] = ray.org_y;
    rays.org_z[k] = ray.org_z;
    rays.tnear[k] = ray.tnear;
    rays.dir_x[k] = ray.dir_x;
    rays.dir_y[k] = ray.dir_y;
    rays.dir_z[k] = ray.dir_z;
    rays.time[k] = ray.time;
    rays.tfar[k] = ray.tfar;
    rays.mask[k] = ray.mask;
    rays.id[k] = ray.id;
    rays.flags[k] = ray.flags;
}

// Gives the lanes of a packet that are not traced the ray of one that is:
// Embree still computes with them, and whatever the stack held there (often
// denormal floats) slows every step of the traversal.
void fill_idle_lanes(const int* valid, RTCRay8& rays, const RTCRay& traced) {
    for (int k = 0; k < embree_api::packet_size; ++k) {
        // Idle lanes keep valid 0, so Embree still reports no result for them; only their inputs
        // are replaced by finite values.
        if (valid[k] == 0) {
            set_lane(rays, k, traced);
        }
    }
}

// Puts the ray of every active lane that can be traced into packet, marks it
// valid and counts it; ray_of(k) makes lane k's ray and traced(ray) tells
// whether the scene can take it. The other lanes get a copy of a traced ray.
// False when no lane is traced.
template <typename RayOf, typename Traced>
bool pack_lanes(std::int32_t count, const bool* active, RayOf&& ray_of, Traced&& traced, int* valid, RTCRay8& packet) {
    // last keeps the most recently packed ray so idle lanes can be filled with it once the loop
    // ends.
    bool any = false;
    RTCRay last{};
    for (std::int32_t k = 0; k < count; ++k) {
        if (!active[k]) {
            continue;
        }
        const RTCRay ray = ray_of(k);
        if (!traced(ray)) {
            continue;
        }
        // The query is counted before is_traceable, so a ray the scene accepts but Embree cannot
        // trace still counts even though its lane stays idle.
        count_ray_query();
        if (!embree_api::is_traceable(ray)) {
            continue;
        }
        // -1 marks an active lane in Embree's packet valid mask; 0 leaves it inactive.
        valid[k] = -1;
        any = true;
        last = ray;
        set_lane(packet, k, ray);
    }
    // With no traced lane the packet is never handed to Embree, so filling it would be wasted
    // work; lanes at or past count are filled too, since fill_idle_lanes runs over the whole
    // packet.
    if (any) {
        fill_idle_lanes(valid, packet, last);
    }
    return any;
}

// What the filter of a skipping query needs: the faces to drop, the instance
// whose faces it passes, and how the scene's geometry and instance
// identifiers map to scene instances.
struct SkipFilter {
    // The faces turbid_skips decides to drop.
    const TurbidSkip* skip;
    std::int32_t passed_instance;  // -1 for none
    // Null when hit identifiers are already instance indices; otherwise indexed by the hit's
    // identifier to give the instance key of a tile copy.
    const std::int32_t* copy_of;
};

// The nearest face of the passed instance a query met.
struct PassedFace {
    // -1 means no face of the passed instance has been met yet.
    std::int32_t primitive = -1;
    float t = 0.0f;
    float u = 0.0f;
    float v = 0.0f;
};

// What a skipping query's filter reads, and the face it notes.
struct SkipQuery {
    SkipFilter filter;
    PassedFace passed;
};

// Embree filter callback run for each candidate hit; clearing a lane's valid entry rejects that
// hit so traversal goes on looking past it.
void drop_skipped_faces(const RTCFilterFunctionNArguments* args) {
    // The query's own record, which the filter alone writes while it runs.
    auto& query = *static_cast<SkipQuery*>(const_cast<void*>(embree_api::filter_data(args)));
    const SkipFilter& f = query.filter;
    for (unsigned i = 0; i < args->N; ++i) {
        if (args->valid[i] == 0) {
            continue;
        }
        // A hit inside an Embree instance reports it at instance level 0; a flattened instance has
        // no instance identifier, and its geometry identifier is its index.
        const unsigned inst = RTCHitN_instID(args->hit, args->N, i, 0);
        const unsigned id = inst != RTC_INVALID_GEOMETRY_ID ? inst : RTCHitN_geomID(args->hit, args->N, i);
        const auto instance = f.copy_of != nullptr ? f.copy_of[id] : static_cast<std::int32_t>(id);
        const auto primitive = static_cast<std::int32_t>(RTCHitN_primID(args->hit, args->N, i));
        const float t = RTCRayN_tfar(args->ray, args->N, i);
        // Faces the skip covers are rejected outright and not noted.
        if (turbid_skips(f.skip, instance, primitive, t)) {
            args->valid[i] = 0;
        } else if (instance == f.passed_instance) {
            PassedFace& passed = query.passed;
            // Embree can offer candidates in any order, so the smallest t wins: faces offered at t
            // 2.0 and then 1.5 leave 1.5 recorded.
            if (passed.primitive < 0 || t < passed.t) {
                passed = {primitive, t, RTCHitN_u(args->hit, args->N, i), RTCHitN_v(args->hit, args->N, i)};
            }
            args->valid[i] = 0;
        }
    }
}

}  // namespace

// Rejects rays whose origin or direction has any component beyond the limits update_traced_range
// derived from the traced transforms; callers then report a miss without calling Embree.
bool EmbreeSceneManager::within_traced_range(float3 origin, float3 direction) const {
    const float o = traced_origin_limit_;
    const float d = traced_direction_limit_;
    return std::fabs(origin.x) <= o && std::fabs(origin.y) <= o && std::fabs(origin.z) <= o &&
           std::fabs(direction.x) <= d && std::fabs(direction.y) <= d && std::fabs(direction.z) <= d;
}

// Plain closest-hit query: the top scene top_scene_for picks for this ray, with no tile-copy map
// and no skip.
backend::RayHit EmbreeSceneManager::trace_ray(float3 origin, float3 direction, float t_min, float t_max) const {
    return trace_scene(top_scene_for(origin, direction), nullptr, origin, direction, t_min, t_max);
}

backend::RayHit EmbreeSceneManager::trace_scene(RTCScene scene, const std::int32_t* copy_of, float3 origin,
                                                float3 direction, float t_min, float t_max) const {
    return trace_scene(scene, copy_of, origin, direction, t_min, t_max, nullptr);
}

// Uses the memo only when passage is null: the memo keeps only the hit, and a passage query must
// run the filter to fill passage->exit.
backend::RayHit EmbreeSceneManager::trace_with_lattices(RTCScene scene, float3 origin, float3 direction, float t_min,
                                                        float t_max, const TurbidSkip* skip,
                                                        TurbidPassage* passage) const {
    const float lo = turbid_query_from(t_min, skip);
    // Inside a lattice the walk's next queries repeat the last ray from a cell
    // face further on: its Embree hit still holds while nothing else it skips changed.
    // The thread's memos are looked up once a query.
    TurbidLatticeQueryMemo& memo = lattice_query_memo();
    TurbidLatticeMemo& walk = lattice_walk_memo();
    // The scene's address serves as the memo's key, so a hit kept for one scene is never reused
    // for another.
    const auto traced = reinterpret_cast<std::uintptr_t>(scene);
    backend::RayHit hit;
    if (passage == nullptr && memo.holds(trace_serial_, traced, origin, direction, t_max, lo, skip)) {
        hit = memo.hit;
    } else {
        hit = trace_embree(scene, nullptr, origin, direction, t_min, t_max, skip, passage);
        memo.keep(trace_serial_, traced, origin, direction, t_max, lo, skip, hit);
    }
    // The Embree hit, fresh or remembered, is merged with the first lattice event, and the walk
    // memo carries the lattice walk from query to query.
    return turbid_lattice_merged(lattices_.table(), origin, direction, t_min, t_max, skip, hit, &walk, trace_serial_);
}

// First lattice event in [lo, hi], with the thread's walk memo reused between calls.
backend::RayHit EmbreeSceneManager::lattice_hit(float3 origin, float3 direction, float lo, float hi,
                                                const TurbidSkip* skip) const {
    return turbid_lattice_first_hit(lattices_.table(), origin, direction, lo, hi, skip, &lattice_walk_memo(),
                                    trace_serial_);
}

backend::RayHit EmbreeSceneManager::trace_embree(RTCScene scene, const std::int32_t* copy_of, float3 origin,
                                                 float3 direction, float t_min, float t_max, const TurbidSkip* skip,
                                                 TurbidPassage* passage) const {
    backend::RayHit hit;
    // A miss reports t as t_max, so callers may use hit.t as the far end of further searches
    // whether or not anything was hit.
    hit.t = t_max;
    const bool passes = passage != nullptr && passage->instance >= 0;
    if (passes) {
        // The exit is cleared before any early return, so a caller never reads an exit from an
        // earlier query.
        passage->exit->hit = false;
    }
    if (scene == nullptr || !within_traced_range(origin, direction)) {
        return hit;
    }
    // The skip's from raises the start of the search; it never lowers it.
    if (skip != nullptr && skip->from > t_min) {
        t_min = skip->from;
    }
    // Skipped faces lie within the window; the filter drops them there.
    const bool skips = skip != nullptr && skip->count > 0 && t_min <= skip->window;
    RTCRayHit query = embree_api::make_ray_hit(origin, direction, t_min, t_max);
    count_ray_query();
    if (skips || passes) {
        // The filter's record lives on this stack frame and is passed by pointer, so it holds only
        // for the duration of the intersect call.
        SkipQuery filtered{{skip, passes ? passage->instance : -1, copy_of}, {}};
        embree_api::intersect1_filtered(scene, query, &drop_skipped_faces, &filtered);
        const PassedFace& passed = filtered.passed;
        // The passed face is resolved with the passed instance's own transform, not through
        // copy_of.
        if (passed.primitive >= 0) {
            *passage->exit = resolve_hit(passage->instance, instances_[passage->instance].xform,
                                         static_cast<unsigned>(passed.primitive), passed.t, passed.u, passed.v, origin,
                                         direction);
        }
    } else {
        embree_api::intersect1(scene, query);
    }
    if (query.hit.geomID == RTC_INVALID_GEOMETRY_ID) {
        return hit;
    }
    // An instance's geometry identifier is its index; a hit on a flattened
    // instance reports it as the geometry, one inside an Embree instance as the instance.
    const unsigned id = query.hit.instID[0] != RTC_INVALID_GEOMETRY_ID ? query.hit.instID[0] : query.hit.geomID;
    // With no copy map the identifier indexes instances_ directly, as build_scene attaches each
    // geometry under its instance index.
    if (copy_of == nullptr) {
        return resolve_hit(static_cast<std::int32_t>(id), instances_[id].xform, query.hit.primID, query.ray.tfar,
                           query.hit.u, query.hit.v, origin, direction);
    }
    // copy_of lists the instance the walks take each tile copy for (turbid_copy_key).
    backend::RayHit copy = resolve_hit(turbid_key_instance(copy_of[id]), tile_copy_transforms_[id].data(),
                                       query.hit.primID, query.ray.tfar, query.hit.u, query.hit.v, origin, direction);
    copy.instance_id = copy_of[id];
    return copy;
}

// Every walk's ray queries come here. Where the scene has neither tile
// copies nor voxel lattices, a query is one Embree trace with no faces to
// skip, inlined here (flatten), so that a walk crossing tile faces one by one
// pays no calls on the way; the other scenes take the query below.
[[gnu::flatten]] backend::RayHit EmbreeSceneManager::trace_tiled(float3 origin, float3 direction, float t_min,
                                                                 float t_max) const {
    // Scenes with no tile-copy scene and no lattices need nothing but one plain Embree trace.
    if (tile_copy_scene_ == nullptr && lattices_.empty()) {
        return trace_embree(top_scene_for(origin, direction), nullptr, origin, direction, t_min, t_max, nullptr,
                            nullptr);
    }
    return trace_tiled(origin, direction, t_min, t_max, nullptr);
}

[[gnu::noinline]] backend::RayHit EmbreeSceneManager::trace_tiled(float3 origin, float3 direction, float t_min,
                                                                  float t_max, const TurbidSkip* skip) const {
    // The top scene is traced first, so its hit distance can bound the tile-copy search.
    backend::RayHit hit = trace_scene(top_scene_for(origin, direction), nullptr, origin, direction, t_min, t_max, skip);
    if (tile_copy_scene_ != nullptr) {
        // The copy search ends at the top scene's hit, so a copy hit is always nearer; with no
        // top-scene hit it runs to t_max.
        const backend::RayHit copy = trace_scene(tile_copy_scene_, tile_copy_instances_.data(), origin, direction,
                                                 t_min, hit.hit ? hit.t : t_max, skip);
        hit = copy.hit ? copy : hit;
    }
    // Only lattices copied across tiles are merged here, from their copied table; hit.t bounds
    // them in the same way.
    if (lattices_.copied()) {
        hit = turbid_lattice_merged(lattices_.table(true), origin, direction, t_min, t_max, skip, hit,
                                    &lattice_walk_memo(), trace_serial_);
    }
    return hit;
}

bool EmbreeSceneManager::trace_shadow_tiled(float3 origin, float3 direction, float t_min, float t_max,
                                            const DirectionalOcclusionGrid* grid) const {
    // Short-circuits: tile copies are tested only when the top scene and its lattices do not
    // occlude.
    return trace_shadow(origin, direction, t_min, t_max, grid) ||
           tile_copies_occlude(origin, direction, t_min, t_max);
}

bool EmbreeSceneManager::tile_copies_occlude(float3 origin, float3 direction, float t_min, float t_max) const {
    // Copied lattice cells are checked first; they answer without an Embree query.
    if (lattices_.copied() &&
        turbid_lattice_first_hit(lattices_.table(true), origin, direction, t_min, t_max, nullptr).hit) {
        return true;
    }
    if (tile_copy_scene_ == nullptr || !within_traced_range(origin, direction)) {
        return false;
    }
    RTCRay ray = embree_api::make_ray(origin, direction, t_min, t_max);
    count_ray_query();
    embree_api::occluded1(tile_copy_scene_, ray);
    // Embree's occlusion query sets tfar negative when it finds any hit.
    return ray.tfar < 0.0f;
}

backend::RayHit EmbreeSceneManager::resolve_hit(std::int32_t instance_index, const float* placement,
                                                unsigned primitive_id, float t, float u, float v, float3 origin,
                                                float3 direction) const {
    // instance_index must index instance_infos_ and normal_transforms_, as every caller passes an
    // instance index or a key's instance.
    const InstanceInfo& info = instance_infos_[instance_index];
    const EmbreeMesh& mesh = meshes_[info.mesh_id];
    const auto primitive = static_cast<std::int32_t>(primitive_id);

    backend::RayHit hit;
    hit.hit = true;
    hit.t = t;
    hit.position = origin + hit.t * direction;
    hit.material_id = info.material_id;
    hit.primitive_id = primitive;
    // Example: an instance whose primitive offset is 120, hit on its triangle 7, gets global
    // primitive id 127.
    hit.global_primitive_id = info.primitive_offset + primitive;
    hit.instance_id = instance_index;

    // An identity-placed instance reads its face normal from its mesh's table,
    // one load instead of the triangle's indices and vertices.
    const NormalTransform& transform = normal_transforms_[instance_index];
    // Flattened instances read their face normal from the per-mesh table build_scene filled;
    // others transform the triangle's winding normal.
    const float3 geometric = info.flattened
                                 ? identity_face_normals_[info.mesh_id][primitive]
                                 : world_face_normal(transform, winding_normal(mesh.vertices.data(), mesh.triangles[primitive]));
    // Meshes without vertex normals shade with the geometric normal.
    const float3 shading = mesh.normals.empty()
                               ? geometric
                               : world_shading_normal(transform, mesh.normals.data(), mesh.triangles[primitive], u, v,
                                                      geometric);
    orient_surface_normals(hit, geometric, shading, direction);
    // The plane passes through the triangle's first vertex, placed by placement, which for a tile
    // copy is the copy's transform.
    set_surface_plane(hit, placement, mesh.vertices[static_cast<std::size_t>(mesh.triangles[primitive].x)]);
    return hit;
}

// Assumes count is at most embree_api::packet_size; lanes that are inactive keep whatever hits[k]
// held.
void EmbreeSceneManager::trace_ray_packet(std::int32_t count, const float3* origins, const float3* directions,
                                          const bool* active, const float* t_min, const float* t_max,
                                          backend::RayHit* hits) const {
    alignas(32) RTCRayHit8 packet;
    alignas(32) int valid[embree_api::packet_size] = {};
    for (std::int32_t k = 0; k < count; ++k) {
        if (active[k]) {
            // Each active lane starts as a miss at t_max; lanes that are never traced return that
            // way.
            hits[k] = backend::RayHit{};
            hits[k].t = t_max[k];
            // Marks lanes as not hit before tracing, so a lane Embree leaves untouched reads as a
            // miss.
            packet.hit.geomID[k] = RTC_INVALID_GEOMETRY_ID;
            packet.hit.instID[0][k] = RTC_INVALID_GEOMETRY_ID;
        }
    }
    const auto ray_of = [&](std::int32_t k) {
        return embree_api::make_ray(origins[k], directions[k], t_min[k], t_max[k]);
    };
    // Returns with the reset misses when no lane could be traced.
    if (!pack_lanes(count, active, ray_of, [this](const RTCRay& ray) { return traced(ray); }, valid, packet.ray)) {
        return;
    }
    RTCScene scene = top_scene_;
    for (std::int32_t k = 0; k < count; ++k) {
        // If any traced lane needs the watertight scene, the whole packet uses it, since one
        // packet goes to one scene.
        if (valid[k] != 0 && top_scene_for(origins[k], directions[k]) != top_scene_) {
            scene = watertight_top_scene();
        }
    }
    embree_api::intersect8_coherent(valid, scene, packet);
    for (std::int32_t k = 0; k < count; ++k) {
        if (valid[k] != 0 && packet.hit.geomID[k] != RTC_INVALID_GEOMETRY_ID) {
            const unsigned id = packet.hit.instID[0][k] != RTC_INVALID_GEOMETRY_ID ? packet.hit.instID[0][k]
                                                                                    : packet.hit.geomID[k];
            hits[k] = resolve_hit(static_cast<std::int32_t>(id), instances_[id].xform, packet.hit.primID[k],
                                  packet.ray.tfar[k], packet.hit.u[k], packet.hit.v[k], origins[k], directions[k]);
        }
    }
    // Each lattice search ends at the lane's Embree hit, so a lattice event replaces the hit only
    // when it is nearer.
    for (std::int32_t k = 0; k < count && !lattices_.empty(); ++k) {
        if (valid[k] != 0) {
            const backend::RayHit event = lattice_hit(origins[k], directions[k], t_min[k], hits[k].t, nullptr);
            hits[k] = event.hit ? event : hits[k];
        }
    }
}

bool EmbreeSceneManager::trace_shadow(float3 origin, float3 direction, float t_min, float t_max,
                                      const DirectionalOcclusionGrid* grid) const {
    // Checks come in this order: the lattice, the directional grid when it applies, and then
    // Embree.
    if (top_scene_ == nullptr || !within_traced_range(origin, direction)) {
        return false;
    }
    if (!lattices_.empty() && lattice_hit(origin, direction, t_min, t_max, nullptr).hit) {
        return true;
    }
    RTCRay ray = embree_api::make_ray(origin, direction, t_min, t_max);
    // Counted before the grid check, so grid answers count as queries as well.
    count_ray_query();
    // The grid is consulted only for rays exactly along its direction; an unsure answer falls
    // through to Embree.
    if (grid != nullptr && embree_api::is_traceable(ray) && direction.x == grid->direction().x &&
        direction.y == grid->direction().y && direction.z == grid->direction().z) {
        const GridOcclusion answer = grid->occluded(origin, t_min, t_max);
        if (answer != GridOcclusion::unsure) {
            return answer == GridOcclusion::blocked;
        }
    }
    embree_api::occluded1(top_scene_for(origin, direction), ray);
    return ray.tfar < 0.0f;
}

bool EmbreeSceneManager::occluded_periodic(float3 origin, float3 direction,
                                           const DirectionalOcclusionGrid* grid) const {
    // Binds the grid so each tile's shadow test can use it.
    const auto shadow = [this, grid](float3 o, float3 d, float t_min, float t_max) {
        return trace_shadow_tiled(o, d, t_min, t_max, grid);
    };
    // Tile repetition and height bands are handled by occluded_through_tiles, which calls shadow
    // for each stretch of the ray.
    return occluded_through_tiles(origin, direction, shadow_t_min, repetition_count_, tile_size_x_, tile_size_y_,
                                  bounds_.min_height, bounds_.max_height, height_bands_, shadow);
}

// The packet traces only the top scene part; copies, lattices and the next tiles are then tested
// ray by ray. occluded is written only for active lanes.
void EmbreeSceneManager::occluded_periodic_packet(std::int32_t count, const float3* origins, float3 direction,
                                                  const bool* active, bool* occluded) const {
    alignas(32) RTCRay8 packet;
    alignas(32) int valid[embree_api::packet_size] = {};
    const auto ray_of = [&](std::int32_t k) {
        return embree_api::make_ray(origins[k], direction, shadow_t_min, periodic_ray_length);
    };
    if (pack_lanes(count, active, ray_of, [this](const RTCRay& ray) { return traced(ray); }, valid, packet)) {
        RTCScene scene = top_scene_;
        for (std::int32_t k = 0; k < count; ++k) {
            if (valid[k] != 0 && top_scene_for(origins[k], direction) != top_scene_) {
                scene = watertight_top_scene();
            }
        }
        embree_api::occluded8_coherent(valid, scene, packet);
    }
    // The tile copies and the next tiles ray by ray, as in occluded_periodic.
    const auto shadow = [this](float3 o, float3 d, float t_min, float t_max) {
        return trace_shadow_tiled(o, d, t_min, t_max);
    };
    for (std::int32_t k = 0; k < count; ++k) {
        if (!active[k]) {
            continue;
        }
        // Short-circuit order runs the cheapest known answer first: the packet result, then the
        // lattice, tile copies, and finally the tiles further on.
        occluded[k] = (valid[k] != 0 && packet.tfar[k] < 0.0f) ||
                      (!lattices_.empty() && lattice_hit(origins[k], direction, shadow_t_min, periodic_ray_length,
                                                         nullptr).hit) ||
                      tile_copies_occlude(origins[k], direction, shadow_t_min, periodic_ray_length) ||
                      occluded_in_next_tiles(origins[k], direction, repetition_count_, tile_size_x_, tile_size_y_,
                                             bounds_.min_height, bounds_.max_height, height_bands_, shadow);
    }
}

std::vector<backend::RayHit> EmbreeSceneManager::trace_closest(const std::vector<backend::Ray>& rays) const {
    // Shared lock: queries can run together, while changes take lock_for_change.
    std::shared_lock guard(scene_guard_);
    if (!is_built()) {
        check_traced_geometry();
        throw std::runtime_error("Embree: build the scene before tracing rays");
    }
    // instance_primitive_offsets has one more entry than there are instances, so offsets[instance]
    // is the start of that instance's primitives.
    const std::vector<std::int32_t> offsets = instance_primitive_offsets();
    const auto instance_count = static_cast<std::int32_t>(instances_.size());
    std::vector<backend::RayHit> hits(rays.size());
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const backend::Ray& ray = rays[i];
        hits[i] = trace_ray(ray.origin, ray.direction, ray.t_min, ray.t_max);
        const std::int32_t instance = hits[i].instance_id;
        // Instance ids outside [0, instance_count) keep the global primitive id resolve_hit set.
        if (hits[i].hit && instance >= 0 && instance < instance_count) {
            hits[i].global_primitive_id = hits[i].primitive_id + offsets[instance];
        }
    }
    return hits;
}

// Records come in instance order, then triangle order, matching the numbering
// instance_primitive_offsets gives; meshes_.at throws on a bad mesh id.
std::vector<backend::PrimitiveGeometry> EmbreeSceneManager::primitive_geometry() const {
    std::vector<backend::PrimitiveGeometry> records;
    records.reserve(static_cast<std::size_t>(n_primitives()));
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const EmbreeInstance& instance = instances_[i];
        const EmbreeMesh& mesh = meshes_.at(static_cast<std::size_t>(instance.mesh_id));
        for (std::size_t p = 0; p < mesh.triangles.size(); ++p) {
            records.push_back(world_primitive(instance.xform, mesh.vertices.data(), mesh.triangles[p],
                                              mesh.material_id, i, p));
        }
    }
    return records;
}

std::vector<std::int32_t> EmbreeSceneManager::primitive_material_ids() const {
    std::vector<std::int32_t> ids;
    // Builds every primitive's full world geometry just to read one field.
    for (const backend::PrimitiveGeometry& record : primitive_geometry()) {
        ids.push_back(record.material_id);
    }
    return ids;
}

std::vector<float> EmbreeSceneManager::primitive_areas() const {
    std::vector<float> areas;
    for (const backend::PrimitiveGeometry& record : primitive_geometry()) {
        areas.push_back(record.area);
    }
    return areas;
}

}  // namespace vora::embree
