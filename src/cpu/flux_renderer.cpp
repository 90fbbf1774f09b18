/*
 * Runs a forward photon simulation on the CPU and tallies it over an nx × ny horizontal grid.
 * render_flux validates the request and the scene, then sets up one FluxTracer that all workers
 * read. Each worker gets its own FluxTallies, and turbid scenes add one shared per-triangle leaf
 * tally; run_photon_batches then hands photon batches to the workers. Each worker points a
 * FluxBuffers at its own tallies and traces each photon with trace_flux_photon, or with
 * trace_flux_photon_turbid when the scene has optical turbid media. Arrivals go through arrive and
 * leave_cell with one ArrivalRecord per photon, and the per-worker tallies are summed into a
 * FluxResult at the end.
 */
#include "cpu/flux_renderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/photon_grid_extent_check.h"
#include "core/photon_request_checks.h"
#include "physics/grid_cells.h"
#include "physics/surface_hit_cells.h"
#include "cpu/max_depth_override.h"
#include "cpu/photon_batches.h"
#include "cpu/photon_source.h"
#include "cpu/photon_tallies.h"
#include "platform/physical_memory.h"
#include "cpu/photon_walk.h"
#include "cpu/spectral_ranges.h"
#include "cpu/turbid_photon_transport.h"

namespace vora::embree {
namespace {

// Largest signed 32-bit value; render_flux rejects grids whose nx·ny or nx·ny·bands would exceed
// it.
constexpr std::int64_t max_grid_elements = 2147483647;

// One worker's tallies; absent ones stay empty.
struct FluxTallies {
    // Per-cell maps hold nx·ny·bands values, row-major [ny][nx][bands]. medium holds media × bands
    // values, and terrain, escaped and incident hold one value per band.
    std::vector<double> downwelling;
    std::vector<double> upwelling;
    std::vector<double> downwelling_direct;
    std::vector<double> downwelling_diffuse;
    // grid, grid_direct, grid_diffuse, medium and terrain are only allocated in turbid scenes;
    // downwelling_direct and downwelling_diffuse only with decompose.
    std::vector<double> grid;
    std::vector<double> grid_direct;
    std::vector<double> grid_diffuse;
    std::vector<double> medium;
    std::vector<double> terrain;
    std::vector<double> escaped;
    std::vector<double> incident;
};

// Pointers into one worker's tallies; null for a tally the walk must not touch.
struct FluxBuffers {
    double* downwelling = nullptr;
    double* upwelling = nullptr;
    double* downwelling_direct = nullptr;
    double* downwelling_diffuse = nullptr;
    double* grid = nullptr;
    double* grid_direct = nullptr;
    double* grid_diffuse = nullptr;
    double* leaf = nullptr;  // shared by all workers
    double* medium = nullptr;
    double* terrain = nullptr;
    double* escaped = nullptr;
    double* incident = nullptr;
};

// Which arrivals of a photon the maps have recorded.
struct ArrivalRecord {
    // In-grid arrivals tallied so far, compared against max_bounces.
    std::int32_t recorded = 0;
    // Cell of the last arrival. It is -1 before the first arrival and after any arrival outside
    // the grid, and it decides where upwelling goes.
    std::int32_t previous_cell = -1;
};

// Tracing setup filled once by render_flux and then read by every worker thread. Its methods are
// const and write only through the FluxBuffers they are given.
class FluxTracer {
public:
    const EmbreeSceneManager& scene;
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::int32_t bands = 0;
    float cell_x = 0.0f;
    float cell_y = 0.0f;
    // Derived from the scene extent and the photon count; used only when emitting.
    double area_per_photon = 0.0;
    float prob_sun = 1.0f;
    std::int32_t max_bounces = 0;
    std::int32_t max_depth = 0;
    std::int32_t rr_depth = 0;
    // offsets and total_triangles are set only in turbid scenes; absorb_at_surface reads them only
    // when out.leaf is non-null, which also happens only then.
    const std::vector<std::int32_t>* offsets = nullptr;
    std::int32_t total_triangles = 0;

    explicit FluxTracer(const EmbreeSceneManager& s) : scene(s) {}

