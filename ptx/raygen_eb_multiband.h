#pragma once

// Multiband face reverse transport, part of the energy-balance module: one
// launch index per (triangle of the instance's mesh, instance, sample), each
// drawing the CPU renderer's face sample and following the shared multiband
// path up (and down), then adding the unshadowed direct sun and the sample's
// share of the sunlit fraction. Outputs are band-major.

#include "optix/multiband_region.h"
#include "physics/multiband_face_path.h"

namespace {

// The scene as the shared multiband path traces it, through the
// energy-balance binding table; t_min and t_max are those of every face ray.
struct MultibandScene {
    const SceneData& s;

    __device__ backend::RayHit trace_ray(float3 o, float3 d, float, float) const {
        backend::RayHit hit = trace_face_ray(s.ias_handle, o, d, programs::radiance_ray, 0u);
        if (hit.hit) {
            hit.position = o + hit.t * d;
        }
        return hit;
    }
    __device__ bool trace_shadow(float3 o, float3 d, float) const { return occluded(s.ias_handle, o, d); }
    __device__ float3 normal(const backend::RayHit& hit) const {
        return world_primitive(s, hit.instance_id, hit.primitive_id).normal;
    }
    __device__ int32_t n_primitives() const { return s.primitive_count; }
};

struct MultibandSky {
    const MultibandRegion& mb;

    __device__ float operator()(float3 direction, int32_t band) const {
        return embree::call_sky_radiance(mb.sky_directional, mb.sky_diffuse_radiance, direction, band);
    }
};

__device__ embree::MultibandOptics multiband_optics(const MultibandRegion& mb) {
    embree::MultibandOptics optics;
    if (mb.sw_reflectance != nullptr && mb.sw_back_reflectance != nullptr && mb.sw_transmittance != nullptr) {
        optics.kind = embree::SurfaceOptics::split;
    } else if (mb.sw_albedos != nullptr) {
        optics.kind = embree::SurfaceOptics::albedo;
    }
    optics.albedos = mb.sw_albedos;
    optics.reflectance = mb.sw_reflectance;
    optics.back_reflectance = mb.sw_back_reflectance;
    optics.transmittance = mb.sw_transmittance;
    return optics;
}

// Adds the path radiance and the unshadowed direct sun of one face.
__device__ void add_face(const MultibandScene& scene, const MultibandSky& sky, const embree::MultibandPathCall& call,
                         float3 n, float3 origin, float3 direction, RNG& rng, float weight, float share,
                         double* face, int32_t g, double* sunlit) {
    float out[embree::max_energy_balance_bands];
    embree::trace_multiband_path(scene, sky, call, origin, direction, rng, out);
    const auto n_prim = static_cast<int64_t>(scene.n_primitives());
    const float c = embree::unshadowed_sun_cosine(scene, n, origin, call.sun_direction);
    for (int32_t b = 0; b < call.n_bands; ++b) {
        float value = out[b] * weight;
        if (c > 0.0f) {
            value += call.sun[b] * share * c;
        }
        cuda::atomic_add(face + b * n_prim + g, double(value));
    }
    if (c > 0.0f) {
        cuda::atomic_add(sunlit + g, double(share));
    }
}

}  // namespace

extern "C" __global__ void __raygen__eb_rrt_multiband() {
    const LaunchParams& p = programs::launch_params();
    const SceneData& s = p.scene;
    const EnergyBalanceRegion& eb = energy_balance_region(p);
    const MultibandRegion& mb = multiband_region(p);
    const uint3 index = optixGetLaunchIndex();
    const auto tri = static_cast<int32_t>(index.x);
    const auto inst = static_cast<int32_t>(index.y);
    const auto sample = static_cast<int32_t>(index.z);
    const int32_t g = launch_primitive(s, inst, tri);
    if (g < 0 || mb.n_bands < 1 || mb.n_bands > embree::max_energy_balance_bands) {
        return;
    }
    const MultibandScene scene{s};
    const MultibandSky sky{mb};
    const embree::MultibandPathCall call{mb.n_bands, mb.max_depth, mb.sun_irradiance, normalize(eb.sun_dir),
                                         multiband_optics(mb)};
    const float weight = embree::pi_f / static_cast<float>(eb.n_samples);
    const float share = 1.0f / static_cast<float>(eb.n_samples);
    const backend::PrimitiveGeometry prim = world_primitive(s, inst, tri);
    const float3 n = prim.normal;
    embree::FaceSample face = embree::draw_face_sample(prim, g, sample, embree::face_sample_stream(0));
    add_face(scene, sky, call, n, embree::offset_along(face.point, n), face.up_direction, face.rng, weight, share,
             mb.top, g, mb.sunlit_fraction);
    if (mb.bottom != nullptr) {
        const float3 down_dir = embree::sample_cosine_direction(-n, face.rng);
        add_face(scene, sky, call, -n, embree::offset_along(face.point, -n), down_dir, face.rng, weight, share,
                 mb.bottom, g, mb.sunlit_fraction);
    }
}
