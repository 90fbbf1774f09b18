/*
 * Estimates the broad-band irradiance reaching each scene triangle by Monte Carlo sampling: on its
 * upper face, and also on its lower face when two-sided. render_energy_balance checks the scene
 * and snapshots the primitive geometry, plus material ids for longwave. It packs the inputs into
 * one EnergyBalanceCall, which worker threads share read-only while taking face indices from a
 * common WorkItems queue. For each face, run_worker draws n_samples points and cosine-weighted
 * directions, asks incoming for the radiance along each ray, adds direct_sun, then stores the sum.
 * On a hit, incoming returns the hit face's grey-body emission (longwave) or its single reflection
 * of sky and sun (shortwave); on a miss it returns the sky.
 */
#include "cpu/energy_balance_renderer.h"

#include <math.h>

#include <stdexcept>
#include <vector>

#include "core/worker_threads.h"
#include "cpu/face_samples.h"
#include "physics/planck.h"
#include "physics/ray_offset.h"

namespace vora::embree {
namespace {

// Used for a hit face when the scene has no per-primitive emissivities or g lies outside them.
constexpr float default_emissivity = 0.97f;
// Distance bounds of every radiance ray; shadow rays get only the far bound.
constexpr float ray_t_min = 1e-4f;
constexpr float ray_t_max = 1e30f;

// One call's inputs, read by all workers at once; the vector references point at locals of
// render_energy_balance that live until the threads are done.
struct EnergyBalanceCall {
    const EmbreeSceneManager& scene;
    const std::vector<backend::PrimitiveGeometry>& primitives;
    const std::vector<std::int32_t>& material_ids;
    std::int32_t n_samples;
    std::int32_t band_type;
    // Null when there is no sun: a null pointer or a value <= 0.
    const float* sun;
    // 0 when the caller passed no sky radiance.
    float sky_diffuse;
    float sky_lw;
    float3 sun_direction;
    bool two_sided;
    const float* albedos;
    // π / n_samples. With cosine-weighted directions, the irradiance ∫L cosθ dω is π times the
    // mean sampled radiance. E.g. 4 samples of a uniform sky of radiance 100 sum to 4 × 100 × π/4
    // = 100π.
    float weight;

    std::int32_t n_primitives() const { return static_cast<std::int32_t>(primitives.size()); }

    // Per-primitive temperature overrides win when present and covering g. Otherwise the
    // material's scalar_params[2] is used, otherwise 0, which incoming treats as not emitting.
    // material_ids is empty outside longwave, so the material path only works there.
    float temperature(std::int32_t g) const {
        const std::vector<float>& overrides = scene.primitive_temperatures();
        if (!overrides.empty() && g >= 0 && static_cast<std::size_t>(g) < overrides.size()) {
            return overrides[static_cast<std::size_t>(g)];
        }
        if (g >= 0 && static_cast<std::size_t>(g) < material_ids.size()) {
            const std::int32_t m = material_ids[static_cast<std::size_t>(g)];
            if (m >= 0 && static_cast<std::size_t>(m) < scene.materials().size()) {
                return scene.materials()[static_cast<std::size_t>(m)].scalar_params[2];
            }
        }
        return 0.0f;
    }

    float emissivity(std::int32_t g) const {
        const std::vector<float>& overrides = scene.primitive_emissivities();
        if (!overrides.empty() && g >= 0 && static_cast<std::size_t>(g) < overrides.size()) {
            return overrides[static_cast<std::size_t>(g)];
        }
        return default_emissivity;
    }

    // Sun reflected by the albedo a off the face of hit primitive g that a ray
    // along `direction` meets, when that face is the lit one and its centroid
    // sees the sun; an opaque face lit from behind sends nothing.
    float reflected_sun(std::int32_t g, float a, float3 direction) const {
        const backend::PrimitiveGeometry& hit = primitives[static_cast<std::size_t>(g)];
        // The cosine is taken for the face the ray meets: a ray travelling along the normal meets
        // the back face, so the sign flips. A zero, negative or NaN cosine means the sun is behind
        // that face.
        const float c = met_face_sun_cosine(hit.normal, direction, sun_direction);
        if (!(c > 0.0f)) {
            return 0.0f;
        }
        // Shadow is tested once from the centroid, not from the ray's hit point, so the whole face
        // counts as lit or as shaded.
        const float3 centroid = (1.0f / 3.0f) * (hit.vertex0 + hit.vertex1 + hit.vertex2);
        if (scene.trace_shadow(offset_ray_origin(centroid, hit.normal, sun_direction), sun_direction, ray_t_max)) {
            return 0.0f;
        }
        // A Lambertian face of albedo a under irradiance sun·c reflects radiance a·sun·c/π. E.g. a
        // 0.2, sun 1000 and c 0.5 give about 31.8.
        return a * inv_pi_f * *sun * c;
    }

    // Radiance reaching origin along direction: the sky on a miss, otherwise what the hit face
    // sends back.
    float incoming(float3 origin, float3 direction) const {
        const backend::RayHit hit = scene.trace_ray(origin, direction, ray_t_min, ray_t_max);
        const bool longwave = band_type == energy_balance_longwave;
        if (!hit.hit) {
            return longwave ? sky_lw : sky_diffuse;
        }
        const std::int32_t g = hit.global_primitive_id;
        if (longwave) {
            const float t = temperature(g);
            // Zero, negative or NaN temperatures emit nothing.
            if (!(t > 0.0f)) {
                return 0.0f;
            }
            // Grey-body emission spread over the hemisphere as radiance, hence the division by π.
            return emissivity(g) * stefan_boltzmann * t * t * t * t * inv_pi_f;
        }
        // Shortwave reflection needs an albedo for the hit primitive; without one the hit surface
        // sends nothing.
        if (g < 0 || albedos == nullptr || g >= n_primitives()) {
            return 0.0f;
        }
        const float a = albedos[g];
        if (!(a > 0.0f)) {
            return 0.0f;
        }
        // The hit face is taken to see the same uniform sky radiance, so it reflects a times it;
        // no further bounce is followed.
        float radiance = a * sky_diffuse;
        if (sun != nullptr) {
            radiance += reflected_sun(g, a, direction);
        }
        return radiance;
    }

