// Forward photon programs: one thread per photon of the batch, the same walk
// as the CPU forward renderer (emission, surface absorption into the layered
// grid, per leaf triangle and on the terrain, peel-off towards the BRF view
// directions, BSDF scattering with Russian roulette).

#include "physics/layered_grid.h"
#include "photon_programs.h"
#include "turbid_photon_programs.h"

using namespace vora;
using namespace vora::programs;

namespace {

struct ForwardContext {
    const SceneData* s;
    const ForwardLaunchRegion* r;
    embree::ForwardGrid grid;
    int32_t rr_depth;
};

// Radiance scattered from the hit straight towards each unshadowed view direction.
__device__ void peel_off(const ForwardContext& c, const backend::RayHit& hit, const embree::ShadingFrame& frame,
                         float3 wo, const MaterialData& material, const Photon& photon) {
    const SceneData& s = *c.s;
    const int32_t bands = s.band_count;
    for (int32_t k = 0; k < c.r->brf_dir_count; ++k) {
        const float* v = c.r->brf_directions + 3 * k;
        const float3 view{v[0], v[1], v[2]};
        if (view.z <= 0.0f) {
            continue;
        }
        if (occluded_periodic(s, embree::offset_ray_origin(hit.position, hit.geometric_normal, view), view, 1e-4f)) {
            continue;
        }
        const float3 wi = embree::to_local(frame, view);
        if (fabsf(wi.z) < 1e-6f) {
            continue;
        }
        for (int32_t b = 0; b < bands; ++b) {
            const double value = static_cast<double>(embree::evaluate_bsdf(material.type, material.param_offset, b,
                                                                           wo, wi, s.spectral_params, bands,
                                                                           hit.is_back_face, false)) *
                                 photon.weights[b] * fabsf(wi.z) * photon.start.scale;
            if (value > 0.0) {
                cuda::atomic_add(c.r->brf + static_cast<int64_t>(k) * bands + b, value);
            }
        }
    }
}

// Absorption, peel-off and scattering at a surface hit; false when the photon ends.
__device__ bool interact(const ForwardContext& c, const backend::RayHit& hit, int32_t depth, Photon& photon) {
    const SceneData& s = *c.s;
    const ForwardLaunchRegion& r = *c.r;
    const int32_t bands = s.band_count;
    const MaterialData black{static_cast<MaterialType>(-1)};
    const MaterialData* found = material_of(s, hit.material_id);
    const MaterialData& material = found != nullptr ? *found : black;
    const embree::ShadingFrame frame = embree::shading_frame_of(hit.normal);
    const float3 wo = embree::to_local(frame, -photon.direction);
    const bool terrain_hit = r.terrain_instance_id >= 0 && hit.instance_id == r.terrain_instance_id;
    const int64_t cell = terrain_hit ? 0 : c.grid.surface_element(hit);
    double* by_source = photon.start.direct ? r.fpar_direct : r.fpar_diffuse;
    double* triangle = nullptr;
    if (r.leaf_absorption != nullptr && hit.instance_id >= 0) {
        const int64_t t = static_cast<int64_t>(r.leaf_offsets[hit.instance_id]) + hit.primitive_id;
        triangle = t >= 0 && t < r.leaf_count ? r.leaf_absorption + t * bands : nullptr;
    }
    for (int32_t b = 0; b < bands; ++b) {
        const double v =
            static_cast<double>(
                embree::absorbed_fraction(material, s.spectral_params, bands, hit.is_back_face, b, wo.z)) *
            photon.weights[b] * photon.start.scale;
        if (!(v > 0.0)) {
            continue;
        }
        if (terrain_hit) {
            if (r.terrain != nullptr) {
                cuda::atomic_add(r.terrain + b, v);
            }
            continue;
        }
        if (cell >= 0) {
            cuda::atomic_add(r.fpar_grid + cell + b, v);
            if (by_source != nullptr) {
                cuda::atomic_add(by_source + cell + b, v);
            }
        }
        if (triangle != nullptr) {
            cuda::atomic_add(triangle + b, v);
        }
    }
    if (r.brf != nullptr) {
        peel_off(c, hit, frame, wo, material, photon);
    }
    return embree::scatter_photon(material, s.spectral_params, bands, hit, frame, wo, depth, c.rr_depth,
                                  photon.weights, photon.rng, photon.origin, photon.direction);
}

// This thread's photon and the walk's context; false for an idle thread or
// a photon that carries nothing.
__device__ bool start_forward_photon(const LaunchParams& p, ForwardContext& c, Photon& photon) {
    const SceneData& s = p.scene;
    const ForwardLaunchRegion& r = *forward_region(p);
    const int64_t index = launch_photon_index(p, r.batch_photons);
    if (index < 0) {
        return false;
    }
    c.s = &s;
    c.r = &r;
    const bool periodic = s.repetitions > 0 && s.tile_x > 0.0f && s.tile_y > 0.0f;
    c.grid = embree::ForwardGrid{r.grid_nx, r.grid_ny, r.layer_count, s.band_count, r.cell_size_x, r.cell_size_y,
                                 r.layer_heights, periodic};
    c.rr_depth = p.rr_depth;
    const float extent_x = static_cast<float>(r.grid_nx) * r.cell_size_x;
    const float extent_y = static_cast<float>(r.grid_ny) * r.cell_size_y;
    return emit(s, index, extent_x, extent_y, r.photon_area_weight, r.prob_sun, photon);
}

}  // namespace

