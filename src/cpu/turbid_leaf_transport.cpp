#include "cpu/turbid_leaf_transport.h"

#include <math.h>

#include <algorithm>
#include <cfloat>
#include <stdexcept>

#include "physics/cosine_direction.h"
#include "physics/leaf_normal_sampling.h"
#include "physics/planck.h"
#include "cpu/scene_sky.h"
#include "physics/sky_radiance.h"
#include "physics/turbid_membership.h"
#include "cpu/worker_threads.h"

namespace vora::embree {
namespace {

constexpr float ray_t_min = 1e-4f;
constexpr float ray_t_max = 1e30f;
constexpr float miss_distance = 1e16f;
constexpr float leaf_offset = 2e-4f;
constexpr int max_march_steps = 128;
constexpr float negligible_transmittance = 1e-6f;
constexpr float default_leaf_emissivity = 0.98f;
constexpr float default_leaf_reflectance = 0.01999998f;

struct LeafOptics {
    float rho = 0.0f;
    float tau = 0.0f;
    float alpha = 1.0f;
};

// What every walk and sun march of one call reads besides the scene.
struct TransportContext {
    const EmbreeSceneManager& scene;
    const TurbidLeafRRTParams& params;
    float3 sun;
    SceneSky scene_sky;

    TransportContext(const EmbreeSceneManager& s, const TurbidLeafRRTParams& p)
        : scene(s),
          params(p),
          sun(normalize(p.sun_direction)),
          scene_sky(p.sky_directional_table != nullptr || p.sky_diffuse_radiance != nullptr
                        ? SceneSky{}
                        : resolve_scene_sky(s, p.n_bands)) {}

    bool has_medium(std::int32_t m) const {
        return m >= 0 && m < scene.num_optical_turbid_media();
    }

    float extinction(const ActiveTurbidMedia& media, float3 d, float* per_member) const {
        float sigma = 0.0f;
        for (std::int32_t i = 0; i < media.count; ++i) {
            const std::int32_t m = media.medium_id[i];
            const float member =
                has_medium(m) ? optical_turbid_extinction(scene.optical_turbid_media()[static_cast<std::size_t>(m)], d.z)
                              : 0.0f;
            if (per_member != nullptr) {
                per_member[i] = member;
            }
            sigma += member;
        }
        return sigma;
    }

    float spectral(std::int64_t index) const {
        const std::vector<float>& values = scene.spectral_params();
        if (index < 0 || static_cast<std::uint64_t>(index) >= values.size()) {
            return 0.0f;
        }
        return values[static_cast<std::size_t>(index)];
    }

    LeafOptics surface_optics(const backend::RayHit& hit, float3 d, std::int32_t band) const {
        LeafOptics optics;
        const std::int32_t id = hit.material_id;
        if (id < 0 || static_cast<std::size_t>(id) >= scene.materials().size()) {
            return optics;
        }
        const MaterialData& material = scene.materials()[static_cast<std::size_t>(id)];
        const bool spectral_material = !scene.spectral_params().empty() && material.param_offset >= 0;
        const std::int64_t nb = params.n_bands;
        const std::int64_t i = static_cast<std::int64_t>(material.param_offset) + band;
        if (material.type == MaterialType::Diffuse) {
            optics.rho = std::clamp(spectral_material ? spectral(i) : material.scalar_params[0], 0.0f, 1.0f);
        } else if (material.type == MaterialType::DiffuseTransmitting) {
            const bool back_face = dot(hit.normal, d) > 0.0f;
            const float front = spectral_material ? spectral(back_face ? i + nb : i) : material.scalar_params[0];
            optics.rho = std::clamp(front, 0.0f, 1.0f);
            const float p2 = spectral_material ? spectral(i + 2 * nb) : material.scalar_params[1];
            optics.tau = std::min(1.0f - optics.rho, std::max(p2, 0.0f));
        } else {
            return optics;
        }
        optics.alpha = std::max((1.0f - optics.rho) - optics.tau, 0.0f);
        return optics;
    }

    bool instance_known(std::int32_t instance) const {
        return instance >= 0 && instance < scene.num_instances();
    }

