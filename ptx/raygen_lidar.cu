// Lidar pulses: one thread per (beam sample, pulse). Waveform mode bins the
// first surface return of each beam sample into the pulse's raw waveform;
// direct mode records one point per pulse that hits a surface in the gate.

#include "cuda/atomics.h"
#include "physics/hemisphere_sampling.h"
#include "physics/lidar_turbid_steps.h"
#include "physics/turbid_path_steps.h"
#include "physics/shading_frame.h"
#include "program_support.h"
#include "turbid_scene_programs.h"

using namespace vora;

namespace {

constexpr float trace_t_min = 1e-4f;
constexpr float trace_t_max = 1e30f;
constexpr float min_cosine = 1e-6f;
constexpr float min_bin_range = 1e-6f;

__forceinline__ __device__ float3 pulse_vector(const float* values, int32_t p) {
    const float* v = values + 3 * static_cast<int64_t>(p);
    return float3{v[0], v[1], v[2]};
}

// Spectral value w of a material, 0 past the scene's bands.
__forceinline__ __device__ float material_value(const SceneData& s, int64_t offset, int32_t w) {
    return w < s.band_count && offset >= 0 ? s.spectral_params[offset + w] : 0.0f;
}

// The media of a beam sample, streamed bin by bin along the range as the walk
// meets them: the volume return of every bin goes straight into the raw
// waveform, and the optical depth before the last bin reached is kept with
// that bin's extinction (the surface's bin may lie in an earlier segment
// than the surface, when a medium ends within it).
struct BeamMedia {
    const SceneData& s;
    const LidarLaunchRegion& l;
    float* waveform;  // this pulse's raw bins
    float weight;
    float mu;
    float tau = 0.0f;
    float depth_before_last = 0.0f;
    int32_t last_bin = -1;
    float last_sigma = 0.0f;

    __device__ const OpticalTurbidMediumData* medium(int32_t m) const {
        const auto* media = static_cast<const OpticalTurbidMediumData*>(s.optical_turbid_media);
        return media != nullptr && m >= 0 && m < s.optical_turbid_medium_count ? &media[m] : nullptr;
    }

    // Bins whose centres lie in [u, v), inside the members.
    __device__ void accumulate(float u, float v, const ActiveTurbidMedia& members) {
        if (!(u < v) || members.count == 0) {
            return;
        }
        const float dr = l.range_resolution;
        const float first = ceilf((u - l.min_range) / dr - 0.5f);
        const float end = ceilf((v - l.min_range) / dr - 0.5f);
        const auto k_lo = static_cast<int32_t>(fmaxf(first, 0.0f));
        const auto k_hi = static_cast<int32_t>(fminf(end, static_cast<float>(l.num_bins)));
        for (int32_t k = k_lo; k < k_hi; ++k) {
            float sigma = 0.0f;
            for (int32_t i = 0; i < members.count; ++i) {
                const OpticalTurbidMediumData* m = medium(members.medium_id[i]);
                const float sm = m != nullptr ? optical_turbid_extinction(*m, mu) : 0.0f;
                if (sm > 0.0f) {
                    sigma += sm;
                }
            }
            depth_before_last = tau;
            last_bin = k;
            last_sigma = sigma;
            if (sigma > 0.0f) {
                add_volume_return(k, sigma, members);
            }
            tau += sigma * dr;
        }
    }

