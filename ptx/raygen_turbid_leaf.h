#pragma once

// Turbid leaf reverse transport, part of the energy-balance module: one
// launch index per (sample, band, ray), each following the shared leaf walk
// with the CPU renderer's stream for that ray and adding its share to the
// band-major outputs; the first ray of a band adds the sun march, and band 0
// alone writes the sample's sunlit probability.

#include "optix/turbid_leaf_region.h"
#include "physics/turbid_leaf_walk.h"
#include "turbid_scene_programs.h"

namespace {

// The launch's scene as the shared leaf walk traces it, through the
// energy-balance binding table.
struct LeafScene {
    const SceneData& s;

    // Passes no faces (passes() is false): its walks trace on from every exit.
    __device__ backend::RayHit trace_ray(float3 o, float3 d, float t_min, float t_max, const embree::TurbidSkip* skip,
                                         embree::TurbidPassage*) const {
        backend::RayHit hit = programs::trace_closest_skipping(s.ias_handle, o, d, t_min, t_max, skip);
        if (hit.hit) {
            hit.position = o + hit.t * d;
        }
        return hit;
    }
    __device__ bool crossing_leaves(const backend::RayHit& hit, int32_t medium) const {
        return programs::turbid_media_table(s).leaves(hit, medium);
    }
    __device__ bool enters_nothing(const backend::RayHit& hit, float3 d, int32_t medium,
                                   const ActiveTurbidMedia& media) const {
        return programs::turbid_media_table(s).enters_nothing(hit, d, medium, media);
    }
    __device__ void leave_passed_boxes(ActiveTurbidMedia& media, const backend::RayHit& hit, float3 d) const {
        programs::turbid_media_table(s).leave_passed_boxes(media, hit, d);
    }
    __device__ bool cross_lattice(ActiveTurbidMedia& media, const backend::RayHit& hit, int32_t medium) const {
        return programs::turbid_media_table(s).cross_lattice(media, hit, medium, instance_count());
    }
    __device__ bool clear_exit(int32_t instance) const { return programs::turbid_media_table(s).clear_exit(instance); }
    __device__ bool passes(int32_t, float3, float3, float) const { return false; }
    __device__ bool clear_departure(int32_t instance) const {
        return programs::turbid_media_table(s).clear_departure(instance);
    }
    __device__ int32_t medium_count() const { return s.optical_turbid_medium_count; }
    __device__ const OpticalTurbidMediumData& medium(int32_t m) const {
        return static_cast<const OpticalTurbidMediumData*>(s.optical_turbid_media)[m];
    }
    __device__ int32_t medium_of(int32_t material_id) const { return programs::scene_medium_of(s)(material_id); }
    __device__ int32_t material_count() const { return s.material_count; }
    __device__ const MaterialData& material(int32_t id) const { return s.materials[id]; }
    // The host refuses a shortwave launch whose reads would leave the array.
    __device__ bool has_spectral() const { return s.spectral_params != nullptr; }
    __device__ float spectral(int64_t index) const { return index >= 0 ? s.spectral_params[index] : 0.0f; }
    // The host hands over instance ids outside the scene as -1 whenever
    // per-instance values are given, so every other id is a scene instance.
    __device__ int32_t instance_count() const { return INT32_MAX; }
    __device__ bool primitive_temperature(int32_t g, float& t) const {
        return element(s.primitive_temperatures, g, t);
    }
    __device__ bool primitive_emissivity(int32_t g, float& e) const { return element(s.primitive_emissivities, g, e); }
    __device__ float sky(float3, int32_t) const { return 0.0f; }

    __device__ bool element(const float* values, int32_t g, float& out) const {
        if (values == nullptr || g < 0 || g >= s.primitive_count) {
            return false;
        }
        out = values[g];
        return true;
    }
};

__device__ embree::LeafTransportCall leaf_call(const TurbidLeafRegion& tvl, float3 sun) {
    embree::LeafTransportCall call;
    call.n_bands = tvl.n_bands;
    call.max_depth = tvl.max_depth;
    call.thermal_mode = tvl.thermal_mode != 0;
    call.sun_irradiance = tvl.sun_irradiance;
    call.sky_diffuse_radiance = tvl.sky_diffuse_radiance;
    call.sky_directional_table = tvl.sky_directional;
    call.medium_reflectance = tvl.medium_reflectance;
    call.medium_back_reflectance = tvl.medium_back_reflectance;
    call.medium_transmittance = tvl.medium_transmittance;
    call.instance_lw_radiance = tvl.instance_lw_radiance;
    call.instance_emissivity = tvl.instance_emissivity;
    call.sun = sun;
    return call;
}

}  // namespace

extern "C" __global__ void __raygen__turbid_leaf_rrt() {
    const LaunchParams& p = programs::launch_params();
    const TurbidLeafRegion& tvl = turbid_leaf_region(p);
    const uint3 index = optixGetLaunchIndex();
    const auto s = static_cast<int32_t>(index.x);
    const auto b = static_cast<int32_t>(index.y);
    const auto r = static_cast<int32_t>(index.z);
    if (s >= tvl.n_samples || b >= tvl.n_bands || r >= tvl.rays_per_sample) {
        return;
    }
    const LeafScene scene{p.scene};
    const embree::LeafTransport<LeafScene> transport{scene, leaf_call(tvl, normalize(energy_balance_region(p).sun_dir))};
    const float3 position = tvl.positions[s];
    const float3 normal = normalize(tvl.normals[s]);
    const ActiveTurbidMedia media = embree::initial_leaf_media(tvl.active_offsets, tvl.active_medium_ids,
                                                               tvl.active_instance_ids, tvl.medium_ids,
                                                               tvl.instance_ids, s);
    const embree::LeafRayContribution c =
        transport.trace_ray_pair(position, normal, media, s, b, r, tvl.rays_per_sample, p.seed);
    const int64_t idx = static_cast<int64_t>(b) * tvl.n_samples + s;
    float top = c.top;
    float bottom = c.bottom;
    if (c.has_sun) {
        (c.sun_on_top ? top : bottom) += c.sun_total;
        if (!c.sun_met) {
            cuda::atomic_add((c.sun_on_top ? tvl.direct_top : tvl.direct_bottom) + idx, c.sun_direct);
        }
        if (b == 0) {
            tvl.sunlit_probability[s] = c.sun_met ? 0.0f : c.sun_medium_transmittance;
        }
    }
    cuda::atomic_add(tvl.top + idx, top);
    cuda::atomic_add(tvl.bottom + idx, bottom);
}
