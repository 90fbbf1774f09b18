// Flux photon program: one thread per photon of the batch, the same walk as
// the CPU flux renderer (arrivals recorded as downwelling flux of the cell
// hit, energy leaving a cell for another or for the sky as upwelling flux).

#include "physics/grid_cells.h"
#include "photon_programs.h"

using namespace vora;
using namespace vora::programs;

extern "C" __global__ void __raygen__flux() {
    const LaunchParams& p = launch_params();
    const SceneData& s = p.scene;
    const ForwardLaunchRegion& photons = *forward_region(p);
    const FluxLaunchRegion& r = *flux_region(p);
    const int64_t index = launch_photon_index(p, photons.batch_photons);
    if (index < 0) {
        return;
    }
    const int32_t bands = s.band_count;
    const float extent_x = static_cast<float>(r.flux_nx) * (r.flux_extent_x / static_cast<float>(r.flux_nx));
    const float extent_y = static_cast<float>(r.flux_ny) * (r.flux_extent_y / static_cast<float>(r.flux_ny));
    Photon photon;
    if (!emit(s, index, extent_x, extent_y, photons.photon_area_weight, photons.prob_sun, photon)) {
        return;
    }
    int32_t recorded = 0;
    int32_t previous_cell = -1;
    for (int32_t depth = 0; depth < p.max_depth; ++depth) {
        const backend::RayHit hit = trace_photon(s, photon);
        if (!hit.hit) {
            if (depth > 0 && previous_cell >= 0) {
                add_photon_energy(r.flux_up + static_cast<int64_t>(previous_cell) * bands, photon, bands);
            }
            return;
        }
        const int32_t ix = grid::world_to_cell(hit.position.x, extent_x, r.flux_nx);
        const int32_t iy = grid::world_to_cell(hit.position.y, extent_y, r.flux_ny);
        const int32_t cell = ix < 0 || iy < 0 ? -1 : iy * r.flux_nx + ix;
        if (cell < 0) {
            previous_cell = -1;
        } else {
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
        const MaterialData black{static_cast<MaterialType>(-1)};
        const MaterialData* found = material_of(s, hit.material_id);
        const MaterialData& material = found != nullptr ? *found : black;
        const embree::ShadingFrame frame = embree::shading_frame_of(hit.normal);
        if (!embree::scatter_photon(material, s.spectral_params, bands, hit, frame,
                                    embree::to_local(frame, -photon.direction), depth, p.rr_depth, photon.weights,
                                    photon.rng, photon.origin, photon.direction)) {
            return;
        }
    }
}