    // Surface walk for scenes without turbid media: trace, record the arrival, scatter. Surface
    // absorption is not tallied here, and a photon still alive after max_depth hits ends with no
    // escaped tally.
    void trace_flux_photon(std::int64_t index, SourcePhoton& photon, RNG& rng, const FluxBuffers& out) const {
        // A photon that emit rejects is counted nowhere, not even in incident.
        if (!emit(index, photon, rng)) {
            return;
        }
        add_photon_energy(out.incident, photon, bands);
        float3 o = photon.origin;
        float3 d = photon.direction;
        std::int32_t crossings = photon.crossings;
        ArrivalRecord record;
        for (std::int32_t depth = 0; depth < max_depth; ++depth) {
            const backend::RayHit hit = trace_photon_ray(scene, photon, crossings, o, d);
            if (!hit.hit) {
                // Out of the scene, or past the crossing limit.
                leave_cell(depth, record, photon, out);
                add_photon_energy(out.escaped, photon, bands);
                return;
            }
            // The arrival is recorded before scatter changes the photon's weights, so the maps get
            // the energy as it arrived.
            arrive(cell_of(surface_point(hit)), photon, record, out);
            // scatter rewrites o, d and the weights; false ends the walk with nothing more
            // tallied.
            if (!scatter(hit, depth, photon, rng, o, d)) {
                return;
            }
        }
    }

    // Event walk through turbid media, driven by next_turbid_photon_event. It ends when
    // path.scatterings reaches max_depth, again with no escaped tally. Surface hits increment
    // path.scatterings here; interface crossings do not.
    void trace_flux_photon_turbid(std::int64_t index, SourcePhoton& photon, RNG& rng, const FluxBuffers& out) const {
        if (!emit(index, photon, rng)) {
            return;
        }
        TurbidPhotonPath path = start_turbid_photon_path(scene, photon);
        add_photon_energy(out.incident, photon, bands);
        const float* params = scene.spectral_params().data();
        ArrivalRecord record;
        TurbidPhotonEvent event;
        while (path.scatterings < max_depth) {
            next_turbid_photon_event(event, scene, path, rng);
            switch (event.type) {
            case TurbidPhotonEventType::collision: {
                const MaterialData* material = collision_material(scene, event.medium_id);
                // A medium with no material ends the photon untallied.
                if (material == nullptr) {
                    return;
                }
                const std::int32_t cell = cell_of(event.position);
                arrive(cell, photon, record, out);
                const LeafNormalSample leaf_normal = sample_leaf_normal(
                    scene.optical_turbid_media()[static_cast<std::size_t>(event.medium_id)], path.direction, rng);
                // Leaf absorption, including the medium row, is tallied only inside the grid,
                // while arrive still updated the record for outside hits.
                if (cell >= 0) {
                    double* by_source = photon.direct ? out.grid_direct : out.grid_diffuse;
                    const std::int64_t element = static_cast<std::int64_t>(cell) * bands;
                    tally_leaf_absorption(*material, params, bands, leaf_normal, path.direction, photon,
                                          out.grid + element, by_source + element,
                                          out.medium + static_cast<std::int64_t>(event.medium_id) * bands);
                }
                // false from scatter_off_leaf ends the walk.
                if (!scatter_off_leaf(*material, params, bands, leaf_normal, event.position, rr_depth,
                                      photon.weights, path, rng)) {
                    return;
                }
                break;
            }
            case TurbidPhotonEventType::tile_crossing:
            case TurbidPhotonEventType::medium_boundary:
                // A passed interface continues the loop without counting a scattering.
                if (pass_turbid_interface(scene, event, path)) {
                    break;
                }
                [[fallthrough]];  // out of the scene, or past the crossing limit: escaped
            case TurbidPhotonEventType::escape:
                // path.scatterings stands in for depth, so an unscattered photon leaves no
                // upwelling.
                leave_cell(path.scatterings, record, photon, out);
                add_photon_energy(out.escaped, photon, bands);
                return;
            case TurbidPhotonEventType::surface: {
                const std::int32_t cell = cell_of(surface_point(event.hit));
                arrive(cell, photon, record, out);
                // Absorption uses the arrival direction and the weights before scattering, so it
                // must come before scatter.
                absorb_at_surface(event.hit, path.direction, cell, photon, out);
                if (!scatter(event.hit, path.scatterings, photon, rng, path.origin, path.direction)) {
                    return;
                }
                // Runs after scatter has written the new path.origin and path.direction.
                restart_after_turbid_surface(event.hit, path);
                ++path.scatterings;
                break;
            }
            }
        }
    }

private:
    // The emission area is the grid's full extent, nx·cell_x by ny·cell_y.
    bool emit(std::int64_t index, SourcePhoton& photon, RNG& rng) const {
        return emit_source_photon(scene, index, bands, rng, photon, static_cast<float>(nx) * cell_x,
                                  static_cast<float>(ny) * cell_y, area_per_photon, prob_sun);
    }

