/*
 * Runs turbid leaf reverse ray transport on the Embree scene. EmbreeLeafScene adapts the scene
 * manager, its turbid media table and its sky to the interface the shared LeafTransport walk
 * traces. leaf_call copies the parameters into a LeafTransportCall. run_turbid_leaf_rrt_cpu
 * allocates zeroed, band-major outputs, hands samples to worker threads through a shared
 * WorkItems, and lets each worker trace ray pairs and store its own samples' sums. Two further
 * entry points reuse the same adaptor to trace one path or one sun transmittance.
 */
#include "cpu/turbid_leaf_transport.h"

#include <algorithm>
#include <stdexcept>

#include "core/worker_threads.h"
#include "cpu/scene_sky.h"
#include "cpu/turbid_media_queries.h"
#include "physics/turbid_leaf_walk.h"

namespace vora::embree {
namespace {

// The Embree scene as the shared leaf walk traces it.
struct EmbreeLeafScene {
    // Held by reference, so the scene must outlive the adaptor and any transport built on it.
    const EmbreeSceneManager& scene;
    // Resolved once per call by leaf_scene and left empty when the call supplies its own sky.
    SceneSky scene_sky;

    backend::RayHit trace_ray(float3 o, float3 d, float t_min, float t_max, const TurbidSkip* skip,
                              TurbidPassage* passage) const {
        return scene.trace_ray(o, d, t_min, t_max, skip, passage);
    }
    bool crossing_leaves(const backend::RayHit& hit, std::int32_t medium) const {
        return turbid_media_table(scene).leaves(hit, medium);
    }
    bool enters_nothing(const backend::RayHit& hit, float3 d, std::int32_t medium,
                        const ActiveTurbidMedia& media) const {
        return turbid_media_table(scene).enters_nothing(hit, d, medium, media);
    }
    void leave_passed_boxes(ActiveTurbidMedia& media, const backend::RayHit& hit, float3 d) const {
        turbid_media_table(scene).leave_passed_boxes(media, hit, d);
    }
    bool cross_lattice(ActiveTurbidMedia& media, const backend::RayHit& hit, std::int32_t medium) const {
        return turbid_media_table(scene).cross_lattice(media, hit, medium, instance_count());
    }
    bool clear_exit(std::int32_t instance) const { return turbid_media_table(scene).clear_exit(instance); }
    // Whether a ray from o along d, inside clear-exit instance, surely leaves
    // its box by t_max: the walk's query then passes its faces.
    bool passes(std::int32_t instance, float3 o, float3 d, float t_max) const {
        // Six floats per instance: the three minimum faces, then the three maximum faces.
        const std::vector<float>& boxes = scene.instance_exit_boxes();
        const float* box = boxes.data() + 6 * static_cast<std::size_t>(instance);
        const float origin[3] = {o.x, o.y, o.z};
        const float direction[3] = {d.x, d.y, d.z};
        float exit = t_max;
        for (int a = 0; a < 3; ++a) {
            if (direction[a] != 0.0f) {
                // Slab exit per axis: a positive direction meets the maximum face and a negative
                // one the minimum face; zero components are skipped. Example: x range [0,2], o.x
                // 1, d.x 1 gives exit 1, which is below t_max 5, so the ray passes.
                exit = std::min(exit, ((direction[a] > 0.0f ? box[3 + a] : box[a]) - origin[a]) / direction[a]);
            }
        }
        return exit < t_max;
    }
    bool clear_departure(std::int32_t instance) const { return turbid_media_table(scene).clear_departure(instance); }
    std::int32_t medium_count() const { return scene.num_optical_turbid_media(); }
    const OpticalTurbidMediumData& medium(std::int32_t m) const {
        return scene.optical_turbid_media()[static_cast<std::size_t>(m)];
    }
    std::int32_t medium_of(std::int32_t material_id) const {
        return medium_of_material(scene.material_medium_ids(), material_id);
    }
    std::int32_t material_count() const { return static_cast<std::int32_t>(scene.materials().size()); }
    const MaterialData& material(std::int32_t id) const { return scene.materials()[static_cast<std::size_t>(id)]; }
    bool has_spectral() const { return !scene.spectral_params().empty(); }
    float spectral(std::int64_t index) const {
        const std::vector<float>& values = scene.spectral_params();
        // Out-of-range spectral indices read as zero instead of failing.
        if (index < 0 || static_cast<std::uint64_t>(index) >= values.size()) {
            return 0.0f;
        }
        return values[static_cast<std::size_t>(index)];
    }
    std::int32_t instance_count() const { return scene.num_instances(); }
    bool primitive_temperature(std::int32_t g, float& t) const {
        return element(scene.primitive_temperatures(), g, t);
    }
    bool primitive_emissivity(std::int32_t g, float& e) const { return element(scene.primitive_emissivities(), g, e); }
    float sky(float3 d, std::int32_t band) const { return scene_sky.radiance(d, band); }

