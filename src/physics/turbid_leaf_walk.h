#pragma once

// Reverse transport to one virtual leaf inside the optical turbid media,
// shared by the CPU renderer and the GPU ray program: random walks from the
// leaf's two faces through media and surfaces, with the sun added at every
// event, and the straight sun march that gives the direct part and the
// sunlit probability.
//
// Scene supplies trace_ray(origin, direction, t_min, t_max, skip, passage) ->
// backend::RayHit (the closest hit skip does not exclude, with position and
// the normal facing the ray; a scene may pass the faces of passage's instance,
// setting *passage.exit to the nearest or to no hit, else it leaves it be),
// medium_count(), medium(m), medium_of(material_id)
// (-1 for a plain surface), crossing_leaves(hit, medium) (the crossing of a
// boundary of medium leaves it), enters_nothing(hit, d, medium, media) and
// leave_passed_boxes(media, hit, d) and cross_lattice(media, hit, medium)
// (TurbidMediaTable's),
// clear_exit(instance), clear_departure(instance),
// passes(instance, origin, direction, t_max) (whether a query inside an
// instance with clear exits is to pass its faces: the ray surely leaves it
// by t_max), material_count(),
// material(id), has_spectral(), spectral(index) (0 outside the array),
// instance_count(), primitive_temperature(g, t) and primitive_emissivity(g,
// e) (false when the scene has none for g), and sky(direction, band), the
// scene's own sky when the call brings none.

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "physics/bsdf.h"
#include "physics/cosine_direction.h"
#include "physics/hemisphere_sampling.h"
#include "physics/leaf_normal_sampling.h"
#include "physics/optical_turbid_medium.h"
#include "physics/planck.h"
#include "physics/rng.h"
#include "physics/scene_records.h"
#include "physics/sky_radiance.h"
#include "physics/turbid_lattice.h"
#include "physics/turbid_membership.h"
#include "physics/vector_math.h"
#include "platform/portability.h"

namespace vora::embree {

// What one transport call brings besides the scene; null pointers are absent.
struct LeafTransportCall {
    int32_t n_bands = 0;
    int32_t max_depth = 0;
    bool thermal_mode = false;
    const float* sun_irradiance = nullptr;           // n_bands
    const float* sky_diffuse_radiance = nullptr;     // n_bands
    const float* sky_directional_table = nullptr;    // n_bands x 16 x 32
    const float* medium_reflectance = nullptr;       // [medium][band]
    const float* medium_back_reflectance = nullptr;  // [medium][band]
    const float* medium_transmittance = nullptr;     // [medium][band]
    const float* instance_lw_radiance = nullptr;     // per scene instance
    const float* instance_emissivity = nullptr;      // per scene instance
    float3 sun{0.0f, 0.0f, 1.0f};                    // unit
};

struct LeafOptics {
    float rho = 0.0f;
    float tau = 0.0f;
    float alpha = 1.0f;
};

// What one ray of one sample and band adds: the two walks, already scaled,
// and (first ray only, with sun) the sun march.
struct LeafRayContribution {
    float top = 0.0f;
    float bottom = 0.0f;
    bool has_sun = false;
    bool sun_on_top = false;
    bool sun_met = false;  // a surface lay on the way to the sun
    float sun_direct = 0.0f;
    float sun_total = 0.0f;
    float sun_medium_transmittance = 0.0f;
};

namespace leaf_walk_detail {

constexpr float ray_t_max = 1e30f;
constexpr float miss_distance = 1e16f;
// An ordinary surface this close to a sample point is the sample's own face.
constexpr float own_face_distance = 2e-4f;
constexpr float negligible_transmittance = 1e-6f;
constexpr float default_leaf_emissivity = 0.98f;
constexpr float default_leaf_reflectance = 0.01999998f;

VORA_HD inline float clamped(float v, float lo, float hi) { return v < lo ? lo : (hi < v ? hi : v); }
VORA_HD inline float smaller(float a, float b) { return b < a ? b : a; }
VORA_HD inline float larger(float a, float b) { return a < b ? b : a; }

}  // namespace leaf_walk_detail

// The 32-bit stream key of a user seed, mixed into every ray's generator
// state: the SplitMix64 output mix with its halves folded, so that any two
// seeds give unrelated streams; seed 0 keeps key 0.
VORA_HD inline uint32_t leaf_stream_key(uint64_t seed) {
    uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z = z ^ (z >> 31);
    return static_cast<uint32_t>(z) ^ static_cast<uint32_t>(z >> 32);
}

// The media acting on sample s: its active list when non-empty, else its own
// medium (with its instance, -1 without instance ids), else none.
VORA_HD inline ActiveTurbidMedia initial_leaf_media(const int32_t* active_offsets, const int32_t* active_medium_ids,
                                                    const int32_t* active_instance_ids, const int32_t* medium_ids,
                                                    const int32_t* instance_ids, int32_t s) {
    ActiveTurbidMedia media;
    if (active_offsets != nullptr && active_medium_ids != nullptr && active_instance_ids != nullptr &&
        active_offsets[s] < active_offsets[s + 1]) {
        const int32_t first = active_offsets[s];
        const int32_t available = active_offsets[s + 1] - first;
        const int32_t count = available < max_active_turbid_media ? available : max_active_turbid_media;
        for (int32_t k = 0; k < count; ++k) {
            media.medium_id[k] = active_medium_ids[first + k];
            media.instance_id[k] = active_instance_ids[first + k];
        }
        media.count = count;
    } else if (medium_ids != nullptr && medium_ids[s] >= 0) {
        media.medium_id[0] = medium_ids[s];
        media.instance_id[0] = instance_ids != nullptr ? instance_ids[s] : -1;
        media.count = 1;
    }
    return media;
}

template <typename Scene>
struct LeafTransport {
    const Scene& scene;
    LeafTransportCall call;