    // Emission of a surface hit in thermal mode, added to acc; returns the optics.
    LeafOptics surface_emission(const backend::RayHit& hit, float& acc) const {
        const std::int32_t instance = hit.instance_id;
        const auto slot = static_cast<std::size_t>(instance);
        float eps = default_leaf_emissivity;
        if (params.instance_emissivity != nullptr && instance_known(instance)) {
            eps = std::clamp(params.instance_emissivity[slot], 0.0f, 1.0f);
        }
        const bool has_instance_value = params.instance_lw_radiance != nullptr && instance_known(instance);
        const float instance_value = has_instance_value ? params.instance_lw_radiance[slot] : 0.0f;
        const std::int32_t g = hit.global_primitive_id;
        const std::vector<float>& temperatures = scene.primitive_temperatures();
        const std::vector<float>& emissivities = scene.primitive_emissivities();
        float emitted = instance_value;
        if (!(has_instance_value && instance_value > 0.0f) && g >= 0 &&
            static_cast<std::size_t>(g) < temperatures.size()) {
            const float t = temperatures[static_cast<std::size_t>(g)];
            if (static_cast<std::size_t>(g) < emissivities.size()) {
                eps = emissivities[static_cast<std::size_t>(g)];
            }
            emitted = stefan_boltzmann * eps * t * t * t * t / pi_f;
        }
        acc += emitted;
        return LeafOptics{1.0f - eps, 0.0f, eps};
    }

    LeafOptics medium_emission(std::int32_t instance, float& acc) const {
        const auto slot = static_cast<std::size_t>(instance);
        LeafOptics optics{default_leaf_reflectance, 0.0f, default_leaf_emissivity};
        if (params.instance_emissivity != nullptr && instance_known(instance)) {
            const float eps = std::clamp(params.instance_emissivity[slot], 0.0f, 1.0f);
            optics = LeafOptics{1.0f - eps, 0.0f, eps};
        }
        if (params.instance_lw_radiance != nullptr && instance_known(instance)) {
            acc += params.instance_lw_radiance[slot];
        }
        return optics;
    }

    LeafOptics leaf_optics(std::int32_t medium, bool lower_face, std::int32_t band) const {
        if (params.medium_reflectance == nullptr || params.medium_back_reflectance == nullptr ||
            params.medium_transmittance == nullptr) {
            return LeafOptics{};
        }
        const std::size_t j = static_cast<std::size_t>(medium) * static_cast<std::size_t>(params.n_bands) +
                              static_cast<std::size_t>(band);
        LeafOptics optics;
        const float r = lower_face ? params.medium_back_reflectance[j] : params.medium_reflectance[j];
        optics.rho = std::clamp(r, 0.0f, 1.0f);
        optics.tau = std::min(1.0f - optics.rho, std::max(params.medium_transmittance[j], 0.0f));
        optics.alpha = std::max((1.0f - optics.rho) - optics.tau, 0.0f);
        return optics;
    }

    float sky(std::int32_t band, float3 d) const {
        if (params.sky_directional_table != nullptr) {
            return static_cast<float>(directional_sky_radiance(params.sky_directional_table, 512 * band, d, 0));
        }
        if (params.sky_diffuse_radiance != nullptr) {
            return params.sky_diffuse_radiance[band];
        }
        return scene_sky.radiance(d, band);
    }

    void sun_transmittance(float3 o, std::int32_t band, float& tm, float& ts, ActiveTurbidMedia media,
                           bool& met) const {
        tm = 1.0f;
        ts = 1.0f;
        met = false;
        const std::vector<std::int32_t>& medium_map = scene.material_medium_ids();
        for (int step = 0; step < max_march_steps; ++step) {
            const backend::RayHit hit = scene.trace_ray(o, sun, ray_t_min, ray_t_max);
            if (!hit.hit) {
                return;
            }
            if (media.count > 0) {
                tm *= expf(-extinction(media, sun, nullptr) * hit.t);
                if (tm < negligible_transmittance) {
                    tm = 0.0f;
                    return;
                }
            }
            if (hit.material_id < 0) {
                met = true;
                ts = 0.0f;
                return;
            }
            const std::int32_t medium = medium_of_material(medium_map, hit.material_id);
            if (medium >= 0) {
                if (!toggle_turbid_membership(media, medium, hit.instance_id)) {
                    tm = 0.0f;
                    ts = 0.0f;
                    return;
                }
                o = hit.position + leaf_offset * sun;
                continue;
            }
            met = true;
            const LeafOptics optics = surface_optics(hit, sun, band);
            if (!(optics.tau > 0.0f)) {
                ts = 0.0f;
                return;
            }
            ts *= optics.tau;
            if (ts < negligible_transmittance) {
                ts = 0.0f;
                return;
            }
            o = hit.position + leaf_offset * sun;
        }
        tm = 0.0f;
        ts = 0.0f;
    }

