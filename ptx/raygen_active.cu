// Active monostatic microwave paths: one thread per pixel; each sample adds,
// along the sensor ray, the backscatter of the first soil, omega mu (1 - t^2) / 2
// times the table backscatter of each vegetation layer crossed, and the
// trunk-ground double bounce of a trunk met going down, each times the two-way
// transmissivity of the layers before it and of the atmosphere. With
// max_depth > 1 a ray leaving a soil goes on in the mirror direction,
// weighted by the smooth reflectivities.

#include "microwave/fresnel_reflectivity.h"
#include "microwave/rough_soil.h"
#include "microwave/trunk_ground_bounce.h"
#include "microwave_support.h"

using namespace vora;
using namespace vora::mw_programs;

namespace {

__device__ microwave::Vec3 vec3_of(float3 a) { return {a.x, a.y, a.z}; }

// sigma plus the one-way weights' two-way product times a (hh, hv, vh, vv).
__device__ void add_two_way(microwave::SoilBackscatter& sigma, float wh, float wv, Transfer a) {
    sigma.hh += wh * wh * a.hh;
    sigma.hv += wh * wv * a.hv;
    sigma.vh += wv * wh * a.vh;
    sigma.vv += wv * wv * a.vv;
}

// First surface along (o, d) that is not vegetation, with the two-way
// transmissivity of the layers crossed before it.
__device__ backend::RayHit through_vegetation(float3 o, float3 d, float& two_way) {
    two_way = 1.0f;
    for (int32_t crossing = 0; crossing < max_crossings; ++crossing) {
        const backend::RayHit hit = trace_tiled(o, d);
        const mw::MwMaterialData* m = hit.hit ? material_of(hit.material_id) : nullptr;
        if (m == nullptr || m->kind != vegetation_kind) {
            return hit;
        }
        const float t = layer_transmissivity(*m, incidence_cosine(hit, d));
        two_way *= t * t;
        o = embree::offset_ray_origin(hit.position, hit.geometric_normal, d);
    }
    backend::RayHit none;
    none.hit = false;
    return none;
}

// The trunk sends a wave travelling along d (downward) to the ground, which
// returns it along -d: the ground is met along g = (-d.x, -d.y, d.z).
__device__ Transfer trunk_ground(const mw::MwMaterialData& trunk, const backend::RayHit& hit, float3 d) {
    const mw::MwLaunchParams& p = launch_params();
    const float3 g{-d.x, -d.y, d.z};
    float ground_way = 1.0f;
    const backend::RayHit ground =
        through_vegetation(embree::offset_ray_origin(hit.position, hit.geometric_normal, g), g, ground_way);
    const mw::MwMaterialData* soil = ground.hit ? material_of(ground.material_id) : nullptr;
    if (soil == nullptr || soil->kind != soil_kind) {
        return {0.0f, 0.0f, 0.0f, 0.0f};
    }
    const microwave::TrunkGroundSetup setup =
        microwave::trunk_ground_setup(p.frequency, soil_of(*soil), trunk_of(trunk));
    const microwave::TrunkGroundPower power =
        microwave::trunk_ground_bounce(setup, vec3_of(d), vec3_of(g), vec3_of(ground.geometric_normal));
    return {power.h * ground_way, 0.0f, 0.0f, power.v * ground_way};
}

// HH, HV, VH, VV backscatter powers of one sample.
__device__ microwave::SoilBackscatter trace_sample(float3 o, float3 d) {
    const mw::MwLaunchParams& p = launch_params();
    microwave::SoilBackscatter sigma{0.0f, 0.0f, 0.0f, 0.0f};
    const float atmosphere = atmosphere_transmittance(d.z);
    float wh = 1.0f;
    float wv = 1.0f;
    int32_t bounces = 0;
    int32_t crossings = 0;
    while (bounces < p.max_depth) {
        const backend::RayHit hit = trace_tiled(o, d);
        if (!hit.hit) {
            break;
        }
        const mw::MwMaterialData* m = material_of(hit.material_id);
        const int32_t kind = m != nullptr ? m->kind : 0;
        const float mu = incidence_cosine(hit, d);
        if (kind == vegetation_kind) {
            const float t = layer_transmissivity(*m, mu);
            if (has_table(*m)) {
                const float f = vegetation_albedo(*m) * mu * (1.0f - t * t) * 0.5f;
                add_two_way(sigma, wh, wv, scaled(table_backscatter(*m, d), f));
            }
            wh *= t;
            wv *= t;
            o = embree::offset_ray_origin(hit.position, hit.geometric_normal, d);
            if (++crossings > max_crossings) {
                break;
            }
            continue;
        }
        if (kind == soil_kind) {
            const microwave::SoilParameters soil = soil_of(*m);
            const microwave::SoilMedium medium = microwave::soil_medium(soil, p.frequency, true);
            const microwave::SoilBackscatter s = microwave::soil_backscatter(mu, medium.eps, p.frequency, soil.rms_height);
            add_two_way(sigma, wh, wv, {s.hh, s.hv, s.vh, s.vv});
            if (++bounces >= p.max_depth) {
                break;
            }
            const microwave::Reflectivity r = microwave::fresnel_reflectivity(mu, medium.eps);
            wh *= r.h;
            wv *= r.v;
            d = mirror(d, hit.geometric_normal);
            o = embree::offset_ray_origin(hit.position, hit.geometric_normal, d);
            crossings = 0;
            continue;
        }
        if (kind == trunk_kind && d.z < 0.0f) {
            add_two_way(sigma, wh, wv, trunk_ground(*m, hit, d));
        }
        break;
    }
    const float two_way = atmosphere * atmosphere;
    return {sigma.hh * two_way, sigma.hv * two_way, sigma.vh * two_way, sigma.vv * two_way};
}

}  // namespace

extern "C" __global__ void __raygen__active_mw() {
    const mw::MwLaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    const auto x = static_cast<int32_t>(index.x);
    const auto y = static_cast<int32_t>(index.y);
    if (x >= p.width || y >= p.height) {
        return;
    }
    const int32_t pixel = y * p.width + x;
    RNG& rng = pixel_rng(pixel);
    double sum[4];
    load_pixel_sums(pixel, sum, 4);
    for (int32_t s = p.first_sample; s < p.sample_end; ++s) {
        const float jx = rng.uniform();
        const float jy = rng.uniform();
        float3 o;
        float3 d;
        if (!sensor::generate_primary_ray(p.sensor, x, y, jx, jy, o, d)) {
            continue;
        }
        enter_scene(o, d);
        const microwave::SoilBackscatter b = trace_sample(o, d);
        sum[0] += b.hh;
        sum[1] += b.hv;
        sum[2] += b.vh;
        sum[3] += b.vv;
    }
    if (p.sample_end < p.spp) {
        store_pixel_sums(pixel, sum, 4);
        return;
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
