// Passive microwave paths: one thread per pixel; each sample follows the
// path from the sensor, adding the emission of every surface it meets
// weighted by the polarisation transfer of the surfaces before it, and the
// sky brightness where it leaves the scene. Soil and trunk surfaces reflect
// (a trunk with a scattering table but no specular one into a sampled
// direction); a vegetation surface is a layer of transmissivity
// t = exp(-tau / mu) emitting (1 - omega)(1 - t) T, which with a table also
// scatters omega (1 - t).

#include "microwave/fresnel_reflectivity.h"
#include "microwave/rough_soil.h"
#include "microwave/wood_permittivity.h"
#include "microwave_support.h"

using namespace vora;
using namespace vora::mw_programs;

namespace {

struct Polarised {
    float h;
    float v;
};

// Downwelling sky brightness along a ray of cosine mu with the vertical, over
// the cosmic background (K) the miss program handed back.
__device__ float sky_brightness(float mu, float cosmic) {
    const float transmittance = atmosphere_transmittance(mu);
    return cosmic * transmittance + launch_params().air_temperature * (1.0f - transmittance);
}

// tb plus what transfer w passes of the emission (h, v).
__device__ Polarised add_weighted(Polarised tb, Transfer w, float h, float v) {
    return {tb.h + w.hh * h + w.hv * v, tb.v + w.vh * h + w.vv * v};
}

// Emission (h, v) and reflection of a soil or trunk surface met at cosine mu.
struct SurfaceResponse {
    Polarised emission;
    Transfer reflection;
};

__device__ SurfaceResponse soil_response(const mw::MwMaterialData& m, float mu, float frequency) {
    const microwave::SoilParameters soil = soil_of(m);
    const microwave::SoilMedium medium = microwave::soil_medium(soil, frequency, false);
    const microwave::SoilEmission e = microwave::rough_soil_emission(
        mu, medium.eps, medium.temperature, soil.roughness, soil.exponent_v, soil.exponent_h, soil.mixing);
    return {{e.tb_h, e.tb_v}, {e.r_h, 0.0f, 0.0f, e.r_v}};
}

// The bark emits what it does not reflect, at the trunk temperature.
__device__ SurfaceResponse trunk_response(const mw::MwMaterialData& m, float mu, float frequency) {
    const float temperature = m.params[3];
    Transfer r;
    if (has_specular_table(m)) {
        r = specular_reflection(m, mu);
    } else {
        const microwave::Reflectivity f = microwave::fresnel_reflectivity(
            mu, microwave::as_complex(microwave::wood_permittivity(frequency, m.params[2], temperature)));
        r = {f.h, 0.0f, 0.0f, f.v};
    }
    return {{(1.0f - (r.hh + r.hv)) * temperature, (1.0f - (r.vh + r.vv)) * temperature}, r};
}

__device__ Polarised trace_sample(float3 o, float3 d, RNG& rng) {
    const mw::MwLaunchParams& p = launch_params();
    const float air = p.air_temperature;
    Polarised tb{0.0f, 0.0f};
    Transfer w{1.0f, 0.0f, 0.0f, 1.0f};
    int32_t bounces = 0;
    int32_t crossings = 0;
    if (p.max_depth < 1) {
        return {air, air};
    }
    // Paths still going at the depth limit see air-temperature surroundings,
    // as does a surface without a microwave material.
    for (;;) {
        const backend::RayHit hit = trace_tiled(o, d);
        if (!hit.hit) {
            return add_weighted(tb, w, sky_brightness(d.z, hit.position.x), sky_brightness(d.z, hit.position.y));
        }
        const mw::MwMaterialData* m = material_of(hit.material_id);
        const int32_t kind = m != nullptr ? m->kind : 0;
        const float mu = incidence_cosine(hit, d);
        if (kind == vegetation_kind) {
            const float t = layer_transmissivity(*m, mu);
            const float emitted = (1.0f - vegetation_albedo(*m)) * (1.0f - t) * vegetation_temperature(*m);
            tb = add_weighted(tb, w, emitted, emitted);
            const float scattered = has_table(*m) ? fmaxf(vegetation_albedo(*m), 0.0f) * (1.0f - t) : 0.0f;
            const float kept = t + scattered;
            w = scaled(w, kept);
            if (scattered > 0.0f && rng.uniform() * kept < scattered) {
                w = chain(w, scatter_from_table(*m, d, rng));
            }
            o = embree::offset_ray_origin(hit.position, hit.geometric_normal, d);
            if (++crossings > max_crossings) {
                return add_weighted(tb, w, air, air);
            }
            continue;
        }
        SurfaceResponse r;
        if (kind == soil_kind) {
            r = soil_response(*m, mu, p.frequency);
        } else if (kind == trunk_kind) {
            r = trunk_response(*m, mu, p.frequency);
        } else {
            return add_weighted(tb, w, air, air);
        }
        tb = add_weighted(tb, w, r.emission.h, r.emission.v);
        w = chain(w, r.reflection);
        if (++bounces >= p.max_depth) {
            return add_weighted(tb, w, air, air);
        }
        crossings = 0;
        // A trunk's specular table describes its mirror reflection; without
        // one, a scattering table sends the Fresnel part to a sampled direction.
        if (kind == trunk_kind && has_table(*m) && !has_specular_table(*m)) {
            w = chain(w, scatter_from_table(*m, d, rng));
        } else {
            d = mirror(d, hit.geometric_normal);
        }
        o = embree::offset_ray_origin(hit.position, hit.geometric_normal, d);
    }
}

}  // namespace

extern "C" __global__ void __raygen__passive_mw() {
    const mw::MwLaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    const auto x = static_cast<int32_t>(index.x);
    const auto y = static_cast<int32_t>(index.y);
    if (x >= p.width || y >= p.height) {
        return;
    }
    const int32_t pixel = y * p.width + x;
    RNG& rng = pixel_rng(pixel);
    double sum[2];
    load_pixel_sums(pixel, sum, 2);
    for (int32_t s = p.first_sample; s < p.sample_end; ++s) {
        const float jx = rng.uniform();
        const float jy = rng.uniform();
        float3 o;
        float3 d;
        if (!sensor::generate_primary_ray(p.sensor, x, y, jx, jy, o, d)) {
            continue;
        }
        enter_scene(o, d);
        const Polarised tb = trace_sample(o, d, rng);
        sum[0] += tb.h;
        sum[1] += tb.v;
    }
    if (p.sample_end < p.spp) {
        store_pixel_sums(pixel, sum, 2);
        return;
    }
    const float h = p.spp > 0 ? static_cast<float>(sum[0] / p.spp) : 0.0f;
    const float v = p.spp > 0 ? static_cast<float>(sum[1] / p.spp) : 0.0f;
    float* out = p.film + static_cast<int64_t>(pixel) * p.n_channels;
    if (p.n_channels == 1) {
        out[0] = 0.5f * (h + v);
        return;
    }
    // Two channels: H, V; four: the Stokes vector I = V + H, Q = V - H, U = V = 0.
    if (p.n_channels >= 4) {
        out[0] = v + h;
        out[1] = v - h;
        return;
    }
    if (p.n_channels >= 2) {
        out[0] = h;
        out[1] = v;
    }
}