    __device__ void add_volume_return(int32_t k, float sigma, const ActiveTurbidMedia& members) const {
        const float dr = l.range_resolution;
        const float t = expf(-(tau + 0.5f * sigma * dr));
        const float r = fmaxf(min_bin_range, l.min_range + (static_cast<float>(k) + 0.5f) * dr);
        const float c = weight * l.pulse_energy * l.sensor_area * dr * t / (r * r);
        if (!(c > 0.0f)) {
            return;
        }
        float* bin = waveform + static_cast<int64_t>(k) * l.num_wavelengths;
        for (int32_t w = 0; w < l.num_wavelengths; ++w) {
            float beta = 0.0f;
            for (int32_t i = 0; i < members.count; ++i) {
                const OpticalTurbidMediumData* m = medium(members.medium_id[i]);
                if (m == nullptr || !(optical_turbid_extinction(*m, mu) > 0.0f) || m->material_id < 0 ||
                    m->material_id >= s.material_count) {
                    continue;
                }
                const MaterialData& leaf = s.materials[m->material_id];
                beta += embree::leaf_backscatter(leaf.type, material_value(s, leaf.param_offset, w),
                                                 material_value(s, leaf.param_offset + s.band_count, w),
                                                 embree::medium_backscatter_factor(*m, mu));
            }
            if (beta > 0.0f) {
                cuda::atomic_add(bin + w, beta * c);
            }
        }
    }
};

// The first opaque surface of a beam sample through medium boundaries, with
// the media's volume returns on the way; hit.hit false when none lies in the gate.
__device__ backend::RayHit walk_media(const SceneData& s, BeamMedia& media, float3 o, float3 d, float& range) {
    // Lidar does not follow the periodic tiling: no tile copies.
    const programs::SceneTurbidTrace trace{s.ias_handle, 0};
    const programs::SceneMediumOf medium_of = programs::scene_medium_of(s);
    const embree::TurbidMediaTable table = programs::turbid_media_table(s);
    ActiveTurbidMedia members;
    if (!embree::beyond_scene_heights(o, s.bounds_min[2], s.bounds_max[2])) {
        members = embree::collect_enclosing_turbid_media(table, trace, medium_of, o, d);
    }
    const LidarLaunchRegion& l = media.l;
    float travelled = 0.0f;  // range of the current ray's origin
    float start = 0.0f;
    embree::TurbidSkip skip;
    float3 from = o;
    backend::RayHit none;
    int32_t stalled = 0;
    float pending = -1.0f;  // range from which the members after a run of crossings at one point count
    for (bool first = true;; first = false) {
        const backend::RayHit hit = trace(from, d, first ? trace_t_min : 0.0f, trace_t_max, &skip);
        if (!hit.hit) {
            return none;
        }
        // As the CPU walk: the members whose boxes the beam leaves before the face met count up to there.
        for (embree::LidarBoxExit exit = embree::lidar_box_exit(table, members, hit.instance_id, from, d, start, hit.t);
             exit.slot >= 0; exit = embree::lidar_box_exit(table, members, hit.instance_id, from, d, start, hit.t)) {
            const float u = fmaxf(l.min_range, pending >= 0.0f ? pending : travelled + start);
            media.accumulate(u, fminf(l.max_range, travelled + exit.t), members);
            if (travelled + exit.t > l.max_range) {
                return none;
            }
            embree::remove_turbid_member(members, exit.slot);
            pending = travelled + exit.t;
        }
        const float s_next = travelled + hit.t;
        const float u = fmaxf(l.min_range, pending >= 0.0f ? pending : travelled + start);
        if (s_next > l.max_range) {
            media.accumulate(u, l.max_range, members);
            return none;
        }
        const int32_t medium = medium_of(hit.material_id);
        const bool at_last = embree::lidar_crossing_at_last(medium, hit, start);
        pending = at_last ? u : -1.0f;
        if (!at_last) {
            media.accumulate(u, fminf(l.max_range, s_next), members);
        }
        if (medium < 0) {
            range = s_next;
            return hit;
        }
        if (embree::turbid_crossing_stalls(stalled, hit.t, start, hit.position)) {
            return none;
        }
        embree::cross_turbid_face(table, members, hit, medium, d);
        embree::skip_crossed_face(skip, from, start, hit.position, d, hit.t, hit.instance_id, hit.primitive_id, false,
                                  fabsf(dot(d, hit.geometric_normal)));
        travelled = s_next - start;
    }
}

__device__ void waveform_sample(const LaunchParams& lp, const LidarLaunchRegion& l, int32_t sample, int32_t p) {
    const SceneData& s = lp.scene;
    const float3 o = pulse_vector(l.pulse_origins, p);
    const float3 pulse = normalize(pulse_vector(l.pulse_directions, p));
    float3 t;
    float3 b;
    coordinate_system(pulse, t, b);
    const float bx = l.beam_xy[2 * sample];
    const float by = l.beam_xy[2 * sample + 1];
    const float3 d = normalize(pulse + tanf(l.beam_half_angle) * (bx * t + by * b));
    const bool has_media = s.optical_turbid_medium_count > 0;
    float* waveform = l.raw_waveform + static_cast<int64_t>(p) * l.num_bins * l.num_wavelengths;
    BeamMedia media{s, l, waveform, l.beam_weights[sample], fminf(fabsf(d.z), 1.0f)};
    float range = 0.0f;
    backend::RayHit hit;
    if (has_media) {
        hit = walk_media(s, media, o, d, range);
    } else {
        hit = programs::trace_closest(s.ias_handle, o, d, trace_t_min, trace_t_max);
        range = hit.hit ? length(hit.position - o) : 0.0f;
    }
    if (!hit.hit) {
        return;
    }
    if (range < l.min_range || range > l.max_range) {
        return;
    }
    const int32_t bin = embree::lidar_range_bin(range, l.min_range, l.range_resolution);
    if (bin < 0 || bin >= l.num_bins) {
        return;
    }
    float transmittance = 1.0f;
    if (has_media) {
        // Half the extinction of the surface's own bin, as for a volume return there.
        const float half = 0.5f * media.last_sigma * l.range_resolution;
        const float depth = media.last_bin == bin ? media.depth_before_last + half : media.tau;
        transmittance = expf(-fmaxf(depth, 0.0f));
    }
    const float c = fabsf(dot(d, hit.normal));
    if (c < min_cosine || hit.material_id < 0 || hit.material_id >= s.material_count) {
        return;
    }
    const MaterialData& material = s.materials[hit.material_id];
    const float a = l.beam_weights[sample] * l.pulse_energy * (l.sensor_area / (range * range)) * c / embree::pi_f;
    int64_t offset = material.param_offset;
    if (material.type == MaterialType::DiffuseTransmitting && hit.is_back_face) {
        offset += s.band_count;
    }
    float* row = waveform + static_cast<int64_t>(bin) * l.num_wavelengths;
    for (int32_t w = 0; w < l.num_wavelengths; ++w) {
        const float value = material_value(s, offset, w) * a * transmittance;
        if (value > 0.0f) {
            cuda::atomic_add(row + w, value);
        }
    }
}

__device__ void direct_pulse(const LaunchParams& lp, const LidarLaunchRegion& l, int32_t p) {
    const SceneData& s = lp.scene;
    const float3 o = pulse_vector(l.pulse_origins, p);
    const float3 d = normalize(pulse_vector(l.pulse_directions, p));
    const backend::RayHit hit = programs::trace_closest(s.ias_handle, o, d, trace_t_min, trace_t_max);
    if (!hit.hit) {
        return;
    }
    const float r = length(hit.position - o);
    if (r < l.min_range || r > l.max_range) {
        return;
    }
    float rho = 0.0f;
    if (hit.material_id >= 0 && hit.material_id < s.material_count) {
        rho = material_value(s, s.materials[hit.material_id].param_offset, 0);
    }
    const float intensity = fabsf(dot(d, hit.normal)) * (rho * l.pulse_energy) * l.sensor_area / (embree::pi_f * r * r);
    const unsigned int slot = cuda::atomic_fetch_add(l.direct_count, 1u);
    if (slot < static_cast<unsigned int>(l.direct_capacity)) {
        float* record = l.direct_points + 6 * static_cast<int64_t>(slot);
        record[0] = hit.position.x;
        record[1] = hit.position.y;
        record[2] = hit.position.z;
        record[3] = intensity;
        record[4] = static_cast<float>(p);
        record[5] = r;
    }
}

}  // namespace

extern "C" __global__ void __raygen__lidar() {
    const LaunchParams& lp = programs::launch_params();
    const LidarLaunchRegion& l = lidar_region(lp);
    const uint3 index = optixGetLaunchIndex();
    const auto sample = static_cast<int32_t>(index.x);
    const auto p = static_cast<int32_t>(index.y);
    if (p >= l.num_pulses || sample >= l.beam_samples) {
        return;
    }
    if (l.direct_mode != 0) {
        direct_pulse(lp, l, p);
    } else {
        waveform_sample(lp, l, sample, p);
    }
}