extern "C" __global__ void __raygen__forward() {
    const LaunchParams& p = launch_params();
    const SceneData& s = p.scene;
    const ForwardLaunchRegion& r = *forward_region(p);
    ForwardContext c;
    Photon photon;
    if (!start_forward_photon(p, c, photon)) {
        return;
    }
    if (r.incident != nullptr) {
        add_photon_energy(r.incident, photon, s.band_count);
    }
    for (int32_t depth = 0; depth < p.max_depth; ++depth) {
        const backend::RayHit hit = trace_photon(s, photon);
        if (!hit.hit) {
            add_photon_energy(r.escaped, photon, s.band_count);
            if (photon.direction.z > 0.0f && r.albedo != nullptr) {
                add_photon_energy(r.albedo, photon, s.band_count);
            }
            return;
        }
        if (!interact(c, hit, depth, photon)) {
            return;
        }
    }
}

// The forward walk through a scene with optical turbid media: leaf collisions
// inside the media add their absorption to the grid and to the medium's row
// after the leaf triangles' rows, then scatter the photon off the leaf.
extern "C" __global__ void __raygen__forward_turbid() {
    const LaunchParams& p = launch_params();
    const SceneData& s = p.scene;
    const ForwardLaunchRegion& r = *forward_region(p);
    ForwardContext c;
    Photon photon;
    if (!start_forward_photon(p, c, photon)) {
        return;
    }
    const int32_t bands = s.band_count;
    const TurbidPhotonScene t = turbid_photon_scene(s);
    embree::TurbidPhotonPath path = start_turbid_path(t, photon);
    if (r.incident != nullptr) {
        add_photon_energy(r.incident, photon, bands);
    }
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
            const int64_t cell = c.grid.element(event.position);
            double* by_source = photon.start.direct ? r.fpar_direct : r.fpar_diffuse;
            double* medium = r.leaf_absorption != nullptr
                                 ? r.leaf_absorption + (static_cast<int64_t>(r.leaf_count) + event.medium_id) * bands
                                 : nullptr;
            tally_leaf_absorption(*material, s, leaf, path.direction, photon, cell >= 0 ? r.fpar_grid + cell : nullptr,
                                  by_source != nullptr && cell >= 0 ? by_source + cell : nullptr, medium);
            if (!embree::scatter_off_leaf(*material, s.spectral_params, bands, leaf, event.position, p.rr_depth,
                                          photon.weights, path, photon.rng)) {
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
            add_photon_energy(r.escaped, photon, bands);
            if (path.direction.z > 0.0f && r.albedo != nullptr) {
                add_photon_energy(r.albedo, photon, bands);
            }
            return;
        case embree::TurbidPhotonEventType::surface:
            photon.origin = path.origin;
            photon.direction = path.direction;
            if (!interact(c, event.hit, path.scatterings, photon)) {
                return;
            }
            path.direction = photon.direction;
            embree::restart_after_turbid_surface(event.hit, path);
            ++path.scatterings;
            break;
        }
    }
}
