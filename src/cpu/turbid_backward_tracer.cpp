#include "cpu/turbid_backward_tracer.h"

#include <algorithm>
#include <cmath>

#include "physics/bsdf.h"
#include "physics/leaf_normal_sampling.h"
#include "physics/leaf_sif_source.h"
#include "physics/periodic_tile.h"
#include "physics/planck.h"
#include "physics/ray_offset.h"
#include "physics/turbid_membership.h"
#include "physics/turbid_path_steps.h"

namespace vora::embree {
namespace {

constexpr float no_hit_distance = turbid_no_hit_distance;

// The media state a turbid path carries beside its BackwardPath.
struct TurbidPathMedia {
    ActiveTurbidMedia active;  // media enclosing the current point
    ActiveTurbidMedia camera;  // media the camera ray met, with its length inside each
    std::int32_t boundary_crossings = 0;  // without headway (turbid_crossing_stalls)
    TurbidSkip skip;                      // faces the current ray ignores near its origin
    float start = 0.0f;                   // where the last event lies on the current ray
    TileStretch stretch;                  // the straight stretch the path wraps along
    bool on_stretch = false;              // it has wrapped and not turned since
};

// The ray towards the sun along d from a surface event at x, ignoring face
// (instance, primitive) there unless its departures are clear or it leaves
// off the face (restart_sun_ray_from_surface).
struct RayStart {
    float3 origin{};
    TurbidSkip skip;
    float start = 0.0f;
};

RayStart ray_start_behind(float3 x, float3 ng, float3 d, std::int32_t instance, std::int32_t primitive,
                          bool clear_departure) {
    RayStart r;
    restart_sun_ray_from_surface(r.skip, r.origin, r.start, x, ng, d, instance, primitive, clear_departure);
    return r;
}

bool clear_departure(const EmbreeSceneManager& scene, std::int32_t instance) {
    return turbid_media_table(scene).clear_departure(instance, scene.repetition_count());
}

enum class Step { proceed, end, escape };

// Credits length to every camera-ray slot whose medium encloses the path.
void observe(TurbidPathMedia& media, float length) {
    observe_turbid_length(media.active, media.camera, length);
}

Step cross_tile(const BackwardRenderContext& ctx, BackwardPath& path, TurbidPathMedia& media, const TileExit& exit) {
    path.tile_crossings += tile_crossing_counts(ctx, path) ? 1 : 0;
    turbid_tile_crossing_gets_on(media.boundary_crossings, exit.distance, media.start,
                                 path.origin + exit.distance * path.direction);
    path.origin =
        wrap_along_stretch(media.stretch, media.on_stretch, path.origin, path.direction, ctx.tile_x, ctx.tile_y);
    media.on_stretch = true;
    // Above the scene heading up (or below it heading down) no medium encloses
    // the path and nothing lies ahead in any tile.
    const SceneBounds& bounds = ctx.scene.bounds();
    if (ray_leaves_height_range(path.origin, path.direction, bounds.min_height, bounds.max_height)) {
        return Step::escape;
    }
    media.skip.count = 0;
    media.skip.from = 0.0f;
    media.start = 0.0f;
    ActiveTurbidMedia* running = path.bounces == 0 ? &media.camera : nullptr;
    merge_enclosing_turbid_media(ctx.scene, path.origin, path.direction, media.active, running, 0.0f);
    path.from_tile_face = true;
    return Step::proceed;
}

// Sun light on its way to a point of the path, computed once per vertex.
class SunPath {
public:
    SunPath(const BackwardRenderContext& ctx, const TurbidPathMedia& media, const BackwardPath& path,
            const RayStart& start)
        : ctx_(ctx), media_(media), path_(path), start_(start) {}

    const TurbidSegmentDepth& depth() {
        if (!computed_) {
            const ActiveTurbidMedia* reference = path_.bounces == 0 ? &media_.camera : nullptr;
            depth_ = turbid_segment_optical_depth(start_.origin, ctx_.scene, ctx_.sun, reference, media_.active,
                                                  &start_.skip, start_.start);
            computed_ = true;
        }
        return depth_;
    }

