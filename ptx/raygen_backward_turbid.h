#pragma once

// Backward paths through scenes with optical turbid media, included by
// raygen_backward.cu after the surface path steps: boundaries the paths
// cross, leaf collisions inside the media, and sun light attenuated along
// its way through them.

#include "physics/turbid_observation_lookup.h"
#include "turbid_scene_programs.h"

namespace {

// What a turbid path reads beside the pixel context, and the media state it
// carries beside its PathState.
struct TurbidPath {
    embree::TurbidMediaTable media;
    embree::TurbidTiling tiling;
    programs::SceneTurbidTrace trace;
    programs::SceneMediumOf medium_of;
    ActiveTurbidMedia active;  // media enclosing the current point
    ActiveTurbidMedia camera;  // media the camera ray met, with its length inside each
    int32_t boundary_crossings;  // without headway (turbid_crossing_stalls)
    embree::TurbidSkip skip;     // faces the current ray ignores near its origin
    float start;                 // where the last event lies on the current ray
    embree::TileStretch stretch; // the straight stretch the path wraps along
    bool on_stretch;             // it has wrapped and not turned since
};

// The ray towards the sun along d from a surface event at x, ignoring face
// (instance, primitive) there unless its departures are clear or it leaves
// off the face (restart_sun_ray_from_surface).
struct RayStart {
    float3 origin{};
    embree::TurbidSkip skip;
    float start = 0.0f;
};

__device__ RayStart ray_start_behind(float3 x, float3 ng, float3 d, int32_t instance, int32_t primitive,
                                     bool clear_departure) {
    RayStart r;
    embree::restart_sun_ray_from_surface(r.skip, r.origin, r.start, x, ng, d, instance, primitive, clear_departure);
    return r;
}

enum class Step { proceed, end, escape };

// Sun light on its way to a point of the path, computed once per vertex.
struct SunPath {
    const PixelContext& c;
    const TurbidPath& t;
    const PathState& path;
    RayStart from;
    bool computed = false;
    embree::TurbidSegmentDepth depth_{};

    __device__ const embree::TurbidSegmentDepth& depth() {
        if (!computed) {
            const ActiveTurbidMedia* reference = path.bounces == 0 ? &t.camera : nullptr;
            depth_ = embree::turbid_segment_optical_depth(t.media, t.tiling, t.trace, t.medium_of, from.origin,
                                                          c.sun, reference, t.active, &from.skip, from.start);
            computed = true;
        }
        return depth_;
    }

    __device__ double plain_transmittance() {
        const embree::TurbidSegmentDepth& d = depth();
        return d.blocked ? 0.0 : exp(-static_cast<double>(d.optical_depth));
    }

