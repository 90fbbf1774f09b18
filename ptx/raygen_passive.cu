// Passive microwave paths: one thread per pixel; each sample follows the
// specular path from the sensor, adding the emission of every soil and trunk
// surface it meets weighted by the reflectivity of the surfaces before it,
// and the sky brightness where it leaves the scene.

#include "microwave/fresnel_reflectivity.h"
#include "microwave/rough_soil.h"
#include "microwave/wood_permittivity.h"
#include "microwave_support.h"

using namespace vora;
using namespace vora::mw_programs;

namespace {

constexpr float cosmic_background = 2.7f;  // K

struct Polarised {
    float h;
    float v;
};

// Downwelling sky brightness along a ray of cosine mu with the vertical.
__device__ float sky_brightness(float mu) {
    const float transmittance = atmosphere_transmittance(mu);
    return cosmic_background * transmittance + launch_params().air_temperature * (1.0f - transmittance);
}

__device__ Polarised trace_sample(float3 o, float3 d) {
    const mw::MwLaunchParams& p = launch_params();
    Polarised tb{0.0f, 0.0f};
    Polarised weight{1.0f, 1.0f};
    for (int32_t depth = 0; depth < p.max_depth; ++depth) {
        const backend::RayHit hit = trace_mw(o, d);
        if (!hit.hit) {
            const float sky = sky_brightness(d.z);
            return {tb.h + weight.h * sky, tb.v + weight.v * sky};
        }
        const mw::MwMaterialData* m = material_of(hit.material_id);
        const int32_t kind = m != nullptr ? m->kind : 0;
        if (kind == vegetation_kind) {
            o = embree::offset_ray_origin(hit.position, hit.geometric_normal, d);
            continue;
        }
        const float mu = incidence_cosine(hit, d);
        Polarised r{0.0f, 0.0f};
        if (kind == soil_kind) {
            const microwave::SoilMedium medium = microwave::soil_medium(soil_of(*m), p.frequency, false);
            const microwave::SoilParameters soil = soil_of(*m);
            const microwave::SoilEmission e = microwave::rough_soil_emission(
                mu, medium.eps, medium.temperature, soil.roughness, soil.exponent_v, soil.exponent_h, soil.mixing);
            tb = {tb.h + weight.h * e.tb_h, tb.v + weight.v * e.tb_v};
            r = {e.r_h, e.r_v};
        } else if (kind == trunk_kind) {
            const float temperature = m->params[3];
            const microwave::Reflectivity f = microwave::fresnel_reflectivity(
                mu, microwave::as_complex(microwave::wood_permittivity(p.frequency, m->params[2], temperature)));
            tb = {tb.h + weight.h * (1.0f - f.h) * temperature, tb.v + weight.v * (1.0f - f.v) * temperature};
            r = {f.h, f.v};
        } else {
            // A surface without a microwave material emits as a black body at air temperature.
            return {tb.h + weight.h * p.air_temperature, tb.v + weight.v * p.air_temperature};
        }
        weight = {weight.h * r.h, weight.v * r.v};
        d = mirror(d, hit.geometric_normal);
        o = embree::offset_ray_origin(hit.position, hit.geometric_normal, d);
    }
    // Paths still bouncing at the depth limit see air-temperature surroundings.
    return {tb.h + weight.h * p.air_temperature, tb.v + weight.v * p.air_temperature};
}

}  // namespace

extern "C" __global__ void __raygen__mw_passive() {
    const mw::MwLaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    const auto x = static_cast<int32_t>(index.x);
    const auto y = static_cast<int32_t>(index.y);
    if (x >= p.width || y >= p.height) {
        return;
    }
    const int32_t pixel = y * p.width + x;
    RNG& rng = pixel_rng(pixel);
    double sum_h = 0.0;
    double sum_v = 0.0;
    for (int32_t s = 0; s < p.spp; ++s) {
        const float jx = rng.uniform();
        const float jy = rng.uniform();
        float3 o;
        float3 d;
        if (!sensor::generate_primary_ray(p.sensor, x, y, jx, jy, o, d)) {
            continue;
        }
        const Polarised tb = trace_sample(o, d);
        sum_h += tb.h;
        sum_v += tb.v;
    }
    const float h = p.spp > 0 ? static_cast<float>(sum_h / p.spp) : 0.0f;
    const float v = p.spp > 0 ? static_cast<float>(sum_v / p.spp) : 0.0f;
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