    // A surface hit's point as the cells place it.
    float3 surface_point(const backend::RayHit& hit) const {
        return grid::flux_surface_point(hit, static_cast<float>(nx) * cell_x, nx, static_cast<float>(ny) * cell_y, ny);
    }

    // The grid cell under p, or -1 outside the grid.
    std::int32_t cell_of(float3 p) const {
        // A negative index on either axis means outside the grid. Cells are numbered row-major:
        // e.g. nx 4, ix 1, iy 2 give cell 9.
        const std::int32_t ix = grid::world_to_cell(p.x, static_cast<float>(nx) * cell_x, nx);
        const std::int32_t iy = grid::world_to_cell(p.y, static_cast<float>(ny) * cell_y, ny);
        if (ix < 0 || iy < 0) {
            return -1;
        }
        return iy * nx + ix;
    }

    // A photon arriving in cell (or outside the grid, -1); energy that came from
    // another cell leaves that cell upwards.
    void arrive(std::int32_t cell, const SourcePhoton& photon, ArrivalRecord& record, const FluxBuffers& out) const {
        // Leaving the grid clears previous_cell, so the next in-grid arrival adds no upwelling for
        // the cell left earlier.
        if (cell < 0) {
            record.previous_cell = -1;
            return;
        }
        // max_bounces 0 records every arrival; otherwise only the first max_bounces in-grid
        // arrivals count, though previous_cell still follows the photon. E.g. max_bounces 2 and
        // arrivals in cells 5, 7, 7, 9: downwelling gets 5 and 7, upwelling gets 5, and the last
        // two arrivals are skipped.
        if (max_bounces == 0 || record.recorded < max_bounces) {
            const std::int64_t element = static_cast<std::int64_t>(cell) * bands;
            add_photon_energy(out.downwelling + element, photon, bands);
            // The direct/diffuse split exists only with decompose; otherwise the pointer is null
            // and skipped.
            double* by_source = photon.direct ? out.downwelling_direct : out.downwelling_diffuse;
            if (by_source != nullptr) {
                add_photon_energy(by_source + element, photon, bands);
            }
            // Arriving in a different cell means the energy left the previous cell upwards; a
            // repeat arrival in the same cell adds no upwelling.
            if (record.previous_cell >= 0 && record.previous_cell != cell) {
                add_photon_energy(out.upwelling + static_cast<std::int64_t>(record.previous_cell) * bands, photon,
                              bands);
            }
            ++record.recorded;
        }
        record.previous_cell = cell;
    }

    // An escaping photon that was scattered leaves its last cell upwards.
    void leave_cell(std::int32_t depth, const ArrivalRecord& record, const SourcePhoton& photon,
                    const FluxBuffers& out) const {
        // Depth 0 means the photon escaped before any scattering, so no cell is credited.
        // max_bounces does not limit this upwelling.
        if (depth > 0 && record.previous_cell >= 0) {
            add_photon_energy(out.upwelling + static_cast<std::int64_t>(record.previous_cell) * bands, photon,
                              bands);
        }
    }

    // The photon arrives along d.
    void absorb_at_surface(const backend::RayHit& hit, float3 d, std::int32_t cell, const SourcePhoton& photon,
                           const FluxBuffers& out) const {
        const float* params = scene.spectral_params().data();
        const MaterialData& material = material_or_black(scene.materials(), hit.material_id);
        // mu_o is the cosine between the hit's normal and the reversed arrival direction, taken in
        // the shading frame.
        const float mu_o = to_local(shading_frame_of(hit.normal), -d).z;
        double* by_source = photon.direct ? out.grid_direct : out.grid_diffuse;
        const std::int64_t element = static_cast<std::int64_t>(cell) * bands;
        std::int64_t primitive = -1;
        // The leaf index is global: the instance's offset plus primitive_id, kept only if it lies
        // in [0, total_triangles).
        if (out.leaf != nullptr && hit.instance_id >= 0 && hit.instance_id < scene.num_instances()) {
            const std::int64_t g = static_cast<std::int64_t>((*offsets)[hit.instance_id]) + hit.primitive_id;
            primitive = g >= 0 && g < total_triangles ? g : -1;
        }
        for (std::int32_t b = 0; b < bands; ++b) {
            // Negative absorbed fractions are clamped to zero, and zero or NaN products are
            // skipped.
            const double a = std::max(absorbed_fraction(material, params, bands, hit.is_back_face, b, mu_o), 0.0f);
            const double v = a * photon.weights[b] * photon.scale;
            if (!(v > 0.0)) {
                continue;
            }
            // Instance 0 goes to the per-band terrain tally wherever it is hit. Other instances
            // are tallied only inside the grid, by cell, by source and per triangle.
            if (hit.instance_id == 0) {
                out.terrain[b] += v;
            } else if (cell >= 0) {
                out.grid[element + b] += v;
                by_source[element + b] += v;
                if (primitive >= 0) {
                    // leaf is shared by all workers, so it is added through add_to_shared_tally
                    // rather than a plain +=.
                    add_to_shared_tally(out.leaf[primitive * bands + b], v);
                }
            }
        }
    }