    // Credits the gaps the camera ray shares with the sun ray near the hot spot.
    __device__ double hot_spot_transmittance() {
        const embree::TurbidSegmentDepth& d = depth();
        if (d.blocked) {
            return 0.0;
        }
        return embree::turbid_shadow_transmittance(t.media, d, t.camera, c.sun, -path.direction);
    }
};

__device__ Step cross_tile(const PixelContext& c, PathState& path, TurbidPath& t, const embree::TileExit& exit) {
    path.tile_crossings += tile_crossing_counts(c, path) ? 1 : 0;
    embree::turbid_tile_crossing_gets_on(t.boundary_crossings, exit.distance, t.start,
                                         path.origin + exit.distance * path.direction);
    path.origin = embree::wrap_along_stretch(t.stretch, t.on_stretch, path.origin, path.direction, t.tiling.tile_x,
                                             t.tiling.tile_y);
    t.on_stretch = true;
    // Above the scene heading up (or below it heading down) no medium encloses
    // the path and nothing lies ahead in any tile.
    if (embree::ray_leaves_height_range(path.origin, path.direction, t.tiling.min_height, t.tiling.max_height)) {
        return Step::escape;
    }
    t.skip.count = 0;
    t.skip.from = 0.0f;
    t.start = 0.0f;
    ActiveTurbidMedia* running = path.bounces == 0 ? &t.camera : nullptr;
    embree::merge_enclosing_turbid_media(t.media, t.trace, t.medium_of, path.origin, path.direction, t.active, running,
                                         0.0f);
    path.from_tile_face = true;
    return Step::proceed;
}

// Leaf emission from the resident source field whose owner lies in the
// instance, front or back; false, adding nothing, when no field covers the
// instance or no bin on the leaf's way holds leaf area.
__device__ bool add_field_emission(const PixelContext& c, PathState& path, int32_t instance, float3 x,
                                   float3 leaf_normal, bool back) {
    const SceneData& s = *c.s;
    if (s.observation_instance_map == nullptr || s.observation_cells == nullptr || instance < 0 ||
        static_cast<uint32_t>(instance) >= s.observation_instance_map_entries) {
        return false;
    }
    const int32_t owner = s.observation_instance_map[instance];
    const float* source = back ? s.observation_back_source : s.observation_front_source;
    if (owner < 0 || static_cast<uint32_t>(owner) >= s.observation_owner_count || source == nullptr) {
        return false;
    }
    const float point[3] = {x.x, x.y, x.z};
    const float normal[3] = {leaf_normal.x, leaf_normal.y, leaf_normal.z};
    uint32_t cell = 0;
    uint32_t bin = 0;
    if (!turbid_observation_source_bin(static_cast<const DeviceTurbidFieldCell*>(s.observation_cells),
                                       s.observation_cell_count,
                                       static_cast<const DeviceTurbidFieldBounds*>(s.observation_owner_bounds),
                                       static_cast<const DeviceTurbidFieldBin*>(s.observation_bins),
                                       static_cast<uint32_t>(owner), point, normal, cell, bin)) {
        return false;
    }
    const uint64_t first = (static_cast<uint64_t>(cell) * 32 + bin) * s.observation_band_count;
    // Bands past the field's are not read.
    const auto field_bands = static_cast<int32_t>(s.observation_band_count);
    const int32_t bands = c.bands < field_bands ? c.bands : field_bands;
    for (int32_t b = 0; b < bands; ++b) {
        add_light(c, path, b, static_cast<double>(source[first + b]) * path.throughput[b],
                  OpticalEventComponent::Emission);
    }
    return true;
}

__device__ void add_leaf_thermal_emission(const PixelContext& c, PathState& path, SunPath& sun, int32_t instance,
                                          const MaterialData& leaf) {
    const SceneData& s = *c.s;
    const embree::LeafThermalSource source = embree::leaf_thermal_source(
        s.instance_turbid_sunlit_temperature, s.instance_turbid_shaded_temperature, s.instance_turbid_sunlit_fraction,
        s.instance_turbid_emissivity, s.lookup_instance_count, instance, leaf);
    if (source.sunlit <= 0.0f || source.shaded <= 0.0f || s.thermal_wavelengths == nullptr) {
        return;
    }
    double sunlit_share = source.sunlit_share;
    if (fabsf(source.sunlit - source.shaded) > 1e-6f) {
        sunlit_share = path.bounces == 0 ? sun.hot_spot_transmittance() : sun.plain_transmittance();
    }
    for (int32_t b = 0; b < c.bands; ++b) {
        const double e = embree::unit_interval(source.emissivity >= 0.0f ? source.emissivity
                                                                          : s.spectral_params[leaf.param_offset + b]);
        const double value = embree::leaf_thermal_radiance(s.thermal_wavelengths[b], source, sunlit_share, e);
        add_light(c, path, b, value * path.throughput[b], OpticalEventComponent::Emission);
    }
}

// The instance's SIF spectrum, refined by its source fields, emitted by every
// leaf it collides with. The scene hands over the fields only while they
// cover every instance and band of the spectra.
__device__ void add_leaf_sif(const PixelContext& c, PathState& path, SunPath& sun, int32_t instance, float3 x,
                             float3 leaf_normal) {
    const SceneData& s = *c.s;
    const int32_t instances = s.lookup_instance_count;
    if (s.instance_sif_spectra == nullptr || instance < 0 || instance >= instances) {
        return;
    }
    const int64_t rows = static_cast<int64_t>(s.sif_band_count) * instances;
    const int64_t cells = rows * s.sif_spatial_cell_stride;
    const int64_t orientations = static_cast<int64_t>(s.sif_orientation_theta_bins) * s.sif_orientation_phi_bins;
    embree::InstanceSifTables f;
    f.spectra = s.instance_sif_spectra;
    f.spectra_length = rows;
    if (s.instance_sif_joint != nullptr) {
        f.spatial = s.instance_sif_spatial;
        f.spatial_length = cells;
        f.orientation = s.instance_sif_orientation;
        f.orientation_length = rows * orientations;
        f.joint = s.instance_sif_joint;
        f.joint_length = cells * orientations;
        f.direct_joint = s.instance_sif_direct_joint;
        f.direct_joint_length = cells * orientations;
        f.bounds_min = s.instance_sif_bounds_min;
        f.bounds_max = s.instance_sif_bounds_max;
        f.grid_dims = s.instance_sif_grid_dims;
        f.bounds_min_length = f.bounds_max_length = f.grid_dims_length = 3 * static_cast<int64_t>(instances);
        f.stride = s.sif_spatial_cell_stride;
        f.theta_bins = s.sif_orientation_theta_bins;
        f.phi_bins = s.sif_orientation_phi_bins;
    }
    f.instances = instances;
    int64_t cell = 0;
    int64_t bin = 0;
    const bool resolved = embree::sif_cell_and_bin(f, instance, x, leaf_normal, cell, bin);
    double direct = 0.0;
    if (f.direct_joint_length > 0 && resolved && path.bounces == 0) {
        const double hot = sun.hot_spot_transmittance();
        direct = sun.depth().blocked ? 0.0 : hot - sun.plain_transmittance();
    }
    for (int32_t b = 0; b < c.bands; ++b) {
        double value = 0.0;
        if (!embree::leaf_sif_value(f, instance + static_cast<int64_t>(b) * instances, resolved, cell, bin, direct,
                                    value)) {
            break;
        }
        add_light(c, path, b, value * path.throughput[b], OpticalEventComponent::Emission);
    }
}

// A collision with a leaf at x, a distance d along the current segment, of the
// medium of slot drawn (-1: drawn here in proportion to extinction).
__device__ bool scatter_at_leaf(const PixelContext& c, PathState& path, TurbidPath& t, float3 x, float distance,
                                int32_t drawn = -1) {
    const SceneData& s = *c.s;
    path.hits += 1;
    if (path.bounces == 0) {
        embree::observe_turbid_length(t.active, t.camera, distance);
    }
    const float3 d = path.direction;
    const int32_t slot = drawn >= 0 ? drawn : embree::colliding_turbid_slot(t.media, t.active, d.z, path.rng.uniform());
    if (slot < 0) {
        return false;
    }
    const int32_t medium = t.active.medium_id[slot];
    // Past its first bounce the path holds the cell it entered a lattice by: the leaf lies in the cell at x.
    const int32_t instance =
        embree::turbid_key_instance(t.media.lattice_cell(t.active.instance_id[slot], path.origin, d, t.start + distance));
    if (medium < 0 || medium >= t.media.count) {
        return false;
    }
    const OpticalTurbidMediumData& record = t.media.records[medium];
    if (record.material_id < 0 || record.material_id >= s.material_count) {
        return false;
    }
    const MaterialData& leaf = s.materials[record.material_id];

    const float3 leaf_normal = embree::sample_met_leaf_normal(record.leaf_angle_type, d, path.rng);
    const bool back = dot(leaf_normal, -d) < 0.0f;
    const embree::ShadingFrame frame = embree::shading_frame_of(back ? -leaf_normal : leaf_normal);
    const float3 wo = embree::to_local(frame, -d);
    RayStart from_leaf;
    from_leaf.origin = x;
    SunPath sun{c, t, path, from_leaf};

    if (s.run_mode == optical_mode && c.sun_irradiance != nullptr) {
        const float3 wi_sun = embree::to_local(frame, c.sun);
        if (fabsf(wi_sun.z) > 0.0f) {
            const double transmittance = path.bounces == 0 ? sun.hot_spot_transmittance() : sun.plain_transmittance();
            if (transmittance > 1e-8) {
                const auto tr = static_cast<float>(transmittance);
                for (int32_t b = 0; b < c.bands; ++b) {
                    const float light = embree::leaf_sun_light(leaf, s.spectral_params, c.bands, b, back, wo, wi_sun,
                                                               c.sun_irradiance[b], tr);
                    add_light(c, path, b, static_cast<double>(light) * path.throughput[b],
                              OpticalEventComponent::Medium);
                }
            }
        }
    }
    if (s.run_mode == thermal_mode && !add_field_emission(c, path, instance, x, leaf_normal, back)) {
        add_leaf_thermal_emission(c, path, sun, instance, leaf);
    }
    if (!(s.run_mode == sif_only_mode && add_field_emission(c, path, instance, x, leaf_normal, back))) {
        add_leaf_sif(c, path, sun, instance, x, leaf_normal);
    }

    float3 wi{};
    const bool has_state = s.instance_turbid_sunlit_temperature != nullptr &&
                           s.instance_turbid_shaded_temperature != nullptr &&
                           s.instance_turbid_sunlit_fraction != nullptr;
    const embree::ThermalEmissivity emissivity =
        embree::leaf_emissivity(s.run_mode == thermal_mode, has_state ? s.instance_turbid_emissivity : nullptr,
                                s.lookup_instance_count, instance);
    if (!embree::scatter_leaf_throughput(leaf, s.spectral_params, c.bands, back, emissivity, wo, path.bounces,
                                         c.p->rr_depth, path.rng, path.throughput, wi)) {
        return false;
    }
    path.direction = normalize(embree::to_world(frame, wi));
    embree::restart_turbid_ray(t.skip, path.origin, t.start, x, path.direction, -1, -1);
    t.boundary_crossings = 0;
    t.on_stretch = false;
    path.bounces += 1;
    return path.bounces < c.p->max_depth;
}

__device__ Step surface_step(const PixelContext& c, PathState& path, TurbidPath& t, const backend::RayHit& hit,
                             int32_t medium) {
    const SceneData& s = *c.s;
    if (medium >= 0) {
        if (embree::turbid_crossing_stalls(t.boundary_crossings, hit.t, t.start, hit.position)) {
            return Step::end;
        }
        // A camera ray that met more instances than the record holds goes on;
        // the hot spot then spares none of the unrecorded ones' depth.
        if (path.bounces == 0 && embree::turbid_member_slot(t.camera, medium, hit.instance_id) < 0) {
            embree::add_turbid_member(t.camera, medium, hit.instance_id);
        }
        const bool leaves = embree::cross_turbid_face(t.media, t.active, hit, medium, path.direction);
        embree::skip_crossed_face(t.skip, path.origin, t.start, hit.position, path.direction, hit.t, hit.instance_id,
                                  hit.primitive_id,
                                  leaves && t.media.clear_exit(hit.instance_id, t.tiling.repetitions),
                                  fabsf(dot(path.direction, hit.geometric_normal)));
        return Step::proceed;
    }

    path.hits += 1;
    if (hit.material_id < 0 || hit.material_id >= s.material_count) {
        return Step::end;
    }
    const MaterialData& material = s.materials[hit.material_id];
    const embree::ShadingFrame frame = embree::shading_frame_of(hit.normal);
    const float3 wo = embree::to_local(frame, -path.direction);
    add_surface_emission(c, path, hit, material);
    if (s.run_mode == optical_mode && c.sun_irradiance != nullptr) {
        const float3 wi_sun = embree::to_local(frame, c.sun);
        // Only a thin leaf passes light arriving from behind its face.
        if (wi_sun.z > 0.0f || (wi_sun.z < 0.0f && material.type == MaterialType::DiffuseTransmitting)) {
            SunPath sun{c, t, path,
                        ray_start_behind(hit.position, hit.geometric_normal, c.sun, hit.instance_id, hit.primitive_id,
                                         t.media.clear_departure(hit.instance_id, t.tiling.repetitions))};
            double transmittance = sun.plain_transmittance();
            if (!sun.depth().blocked && path.bounces == 0 && t.camera.count >= 1) {
                transmittance = sun.hot_spot_transmittance();
            }
            if (transmittance > 1e-8) {
                add_sun_light(c, path, material, hit.is_back_face, wo, wi_sun, transmittance);
            }
        }
    }
    if (!scatter_at_surface(c, path, hit, material, frame, wo)) {
        return Step::end;
    }
    embree::restart_turbid_ray(t.skip, path.origin, t.start, hit.position, path.direction, hit.instance_id,
                               hit.primitive_id, t.media.clear_departure(hit.instance_id, t.tiling.repetitions));
    t.boundary_crossings = 0;
    t.on_stretch = false;
    return Step::proceed;
}

// One path of pixel (x, y) and pass through a scene with optical turbid
// media; its radiance lands in path.radiance.
__device__ void trace_turbid_path(const PixelContext& c, int32_t x, int32_t y, int32_t pass, PathState& path) {
    const SceneData& s = *c.s;
    if (!start_path(c, x, y, pass, path)) {
        return;
    }
    TurbidPath t;
    t.media = programs::turbid_media_table(s);
    t.tiling = {s.repetitions, s.tile_x, s.tile_y, s.bounds_min[2], s.bounds_max[2], s.height_bands};
    t.trace = programs::scene_turbid_trace(s);
    t.medium_of = programs::scene_medium_of(s);
    t.active = ActiveTurbidMedia{};
    if (!embree::beyond_scene_heights(path.origin, t.tiling.min_height, t.tiling.max_height)) {
        t.active = embree::collect_enclosing_turbid_media(t.media, t.trace, t.medium_of, path.origin, path.direction);
    }
    t.camera = t.active;
    t.boundary_crossings = 0;
    t.skip = embree::TurbidSkip{};
    t.start = 0.0f;
    t.on_stretch = false;
    if (c.p->max_depth < 1) {
        return;
    }
    for (;;) {
        const embree::TileSegment segment = next_tile_segment(c, path);
        // Only the camera ray credits its length to each cell it crosses (the hot spot's shared gaps).
        t.skip.whole_lattices = path.bounces > 0;
        backend::RayHit hit = t.trace(path.origin, path.direction, 0.0f, segment.t_max, &t.skip);
        path.from_tile_face = false;
        int32_t medium = hit.hit ? t.medium_of(hit.material_id) : -1;
        const bool tile_ends = embree::turbid_tile_face_ends_segment(t.trace, t.medium_of, path.origin, path.direction,
                                                                     segment, &t.skip, hit, medium);
        if (t.active.count > 0 && t.media.any_varied(t.active)) {
            const float segment_end =
                tile_ends ? segment.exit.distance : (hit.hit ? hit.t : embree::turbid_no_hit_distance);
            const embree::TurbidCollisionDraw draw = embree::draw_turbid_collision(
                t.media, t.active, path.origin, path.direction, t.start, segment_end, path.rng);
            if (draw.slot >= 0) {
                t.active.medium_id[draw.slot] = draw.medium;
                t.active.instance_id[draw.slot] = draw.instance;
                if (!scatter_at_leaf(c, path, t, path.origin + draw.distance * path.direction, draw.distance - t.start,
                                     draw.slot)) {
                    return;
                }
                continue;
            }
            if (path.bounces == 0 && (hit.hit || tile_ends)) {
                embree::observe_turbid_length(t.active, t.camera, fmaxf(segment_end - t.start, 0.0f));
            }
        } else if (t.active.count > 0) {
            const float u = path.rng.uniform();
            const TurbidFreePathSample free_path = sample_overlapping_turbid_media(
                t.media.records, t.media.count, t.active.medium_id, t.active.count, path.direction, u, 0.0f);
            const float segment_end =
                tile_ends ? segment.exit.distance : (hit.hit ? hit.t : embree::turbid_no_hit_distance);
            if (free_path.sigma_total > 0.0f && t.start + free_path.distance < segment_end) {
                const float distance = t.start + free_path.distance;
                if (!scatter_at_leaf(c, path, t, path.origin + distance * path.direction, free_path.distance)) {
                    return;
                }
                continue;
            }
            if (path.bounces == 0 && (hit.hit || tile_ends)) {
                embree::observe_turbid_length(t.active, t.camera, fmaxf(segment_end - t.start, 0.0f));
            }
        }
        Step step = Step::escape;
        if (tile_ends) {
            step = cross_tile(c, path, t, segment.exit);
        } else if (hit.hit) {
            step = surface_step(c, path, t, hit, medium);
        }
        if (step == Step::end) {
            return;
        }
        if (step == Step::escape) {
            escape(c, path);
            return;
        }
    }
}

}  // namespace
