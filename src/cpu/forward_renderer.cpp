/*
 * Traces Monte-Carlo photons from the sun and sky through an Embree scene and sums the energy they
 * leave behind. render_forward checks its inputs, sets up a ForwardTracer with the grid geometry,
 * the photon area and one occlusion grid per upward view direction, and gives each worker its own
 * ForwardTallies. Each batch callback points a ForwardBuffers at that worker's tallies and at the
 * single leaf tally that all workers share. It then traces every photon, with the turbid walk when
 * the scene has optical turbid media and the surface walk otherwise. Both walks use
 * interact_with_surface for absorption, peel-off and scattering. At the end the per-worker tallies
 * are summed into a ForwardResult.
 */
#include "cpu/forward_renderer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>

#include "cpu/max_depth_override.h"
#include "cpu/photon_batches.h"
#include "cpu/photon_source.h"
#include "cpu/photon_tallies.h"
#include "platform/physical_memory.h"
#include "cpu/photon_walk.h"
#include "cpu/spectral_ranges.h"
#include "cpu/turbid_photon_transport.h"
#include "core/photon_grid_extent_check.h"
#include "core/photon_request_checks.h"
#include "physics/layered_grid.h"

namespace vora::embree {
namespace {

// The product nx * ny * layers * bands must fit a signed 32-bit index.
constexpr std::int64_t max_grid_elements = std::numeric_limits<std::int32_t>::max();

// One worker's tallies; absent ones stay empty.
struct ForwardTallies {
    // Band 0 of each cell starts at a multiple of bands, so one cell covers bands consecutive
    // values.
    std::vector<double> grid;
    std::vector<double> grid_direct;
    std::vector<double> grid_diffuse;
    // Rows of bands, one per optical turbid medium; filled only in the turbid walk.
    std::vector<double> medium;
    std::vector<double> escaped;
    std::vector<double> incident;
    // Indexed as direction * bands + band.
    std::vector<double> brf;
    std::vector<double> albedo;
    std::vector<double> terrain;
};

// Pointers into one worker's tallies; null for a tally the walk must not touch.
struct ForwardBuffers {
    double* grid = nullptr;
    double* grid_direct = nullptr;
    double* grid_diffuse = nullptr;
    double* medium = nullptr;
    double* escaped = nullptr;
    double* incident = nullptr;
    double* brf = nullptr;
    double* albedo = nullptr;
    double* terrain = nullptr;
    double* leaf = nullptr;  // shared by all workers
};

// Where a triangle's absorption goes in the leaf tally.
struct LeafIndex {
    std::vector<std::int32_t> offsets;  // per instance, then the triangle total
    std::int32_t bands = 0;

    // offsets.back() is the total triangle count, so this is triangles times bands; offsets must
    // not be empty.
    std::size_t values() const { return static_cast<std::size_t>(static_cast<std::int64_t>(offsets.back()) * bands); }

    // Index of band 0 of the triangle, or -1 when it lies outside the tally.
    std::int64_t element(std::int32_t instance, std::int32_t primitive) const {
        // The last entry of offsets is the total, not the start of an instance, so it is rejected
        // as well. With offsets {0, 4, 10}, only instances 0 and 1 pass.
        if (instance < 0 || static_cast<std::size_t>(instance) + 1 >= offsets.size()) {
            return -1;
        }
        // With offsets {0, 4, 10} and 3 bands, instance 1, primitive 3 gives triangle 7 and
        // element 21. A negative result or one at or past the total gives -1.
        const std::int64_t triangle = static_cast<std::int64_t>(offsets[instance]) + primitive;
        return triangle >= 0 && triangle < offsets.back() ? triangle * bands : -1;
    }
};

// Holds read-only settings for a run. Its tracing methods are const, so one tracer serves every
// worker, and all writes go through the ForwardBuffers and RNG passed in.
class ForwardTracer {
public:
    const EmbreeSceneManager& scene;
    ForwardGrid grid;
    double area_per_photon = 0.0;
    float prob_sun = 1.0f;
    const float* brf_directions = nullptr;
    std::int32_t num_brf_dirs = 0;
    // The surface walk allows this many surface hits; the turbid walk allows this many
    // scatterings.
    std::int32_t max_depth = 0;
    std::int32_t rr_depth = 0;
    // -1 means no hit counts as terrain.
    std::int32_t terrain_instance_id = -1;
    const LeafIndex* leaf = nullptr;
    // Per view direction; null where Embree traces every peel-off ray.
    std::vector<std::unique_ptr<DirectionalOcclusionGrid>> view_grids;

