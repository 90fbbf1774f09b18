#pragma once

// What the microwave ray programs share: their launch block, the closest-hit
// trace, the material lookup and the per-pixel random state.

#include <cstring>

#include "microwave/soil_medium.h"
#include "microwave/soil_parameters.h"
#include "optix/device_records.h"
#include "optix/microwave_records.h"
#include "physics/camera_ray_entry.h"
#include "physics/periodic_tile.h"
#include "physics/ray_offset.h"
#include "physics/rng.h"
#include "physics/sensor_model.h"
#include "physics/vector_math.h"
#include "platform/gpu_host/optix_device.h"

namespace vora::mw_programs {

VORA_LAUNCH_PARAMS(mw::MwLaunchParams)

constexpr float trace_t_min = 1.0e-4f;
constexpr float trace_t_max = 1.0e30f;
constexpr float cosine_floor = 0.001f;
constexpr int32_t soil_kind = 1;
constexpr int32_t vegetation_kind = 2;
constexpr int32_t trunk_kind = 3;

__forceinline__ __device__ backend::RayHit trace_mw(OptixTraversableHandle scene, float3 o, float3 d, float t_min,
                                                   float t_max) {
    backend::RayHit hit;
    hit.t = trace_t_max;
    const auto bits = reinterpret_cast<unsigned long long>(&hit);
    unsigned int p0 = static_cast<unsigned int>(bits >> 32);
    unsigned int p1 = static_cast<unsigned int>(bits & 0xFFFFFFFFull);
    optixTrace(scene, o, d, t_min, t_max, 0.0f, 255u, OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0u, 2u, 0u, p0, p1);
    return hit;
}

// Whether the scene repeats its tile sideways.
__forceinline__ __device__ bool tiled() {
    const mw::MwLaunchParams& p = launch_params();
    return p.repetitions > 0 && p.tile_size_x > 0.0f && p.tile_size_y > 0.0f;
}

// Closest surface along (o, d); in a repeated scene a ray that leaves the tile
// sideways comes back through the opposite face, across the tiles it needs to
// pass through the scene's heights and up to `repetitions` more
// (embree::tile_crossing_counts). Each tile is traced up to the face the ray
// leaves it through (embree::tile_column_segment_end) with the tile copies of
// the geometry that crosses a face; a ray that came in through a face starts
// just behind it (embree::tile_entry_back_off). The hit position lies in the
// tile the ray was last moved into.
__forceinline__ __device__ backend::RayHit trace_tiled(float3 o, float3 d) {
    const mw::MwLaunchParams& p = launch_params();
    if (!tiled()) {
        return trace_mw(p.traversable, o, d, trace_t_min, trace_t_max);
    }
    embree::TileStretch stretch(o, d);
    float back_off = 0.0f;
    float t_min = trace_t_min;
    for (int32_t crossings = 0;;) {
        const float3 from = o - back_off * d;
        const float t_max = back_off + embree::tile_column_segment_end(o, d, p.tile_size_x, p.tile_size_y);
        backend::RayHit hit = trace_mw(p.traversable, from, d, t_min, t_max);
        if (p.tile_copies != 0) {
            const backend::RayHit copy = trace_mw(p.tile_copies, from, d, t_min, hit.hit ? hit.t : t_max);
            if (copy.hit) {
                hit = copy;
            }
        }
        if (hit.hit) {
            return hit;
        }
        const bool counts =
            embree::tile_crossing_counts(o, d, p.tile_size_x, p.tile_size_y, p.scene_bottom, p.scene_top);
        if (!embree::tile_crossing_allowed(counts, crossings, p.repetitions) ||
            embree::periodic_tile_exit_distance(o, d, p.tile_size_x, p.tile_size_y).axis < 0) {
            return hit;
        }
        crossings += counts ? 1 : 0;
        o = stretch.next_tile(p.tile_size_x, p.tile_size_y);
        if (embree::ray_leaves_height_range(o, d, p.scene_bottom, p.scene_top)) {
            return hit;
        }
        back_off = embree::tile_entry_back_off(o, d, p.tile_size_x, p.tile_size_y);
        t_min = 0.0f;
    }
}

// A camera ray of a repeated scene starts over the tile.
__forceinline__ __device__ void enter_scene(float3& o, float3 d) {
    const mw::MwLaunchParams& p = launch_params();
    if (tiled()) {
        embree::enter_tile(o, d, p.tile_size_x, p.tile_size_y, p.scene_top);
    }
}

// The microwave material of a scene material, or null when it has none.
__forceinline__ __device__ const mw::MwMaterialData* material_of(int32_t scene_material) {
    const mw::MwLaunchParams& p = launch_params();
    if (p.material_map == nullptr || scene_material < 0) {
        return nullptr;
    }
    const int32_t index = p.material_map[scene_material];
    return index >= 0 && index < p.material_count ? p.materials + index : nullptr;
}

__forceinline__ __device__ microwave::SoilParameters soil_of(const mw::MwMaterialData& m) {
    return {m.params[0], m.params[1], m.params[2],        m.params[3],           m.params[4],
            m.params[5], m.param6,    m.param7,           m.slot40.soil.param8, m.slot40.soil.model_code,
            m.slot48.soil.rms_height};
}

__forceinline__ __device__ microwave::TrunkParameters trunk_of(const mw::MwMaterialData& m) {
    return {m.params[0], m.params[1], m.params[2], m.params[3], m.params[4], m.params[5], m.param6};
}

// Cosine of the angle between the ray and the surface normal, floored.
__forceinline__ __device__ float incidence_cosine(const backend::RayHit& hit, float3 d) {
    return fmaxf(fabsf(dot(d, hit.geometric_normal)), cosine_floor);
}

__forceinline__ __device__ float3 mirror(float3 d, float3 n) { return d - (2.0f * dot(d, n)) * n; }

// A pixel's sums over the samples of the launches before this one (zero in
// the first), and their store for the next: kept in the pixel's path scratch.
__forceinline__ __device__ unsigned char* pixel_scratch(int32_t pixel) {
    return static_cast<unsigned char*>(launch_params().hits) + static_cast<int64_t>(pixel) * mw::path_scratch_bytes;
}

__forceinline__ __device__ void load_pixel_sums(int32_t pixel, double* sums, int32_t count) {
    for (int32_t c = 0; c < count; ++c) {
        sums[c] = 0.0;
        if (launch_params().first_sample > 0) {
            memcpy(&sums[c], pixel_scratch(pixel) + 8 * c, 8);
        }
    }
}

__forceinline__ __device__ void store_pixel_sums(int32_t pixel, const double* sums, int32_t count) {
    for (int32_t c = 0; c < count; ++c) {
        memcpy(pixel_scratch(pixel) + 8 * c, &sums[c], 8);
    }
}

// Random state of pixel i, as the host seeded it.
__forceinline__ __device__ RNG& pixel_rng(int32_t pixel) { return static_cast<RNG*>(launch_params().rngs)[pixel]; }

// Transmittance of the atmosphere along a slant path of cosine mu.
__forceinline__ __device__ float atmosphere_transmittance(float mu) {
    return expf(-launch_params().atm_tau / fmaxf(fabsf(mu), cosine_floor));
}

// Vegetation layers a ray may cross between two other surfaces.
constexpr int32_t max_crossings = 256;

// Vegetation: nadir optical depth, single-scattering albedo and temperature.
__forceinline__ __device__ float vegetation_tau(const mw::MwMaterialData& m) { return m.params[0]; }
__forceinline__ __device__ float vegetation_albedo(const mw::MwMaterialData& m) { return m.params[1]; }
__forceinline__ __device__ float vegetation_temperature(const mw::MwMaterialData& m) { return m.params[2]; }

// Transmissivity of a vegetation layer crossed at cosine mu.
__forceinline__ __device__ float layer_transmissivity(const mw::MwMaterialData& m, float mu) {
    return expf(-vegetation_tau(m) / fmaxf(mu, cosine_floor));
}

// Polarisation transfer of a path: hh, hv, vh, vv (polarisation seen, polarisation carried).
struct Transfer {
    float hh;
    float hv;
    float vh;
    float vv;
};

__forceinline__ __device__ Transfer scaled(Transfer w, float f) { return {w.hh * f, w.hv * f, w.vh * f, w.vv * f}; }

// w followed by a.
__forceinline__ __device__ Transfer chain(Transfer w, Transfer a) {
    return {w.hh * a.hh + w.hv * a.vh, w.hh * a.hv + w.hv * a.vv, w.vh * a.hh + w.vv * a.vh,
            w.vh * a.hv + w.vv * a.vv};
}

// The (I_v, I_h) block of a row-major 4 x 4 Mueller matrix as a transfer.
__forceinline__ __device__ Transfer mueller_block(const float* m) { return {m[5], m[4], m[1], m[0]}; }

// Whether a vegetation or trunk record carries its scattering table.
__forceinline__ __device__ bool has_table(const mw::MwMaterialData& m) {
    return (m.kind == vegetation_kind || m.kind == trunk_kind) && m.slot40.mueller_lut != nullptr &&
           m.slot48.cdf_cts != nullptr && m.cdf_dphi != nullptr && m.n_cti > 0 && m.n_cts > 0 && m.n_dphi > 0;
}

__forceinline__ __device__ bool has_specular_table(const mw::MwMaterialData& m) {
    return m.kind == trunk_kind && m.specular_mueller != nullptr && m.n_cos > 0;
}

__forceinline__ __device__ int32_t lesser(int32_t a, int32_t b) { return a < b ? a : b; }

// Node of the incident vertical cosine on the table's n_cti nodes over [-1, 1].
__forceinline__ __device__ int32_t cti_node(const mw::MwMaterialData& m, float cosine) {
    if (m.n_cti == 1) {
        return 0;
    }
    const float x = (fminf(fmaxf(cosine, -1.0f), 1.0f) + 1.0f) * 0.5f * static_cast<float>(m.n_cti - 1);
    return lesser(static_cast<int32_t>(roundf(x)), m.n_cti - 1);
}

// Bin of a cumulative distribution of n entries for a uniform number.
__forceinline__ __device__ int32_t sample_bin(const float* cdf, int32_t n, float u) {
    const float target = u * cdf[n - 1];
    for (int32_t k = 0; k + 1 < n; ++k) {
        if (target < cdf[k]) {
            return k;
        }
    }
    return n - 1;
}

// Samples a new direction d from the table (vertical cosine on n_cts bins over
// [-1, 1], azimuth from d's on n_dphi bins over [0, 2 pi)) and returns the
// transfer of the sampled bin over its unpolarised phase.
__forceinline__ __device__ Transfer scatter_from_table(const mw::MwMaterialData& m, float3& d, RNG& rng) {
    constexpr float two_pi = 6.2831855f;
    const int32_t i = cti_node(m, d.z);
    const int32_t k = sample_bin(m.slot48.cdf_cts + static_cast<int64_t>(i) * m.n_cts, m.n_cts, rng.uniform());
    const int64_t cell = static_cast<int64_t>(i) * m.n_cts + k;
    const int32_t j = sample_bin(m.cdf_dphi + cell * m.n_dphi, m.n_dphi, rng.uniform());
    const float cts = fminf(fmaxf(-1.0f + (static_cast<float>(k) + rng.uniform()) * 2.0f / m.n_cts, -1.0f), 1.0f);
    const float dphi = (static_cast<float>(j) + rng.uniform()) * two_pi / m.n_dphi;
    const float azimuth = (fabsf(d.x) + fabsf(d.y) > 1e-12f ? atan2f(d.y, d.x) : 0.0f) + dphi;
    const float s = sqrtf(fmaxf(1.0f - cts * cts, 0.0f));
    d = float3{s * cosf(azimuth), s * sinf(azimuth), cts};
    const float* mueller = m.slot40.mueller_lut + (cell * m.n_dphi + j) * 16;
    const float phase = 0.5f * (mueller[0] + mueller[1] + mueller[4] + mueller[5]);
    if (!(phase > 0.0f)) {
        return {0.0f, 0.0f, 0.0f, 0.0f};
    }
    return scaled(mueller_block(mueller), 1.0f / phase);
}

// Backscatter block of the table for a wave travelling along d.
__forceinline__ __device__ Transfer table_backscatter(const mw::MwMaterialData& m, float3 d) {
    const int32_t i = cti_node(m, d.z);
    const float cts = -d.z;
    const int32_t k = lesser(static_cast<int32_t>(fmaxf((cts + 1.0f) * 0.5f * m.n_cts, 0.0f)), m.n_cts - 1);
    const int32_t j = lesser(m.n_dphi / 2, m.n_dphi - 1);
    return mueller_block(m.slot40.mueller_lut + ((static_cast<int64_t>(i) * m.n_cts + k) * m.n_dphi + j) * 16);
}

// Specular reflection of a trunk at cosine mu, from its table on n_cos nodes
// over [0, 1], linearly interpolated.
__forceinline__ __device__ Transfer specular_reflection(const mw::MwMaterialData& m, float mu) {
    if (m.n_cos == 1) {
        return mueller_block(m.specular_mueller);
    }
    const float x = fminf(fmaxf(mu, 0.0f), 1.0f) * static_cast<float>(m.n_cos - 1);
    const int32_t r = lesser(static_cast<int32_t>(x), m.n_cos - 2);
    const float f = x - static_cast<float>(r);
    const Transfer a = mueller_block(m.specular_mueller + static_cast<int64_t>(r) * 16);
    const Transfer b = mueller_block(m.specular_mueller + static_cast<int64_t>(r + 1) * 16);
    return {a.hh + f * (b.hh - a.hh), a.hv + f * (b.hv - a.hv), a.vh + f * (b.vh - a.vh), a.vv + f * (b.vv - a.vv)};
}

}  // namespace vora::mw_programs
