// Flux photon program: one thread per photon of the batch, the same walk as
// the CPU flux renderer (arrivals recorded as downwelling flux of the cell
// hit, energy leaving a cell for another or for the sky as upwelling flux),
// through optical turbid media when the scene has them.

#include "physics/grid_cells.h"
#include "physics/surface_hit_cells.h"
#include "photon_programs.h"
#include "turbid_photon_programs.h"

using namespace vora;
using namespace vora::programs;

namespace {

struct FluxWalk {
    const SceneData& s;
    const FluxLaunchRegion& r;
    double* escaped;
    float extent_x;
    float extent_y;
    int32_t recorded = 0;
    int32_t previous_cell = -1;

    __device__ int32_t cell_of(float3 p) const {
        const int32_t ix = grid::world_to_cell(p.x, extent_x, r.flux_nx);
        const int32_t iy = grid::world_to_cell(p.y, extent_y, r.flux_ny);
        return ix < 0 || iy < 0 ? -1 : iy * r.flux_nx + ix;
    }

    // A surface hit's point as the cells place it.
    __device__ float3 surface_point(const backend::RayHit& hit) const {
        return grid::flux_surface_point(hit, extent_x, r.flux_nx, extent_y, r.flux_ny);
    }

    // A photon arriving at p; energy that came from another cell leaves that cell upwards.
    __device__ void arrive(float3 p, const Photon& photon) {
        const int32_t bands = s.band_count;
        const int32_t cell = cell_of(p);
        if (cell < 0) {
            previous_cell = -1;
            return;
        }
        if (r.max_bounces_record == 0 || recorded < r.max_bounces_record) {
            const int64_t element = static_cast<int64_t>(cell) * bands;
            add_photon_energy(r.flux_down + element, photon, bands);
            double* by_source = photon.start.direct ? r.flux_direct : r.flux_diffuse;
            if (by_source != nullptr) {
                add_photon_energy(by_source + element, photon, bands);
            }
            if (previous_cell >= 0 && previous_cell != cell) {
                add_photon_energy(r.flux_up + static_cast<int64_t>(previous_cell) * bands, photon, bands);
            }
            ++recorded;
        }
        previous_cell = cell;
    }

    // An escaping photon; one that was scattered leaves its last cell upwards.
    __device__ void leave(int32_t depth, const Photon& photon) const {
        add_photon_energy(escaped, photon, s.band_count);
        if (depth > 0 && previous_cell >= 0) {
            add_photon_energy(r.flux_up + static_cast<int64_t>(previous_cell) * s.band_count, photon, s.band_count);
        }
    }
};

__device__ bool scatter_at(const SceneData& s, const backend::RayHit& hit, int32_t depth, int32_t rr_depth,
                           Photon& photon) {
    const MaterialData black{static_cast<MaterialType>(-1)};
    const MaterialData* found = material_of(s, hit.material_id);
    const MaterialData& material = found != nullptr ? *found : black;
    const embree::ShadingFrame frame = embree::shading_frame_of(hit.normal);
    return embree::scatter_photon(material, s.spectral_params, s.band_count, hit, frame,
                                  embree::to_local(frame, -photon.direction), depth, rr_depth, photon.weights,
                                  photon.rng, photon.origin, photon.direction);
}

__device__ void surface_walk(const LaunchParams& p, FluxWalk& walk, Photon& photon) {
    for (int32_t depth = 0; depth < p.max_depth; ++depth) {
        const backend::RayHit hit = trace_photon(walk.s, photon);
        if (!hit.hit) {
            walk.leave(depth, photon);
            return;
        }
        walk.arrive(walk.surface_point(hit), photon);
        if (!scatter_at(walk.s, hit, depth, p.rr_depth, photon)) {
            return;
        }
    }
}

// Leaf collisions count as arrivals in their cell and scatter off the leaf.
__device__ void turbid_walk(const LaunchParams& p, FluxWalk& walk, Photon& photon) {
    const SceneData& s = walk.s;
    const TurbidPhotonScene t = turbid_photon_scene(s);
    embree::TurbidPhotonPath path = start_turbid_path(t, photon);
    embree::TurbidPhotonEvent event;
    while (path.scatterings < p.max_depth) {
        embree::next_turbid_photon_event(event, t.media, t.tiling, t.trace, t.medium_of, path, photon.rng);
        switch (event.type) {
        case embree::TurbidPhotonEventType::collision: {
            embree::LeafNormalSample leaf;
            const MaterialData* material = collision_leaf(t, s, event, path, photon.rng, leaf);
            if (material == nullptr) {
                return;
            }
            walk.arrive(event.position, photon);
            if (!embree::scatter_off_leaf(*material, s.spectral_params, s.band_count, leaf, event.position,
                                          p.rr_depth, photon.weights, path, photon.rng)) {
                return;
            }
            break;
        }
        case embree::TurbidPhotonEventType::tile_crossing:
        case embree::TurbidPhotonEventType::medium_boundary:
            if (embree::pass_turbid_interface(t.media, t.tiling, t.trace, t.medium_of, event, path)) {
                break;
            }
            [[fallthrough]];  // out of the scene, or past the crossing limit: escaped
        case embree::TurbidPhotonEventType::escape:
            walk.leave(path.scatterings, photon);
            return;
        case embree::TurbidPhotonEventType::surface:
            walk.arrive(walk.surface_point(event.hit), photon);
            photon.origin = path.origin;
            photon.direction = path.direction;
            if (!scatter_at(s, event.hit, path.scatterings, p.rr_depth, photon)) {
                return;
            }
            path.direction = photon.direction;
            embree::restart_after_turbid_surface(event.hit, path);
            ++path.scatterings;
            break;
        }
    }
}

}  // namespace

extern "C" __global__ void __raygen__flux() {
    const LaunchParams& p = launch_params();
    const SceneData& s = p.scene;
    const ForwardLaunchRegion& photons = *forward_region(p);
    const FluxLaunchRegion& r = *flux_region(p);
    const int64_t index = launch_photon_index(p, photons.batch_photons);
    if (index < 0) {
        return;
    }
    const float extent_x = static_cast<float>(r.flux_nx) * (r.flux_extent_x / static_cast<float>(r.flux_nx));
    const float extent_y = static_cast<float>(r.flux_ny) * (r.flux_extent_y / static_cast<float>(r.flux_ny));
    Photon photon;
    if (!emit(s, index, extent_x, extent_y, photons.photon_area_weight, photons.prob_sun, photon)) {
        return;
    }
    add_photon_energy(photons.incident, photon, s.band_count);
    FluxWalk walk{s, r, photons.escaped, extent_x, extent_y};
    if (s.optical_turbid_medium_count > 0) {
        turbid_walk(p, walk, photon);
    } else {
        surface_walk(p, walk, photon);
    }
}