    explicit ForwardTracer(const EmbreeSceneManager& s) : scene(s) {}

    // The surface-only walk: a photon is emitted, then alternates between ray casts and surface
    // interactions until it escapes, ends at a surface, or uses up max_depth hits.
    void trace_forward_photon(std::int64_t index, SourcePhoton& photon, RNG& rng, const ForwardBuffers& out) const {
        // A photon that fails to emit, or any photon when max_depth is zero or less, adds nothing
        // at all, not even to the incident tally.
        if (!emit(index, photon, rng) || max_depth <= 0) {
            return;
        }
        // Incident energy is added once, before the first bounce.
        add_photon_energy(out.incident, photon, grid.bands);
        float3 o = photon.origin;
        float3 d = photon.direction;
        // A local copy of the photon's crossing count is handed to trace_photon_ray on every
        // bounce.
        std::int32_t crossings = photon.crossings;
        // A photon still alive after max_depth hits leaves the loop without being tallied as
        // escaped.
        for (std::int32_t depth = 0; depth < max_depth; ++depth) {
            const backend::RayHit hit = trace_photon_ray(scene, photon, crossings, o, d);
            if (!hit.hit) {
                // Out of the scene, or past the crossing limit.
                add_photon_energy(out.escaped, photon, grid.bands);
                // Only upward escapes count towards albedo, and only when view directions were
                // requested.
                if (d.z > 0.0f && out.albedo != nullptr) {
                    add_photon_energy(out.albedo, photon, grid.bands);
                }
                return;
            }
            // On success this has replaced o and d with the scattered ray for the next cast.
            if (!interact_with_surface(hit, depth, photon, rng, o, d, out)) {
                return;
            }
        }
    }

