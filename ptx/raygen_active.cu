// Active monostatic microwave paths: one thread per pixel; each sample finds
// the first soil or trunk surface along the sensor ray (vegetation is passed
// through) and takes its backscatter, attenuated twice by the atmosphere.

#include "microwave/rough_soil.h"
#include "microwave_support.h"

using namespace vora;
using namespace vora::mw_programs;

namespace {

// HH, HV, VH, VV backscatter powers of one sample.
__device__ microwave::SoilBackscatter trace_sample(float3 o, float3 d) {
    const mw::MwLaunchParams& p = launch_params();
    for (int32_t depth = 0; depth < p.max_depth; ++depth) {
        const backend::RayHit hit = trace_mw(o, d);
        if (!hit.hit) {
            break;
        }
        const mw::MwMaterialData* m = material_of(hit.material_id);
        const int32_t kind = m != nullptr ? m->kind : 0;
        if (kind == vegetation_kind) {
            o = embree::offset_ray_origin(hit.position, hit.geometric_normal, d);
            continue;
        }
        if (kind != soil_kind) {
            break;
        }
        const microwave::SoilParameters soil = soil_of(*m);
        const microwave::SoilMedium medium = microwave::soil_medium(soil, p.frequency, true);
        microwave::SoilBackscatter s =
            microwave::soil_backscatter(incidence_cosine(hit, d), medium.eps, p.frequency, soil.rms_height);
        const float t = atmosphere_transmittance(d.z);
        const float two_way = t * t;
        s.hh *= two_way;
        s.hv *= two_way;
        s.vh *= two_way;
        s.vv *= two_way;
        return s;
    }
    return {0.0f, 0.0f, 0.0f, 0.0f};
}

}  // namespace

extern "C" __global__ void __raygen__mw_active() {
    const mw::MwLaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    const auto x = static_cast<int32_t>(index.x);
    const auto y = static_cast<int32_t>(index.y);
    if (x >= p.width || y >= p.height) {
        return;
    }
    const int32_t pixel = y * p.width + x;
    RNG& rng = pixel_rng(pixel);
    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    for (int32_t s = 0; s < p.spp; ++s) {
        const float jx = rng.uniform();
        const float jy = rng.uniform();
        float3 o;
        float3 d;
        if (!sensor::generate_primary_ray(p.sensor, x, y, jx, jy, o, d)) {
            continue;
        }
        const microwave::SoilBackscatter b = trace_sample(o, d);
        sum[0] += b.hh;
        sum[1] += b.hv;
        sum[2] += b.vh;
        sum[3] += b.vv;
    }
    float mean[4];
    for (int c = 0; c < 4; ++c) {
        mean[c] = p.spp > 0 ? static_cast<float>(sum[c] / p.spp) : 0.0f;
    }
    float* out = p.film + static_cast<int64_t>(pixel) * p.n_channels;
    if (p.n_channels == 1) {
        // Total power: the span of the scattering matrix.
        out[0] = mean[0] + mean[1] + mean[2] + mean[3];
        return;
    }
    if (p.n_channels == 2) {
        out[0] = mean[0];
        out[1] = mean[3];
        return;
    }
    for (int32_t c = 0; c < p.n_channels && c < 4; ++c) {
        out[c] = mean[c];
    }
}