    // Returns false and leaves out unchanged when g is out of range.
    static bool element(const std::vector<float>& values, std::int32_t g, float& out) {
        if (g < 0 || static_cast<std::size_t>(g) >= values.size()) {
            return false;
        }
        out = values[static_cast<std::size_t>(g)];
        return true;
    }
};

LeafTransportCall leaf_call(const TurbidLeafRRTParams& p) {
    LeafTransportCall call;
    call.n_bands = p.n_bands;
    call.max_depth = p.max_depth;
    call.thermal_mode = p.thermal_mode;
    call.sun_irradiance = p.sun_irradiance;
    call.sky_diffuse_radiance = p.sky_diffuse_radiance;
    call.sky_directional_table = p.sky_directional_table;
    call.medium_reflectance = p.medium_reflectance;
    call.medium_back_reflectance = p.medium_back_reflectance;
    call.medium_transmittance = p.medium_transmittance;
    call.instance_lw_radiance = p.instance_lw_radiance;
    call.instance_emissivity = p.instance_emissivity;
    // The sun direction is normalized here, so callers may pass any non-zero length.
    call.sun = normalize(p.sun_direction);
    return call;
}

// The scene sky is resolved only when the call brings no sky of its own.
EmbreeLeafScene leaf_scene(const EmbreeSceneManager& scene, const TurbidLeafRRTParams& p) {
    return EmbreeLeafScene{scene, p.sky_directional_table != nullptr || p.sky_diffuse_radiance != nullptr
                                      ? SceneSky{}
                                      : resolve_scene_sky(scene, p.n_bands)};
}

// Samples are handed out once each, so every worker writes the entries of its
// own samples straight into the shared result.
void leaf_rrt_worker(const LeafTransport<EmbreeLeafScene>& transport, const TurbidLeafRRTParams& params,
                     WorkItems& items, TurbidLeafRRTResult& out) {
    // Used as the band stride of the band-major outputs.
    const std::int32_t n = params.n_leaf_samples;
    const std::uint32_t stream_key = leaf_stream_key(params.seed);
    std::int32_t s = 0;
    while (items.next(s)) {
        const std::size_t at = 3 * static_cast<std::size_t>(s);
        const float3 p{params.positions[at], params.positions[at + 1], params.positions[at + 2]};
        const float3 normal = normalize(float3{params.normals[at], params.normals[at + 1], params.normals[at + 2]});
        const ActiveTurbidMedia media =
            initial_leaf_media(params.active_medium_offsets, params.active_medium_ids, params.active_instance_ids,
                               params.medium_ids, params.instance_ids, s);
        const std::int32_t rays = params.rays_per_sample;
        // Samples with no rays keep their zeroed outputs.
        if (rays <= 0) {
            continue;
        }
        for (std::int32_t b = 0; b < params.n_bands; ++b) {
            // Band-major index b·n + s. Example: n 4, band 1, sample 2 gives 6.
            const std::size_t idx = static_cast<std::size_t>(b) * static_cast<std::size_t>(n) +
                                    static_cast<std::size_t>(s);
            // Summed here and stored once: neighbouring samples of other
            // workers share the result's cache lines.
            float top = 0.0f;
            float bottom = 0.0f;
            float direct_top = 0.0f;
            float direct_bottom = 0.0f;
            // Starts from the stored p_sun, zero until band 0 of this sample writes it.
            float sunlit = out.p_sun[static_cast<std::size_t>(s)];
            for (std::int32_t r = 0; r < rays; ++r) {
                if (worker_stopped_at(r)) {
                    // Returns without storing the partial sums of the current band.
                    return;
                }
                const LeafRayContribution c = transport.trace_ray_pair(p, normal, media, s, b, r, rays, stream_key);
                top += c.top;
                bottom += c.bottom;
                if (!c.has_sun) {
                    continue;
                }
                if (c.sun_on_top) {
                    top += c.sun_total;
                    // The sun's total always counts toward the lit side, while its direct part
                    // counts only when sun_met is false.
                    if (!c.sun_met) {
                        direct_top += c.sun_direct;
                    }
                } else {
                    bottom += c.sun_total;
                    if (!c.sun_met) {
                        direct_bottom += c.sun_direct;
                    }
                }
                if (b == 0) {
                    // Only band 0 sets p_sun, and the last ray that carries sun gives the value
                    // kept.
                    sunlit = c.sun_met ? 0.0f : c.sun_medium_transmittance;
                }
            }
            out.p_sun[static_cast<std::size_t>(s)] = sunlit;
            out.top[idx] = top;
            out.bottom[idx] = bottom;
            out.direct_top[idx] = direct_top;
            out.direct_bottom[idx] = direct_bottom;
        }
    }
}

}  // namespace

TurbidLeafRRTResult run_turbid_leaf_rrt_cpu(const EmbreeSceneManager& scene, const TurbidLeafRRTParams& params) {
    // The render scope is held for the whole run, including the worker threads.
    const SceneRenderScope rendering(scene);
    if (!scene.is_built()) {
        // The traced geometry is checked before the unbuilt scene is rejected.
        scene.check_traced_geometry();
        throw std::runtime_error("Embree: build the scene before turbid leaf reverse transport");
    }
    const std::int32_t n = params.n_leaf_samples;
    const std::int32_t nb = params.n_bands;
    // Negative counts are clamped to zero sizes, so the outputs are sized consistently.
    const std::size_t samples = n > 0 ? static_cast<std::size_t>(n) : 0;
    const std::size_t values = nb > 0 ? samples * static_cast<std::size_t>(nb) : 0;
    TurbidLeafRRTResult result;
    result.top.assign(values, 0.0f);
    result.bottom.assign(values, 0.0f);
    result.direct_top.assign(values, 0.0f);
    result.direct_bottom.assign(values, 0.0f);
    result.p_sun.assign(samples, 0.0f);
    // Empty or bandless runs return the zeroed buffers without starting workers.
    if (n <= 0 || nb <= 0) {
        return result;
    }
    const EmbreeLeafScene leaf = leaf_scene(scene, params);
    const LeafTransport<EmbreeLeafScene> transport{leaf, leaf_call(params)};
    WorkItems items(params.n_leaf_samples);
    // Every worker shares transport, params, items and result; result holds disjoint per-sample
    // entries.
    run_worker_threads(resolve_worker_count(0),
                       [&](std::int32_t) { leaf_rrt_worker(transport, params, items, result); });
    return result;
}

float leaf_rrt_trace_path(const EmbreeSceneManager& scene, std::int32_t band, const TurbidLeafRRTParams& params,
                          RNG& rng, float3 origin, float3 direction, ActiveTurbidMedia media) {
    const EmbreeLeafScene leaf = leaf_scene(scene, params);
    // One path with the caller's RNG, using the scene sky unless the parameters bring one.
    return LeafTransport<EmbreeLeafScene>{leaf, leaf_call(params)}.trace_path(band, rng, origin, direction, media);
}

void leaf_rrt_sun_transmittance(const EmbreeSceneManager& scene, float3 origin, const float3& sun,
                                const TurbidLeafRRTParams& params, std::int32_t band, float& medium_transmittance,
                                float& surface_transmittance, ActiveTurbidMedia media, bool& surface_met) {
    const EmbreeLeafScene leaf = leaf_scene(scene, params);
    LeafTransportCall call = leaf_call(params);
    // The caller's sun replaces the normalized direction from the parameters and is used as given.
    call.sun = sun;
    LeafTransport<EmbreeLeafScene>{leaf, call}.sun_transmittance(origin, -1, -1, band, medium_transmittance,
                                                                 surface_transmittance, media, surface_met, true);
}

}  // namespace vora::embree