    // Direct sun on the face with normal n whose sample origin is origin.
    float direct_sun(float3 n, float3 origin) const {
        // Only band_type 0 gets direct sun here; other non-longwave values still get sky and
        // reflected light through incoming.
        if (band_type != energy_balance_shortwave || sun == nullptr) {
            return 0.0f;
        }
        const float c = dot(n, sun_direction);
        if (!(c > 0.0f) || scene.trace_shadow(origin, sun_direction, ray_t_max)) {
            return 0.0f;
        }
        // Added on every sample, so it is divided by n_samples to sum to c·sun. E.g. sun 800, c
        // 0.5 and 4 samples give 100 each, 400 in all; shadowing is tested per sample point.
        return c * *sun / static_cast<float>(n_samples);
    }

    void run_worker(std::int32_t t, WorkItems& items, std::vector<float>& upper, std::vector<float>& lower) const {
        // Every face this worker takes draws from the worker's stream, so a face's samples depend
        // on which worker took it as well as on p and s.
        const std::uint64_t stream = face_sample_stream(t);
        std::int32_t p = 0;
        while (items.next(p)) {
            const backend::PrimitiveGeometry& prim = primitives[static_cast<std::size_t>(p)];
            const float3 n = prim.normal;
            // Summed here in double and stored once: a float sum stops growing
            // once it is about 2^24 samples, and neighbouring faces of other
            // workers share the result's cache lines.
            double up = 0.0;
            double low = 0.0;
            for (std::int32_t s = 0; s < n_samples; ++s) {
                // On a stop the face in hand is never written and keeps its initial zero, and this
                // worker takes no more faces.
                if (worker_stopped_at(s)) {
                    return;
                }
                FaceSample sample = draw_face_sample(prim, p, s, stream);
                const float3 up_origin = offset_along(sample.point, n);
                up += incoming(up_origin, sample.up_direction) * weight;
                up += direct_sun(n, up_origin);
                if (two_sided) {
                    const float3 down = -n;
                    // Continues the sample's generator after the point and the upper direction.
                    const float3 down_dir = sample_cosine_direction(down, sample.rng);
                    const float3 down_origin = offset_along(sample.point, down);
                    low += incoming(down_origin, down_dir) * weight;
                    low += direct_sun(down, down_origin);
                }
            }
            upper[p] = static_cast<float>(up);
            if (two_sided) {
                // lower is only sized when two_sided, so it must not be written otherwise.
                lower[p] = static_cast<float>(low);
            }
        }
    }
};

}  // namespace

EnergyBalanceResult render_energy_balance(const EmbreeSceneManager& scene, std::int32_t n_samples,
                                          std::int32_t /*max_depth*/, std::int32_t band_type,
                                          const float* sun_irradiance, const float* sky_diffuse_radiance,
                                          float sky_lw_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z,
                                          bool two_sided, const float* sw_albedos, const float* /*sw_reflectance*/,
                                          const float* /*sw_back_reflectance*/,
                                          const float* /*sw_transmittance*/, std::int32_t num_threads) {
    const SceneRenderScope rendering(scene);
    if (!scene.is_built()) {
        scene.check_traced_geometry();
        throw std::runtime_error("Embree: build the scene before energy-balance transport");
    }
    const std::int32_t n_prim = scene.n_primitives();
    EnergyBalanceResult result;
    // A negative primitive count is treated as zero so assign gets a valid size.
    const std::size_t count = n_prim > 0 ? static_cast<std::size_t>(n_prim) : 0;
    result.top.assign(count, 0.0f);
    if (two_sided) {
        result.bot.assign(count, 0.0f);
    }
    if (n_prim <= 0) {
        return result;
    }
    const std::int32_t workers = resolve_worker_count(num_threads);
    // Held here for the threads' lifetime, because EnergyBalanceCall keeps only references.
    const std::vector<backend::PrimitiveGeometry> primitives = scene.primitive_geometry();
    const std::vector<std::int32_t> material_ids =
        band_type == energy_balance_longwave ? scene.primitive_material_ids() : std::vector<std::int32_t>{};
    // A zero or negative irradiance counts as no sun, so direct_sun and reflected_sun skip their
    // shadow rays.
    const bool has_sun = sun_irradiance != nullptr && *sun_irradiance > 0.0f;
    const EnergyBalanceCall call{scene,
                                 primitives,
                                 material_ids,
                                 n_samples,
                                 band_type,
                                 has_sun ? sun_irradiance : nullptr,
                                 sky_diffuse_radiance != nullptr ? *sky_diffuse_radiance : 0.0f,
                                 sky_lw_radiance,
                                 normalize(float3{sun_dir_x, sun_dir_y, sun_dir_z}),
                                 two_sided,
                                 sw_albedos,
                                 pi_f / static_cast<float>(n_samples)};
    // A primitive's values are written only by the worker that took it, so the
    // workers share the result arrays without copies or locks.
    WorkItems items(call.n_primitives());
    // The lambda captures call, items and result by reference; each worker passes its own index t.
    run_worker_threads(workers, [&](std::int32_t t) { call.run_worker(t, items, result.top, result.bot); });
    return result;
}

}  // namespace vora::embree