    // Sun scattered at x by a face with facing normal n_f into the walk.
    float sun_estimate(float3 x, float3 n_f, const LeafOptics& optics, std::int32_t band,
                       const ActiveTurbidMedia& media) const {
        if (params.sun_irradiance == nullptr || !(params.sun_irradiance[band] > 0.0f)) {
            return 0.0f;
        }
        const float c = dot(sun, n_f);
        const float k = c < 0.0f ? optics.tau : optics.rho;
        if (!(fabsf(c) > 0.0f) || !(k > 0.0f)) {
            return 0.0f;
        }
        float tm = 0.0f;
        float ts = 0.0f;
        bool met = false;
        sun_transmittance(x + leaf_offset * sun, band, tm, ts, media, met);
        return params.sun_irradiance[band] * (k * inv_pi_f) * fabsf(c) * (tm * ts);
    }

    float trace_path(std::int32_t band, RNG& rng, float3 o, float3 d, ActiveTurbidMedia media) const {
        float acc = 0.0f;
        if (params.max_depth <= 0) {
            return 0.0f;
        }
        const std::vector<std::int32_t>& medium_map = scene.material_medium_ids();
        float member_sigma[max_active_turbid_media];
        for (std::int32_t step = 0; step < params.max_depth; ++step) {
            const backend::RayHit hit = scene.trace_ray(o, d, ray_t_min, ray_t_max);
            const float t = hit.hit ? hit.t : miss_distance;
            float free_path = FLT_MAX;
            float sigma = 0.0f;
            if (media.count > 0) {
                const float u = rng.uniform();
                sigma = extinction(media, d, member_sigma);
                free_path = sigma > 0.0f ? -logf(fmaxf(1.0f - u, 1e-7f)) / sigma : FLT_MAX;
            }
            LeafOptics optics;
            float3 x;
            float3 n_f;
            if (media.count > 0 && t > free_path) {
                x = o + free_path * d;
                float target = sigma * std::clamp(rng.uniform(), 0.0f, 0.99999994f);
                std::int32_t chosen = media.count - 1;
                for (std::int32_t i = 0; i < media.count; ++i) {
                    target -= member_sigma[i];
                    if (target <= 0.0f) {
                        chosen = i;
                        break;
                    }
                }
                const std::int32_t medium = media.medium_id[chosen];
                // A member outside the medium table has no leaves to scatter from.
                if (!has_medium(medium)) {
                    return acc;
                }
                const OpticalTurbidMediumData& record = scene.optical_turbid_media()[static_cast<std::size_t>(medium)];
                const float3 n_leaf = sample_met_leaf_normal(record.leaf_angle_type, d, rng);
                const bool lower_face = dot(-d, n_leaf) < 0.0f;
                n_f = lower_face ? -n_leaf : n_leaf;
                optics = params.thermal_mode ? medium_emission(media.instance_id[chosen], acc)
                                             : leaf_optics(medium, lower_face, band);
            } else if (!hit.hit) {
                return acc + sky(band, d);
            } else {
                x = o + t * d;
                const std::int32_t medium = medium_of_material(medium_map, hit.material_id);
                if (medium >= 0) {
                    if (!toggle_turbid_membership(media, medium, hit.instance_id)) {
                        return acc;
                    }
                    o = x + leaf_offset * d;
                    continue;
                }
                n_f = dot(hit.normal, -d) < 0.0f ? -hit.normal : hit.normal;
                optics = params.thermal_mode ? surface_emission(hit, acc) : surface_optics(hit, d, band);
            }
            acc += sun_estimate(x, n_f, optics, band, media);
            const float u = rng.uniform();
            if (u < optics.alpha) {
                return acc;
            }
            d = sample_cosine_direction(u < optics.alpha + optics.rho ? n_f : -n_f, rng);
            o = x + leaf_offset * d;
        }
        return acc;
    }
};

ActiveTurbidMedia initial_media(const TurbidLeafRRTParams& params, std::int32_t s) {
    ActiveTurbidMedia media;
    const auto i = static_cast<std::size_t>(s);
    if (params.active_medium_offsets != nullptr && params.active_medium_ids != nullptr &&
        params.active_instance_ids != nullptr && params.active_medium_offsets[i] < params.active_medium_offsets[i + 1]) {
        const std::int32_t first = params.active_medium_offsets[i];
        const std::int32_t count = std::min(params.active_medium_offsets[i + 1] - first, max_active_turbid_media);
        for (std::int32_t k = 0; k < count; ++k) {
            media.medium_id[k] = params.active_medium_ids[first + k];
            media.instance_id[k] = params.active_instance_ids[first + k];
        }
        media.count = count;
    } else if (params.medium_ids != nullptr && params.medium_ids[i] >= 0) {
        media.medium_id[0] = params.medium_ids[i];
        media.instance_id[0] = params.instance_ids != nullptr ? params.instance_ids[i] : -1;
        media.count = 1;
    }
    return media;
}

// Samples are handed out once each, so every worker writes the entries of its
// own samples straight into the shared result.
void leaf_rrt_worker(const TransportContext& context, WorkItems& items, TurbidLeafRRTResult& out) {
    const TurbidLeafRRTParams& params = context.params;
    const std::int32_t n = params.n_leaf_samples;
    std::int32_t s = 0;
    while (items.next(s)) {
        const std::size_t at = 3 * static_cast<std::size_t>(s);
        const float3 p{params.positions[at], params.positions[at + 1], params.positions[at + 2]};
        const float3 normal = normalize(float3{params.normals[at], params.normals[at + 1], params.normals[at + 2]});
        const ActiveTurbidMedia media = initial_media(params, s);
        const std::int32_t rays = params.rays_per_sample;
        if (rays <= 0) {
            continue;
        }
        const float scale = pi_f / static_cast<float>(rays);
        for (std::int32_t b = 0; b < params.n_bands; ++b) {
            const std::size_t idx = static_cast<std::size_t>(b) * static_cast<std::size_t>(n) +
                                    static_cast<std::size_t>(s);
            for (std::int32_t r = 0; r < rays; ++r) {
                RNG rng;
                const std::uint64_t state = (static_cast<std::uint64_t>(r) +
                                             1000003ull * static_cast<std::uint64_t>(static_cast<std::int64_t>(s)) +
                                             9176ull * static_cast<std::uint64_t>(static_cast<std::int64_t>(b))) ^
                                            params.seed;
                // The stream follows the sample, never the worker that took it.
                rng.seed(state, 7919ull * static_cast<std::uint64_t>(s) + 17ull);
                const float3 up = sample_cosine_direction(normal, rng);
                out.top[idx] += scale * context.trace_path(b, rng, p + leaf_offset * up, up, media);
                const float3 down = sample_cosine_direction(-normal, rng);
                out.bottom[idx] += scale * context.trace_path(b, rng, p + leaf_offset * down, down, media);
                if (r != 0 || params.sun_irradiance == nullptr || !(params.sun_irradiance[b] > 0.0f)) {
                    continue;
                }
                float tm = 0.0f;
                float ts = 0.0f;
                bool met = false;
                context.sun_transmittance(p + leaf_offset * context.sun, b, tm, ts, media, met);
                const float c = dot(context.sun, normal);
                const float direct = fabsf(c) * params.sun_irradiance[b] * ts;
                const float total = direct * tm;
                if (c >= 0.0f) {
                    out.top[idx] += total;
                    if (!met) {
                        out.direct_top[idx] += direct;
                    }
                } else {
                    out.bottom[idx] += total;
                    if (!met) {
                        out.direct_bottom[idx] += direct;
                    }
                }
                if (b == 0) {
                    out.p_sun[static_cast<std::size_t>(s)] = met ? 0.0f : tm;
                }
            }
        }
    }
}

}  // namespace

TurbidLeafRRTResult run_turbid_leaf_rrt_cpu(const EmbreeSceneManager& scene, const TurbidLeafRRTParams& params) {
    const SceneRenderScope rendering(scene);
    if (!scene.is_built()) {
        throw std::runtime_error("Embree: build the scene before turbid leaf reverse transport");
    }
    const std::int32_t n = params.n_leaf_samples;
    const std::int32_t nb = params.n_bands;
    const std::size_t samples = n > 0 ? static_cast<std::size_t>(n) : 0;
    const std::size_t values = nb > 0 ? samples * static_cast<std::size_t>(nb) : 0;
    TurbidLeafRRTResult result;
    result.top.assign(values, 0.0f);
    result.bottom.assign(values, 0.0f);
    result.direct_top.assign(values, 0.0f);
    result.direct_bottom.assign(values, 0.0f);
    result.p_sun.assign(samples, 0.0f);
    if (n <= 0 || nb <= 0) {
        return result;
    }
    const TransportContext context(scene, params);
    WorkItems items(params.n_leaf_samples);
    run_worker_threads(resolve_worker_count(0), [&](std::int32_t) { leaf_rrt_worker(context, items, result); });
    return result;
}

float leaf_rrt_trace_path(const EmbreeSceneManager& scene, std::int32_t band, const TurbidLeafRRTParams& params,
                          RNG& rng, float3 origin, float3 direction, ActiveTurbidMedia media) {
    return TransportContext(scene, params).trace_path(band, rng, origin, direction, media);
}

void leaf_rrt_sun_transmittance(const EmbreeSceneManager& scene, float3 origin, const float3& sun,
                                const TurbidLeafRRTParams& params, std::int32_t band, float& medium_transmittance,
                                float& surface_transmittance, ActiveTurbidMedia media, bool& surface_met) {
    TransportContext context(scene, params);
    context.sun = sun;
    context.sun_transmittance(origin, band, medium_transmittance, surface_transmittance, media, surface_met);
}

}  // namespace vora::embree
