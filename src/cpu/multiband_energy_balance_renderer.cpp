#include "cpu/multiband_energy_balance_renderer.h"

#include <math.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "cpu/face_samples.h"
#include "cpu/scene_sky.h"
#include "physics/sky_radiance.h"
#include "cpu/worker_threads.h"

namespace vora::embree {
namespace {

constexpr float face_offset = 1e-4f;
constexpr float hit_offset = 2e-4f;
constexpr float ray_t_max = 1e30f;
constexpr float negligible = 1e-8f;
constexpr float negligible_throughput = 1e-6f;

enum class SurfaceOptics { none, albedo, split };

struct MultibandCall {
    const EmbreeSceneManager& scene;
    const std::vector<backend::PrimitiveGeometry>& primitives;
    std::int32_t n_bands;
    std::int32_t n_samples;
    std::int32_t max_depth;
    const float* sun;
    const float* sky_diffuse;
    const float* sky_table;
    SceneSky scene_sky;
    float3 sun_direction;
    bool two_sided;
    SurfaceOptics optics;
    const float* albedos;
    const float* reflectance;
    const float* back_reflectance;
    const float* transmittance;
    float weight;
    float sample_share;

    std::int32_t n_primitives() const { return static_cast<std::int32_t>(primitives.size()); }

    float sky_radiance(float3 direction, std::int32_t band) const {
        if (sky_table != nullptr) {
            return static_cast<float>(directional_sky_radiance(sky_table, 512 * band, direction, 0));
        }
        if (sky_diffuse != nullptr) {
            return sky_diffuse[band];
        }
        return scene_sky.radiance(direction, band);
    }

    // Radiance per band arriving at origin from direction, into out.
    void trace_path(float3 origin, float3 direction, RNG& rng, float* out) const {
        float throughput[max_energy_balance_bands];
        float rho[max_energy_balance_bands];
        float tau[max_energy_balance_bands];
        for (std::int32_t b = 0; b < n_bands; ++b) {
            out[b] = 0.0f;
            throughput[b] = 1.0f;
        }
        if (max_depth < 0) {
            return;
        }
        const auto n_prim = static_cast<std::size_t>(n_primitives());
        for (std::int32_t depth = 0;;) {
            const backend::RayHit hit = scene.trace_ray(origin, direction, face_offset, ray_t_max);
            if (!hit.hit) {
                for (std::int32_t b = 0; b < n_bands; ++b) {
                    out[b] += sky_radiance(direction, b) * throughput[b];
                }
                return;
            }
            const std::int32_t g = hit.global_primitive_id;
            if (depth == max_depth || g < 0 || g >= n_primitives()) {
                return;
            }
            const float3 n_g = primitives[static_cast<std::size_t>(g)].normal;
            const float c_in = -dot(direction, n_g);
            const bool back_face = c_in < 0.0f;
            float3 m = back_face ? -n_g : n_g;

            bool visible = false;
            float c_s = 0.0f;
            if (sun != nullptr) {
                c_s = dot(sun_direction, m);
                if (fabsf(c_s) > 0.0f) {
                    visible = !scene.trace_shadow(hit.position + hit_offset * sun_direction, sun_direction,
                                                  ray_t_max);
                }
            }
            float rho_max = 0.0f;
            float tau_max = 0.0f;
            for (std::int32_t b = 0; b < n_bands; ++b) {
                const std::size_t i = static_cast<std::size_t>(b) * n_prim + static_cast<std::size_t>(g);
                float r = 0.0f;
                float t = 0.0f;
                if (optics == SurfaceOptics::split) {
                    r = std::clamp(back_face ? back_reflectance[i] : reflectance[i], 0.0f, 1.0f);
                    t = std::min(1.0f - r, std::max(transmittance[i], 0.0f));
                } else if (optics == SurfaceOptics::albedo) {
                    r = std::clamp(albedos[i], 0.0f, 1.0f);
                    t = std::min(1.0f - r, 0.0f);
                }
                rho[b] = r;
                tau[b] = t;
                rho_max = std::max(rho_max, r);
                tau_max = std::max(tau_max, t);
                if (visible) {
                    const float f = c_s >= 0.0f ? r : t;
                    out[b] += f * throughput[b] * inv_pi_f * sun[b] * fabsf(c_s);
                }
            }
            if (rho_max + tau_max <= negligible) {
                return;
            }
            const float p_reflect = rho_max / (rho_max + tau_max);
            bool reflect = true;
            if (tau_max <= negligible) {
                reflect = true;
            } else if (rho_max <= negligible) {
                reflect = false;
            } else {
                reflect = rng.uniform() < p_reflect;
            }
            if (reflect) {
                if (p_reflect <= negligible) {
                    return;
                }
                for (std::int32_t b = 0; b < n_bands; ++b) {
                    throughput[b] = rho[b] / p_reflect * throughput[b];
                }
            } else {
                const float p_transmit = 1.0f - p_reflect;
                if (p_transmit <= negligible) {
                    return;
                }
                for (std::int32_t b = 0; b < n_bands; ++b) {
                    throughput[b] = tau[b] / p_transmit * throughput[b];
                }
                m = -m;
            }
            float largest = 0.0f;
            for (std::int32_t b = 0; b < n_bands; ++b) {
                largest = std::max(largest, throughput[b]);
            }
            if (largest <= negligible_throughput) {
                return;
            }
            direction = sample_cosine_direction(m, rng);
            origin = hit.position + hit_offset * direction;
            ++depth;
            if (depth > max_depth) {
                return;
            }
        }
    }