    // Unlike the surface walk, this one does not return early when max_depth is zero or less. The
    // photon is still tallied as incident, and the loop then does not run.
    void trace_forward_photon_turbid(std::int64_t index, SourcePhoton& photon, RNG& rng,
                                     const ForwardBuffers& out) const {
        if (!emit(index, photon, rng)) {
            return;
        }
        TurbidPhotonPath path = start_turbid_photon_path(scene, photon);
        add_photon_energy(out.incident, photon, grid.bands);
        const float* params = scene.spectral_params().data();
        const std::int32_t bands = grid.bands;
        TurbidPhotonEvent event;
        while (path.scatterings < max_depth) {
            next_turbid_photon_event(event, scene, path, rng);
            switch (event.type) {
            case TurbidPhotonEventType::collision: {
                // A collision in a medium without a material ends the photon without any escape
                // tally.
                const MaterialData* material = collision_material(scene, event.medium_id);
                if (material == nullptr) {
                    return;
                }
                const LeafNormalSample leaf_normal = sample_leaf_normal(
                    scene.optical_turbid_media()[static_cast<std::size_t>(event.medium_id)], path.direction, rng);
                // A collision outside the grid gives a negative cell. The grid tallies are then
                // skipped, but the medium tally still gets its share.
                const std::int64_t cell = grid.element(event.position);
                // In the turbid walk both split buffers exist, so each absorption also goes to
                // either the direct (sun) or diffuse (sky) grid.
                double* by_source = photon.direct ? out.grid_direct : out.grid_diffuse;
                tally_leaf_absorption(*material, params, bands, leaf_normal, path.direction, photon,
                                      cell >= 0 ? out.grid + cell : nullptr, cell >= 0 ? by_source + cell : nullptr,
                                      out.medium + static_cast<std::int64_t>(event.medium_id) * bands);
                if (!scatter_off_leaf(*material, params, bands, leaf_normal, event.position, rr_depth,
                                      photon.weights, path, rng)) {
                    return;
                }
                break;
            }
            case TurbidPhotonEventType::tile_crossing:
            case TurbidPhotonEventType::medium_boundary:
                // When the interface is passed, the walk continues. Otherwise the photon counts as
                // escaped below.
                if (pass_turbid_interface(scene, event, path)) {
                    break;
                }
                [[fallthrough]];  // out of the scene, or past the crossing limit: escaped
            case TurbidPhotonEventType::escape:
                add_photon_energy(out.escaped, photon, grid.bands);
                if (path.direction.z > 0.0f && out.albedo != nullptr) {
                    add_photon_energy(out.albedo, photon, grid.bands);
                }
                return;
            case TurbidPhotonEventType::surface:
                // The shared surface handler updates path.origin and path.direction in place. The
                // path is then restarted from the hit and the surface counts as one scattering.
                if (!interact_with_surface(event.hit, path.scatterings, photon, rng, path.origin, path.direction,
                                           out)) {
                    return;
                }
                restart_after_turbid_surface(event.hit, path);
                ++path.scatterings;
                break;
            }
        }
    }

private:
    bool emit(std::int64_t index, SourcePhoton& photon, RNG& rng) const {
        // The emission area is the grid's footprint, nx * cell_x by ny * cell_y, the same extent
        // the grid was built from.
        const float extent_x = static_cast<float>(grid.nx) * grid.cell_x;
        const float extent_y = static_cast<float>(grid.ny) * grid.cell_y;
        return emit_source_photon(scene, index, grid.bands, rng, photon, extent_x, extent_y, area_per_photon,
                                  prob_sun);
    }

    // Absorption, peel-off and scattering at a surface hit; false when the photon ends.
    bool interact_with_surface(const backend::RayHit& hit, std::int32_t depth, SourcePhoton& photon, RNG& rng,
                               float3& o, float3& d, const ForwardBuffers& out) const {
        const float* params = scene.spectral_params().data();
        const std::int32_t bands = grid.bands;
        const MaterialData& material = material_or_black(scene.materials(), hit.material_id);
        const ShadingFrame frame = shading_frame_of(hit.normal);
        // wo is the reversed incoming direction in the shading frame; its z is the cosine passed
        // to absorbed_fraction.
        const float3 wo = to_local(frame, -d);
        const bool terrain_hit = terrain_instance_id >= 0 && hit.instance_id == terrain_instance_id;
        // Terrain hits never use the grid, so their cell is a placeholder. surface_element may
        // give a negative cell for hits outside the grid.
        const std::int64_t cell = terrain_hit ? 0 : grid.surface_element(hit);
        double* by_source = photon.direct ? out.grid_direct : out.grid_diffuse;
        double* triangle = nullptr;
        // The triangle is looked up once per hit, outside the band loop. A triangle outside the
        // LeafIndex gets no leaf tally.
        if (out.leaf != nullptr) {
            const std::int64_t element = leaf->element(hit.instance_id, hit.primitive_id);
            triangle = element >= 0 ? out.leaf + element : nullptr;
        }
        for (std::int32_t b = 0; b < bands; ++b) {
            const double v =
                static_cast<double>(absorbed_fraction(material, params, bands, hit.is_back_face, b, wo.z)) *
                photon.weights[b] * photon.scale;
            // Written as a negation so that NaN is skipped along with zero and negative values.
            if (!(v > 0.0)) {
                continue;
            }
            // Terrain absorption goes only to the terrain tally, never to the grid or the leaf
            // tally.
            if (terrain_hit) {
                if (out.terrain != nullptr) {
                    out.terrain[b] += v;
                }
                continue;
            }
            if (cell >= 0) {
                out.grid[cell + b] += v;
                // The direct/diffuse split is skipped when the chosen split buffer is null.
                if (by_source != nullptr) {
                    by_source[cell + b] += v;
                }
            }
            if (triangle != nullptr) {
                // The leaf tally is shared by all workers, so it is added to through
                // add_to_shared_tally rather than a plain +=.
                add_to_shared_tally(triangle[b], v);
            }
        }
        // The brf buffer is set only when at least one view direction was given.
        if (out.brf != nullptr) {
            peel_off(hit, frame, wo, material, photon, out.brf);
        }
        // On success this rescales photon.weights and sets o and d to the scattered ray; false
        // ends the photon.
        return scatter_at_surface(material, params, bands, hit, frame, wo, depth, rr_depth, photon.weights, rng, o,
                                  d);
    }