    VORA_HD bool has_medium(int32_t m) const { return m >= 0 && m < scene.medium_count(); }

    VORA_HD float extinction(const ActiveTurbidMedia& media, float3 d, float* per_member) const {
        float sigma = 0.0f;
        for (int32_t i = 0; i < media.count; ++i) {
            const int32_t m = media.medium_id[i];
            const float member = has_medium(m) ? optical_turbid_extinction(scene.medium(m), d.z) : 0.0f;
            if (per_member != nullptr) {
                per_member[i] = member;
            }
            sigma += member;
        }
        return sigma;
    }

    VORA_HD LeafOptics surface_optics(const backend::RayHit& hit, float3 d, int32_t band) const {
        using namespace leaf_walk_detail;
        LeafOptics optics;
        const int32_t id = hit.material_id;
        if (id < 0 || id >= scene.material_count()) {
            return optics;
        }
        const MaterialData& material = scene.material(id);
        const bool spectral_material = scene.has_spectral() && material.param_offset >= 0;
        const int64_t nb = call.n_bands;
        const int64_t i = static_cast<int64_t>(material.param_offset) + band;
        if (material.type == MaterialType::Diffuse) {
            optics.rho = clamped(spectral_material ? scene.spectral(i) : material.scalar_params[0], 0.0f, 1.0f);
        } else if (material.type == MaterialType::RPV) {
            // The albedo for the cosine at which the walk meets the surface:
            // by reciprocity what it sends back along the walk under uniform light.
            float p[4];
            for (int32_t k = 0; k < 4; ++k) {
                p[k] = spectral_material ? scene.spectral(i + k * nb) : material.scalar_params[k];
            }
            optics.rho = clamped(rpv_albedo(p[0], p[1], p[2], p[3], fabsf(dot(hit.normal, d))), 0.0f, 1.0f);
        } else if (material.type == MaterialType::DiffuseTransmitting) {
            const bool back_face = dot(hit.normal, d) > 0.0f;
            const float front = spectral_material ? scene.spectral(back_face ? i + nb : i) : material.scalar_params[0];
            optics.rho = clamped(front, 0.0f, 1.0f);
            const float p2 = spectral_material ? scene.spectral(i + 2 * nb) : material.scalar_params[1];
            optics.tau = smaller(1.0f - optics.rho, larger(p2, 0.0f));
        } else {
            return optics;
        }
        optics.alpha = larger((1.0f - optics.rho) - optics.tau, 0.0f);
        return optics;
    }