    // Builds the shading frame from the hit normal and passes the reversed arrival direction in
    // local coordinates; scatter_at_surface updates o, d and the weights.
    bool scatter(const backend::RayHit& hit, std::int32_t depth, SourcePhoton& photon, RNG& rng, float3& o,
                 float3& d) const {
        const MaterialData& material = material_or_black(scene.materials(), hit.material_id);
        const ShadingFrame frame = shading_frame_of(hit.normal);
        return scatter_at_surface(material, scene.spectral_params().data(), bands, hit, frame, to_local(frame, -d),
                                  depth, rr_depth, photon.weights, rng, o, d);
    }
};

}  // namespace

FluxResult render_flux(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny, std::int64_t num_photons,
                       std::int32_t num_bands, float prob_sun, std::int32_t max_bounces, std::int32_t max_depth,
                       std::int32_t rr_depth, std::int32_t num_threads, const ProgressCallback& progress,
                       bool decompose) {
    const SceneRenderScope rendering(scene);
    if (nx <= 0 || ny <= 0 || num_bands <= 0) {
        throw std::invalid_argument("flux grid dimensions and band count must be positive");
    }
    check_photon_band_count(num_bands, scene.num_bands());
    // Dividing keeps the checks themselves from overflowing. E.g. nx = ny = 1000 with 3000 bands:
    // 2147483647 / 3000 = 715827 < 1000000, so it throws.
    if (max_grid_elements / ny < nx || max_grid_elements / num_bands < static_cast<std::int64_t>(nx) * ny) {
        throw std::overflow_error("flux grid element count exceeds signed device index range");
    }
    if (num_photons <= 0) {
        throw std::invalid_argument("Embree flux photon count must be positive");
    }
    apply_max_depth_override(max_depth, "flux");
    const GridExtent extent = photon_grid_extent(scene);
    const float extent_x = extent.x;
    const float extent_y = extent.y;
    check_photon_grid_extent("flux", extent_x, extent_y);
    if (!scene.is_built()) {
        scene.check_traced_geometry();
        throw std::runtime_error("Embree: build the scene before tracing rays");
    }
    check_spectral_ranges(scene, num_bands, RenderMode::optical);
    scene.check_periodic_geometry();

    FluxTracer tracer(scene);
    tracer.nx = nx;
    tracer.ny = ny;
    tracer.bands = num_bands;
    // Cell size is extent over count, so nx·cell_x gives back extent_x up to rounding.
    tracer.cell_x = extent_x / static_cast<float>(nx);
    tracer.cell_y = extent_y / static_cast<float>(ny);
    tracer.area_per_photon = area_per_photon(extent, num_photons);
    tracer.prob_sun = prob_sun;
    tracer.max_bounces = max_bounces;
    tracer.max_depth = max_depth;
    tracer.rr_depth = rr_depth;

    const std::int32_t workers = resolve_worker_count(num_threads);
    std::printf("Forward flux (CPU): %lld photons, grid %dx%d, %d bands, max_bounces_record=%d, %d threads\n",
                static_cast<long long>(num_photons), nx, ny, num_bands, max_bounces, workers);
    std::fflush(stdout);
    const auto start = std::chrono::system_clock::now();

    // Any optical turbid media switch every photon to the turbid walk and turn on the absorption
    // tallies.
    const bool turbid = scene.num_optical_turbid_media() > 0;
    std::vector<std::int32_t> offsets;
    if (turbid) {
        offsets = scene.instance_primitive_offsets();
        tracer.offsets = &offsets;
        // The last instance offset is taken as the triangle count that bounds leaf indices.
        tracer.total_triangles = offsets.back();
    }
    // Cells times bands. The memory check charges 8-byte doubles per worker: two maps always, two
    // more with decompose and three more in turbid scenes. It adds the shared leaf tally and 28
    // bytes per element, which is 4 bytes for each of FluxResult's seven per-cell float maps.
    const auto elements = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) *
                          static_cast<std::size_t>(num_bands);
    // Each worker keeps its own maps; the leaf tally is shared.
    refuse_beyond_physical_memory(8.0L * elements * (2 + (decompose ? 2 : 0) + (turbid ? 3 : 0)) * workers +
                                  8.0L * (turbid ? static_cast<long double>(tracer.total_triangles) * num_bands : 0) +
                                  28.0L * elements);
    const auto bands = static_cast<std::size_t>(num_bands);
    // Every worker gets its own maps, so the walks add to them without locks.
    std::vector<FluxTallies> tallies(static_cast<std::size_t>(workers));
    for (FluxTallies& t : tallies) {
        t.downwelling.assign(elements, 0.0);
        t.upwelling.assign(elements, 0.0);
        if (decompose) {
            t.downwelling_direct.assign(elements, 0.0);
            t.downwelling_diffuse.assign(elements, 0.0);
        }
        if (turbid) {
            t.grid.assign(elements, 0.0);
            t.grid_direct.assign(elements, 0.0);
            t.grid_diffuse.assign(elements, 0.0);
            t.medium.assign(static_cast<std::size_t>(scene.num_optical_turbid_media()) * bands, 0.0);
            t.terrain.assign(bands, 0.0);
        }
        t.escaped.assign(bands, 0.0);
        t.incident.assign(bands, 0.0);
    }

