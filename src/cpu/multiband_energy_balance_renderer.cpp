#include "cpu/multiband_energy_balance_renderer.h"

#include <math.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/worker_threads.h"
#include "cpu/face_samples.h"
#include "cpu/scene_sky.h"

namespace vora::embree {
namespace {


// The scene as the shared face path traces it.
struct TracedScene {
    const EmbreeSceneManager& scene;
    const std::vector<backend::PrimitiveGeometry>& primitives;

    backend::RayHit trace_ray(float3 o, float3 d, float t_min, float t_max) const {
        return scene.trace_ray(o, d, t_min, t_max);
    }
    bool trace_shadow(float3 o, float3 d, float t_max) const { return scene.trace_shadow(o, d, t_max); }
    float3 normal(const backend::RayHit& hit) const {
        return primitives[static_cast<std::size_t>(hit.global_primitive_id)].normal;
    }
    std::int32_t n_primitives() const { return static_cast<std::int32_t>(primitives.size()); }
};

struct MultibandCall {
    TracedScene traced;
    const std::vector<backend::PrimitiveGeometry>& primitives;
    MultibandPathCall path;
    std::int32_t n_samples;
    const float* sky_diffuse;
    const float* sky_table;
    SceneSky scene_sky;
    bool two_sided;
    float weight;
    float sample_share;

    std::int32_t n_bands() const { return path.n_bands; }
    std::int32_t n_primitives() const { return static_cast<std::int32_t>(primitives.size()); }

    float sky_radiance(float3 direction, std::int32_t band) const {
        if (sky_table != nullptr || sky_diffuse != nullptr) {
            return call_sky_radiance(sky_table, sky_diffuse, direction, band);
        }
        return scene_sky.radiance(direction, band);
    }

    // Radiance per band arriving at origin from direction, into out.
    void trace_path(float3 origin, float3 direction, RNG& rng, float* out) const {
        const auto sky = [this](float3 d, std::int32_t band) { return sky_radiance(d, band); };
        trace_multiband_path(traced, sky, path, origin, direction, rng, out);
    }

    // Direct sun on one face: counts the face as sunlit when unshadowed.
    void add_direct_sun(float3 n, float3 origin, double* face, double& sunlit) const {
        const float c = unshadowed_sun_cosine(traced, n, origin, path.sun_direction);
        if (!(c > 0.0f)) {
            return;
        }
        sunlit += sample_share;
        for (std::int32_t b = 0; b < n_bands(); ++b) {
            face[b] += path.sun[b] * sample_share * c;
        }
    }

    void run_worker(std::int32_t t, WorkItems& items, std::vector<float>& upper,
                    std::vector<float>& lower, std::vector<float>& sunlit) const {
        const std::uint64_t stream = face_sample_stream(t);
        const auto n_prim = static_cast<std::size_t>(n_primitives());
        float out[max_energy_balance_bands];
        // A face's sums are kept here in double and stored once: a float sum
        // stops growing once it is about 2^24 samples, and neighbouring faces
        // of other workers share the result's cache lines.
        double up[max_energy_balance_bands];
        double low[max_energy_balance_bands];
        std::int32_t p = 0;
        while (items.next(p)) {
            const auto pi = static_cast<std::size_t>(p);
            const backend::PrimitiveGeometry& prim = primitives[pi];
            const float3 n = prim.normal;
            std::fill_n(up, n_bands(), 0.0);
            std::fill_n(low, n_bands(), 0.0);
            double lit = 0.0;
            for (std::int32_t s = 0; s < n_samples; ++s) {
                if (worker_stopped_at(s)) {
                    return;
                }
                FaceSample sample = draw_face_sample(prim, p, s, stream);
                RNG& rng = sample.rng;
                const float3 up_origin = offset_along(sample.point, n);
                trace_path(up_origin, sample.up_direction, rng, out);
                for (std::int32_t b = 0; b < n_bands(); ++b) {
                    up[b] += out[b] * weight;
                }
                const float3 down_origin = offset_along(sample.point, -n);
                if (two_sided) {
                    const float3 down_dir = sample_cosine_direction(-n, rng);
                    trace_path(down_origin, down_dir, rng, out);
                    for (std::int32_t b = 0; b < n_bands(); ++b) {
                        low[b] += out[b] * weight;
                    }
                }
                if (path.sun != nullptr) {
                    add_direct_sun(n, up_origin, up, lit);
                    if (two_sided) {
                        add_direct_sun(-n, down_origin, low, lit);
                    }
                }
            }
            for (std::int32_t b = 0; b < n_bands(); ++b) {
                upper[static_cast<std::size_t>(b) * n_prim + pi] = static_cast<float>(up[b]);
                if (two_sided) {
                    lower[static_cast<std::size_t>(b) * n_prim + pi] = static_cast<float>(low[b]);
                }
            }
            sunlit[pi] = static_cast<float>(lit);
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
        scene.check_traced_geometry();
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
    MultibandOptics optics{split                   ? SurfaceOptics::split
                           : sw_albedos != nullptr ? SurfaceOptics::albedo
                                                   : SurfaceOptics::none,
                           sw_albedos, sw_reflectance, sw_back_reflectance, sw_transmittance};
    const bool own_sky = sky_directional_table != nullptr || sky_diffuse_radiance != nullptr;
    const std::int32_t workers = resolve_worker_count(num_threads);
    const std::vector<backend::PrimitiveGeometry> primitives = scene.primitive_geometry();
    const MultibandCall call{
        TracedScene{scene, primitives},
        primitives,
        MultibandPathCall{n_bands, max_depth, sun_irradiance, normalize(float3{sun_dir_x, sun_dir_y, sun_dir_z}),
                          optics},
        n_samples,
        sky_diffuse_radiance,
        sky_directional_table,
        own_sky ? SceneSky{} : resolve_scene_sky(scene, n_bands),
        two_sided,
        pi_f / static_cast<float>(n_samples),
        1.0f / static_cast<float>(n_samples)};
    // A primitive's values are written only by the worker that took it, so the
    // workers share the result arrays without copies or locks.
    WorkItems items(call.n_primitives());
    run_worker_threads(workers, [&](std::int32_t t) {
        call.run_worker(t, items, result.top, result.bot, result.sunlit_fraction);
    });
    return result;
}

}  // namespace vora::embree