    VORA_HD bool instance_known(int32_t instance) const {
        return instance >= 0 && instance < scene.instance_count();
    }

    // Emission of a surface hit in thermal mode, added to acc; returns the optics.
    VORA_HD LeafOptics surface_emission(const backend::RayHit& hit, float& acc) const {
        using namespace leaf_walk_detail;
        const int32_t instance = hit.instance_id;
        float eps = default_leaf_emissivity;
        if (call.instance_emissivity != nullptr && instance_known(instance)) {
            eps = clamped(call.instance_emissivity[instance], 0.0f, 1.0f);
        }
        const bool has_instance_value = call.instance_lw_radiance != nullptr && instance_known(instance);
        const float instance_value = has_instance_value ? call.instance_lw_radiance[instance] : 0.0f;
        float emitted = instance_value;
        float t = 0.0f;
        if (!(has_instance_value && instance_value > 0.0f) && scene.primitive_temperature(hit.global_primitive_id, t)) {
            scene.primitive_emissivity(hit.global_primitive_id, eps);
            emitted = stefan_boltzmann * eps * t * t * t * t / pi_f;
        }
        acc += emitted;
        return LeafOptics{1.0f - eps, 0.0f, eps};
    }

    VORA_HD LeafOptics medium_emission(int32_t instance, float& acc) const {
        using namespace leaf_walk_detail;
        LeafOptics optics{default_leaf_reflectance, 0.0f, default_leaf_emissivity};
        if (call.instance_emissivity != nullptr && instance_known(instance)) {
            const float eps = clamped(call.instance_emissivity[instance], 0.0f, 1.0f);
            optics = LeafOptics{1.0f - eps, 0.0f, eps};
        }
        if (call.instance_lw_radiance != nullptr && instance_known(instance)) {
            acc += call.instance_lw_radiance[instance];
        }
        return optics;
    }

    VORA_HD LeafOptics leaf_optics(int32_t medium, bool lower_face, int32_t band) const {
        using namespace leaf_walk_detail;
        if (call.medium_reflectance == nullptr || call.medium_back_reflectance == nullptr ||
            call.medium_transmittance == nullptr) {
            return LeafOptics{};
        }
        const int64_t j = static_cast<int64_t>(medium) * call.n_bands + band;
        LeafOptics optics;
        const float r = lower_face ? call.medium_back_reflectance[j] : call.medium_reflectance[j];
        optics.rho = clamped(r, 0.0f, 1.0f);
        optics.tau = smaller(1.0f - optics.rho, larger(call.medium_transmittance[j], 0.0f));
        optics.alpha = larger((1.0f - optics.rho) - optics.tau, 0.0f);
        return optics;
    }

    VORA_HD float sky(int32_t band, float3 d) const {
        if (call.sky_directional_table != nullptr) {
            return static_cast<float>(directional_sky_radiance(call.sky_directional_table, 512 * band, d, 0));
        }
        if (call.sky_diffuse_radiance != nullptr) {
            return call.sky_diffuse_radiance[band];
        }
        return scene.sky(d, band);
    }