    // One per-triangle tally for all workers, added to atomically.
    std::vector<double> leaf_tally(turbid ? static_cast<std::size_t>(tracer.total_triangles) * bands : 0, 0.0);

    // The buffers are rebuilt per batch from worker t's tallies, so no two workers write the same
    // map; leaf_tally is the only shared one.
    run_photon_batches(num_photons, workers, progress, start, [&](std::int32_t t, PhotonBatch& batch) {
        FluxTallies& mine = tallies[static_cast<std::size_t>(t)];
        FluxBuffers out;
        out.downwelling = mine.downwelling.data();
        out.upwelling = mine.upwelling.data();
        out.downwelling_direct = tally_data(mine.downwelling_direct);
        out.downwelling_diffuse = tally_data(mine.downwelling_diffuse);
        out.grid = tally_data(mine.grid);
        out.grid_direct = tally_data(mine.grid_direct);
        out.grid_diffuse = tally_data(mine.grid_diffuse);
        out.leaf = tally_data(leaf_tally);
        out.medium = tally_data(mine.medium);
        out.terrain = tally_data(mine.terrain);
        out.escaped = tally_data(mine.escaped);
        out.incident = tally_data(mine.incident);
        trace_batch_photons(batch, [&](std::int64_t index, SourcePhoton& photon, RNG& rng) {
            if (turbid) {
                tracer.trace_flux_photon_turbid(index, photon, rng, out);
            } else {
                tracer.trace_flux_photon(index, photon, rng, out);
            }
        });
    });

    FluxResult result;
    result.nx = nx;
    result.ny = ny;
    result.n_bands = num_bands;
    result.identity =
        make_identity(NativeBackend::embree, NativeWorkflow::optical_flux, executors::embree_optical_flux);
    // The per-worker double maps are summed element by element into float results.
    result.downwelling = sum_over_workers(tallies, &FluxTallies::downwelling);
    result.upwelling = sum_over_workers(tallies, &FluxTallies::upwelling);
    if (decompose) {
        result.downwelling_direct = sum_over_workers(tallies, &FluxTallies::downwelling_direct);
        result.downwelling_diffuse = sum_over_workers(tallies, &FluxTallies::downwelling_diffuse);
    }
    if (turbid) {
        result.grid = sum_over_workers(tallies, &FluxTallies::grid);
        result.grid_direct = sum_over_workers(tallies, &FluxTallies::grid_direct);
        result.grid_diffuse = sum_over_workers(tallies, &FluxTallies::grid_diffuse);
        // Triangle rows from the shared tally come first, then one row per medium.
        result.leaf = shared_tally_values(leaf_tally);
        const std::vector<float> media = sum_over_workers(tallies, &FluxTallies::medium);
        result.leaf.insert(result.leaf.end(), media.begin(), media.end());
        result.terrain = sum_over_workers(tallies, &FluxTallies::terrain);
    }
    result.escaped = sum_over_workers(tallies, &FluxTallies::escaped);
    result.incident = sum_over_workers(tallies, &FluxTallies::incident);
    return result;
}

}  // namespace vora::embree