    // Radiance scattered from the hit straight towards each unshadowed view direction.
    void peel_off(const backend::RayHit& hit, const ShadingFrame& frame, float3 wo, const MaterialData& material,
                  const SourcePhoton& photon, double* brf) const {
        const float* params = scene.spectral_params().data();
        const std::int32_t bands = grid.bands;
        for (std::int32_t k = 0; k < num_brf_dirs; ++k) {
            const float3 view{brf_directions[3 * k], brf_directions[3 * k + 1], brf_directions[3 * k + 2]};
            // Downward views get no contribution; they also have no occlusion grid.
            if (view.z <= 0.0f) {
                continue;
            }
            // The origin is offset along the geometric normal so that the shadow ray does not hit
            // its own surface.
            if (scene.occluded_periodic(offset_ray_origin(hit.position, hit.geometric_normal, view), view,
                                        view_grids[static_cast<std::size_t>(k)].get())) {
                continue;
            }
            const float3 wi = to_local(frame, view);
            // Nearly grazing views are skipped.
            if (fabsf(wi.z) < 1e-6f) {
                continue;
            }
            for (std::int32_t b = 0; b < bands; ++b) {
                const double c = static_cast<double>(evaluate_bsdf(material.type, material.param_offset, b, wo, wi,
                                                                   params, bands, hit.is_back_face, false)) *
                                 photon.weights[b] * fabsf(wi.z) * photon.scale;
                if (c > 0.0) {
                    brf[static_cast<std::int64_t>(k) * bands + b] += c;
                }
            }
        }
    }
};

}  // namespace

ForwardResult render_forward(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                             const std::vector<float>& layer_heights, std::int64_t num_photons,
                             std::int32_t num_bands, bool per_leaf, float prob_sun, const float* brf_directions,
                             std::int32_t num_brf_dirs, std::int32_t max_depth, std::int32_t rr_depth,
                             std::int32_t num_threads, const ProgressCallback& progress,
                             std::int32_t terrain_instance_id, RayShortcuts shortcuts) {
    // Held for the whole call, tracing and summing included.
    const SceneRenderScope rendering(scene);
    // max_depth may be replaced here under the "fwd" key before it is copied into the tracer.
    apply_max_depth_override(max_depth, "fwd");
    // Layers are the gaps between boundaries: 4 heights give 3 layers.
    const auto layers = static_cast<std::int32_t>(layer_heights.size()) - 1;
    check_layer_height_count(layer_heights);
    check_layer_heights(layer_heights);
    if (nx < 1 || ny < 1) {
        throw std::invalid_argument("forward grid dimensions must be positive");
    }
    if (num_bands < 1) {
        throw std::invalid_argument("Embree forward band count must be positive");
    }
    check_photon_band_count(num_bands, scene.num_bands());
    // Checked factor by factor, so that no product overflows on the way.
    std::int64_t elements = 1;
    // Example: 1000 x 1000 x 10 is 1e7, still in range; times 300 bands gives 3e9, which is above
    // 2147483647 and throws before any allocation.
    for (const std::int32_t factor : {nx, ny, layers, num_bands}) {
        elements *= factor;
        if (elements > max_grid_elements) {
            throw std::overflow_error("forward grid element count exceeds signed device index range");
        }
    }
    // No photons: no batch runs and every tally stays zero.
    if (num_photons < 0) {
        throw std::invalid_argument("Embree forward photon count must not be negative");
    }
    if (num_brf_dirs > 0 && brf_directions == nullptr) {
        throw std::invalid_argument("brf_directions must be a flat array with num_brf_dirs * 3 values");
    }
    // check_traced_geometry runs first so it can raise its own error. If it does not, the generic
    // error is thrown anyway.
    if (!scene.is_built()) {
        scene.check_traced_geometry();
        throw std::runtime_error("Embree: build the scene before tracing rays");
    }
    check_spectral_ranges(scene, num_bands, RenderMode::optical);
    scene.check_periodic_geometry();

    const GridExtent extent = photon_grid_extent(scene);
    const float extent_x = extent.x;
    const float extent_y = extent.y;
    check_photon_grid_extent("forward", extent_x, extent_y);

    ForwardTracer tracer(scene);
    // Cell size is the extent divided by the cell count; an extent of 20 with nx = 40 gives 0.5
    // per cell.
    tracer.grid = ForwardGrid{nx, ny, layers, num_bands, extent_x / static_cast<float>(nx),
                              extent_y / static_cast<float>(ny), layer_heights.data(),
                              photon_source_scene(scene).periodic()};
    // Uses the scene extent and the full photon count, so each photon stands for an equal share of
    // the footprint.
    tracer.area_per_photon = area_per_photon(extent, num_photons);
    tracer.prob_sun = prob_sun;
    tracer.brf_directions = brf_directions;
    tracer.num_brf_dirs = num_brf_dirs;
    tracer.max_depth = max_depth;
    tracer.rr_depth = rr_depth;
    tracer.terrain_instance_id = terrain_instance_id;

    // Always built, but the tracer sees it only when per_leaf is set.
    LeafIndex leaf{scene.instance_primitive_offsets(), num_bands};
    if (per_leaf) {
        tracer.leaf = &leaf;
    }

    const std::int32_t workers = resolve_worker_count(num_threads);
    // Peel-off rays: one per surface hit of each photon and direction, about.
    for (std::int32_t k = 0; k < num_brf_dirs; ++k) {
        const float3 view{brf_directions[3 * k], brf_directions[3 * k + 1], brf_directions[3 * k + 2]};
        // Downward directions get null entries, so index k still matches brf_directions and the
        // brf rows.
        tracer.view_grids.push_back(view.z > 0.0f ? occlusion_grid_for(scene, view, num_photons, shortcuts, workers)
                                                  : nullptr);
    }
    std::printf("Forward fPAR (CPU): %lld photons, grid %dx%dx%d, %d bands, %d threads\n",
                static_cast<long long>(num_photons), nx, ny, layers, num_bands, workers);
    std::fflush(stdout);
    const auto start = std::chrono::system_clock::now();

    // Chosen once for the whole run; every photon then takes the same walk.
    const bool turbid = scene.num_optical_turbid_media() > 0;
    // Each worker keeps its own grids; the leaf tally is shared.
    refuse_beyond_physical_memory(8.0L * elements * (turbid ? 3 : 1) * workers +
                                  8.0L * (per_leaf ? leaf.values() : 0) + 12.0L * elements);
    const auto bands = static_cast<std::size_t>(num_bands);
    const auto media_values = static_cast<std::size_t>(scene.num_optical_turbid_media()) * bands;
    const std::int64_t brf_values = static_cast<std::int64_t>(num_brf_dirs) * num_bands;
    std::vector<ForwardTallies> tallies(static_cast<std::size_t>(workers));
    for (ForwardTallies& t : tallies) {
        t.grid.assign(static_cast<std::size_t>(elements), 0.0);
        if (turbid) {
            t.grid_direct.assign(static_cast<std::size_t>(elements), 0.0);
            t.grid_diffuse.assign(static_cast<std::size_t>(elements), 0.0);
            t.medium.assign(media_values, 0.0);
        }
        t.escaped.assign(bands, 0.0);
        t.incident.assign(bands, 0.0);
        // Tallies that were not requested keep a single placeholder value; their buffers stay
        // null, so the tracer never writes to them.
        t.brf.assign(static_cast<std::size_t>(std::max<std::int64_t>(1, brf_values)), 0.0);
        t.albedo.assign(num_brf_dirs > 0 ? bands : 1, 0.0);
        t.terrain.assign(terrain_instance_id >= 0 ? bands : 1, 0.0);
    }
    // One tally for all workers, added to atomically: a copy per worker would
    // grow with workers x triangles.
    std::vector<double> leaf_tally(per_leaf ? leaf.values() : 0, 0.0);

    // t is the worker index, so each worker writes only to tallies[t] and to the atomic leaf
    // tally.
    run_photon_batches(num_photons, workers, progress, start, [&](std::int32_t t, PhotonBatch& batch) {
        ForwardTallies& mine = tallies[static_cast<std::size_t>(t)];
        ForwardBuffers out;
        out.grid = mine.grid.data();
        out.grid_direct = tally_data(mine.grid_direct);
        out.grid_diffuse = tally_data(mine.grid_diffuse);
        out.medium = tally_data(mine.medium);
        out.escaped = tally_data(mine.escaped);
        out.incident = tally_data(mine.incident);
        out.brf = brf_values > 0 ? mine.brf.data() : nullptr;
        out.albedo = num_brf_dirs > 0 ? mine.albedo.data() : nullptr;
        out.terrain = terrain_instance_id >= 0 ? mine.terrain.data() : nullptr;
        out.leaf = tally_data(leaf_tally);
        // Called once per photon of the batch with its global index and an RNG for that photon.
        trace_batch_photons(batch, [&](std::int64_t index, SourcePhoton& photon, RNG& rng) {
            if (turbid) {
                tracer.trace_forward_photon_turbid(index, photon, rng, out);
            } else {
                tracer.trace_forward_photon(index, photon, rng, out);
            }
        });
    });

    ForwardResult result;
    result.nx = nx;
    result.ny = ny;
    result.n_layers = layers;
    result.n_bands = num_bands;
    // Runs with view directions are labelled as the BRF workflow; all others as plain forward.
    result.identity = num_brf_dirs > 0
                          ? make_identity(NativeBackend::embree, NativeWorkflow::optical_brf,
                                          executors::embree_optical_brf)
                          : make_identity(NativeBackend::embree, NativeWorkflow::optical_forward,
                                          executors::embree_optical_forward);
    result.grid = sum_over_workers(tallies, &ForwardTallies::grid);
    if (turbid) {
        result.grid_direct = sum_over_workers(tallies, &ForwardTallies::grid_direct);
        result.grid_diffuse = sum_over_workers(tallies, &ForwardTallies::grid_diffuse);
    }
    if (per_leaf) {
        // Triangle rows come first, then one row of bands per medium, as ForwardResult describes.
        result.leaf = shared_tally_values(leaf_tally);
        if (turbid) {
            const std::vector<float> media = sum_over_workers(tallies, &ForwardTallies::medium);
            result.leaf.insert(result.leaf.end(), media.begin(), media.end());
        }
    }
    result.escaped = sum_over_workers(tallies, &ForwardTallies::escaped);
    result.incident = sum_over_workers(tallies, &ForwardTallies::incident);
    // Tallies that were not requested stay empty in the result.
    if (brf_values > 0) {
        result.brf = sum_over_workers(tallies, &ForwardTallies::brf);
    }
    if (num_brf_dirs > 0) {
        result.albedo = sum_over_workers(tallies, &ForwardTallies::albedo);
    }
    if (terrain_instance_id >= 0) {
        result.terrain = sum_over_workers(tallies, &ForwardTallies::terrain);
    }
    return result;
}

}  // namespace vora::embree