    // The closest hit of a ray from a sample point (at start on the ray from
    // o): ordinary surfaces within own_face_distance of the point, such as
    // the face a sample on a surface lies on, are passed over; medium faces
    // are all met.
    VORA_HD backend::RayHit hit_from_sample(float3 o, float3 d, float start, TurbidSkip& skip, float t_max,
                                            TurbidPassage* passage) const {
        using namespace leaf_walk_detail;
        backend::RayHit hit = scene.trace_ray(o, d, 0.0f, t_max, &skip, passage);
        for (int k = 0; k < turbid_max_skipped_faces && hit.hit && hit.t <= start + own_face_distance &&
                        (hit.material_id < 0 || scene.medium_of(hit.material_id) < 0);
             ++k) {
            skip.window = larger(skip.window, start + own_face_distance);
            turbid_skip_detail::append(skip, hit.instance_id, hit.primitive_id, hit.t);
            hit = scene.trace_ray(o, d, 0.0f, t_max, &skip, passage);
        }
        return hit;
    }

    // The walk's next hit along d from o (start on the ray), within t_max,
    // or ahead when pending. Inside a single medium instance with clear exits
    // (convex, nothing near) that the ray surely leaves by t_max, the query
    // passes its faces and looks on to the end of the ray: its exit comes
    // back, and when the crossing leaves the instance, the hit past it waits
    // in ahead, met next without tracing.
    VORA_HD VORA_INLINE backend::RayHit next_hit(float3 o, float3 d, float start, float t_max, TurbidSkip& skip,
                                                 const ActiveTurbidMedia& media, bool from_sample,
                                                 backend::RayHit& ahead, bool& pending) const {
        using namespace leaf_walk_detail;
        if (pending) {
            pending = false;
            return ahead;
        }
        TurbidPassage passage{-1, &ahead};
        if (media.count == 1 && scene.clear_exit(media.instance_id[0]) &&
            scene.passes(media.instance_id[0], o, d, t_max)) {
            passage.instance = media.instance_id[0];
            t_max = ray_t_max;
        }
        backend::RayHit hit = from_sample ? hit_from_sample(o, d, start, skip, t_max, &passage)
                                          : scene.trace_ray(o, d, 0.0f, t_max, &skip, &passage);
        if (passage.instance < 0 || !ahead.hit || (hit.hit && hit.t < ahead.t)) {
            return hit;
        }
        // The exit comes first: it is met now, and unless the query began
        // outside the instance, the hit past it next.
        const int32_t medium = scene.medium_of(ahead.material_id);
        pending = medium >= 0 && scene.crossing_leaves(ahead, medium);
        const backend::RayHit past = hit;
        hit = ahead;
        ahead = past;
        return hit;
    }

    // Crosses hit, a boundary of medium, and goes on along d: from the
    // crossing itself when its query passed it (pending), else behind the face.
    VORA_HD VORA_INLINE void cross_boundary(ActiveTurbidMedia& media, TurbidSkip& skip, float3& o, float& start,
                                            const backend::RayHit& hit, int32_t medium, float3 d,
                                            bool pending) const {
        const bool lattice = turbid_lattice_event(hit);
        const bool leaves = lattice ? scene.cross_lattice(media, hit, medium)
                                    : pending || scene.crossing_leaves(hit, medium);
        if (!lattice) {
            if (leaves || !scene.enters_nothing(hit, d, medium, media)) {
                cross_turbid_boundary(media, medium, hit.instance_id, leaves, scene.instance_count());
            }
            scene.leave_passed_boxes(media, hit, d);
        }
        if (pending) {
            skip.count = 0;
            skip.window = 0.0f;
            skip.from = 0.0f;
            start = hit.t;
            return;
        }
        skip_crossed_face(skip, o, start, hit.position, d, hit.t, hit.instance_id, hit.primitive_id,
                          leaves && scene.clear_exit(hit.instance_id), fabsf(dot(d, hit.geometric_normal)));
    }