    double plain_transmittance() {
        const TurbidSegmentDepth& d = depth();
        return d.blocked ? 0.0 : std::exp(-static_cast<double>(d.optical_depth));
    }

    // Credits the gaps the camera ray shares with the sun ray near the hot spot.
    double hot_spot_transmittance() {
        const TurbidSegmentDepth& d = depth();
        if (d.blocked) {
            return 0.0;
        }
        return turbid_shadow_transmittance(ctx_.scene, d, media_.camera, ctx_.sun, -path_.direction);
    }

private:
    const BackwardRenderContext& ctx_;
    const TurbidPathMedia& media_;
    const BackwardPath& path_;
    RayStart start_;
    bool computed_ = false;
    TurbidSegmentDepth depth_{};
};

// Leaf emission from the turbid source field that covers the instance; false,
// adding nothing, when none does. A failed lookup ends the render with its
// error, unlike the Python field lookup, which stops at an empty root bin
// while this one takes the nearest populated root bin.
bool add_field_emission(const BackwardRenderContext& ctx, const BackwardPath& path, BackwardThreadScratch& scratch,
                        std::int32_t instance, float3 x, float3 leaf_normal, bool back) {
    if (ctx.observation_fields == nullptr) {
        return false;
    }
    const backend::TurbidObservationFields::Instance* entry = ctx.observation_fields->field_for(instance);
    if (entry == nullptr) {
        return false;
    }
    const float position[3] = {x.x, x.y, x.z};
    const float normal[3] = {leaf_normal.x, leaf_normal.y, leaf_normal.z};
    const float* source = backend::TurbidObservationFields::spectral_source(
        *entry, position, normal, back, static_cast<std::uint64_t>(ctx.bands));
    for (std::int32_t b = 0; b < ctx.bands; ++b) {
        add_path_light(ctx, path, scratch, b, static_cast<double>(source[b]) * scratch.throughput[b],
                       OpticalEventComponent::Emission);
    }
    return true;
}

void add_leaf_thermal_emission(const BackwardRenderContext& ctx, const BackwardPath& path,
                               BackwardThreadScratch& scratch, SunPath& sun, std::int32_t instance, float3 x,
                               float3 leaf_normal, bool back, const MaterialData& leaf) {
    if (add_field_emission(ctx, path, scratch, instance, x, leaf_normal, back)) {
        return;
    }
    const EmbreeSceneManager& scene = ctx.scene;
    const InstanceTurbidThermalState& state = scene.instance_turbid_thermal_state();
    const std::size_t stored = std::min({state.temperature_sunlit.size(), state.temperature_shaded.size(),
                                         state.sunlit_fraction.size(), state.emissivity.size(),
                                         static_cast<std::size_t>(std::max(scene.num_instances(), 0))});
    const bool has_state = !state.temperature_sunlit.empty();
    const LeafThermalSource source = leaf_thermal_source(
        has_state ? state.temperature_sunlit.data() : nullptr, state.temperature_shaded.data(),
        state.sunlit_fraction.data(), state.emissivity.data(), static_cast<std::int32_t>(stored), instance, leaf);
    const float sunlit = source.sunlit;
    const float shaded = source.shaded;
    const float emissivity = source.emissivity;
    double sunlit_share = source.sunlit_share;
    if (sunlit <= 0.0f || shaded <= 0.0f) {
        return;
    }
    if (std::fabs(sunlit - shaded) > 1e-6f) {
        sunlit_share = path.bounces == 0 ? sun.hot_spot_transmittance() : sun.plain_transmittance();
    }
    const std::vector<float>& wavelengths = scene.band_wavelengths();
    const std::int32_t emitting = std::min<std::int32_t>(ctx.bands, static_cast<std::int32_t>(wavelengths.size()));
    for (std::int32_t b = 0; b < emitting; ++b) {
        const float w = wavelengths[static_cast<std::size_t>(b)];
        const double e = unit_interval(emissivity >= 0.0f ? emissivity : ctx.params[leaf.param_offset + b]);
        const double value = leaf_thermal_radiance(w, source, sunlit_share, e);
        add_path_light(ctx, path, scratch, b, value * scratch.throughput[b], OpticalEventComponent::Emission);
    }
}

// The scene's per-instance SIF spectra and source fields as the shared tables.
InstanceSifTables instance_sif_tables(const EmbreeSceneManager& scene) {
    const InstanceSifSourceFields& f = scene.instance_sif_source_fields();
    InstanceSifTables t;
    auto view = [](const auto& values, auto& data, std::int64_t& length) {
        data = values.data();
        length = static_cast<std::int64_t>(values.size());
    };
    view(scene.instance_sif_spectra(), t.spectra, t.spectra_length);
    view(f.spatial_spectra, t.spatial, t.spatial_length);
    view(f.orientation_spectra, t.orientation, t.orientation_length);
    view(f.joint_spectra, t.joint, t.joint_length);
    view(f.direct_joint_spectra, t.direct_joint, t.direct_joint_length);
    view(f.bounds_min, t.bounds_min, t.bounds_min_length);
    view(f.bounds_max, t.bounds_max, t.bounds_max_length);
    view(f.grid_dims, t.grid_dims, t.grid_dims_length);
    t.stride = scene.sif_spatial_cell_stride();
    t.theta_bins = scene.sif_orientation_theta_bins();
    t.phi_bins = scene.sif_orientation_phi_bins();
    t.instances = scene.num_instances();
    return t;
}

void add_leaf_sif(const BackwardRenderContext& ctx, const BackwardPath& path, BackwardThreadScratch& scratch,
                  SunPath& sun, std::int32_t instance, float3 x, float3 leaf_normal, bool back) {
    if (ctx.mode == RenderMode::sif_only &&
        add_field_emission(ctx, path, scratch, instance, x, leaf_normal, back)) {
        return;
    }
    const EmbreeSceneManager& scene = ctx.scene;
    if (scene.instance_sif_spectra().empty() || instance < 0 || instance >= scene.num_instances()) {
        return;
    }
    const InstanceSifTables tables = instance_sif_tables(scene);
    std::int64_t cell = 0;
    std::int64_t bin = 0;
    const bool resolved = sif_cell_and_bin(tables, instance, x, leaf_normal, cell, bin);
    double direct = 0.0;
    if (tables.direct_joint_length > 0 && resolved && path.bounces == 0) {
        const double hot = sun.hot_spot_transmittance();
        direct = sun.depth().blocked ? 0.0 : hot - sun.plain_transmittance();
    }
    for (std::int32_t b = 0; b < ctx.bands; ++b) {
        double value = 0.0;
        if (!leaf_sif_value(tables, instance + static_cast<std::int64_t>(b) * tables.instances, resolved, cell, bin,
                            direct, value)) {
            break;
        }
        add_path_light(ctx, path, scratch, b, value * scratch.throughput[b], OpticalEventComponent::Emission);
    }
}

// A collision with a leaf at x, a distance s along the current segment.
// The leaf met at x, s along the path's ray past the last event, of the medium
// of slot drawn (drawn -1: drawn here in proportion to extinction).
bool scatter_at_leaf(const BackwardRenderContext& ctx, BackwardPath& path, TurbidPathMedia& media,
                     BackwardThreadScratch& scratch, float3 x, float s, std::int32_t drawn = -1) {
    path.hits += 1;
    if (path.bounces == 0) {
        observe(media, s);
    }
    const float3 d = path.direction;
    const std::vector<OpticalTurbidMediumData>& records = ctx.scene.optical_turbid_media();
    const ActiveTurbidMedia& active = media.active;
    const std::int32_t slot =
        drawn >= 0 ? drawn : colliding_turbid_slot(turbid_media_table(ctx.scene), active, d.z, path.rng.uniform());
    if (slot < 0) {
        return false;
    }
    const std::int32_t medium = active.medium_id[slot];
    // Past its first bounce the path holds the cell it entered a lattice by: the leaf lies in the cell at x,
    // whose instance owns it however the tile copy it lies in is held.
    const std::int32_t instance = turbid_key_instance(
        turbid_media_table(ctx.scene).lattice_cell(active.instance_id[slot], path.origin, d, media.start + s));
    if (medium < 0 || static_cast<std::size_t>(medium) >= records.size()) {
        return false;
    }
    const OpticalTurbidMediumData& record = records[static_cast<std::size_t>(medium)];
    if (record.material_id < 0 || static_cast<std::size_t>(record.material_id) >= ctx.materials.size()) {
        return false;
    }
    const MaterialData& leaf = ctx.materials[static_cast<std::size_t>(record.material_id)];

    const float3 leaf_normal = sample_met_leaf_normal(record.leaf_angle_type, d, path.rng);
    const bool back = dot(leaf_normal, -d) < 0.0f;
    const ShadingFrame frame = shading_frame_of(back ? -leaf_normal : leaf_normal);
    const float3 wo = to_local(frame, -d);
    RayStart from_leaf;
    from_leaf.origin = x;
    SunPath sun(ctx, media, path, from_leaf);

    if (ctx.mode == RenderMode::optical && ctx.sun_irradiance != nullptr) {
        const float3 wi_sun = to_local(frame, ctx.sun);
        if (std::fabs(wi_sun.z) > 0.0f) {
            const double transmittance =
                path.bounces == 0 ? sun.hot_spot_transmittance() : sun.plain_transmittance();
            if (transmittance > 1e-8) {
                const auto t = static_cast<float>(transmittance);
                for (std::int32_t b = 0; b < ctx.bands; ++b) {
                    const float light = leaf_sun_light(leaf, ctx.params, ctx.bands, b, back, wo, wi_sun,
                                                       ctx.sun_irradiance[b], t);
                    add_path_light(ctx, path, scratch, b, static_cast<double>(light) * scratch.throughput[b],
                                   OpticalEventComponent::Medium);
                }
            }
        }
    }
    if (ctx.mode == RenderMode::thermal) {
        add_leaf_thermal_emission(ctx, path, scratch, sun, instance, x, leaf_normal, back, leaf);
    }
    add_leaf_sif(ctx, path, scratch, sun, instance, x, leaf_normal, back);

    float3 wi{};
    const InstanceTurbidThermalState& state = ctx.scene.instance_turbid_thermal_state();
    const std::size_t stored = std::min({state.temperature_sunlit.size(), state.temperature_shaded.size(),
                                         state.sunlit_fraction.size(), state.emissivity.size(),
                                         static_cast<std::size_t>(std::max(ctx.scene.num_instances(), 0))});
    const ThermalEmissivity emissivity = leaf_emissivity(
        ctx.mode == RenderMode::thermal, state.temperature_sunlit.empty() ? nullptr : state.emissivity.data(),
        static_cast<std::int32_t>(stored), instance);
    if (!scatter_leaf_throughput(leaf, ctx.params, ctx.bands, back, emissivity, wo, path.bounces, ctx.rr_depth,
                                 path.rng, scratch.throughput.data(), wi)) {
        return false;
    }
    path.direction = normalize(to_world(frame, wi));
    restart_turbid_ray(media.skip, path.origin, media.start, x, path.direction, -1, -1);
    media.boundary_crossings = 0;
    media.on_stretch = false;
    path.bounces += 1;
    return path.bounces < ctx.max_depth;
}

Step surface_step(const BackwardRenderContext& ctx, BackwardPath& path, TurbidPathMedia& media,
                  BackwardThreadScratch& scratch, const backend::RayHit& hit, std::int32_t medium) {
    if (medium >= 0) {
        if (turbid_crossing_stalls(media.boundary_crossings, hit.t, media.start, hit.position)) {
            return Step::end;
        }
        // A camera ray that met more instances than the record holds goes on;
        // the hot spot then spares none of the unrecorded ones' depth.
        if (path.bounces == 0 && turbid_member_slot(media.camera, medium, hit.instance_id) < 0) {
            add_turbid_member(media.camera, medium, hit.instance_id);
        }
        const TurbidMediaTable table = turbid_media_table(ctx.scene);
        const bool leaves = cross_turbid_face(table, media.active, hit, medium, path.direction);
        skip_crossed_face(media.skip, path.origin, media.start, hit.position, path.direction, hit.t, hit.instance_id,
                          hit.primitive_id,
                          leaves && table.clear_exit(hit.instance_id, ctx.scene.repetition_count()),
                          std::fabs(dot(path.direction, hit.geometric_normal)));
        return Step::proceed;
    }

    path.hits += 1;
    const MaterialData* material = hit_material(ctx, hit);
    if (material == nullptr) {
        return Step::end;
    }
    const ShadingFrame frame = shading_frame_of(hit.normal);
    const float3 wo = to_local(frame, -path.direction);
    add_surface_emission(ctx, path, scratch, hit, *material);
    if (ctx.mode == RenderMode::optical && ctx.sun_irradiance != nullptr) {
        const float3 wi_sun = to_local(frame, ctx.sun);
        // Only a thin leaf passes light arriving from behind its face.
        if (wi_sun.z > 0.0f || (wi_sun.z < 0.0f && material->type == MaterialType::DiffuseTransmitting)) {
            SunPath sun(ctx, media, path,
                        ray_start_behind(hit.position, hit.geometric_normal, ctx.sun, hit.instance_id, hit.primitive_id,
                                         clear_departure(ctx.scene, hit.instance_id)));
            double transmittance = sun.plain_transmittance();
            if (!sun.depth().blocked && path.bounces == 0 && media.camera.count >= 1) {
                transmittance = sun.hot_spot_transmittance();
            }
            if (transmittance > 1e-8) {
                add_sun_light(ctx, path, scratch, *material, hit.is_back_face, wo, wi_sun, transmittance,
                              OpticalEventComponent::Surface);
            }
        }
    }
    if (!scatter_at_surface(ctx, path, scratch, hit, *material, frame, wo)) {
        return Step::end;
    }
    restart_turbid_ray(media.skip, path.origin, media.start, hit.position, path.direction, hit.instance_id,
                       hit.primitive_id, clear_departure(ctx.scene, hit.instance_id));
    media.boundary_crossings = 0;
    media.on_stretch = false;
    return Step::proceed;
}

void run_turbid_path(const BackwardRenderContext& ctx, BackwardPath& path, TurbidPathMedia& media,
                     BackwardThreadScratch& scratch) {
    const std::vector<OpticalTurbidMediumData>& records = ctx.scene.optical_turbid_media();
    const auto media_count = static_cast<std::int32_t>(records.size());
    for (;;) {
        const TileSegment segment = next_tile_segment(ctx, path);
        // Only the camera ray credits its length to each cell it crosses (the hot spot's shared gaps), while
        // its record has room; then only to the cells the record holds.
        const bool camera_ray = path.bounces == 0;
        media.skip.whole_lattices = !camera_ray || media.camera.count >= max_active_turbid_media;
        media.skip.whole_kept = camera_ray ? &media.camera : nullptr;
        backend::RayHit hit = ctx.scene.trace_tiled(path.origin, path.direction, 0.0f, segment.t_max, &media.skip);
        path.from_tile_face = false;
        const SceneMediumOf medium_of{ctx.scene.material_medium_ids()};
        std::int32_t medium = hit.hit ? medium_of(hit.material_id) : -1;
        const bool tile_ends = turbid_tile_face_ends_segment(SceneTurbidTrace{ctx.scene}, medium_of, path.origin,
                                                             path.direction, segment, &media.skip, hit, medium);
        const TurbidMediaTable table = turbid_media_table(ctx.scene);
        if (media.active.count > 0 && table.any_varied(media.active)) {
            const float segment_end = tile_ends ? segment.exit.distance : (hit.hit ? hit.t : no_hit_distance);
            const TurbidCollisionDraw draw = draw_turbid_collision(table, media.active, path.origin, path.direction,
                                                                   media.start, segment_end, path.rng);
            if (draw.slot >= 0) {
                media.active.medium_id[draw.slot] = draw.medium;
                media.active.instance_id[draw.slot] = draw.instance;
                if (!scatter_at_leaf(ctx, path, media, scratch, path.origin + draw.distance * path.direction,
                                     draw.distance - media.start, draw.slot)) {
                    return;
                }
                continue;
            }
            if (path.bounces == 0 && (hit.hit || tile_ends)) {
                observe(media, std::fmax(segment_end - media.start, 0.0f));
            }
        } else if (media.active.count > 0) {
            const float u = path.rng.uniform();
            const TurbidFreePathSample free_path = sample_overlapping_turbid_media(
                records.data(), media_count, media.active.medium_id, media.active.count, path.direction, u, 0.0f);
            const float segment_end = tile_ends ? segment.exit.distance : (hit.hit ? hit.t : no_hit_distance);
            if (free_path.sigma_total > 0.0f && media.start + free_path.distance < segment_end) {
                const float s = media.start + free_path.distance;
                if (!scatter_at_leaf(ctx, path, media, scratch, path.origin + s * path.direction,
                                     free_path.distance)) {
                    return;
                }
                continue;
            }
            if (path.bounces == 0 && (hit.hit || tile_ends)) {
                observe(media, std::fmax(segment_end - media.start, 0.0f));
            }
        }
        Step step = Step::escape;
        if (tile_ends) {
            step = cross_tile(ctx, path, media, segment.exit);
        } else if (hit.hit) {
            step = surface_step(ctx, path, media, scratch, hit, medium);
        }
        if (step == Step::end) {
            return;
        }
        if (step == Step::escape) {
            escape_backward_path(ctx, path, scratch);
            return;
        }
    }
}

}  // namespace

TurbidSegmentDepth turbid_segment_optical_depth(float3 origin, const EmbreeSceneManager& scene, float3 direction,
                                                const ActiveTurbidMedia* reference, ActiveTurbidMedia active,
                                                const TurbidSkip* first_skip, float first_start) {
    const TurbidTiling tiling{scene.repetition_count(), scene.tile_size_x(), scene.tile_size_y(),
                              scene.bounds().min_height, scene.bounds().max_height, &scene.height_bands()};
    return turbid_segment_optical_depth(turbid_media_table(scene), tiling, SceneTurbidTrace{scene},
                                        SceneMediumOf{scene.material_medium_ids()}, origin, direction, reference,
                                        active, first_skip, first_start);
}

void trace_backward_pixel_turbid(const BackwardRenderContext& ctx, std::int32_t x, std::int32_t y,
                                 std::int32_t pass, BackwardThreadScratch& scratch, const BackwardAccumulators& sums) {
    BackwardPath path;
    if (!start_backward_path(ctx, x, y, pass, path, scratch)) {
        return;
    }
    TurbidPathMedia media;
    media.active = collect_enclosing_turbid_media(ctx.scene, path.origin, path.direction);
    media.camera = media.active;
    if (ctx.max_depth >= 1) {
        run_turbid_path(ctx, path, media, scratch);
    }
    const std::int64_t q = static_cast<std::int64_t>(y) * ctx.sensor.width + x;
    finish_backward_path(ctx, q, scratch, sums);
}

}  // namespace vora::embree