    // Direct sun on one face: counts the face as sunlit when unshadowed.
    void add_direct_sun(float3 n, float3 origin, std::size_t p, float* face, float& sunlit) const {
        const float c = dot(n, sun_direction);
        if (!(c > 0.0f) || scene.trace_shadow(origin, sun_direction, ray_t_max)) {
            return;
        }
        sunlit += sample_share;
        const auto n_prim = static_cast<std::size_t>(n_primitives());
        for (std::int32_t b = 0; b < n_bands; ++b) {
            face[static_cast<std::size_t>(b) * n_prim + p] += sun[b] * sample_share * c;
        }
    }

    void run_worker(std::int32_t t, WorkItems& items, std::vector<float>& upper,
                    std::vector<float>& lower, std::vector<float>& sunlit) const {
        const std::uint64_t stream = face_sample_stream(t);
        const auto n_prim = static_cast<std::size_t>(n_primitives());
        float out[max_energy_balance_bands];
        std::int32_t p = 0;
        while (items.next(p)) {
            const auto pi = static_cast<std::size_t>(p);
            const backend::PrimitiveGeometry& prim = primitives[pi];
            const float3 n = prim.normal;
            for (std::int32_t s = 0; s < n_samples; ++s) {
                FaceSample sample = draw_face_sample(prim, p, s, stream);
                RNG& rng = sample.rng;
                const float3 up_origin = sample.point + face_offset * n;
                trace_path(up_origin, sample.up_direction, rng, out);
                for (std::int32_t b = 0; b < n_bands; ++b) {
                    upper[static_cast<std::size_t>(b) * n_prim + pi] += out[b] * weight;
                }
                const float3 down_origin = sample.point - face_offset * n;
                if (two_sided) {
                    const float3 down_dir = sample_cosine_direction(-n, rng);
                    trace_path(down_origin, down_dir, rng, out);
                    for (std::int32_t b = 0; b < n_bands; ++b) {
                        lower[static_cast<std::size_t>(b) * n_prim + pi] += out[b] * weight;
                    }
                }
                if (sun != nullptr) {
                    add_direct_sun(n, up_origin, pi, upper.data(), sunlit[pi]);
                    if (two_sided) {
                        add_direct_sun(-n, down_origin, pi, lower.data(), sunlit[pi]);
                    }
                }
            }
        }
    }
};

}  // namespace

void check_energy_balance_band_count(std::int32_t n_bands) {
    if (n_bands > max_energy_balance_bands) {
        throw std::invalid_argument("n_bands must be at most 64");
    }
}

EnergyBalanceResult render_energy_balance_multiband(
    const EmbreeSceneManager& scene, std::int32_t n_bands, std::int32_t n_samples, std::int32_t max_depth,
    const float* sun_irradiance, const float* sky_diffuse_radiance, const float* sky_directional_table,
    float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const float* sw_albedos,
    const float* sw_reflectance, const float* sw_back_reflectance, const float* sw_transmittance,
    std::int32_t num_threads) {
    const SceneRenderScope rendering(scene);
    if (!scene.is_built()) {
        throw std::runtime_error("Embree: build the scene before energy-balance transport");
    }
    check_energy_balance_band_count(n_bands);
    const std::int32_t n_prim = scene.n_primitives();
    const std::size_t prim_count = n_prim > 0 ? static_cast<std::size_t>(n_prim) : 0;
    // A negative band count fails here, as the sizing of any vector would.
    const auto band_values = static_cast<std::size_t>(static_cast<std::int64_t>(n_bands) *
                                                      static_cast<std::int64_t>(prim_count));
    EnergyBalanceResult result;
    result.top.assign(band_values, 0.0f);
    if (two_sided) {
        result.bot.assign(band_values, 0.0f);
    }
    result.sunlit_fraction.assign(prim_count, 0.0f);
    if (n_prim <= 0 || n_bands <= 0) {
        return result;
    }
    const bool split = sw_reflectance != nullptr && sw_back_reflectance != nullptr && sw_transmittance != nullptr;
    const SurfaceOptics optics = split                   ? SurfaceOptics::split
                                 : sw_albedos != nullptr ? SurfaceOptics::albedo
                                                         : SurfaceOptics::none;
    const bool own_sky = sky_directional_table != nullptr || sky_diffuse_radiance != nullptr;
    const std::int32_t workers = resolve_worker_count(num_threads);
    const std::vector<backend::PrimitiveGeometry> primitives = scene.primitive_geometry();
    const MultibandCall call{scene,
                             primitives,
                             n_bands,
                             n_samples,
                             max_depth,
                             sun_irradiance,
                             sky_diffuse_radiance,
                             sky_directional_table,
                             own_sky ? SceneSky{} : resolve_scene_sky(scene, n_bands),
                             normalize(float3{sun_dir_x, sun_dir_y, sun_dir_z}),
                             two_sided,
                             optics,
                             sw_albedos,
                             sw_reflectance,
                             sw_back_reflectance,
                             sw_transmittance,
                             pi_f / static_cast<float>(n_samples),
                             1.0f / static_cast<float>(n_samples)};
    const auto per_worker = static_cast<std::size_t>(workers);
    std::vector<std::vector<float>> upper(per_worker, std::vector<float>(band_values, 0.0f));
    std::vector<std::vector<float>> lower(per_worker, std::vector<float>(two_sided ? band_values : 0, 0.0f));
    std::vector<std::vector<float>> sunlit(per_worker, std::vector<float>(prim_count, 0.0f));
    WorkItems items(call.n_primitives());
    run_worker_threads(workers, [&](std::int32_t t) {
        const auto w = static_cast<std::size_t>(t);
        call.run_worker(t, items, upper[w], lower[w], sunlit[w]);
    });
    add_worker_values(result.top, upper);
    add_worker_values(result.bot, lower);
    add_worker_values(result.sunlit_fraction, sunlit);
    return result;
}

}  // namespace vora::embree