    // Transmittance towards the sun from x, the point of an event on face
    // (instance, primitive) (-1 for none) or a sample point (from_sample):
    // tm through the media, ts through thin surfaces.
    VORA_HD void sun_transmittance(float3 x, int32_t instance, int32_t primitive, int32_t band, float& tm, float& ts,
                                   ActiveTurbidMedia media, bool& met, bool from_sample = false) const {
        using namespace leaf_walk_detail;
        const float3 sun = call.sun;
        tm = 1.0f;
        ts = 1.0f;
        met = false;
        TurbidSkip skip;
        float3 o{};
        float start = 0.0f;
        restart_turbid_ray(skip, o, start, x, sun, instance, primitive, scene.clear_departure(instance));
        backend::RayHit ahead;
        bool pending = false;
        int32_t stalled = 0;
        for (bool first = true;; first = false) {
            const backend::RayHit hit =
                next_hit(o, sun, start, ray_t_max, skip, media, first && from_sample, ahead, pending);
            if (!hit.hit) {
                return;
            }
            if (turbid_crossing_stalls(stalled, hit.t, start, hit.position)) {
                break;
            }
            if (media.count > 0) {
                tm *= expf(-extinction(media, sun, nullptr) * larger(hit.t - start, 0.0f));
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
            const int32_t medium = scene.medium_of(hit.material_id);
            if (medium >= 0) {
                cross_boundary(media, skip, o, start, hit, medium, sun, pending);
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
            restart_turbid_ray(skip, o, start, hit.position, sun, hit.instance_id, hit.primitive_id,
                               scene.clear_departure(hit.instance_id));
        }
        tm = 0.0f;
        ts = 0.0f;
    }

    // Sun scattered at x (an event on face (instance, primitive), -1 for a
    // leaf) by a face with facing normal n_f into the walk.
    VORA_HD float sun_estimate(float3 x, int32_t instance, int32_t primitive, float3 n_f, const LeafOptics& optics,
                               int32_t band, const ActiveTurbidMedia& media) const {
        using namespace leaf_walk_detail;
        if (call.sun_irradiance == nullptr || !(call.sun_irradiance[band] > 0.0f)) {
            return 0.0f;
        }
        const float c = dot(call.sun, n_f);
        const float k = c < 0.0f ? optics.tau : optics.rho;
        if (!(fabsf(c) > 0.0f) || !(k > 0.0f)) {
            return 0.0f;
        }
        float tm = 0.0f;
        float ts = 0.0f;
        bool met = false;
        sun_transmittance(x, instance, primitive, band, tm, ts, media, met);
        return call.sun_irradiance[band] * (k * inv_pi_f) * fabsf(c) * (tm * ts);
    }

    // Radiance reaching p from direction d (unit), by one random walk; p may
    // lie on a surface, whose face the walk leaves.
    VORA_HD float trace_path(int32_t band, RNG& rng, float3 p, float3 d, ActiveTurbidMedia media) const {
        using namespace leaf_walk_detail;
        float acc = 0.0f;
        if (call.max_depth <= 0) {
            return 0.0f;
        }
        float member_sigma[max_active_turbid_media];
        // A boundary crossing is no event and spends no step; crossings
        // without headway end the walk (turbid_crossing_stalls).
        int32_t crossings = 0;
        TurbidSkip skip;
        float3 o{};
        float start = 0.0f;
        restart_turbid_ray(skip, o, start, p, d, -1, -1);
        backend::RayHit ahead;
        bool pending = false;
        bool from_sample = true;
        for (int32_t step = 0; step < call.max_depth;) {
            float free_path = FLT_MAX;
            float sigma = 0.0f;
            if (media.count > 0) {
                const float u = rng.uniform();
                sigma = extinction(media, d, member_sigma);
                free_path = sigma > 0.0f ? -logf(fmaxf(1.0f - u, 1e-7f)) / sigma : FLT_MAX;
            }
            // Faces past the leaf the ray meets first do not matter: the query ends there.
            const float reach = start + free_path < miss_distance ? larger(start + free_path, 0.0f) : ray_t_max;
            const backend::RayHit hit = next_hit(o, d, start, reach, skip, media, from_sample, ahead, pending);
            from_sample = false;
            const float t = hit.hit ? hit.t : miss_distance;
            LeafOptics optics;
            float3 x;
            float3 n_f;
            int32_t event_instance = -1;
            int32_t event_primitive = -1;
            if (media.count > 0 && t > start + free_path) {
                pending = false;
                x = o + (start + free_path) * d;
                float target = sigma * clamped(rng.uniform(), 0.0f, 0.99999994f);
                int32_t chosen = media.count - 1;
                for (int32_t i = 0; i < media.count; ++i) {
                    target -= member_sigma[i];
                    if (target <= 0.0f) {
                        chosen = i;
                        break;
                    }
                }
                const int32_t medium = media.medium_id[chosen];
                // A member outside the medium table has no leaves to scatter from.
                if (!has_medium(medium)) {
                    return acc;
                }
                const float3 n_leaf = sample_met_leaf_normal(scene.medium(medium).leaf_angle_type, d, rng);
                const bool lower_face = dot(-d, n_leaf) < 0.0f;
                n_f = lower_face ? -n_leaf : n_leaf;
                optics = call.thermal_mode ? medium_emission(media.instance_id[chosen], acc)
                                           : leaf_optics(medium, lower_face, band);
            } else if (!hit.hit) {
                return acc + sky(band, d);
            } else {
                x = hit.position;
                const int32_t medium = scene.medium_of(hit.material_id);
                if (medium >= 0) {
                    if (turbid_crossing_stalls(crossings, hit.t, start, hit.position)) {
                        return acc;
                    }
                    cross_boundary(media, skip, o, start, hit, medium, d, pending);
                    continue;
                }
                event_instance = hit.instance_id;
                event_primitive = hit.primitive_id;
                n_f = dot(hit.normal, -d) < 0.0f ? -hit.normal : hit.normal;
                optics = call.thermal_mode ? surface_emission(hit, acc) : surface_optics(hit, d, band);
            }
            acc += sun_estimate(x, event_instance, event_primitive, n_f, optics, band, media);
            const float u = rng.uniform();
            if (u < optics.alpha) {
                return acc;
            }
            d = sample_cosine_direction(u < optics.alpha + optics.rho ? n_f : -n_f, rng);
            restart_turbid_ray(skip, o, start, x, d, event_instance, event_primitive,
                               scene.clear_departure(event_instance));
            ++step;
            crossings = 0;
        }
        return acc;
    }

    // Ray r of `rays` for sample s in band b: both walks from their own
    // stream (it follows the sample, never the worker, and the call's
    // leaf_stream_key), then on the first ray the sun march.
    VORA_HD LeafRayContribution trace_ray_pair(float3 p, float3 normal, const ActiveTurbidMedia& media, int32_t s,
                                               int32_t b, int32_t r, int32_t rays, uint32_t stream_key) const {
        using namespace leaf_walk_detail;
        LeafRayContribution out;
        const float scale = pi_f / static_cast<float>(rays);
        RNG rng;
        const uint64_t state = (static_cast<uint64_t>(r) + 1000003ull * static_cast<uint64_t>(static_cast<int64_t>(s)) +
                                9176ull * static_cast<uint64_t>(static_cast<int64_t>(b))) ^
                               stream_key;
        rng.seed(state, 7919ull * static_cast<uint64_t>(s) + 17ull);
        const float3 up = sample_cosine_direction(normal, rng);
        out.top = scale * trace_path(b, rng, p, up, media);
        const float3 down = sample_cosine_direction(-normal, rng);
        out.bottom = scale * trace_path(b, rng, p, down, media);
        if (r != 0 || call.sun_irradiance == nullptr || !(call.sun_irradiance[b] > 0.0f)) {
            return out;
        }
        float tm = 0.0f;
        float ts = 0.0f;
        bool met = false;
        sun_transmittance(p, -1, -1, b, tm, ts, media, met, true);
        const float c = dot(call.sun, normal);
        out.has_sun = true;
        out.sun_on_top = c >= 0.0f;
        out.sun_met = met;
        out.sun_direct = fabsf(c) * call.sun_irradiance[b] * ts;
        out.sun_total = out.sun_direct * tm;
        out.sun_medium_transmittance = tm;
        return out;
    }
};

}  // namespace vora::embree
