/*
 * Simulates lidar pulses against a built scene on CPU worker threads, either in direct mode (at
 * most one point per pulse, from the first hit of the central ray) or in waveform mode (a
 * range-binned, per-wavelength waveform per pulse, plus return rows extracted from it).
 * simulate_lidar checks the settings, builds the beam samples, the bin count and the pulse kernel,
 * and packs them into a LidarCall whose worker methods draw runs of pulses from one shared
 * PulseRuns counter. In waveform mode each worker keeps its own WaveformScratch: trace_beam adds
 * surface returns and, when turbid media exist, volume backscatter gathered by walk into raw bins;
 * convolve_into then smears those bins with the kernel into the pulse's block. Rows are collected
 * per worker and concatenated after the threads join; a pulse flagged as faulty is acted on only
 * then.
 */
#include "cpu/lidar_renderer.h"
#include "cpu/lidar_setup.h"
#include "cpu/material_value_checks.h"
#include "cpu/spectral_ranges.h"

#include <math.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/worker_threads.h"
#include "cpu/turbid_media_queries.h"
#include "physics/hemisphere_sampling.h"
#include "physics/lidar_turbid_steps.h"
#include "physics/shading_frame.h"
#include "physics/turbid_membership.h"
#include "platform/physical_memory.h"

namespace vora::embree {
namespace {

// The first trace of a pulse starts this far along the ray; later traces in walk start at 0
// because the crossed face is skipped explicitly.
constexpr float ray_t_min = 1e-4f;
constexpr float ray_t_max = 1e30f;
// Surface returns whose incidence cosine falls below this are dropped in waveform mode.
constexpr float min_cosine = 1e-6f;
// Floor on a bin-centre range so that 1/r² stays finite when min_range is 0.
constexpr float min_bin_range = 1e-6f;
// Pulses go out in runs: the workers meet at the shared counter once per run
// rather than once per pulse, which would cost more than a direct-mode pulse.
constexpr std::int64_t pulses_per_run = 16;

// A spectral value, 0 for an index outside the uploaded parameters.
float spectral_at(const std::vector<float>& params, std::int64_t index) {
    // Negative indices and indices past the end both give 0, so a material with an out-of-range
    // offset reads as zero reflectance.
    if (index < 0 || static_cast<std::uint64_t>(index) >= params.size()) {
        return 0.0f;
    }
    return params[static_cast<std::size_t>(index)];
}

// Null for a negative id or one past the material table; callers treat null as zero reflectance
// (direct mode) or as no return (waveform mode).
const MaterialData* material_at(const EmbreeSceneManager& scene, std::int32_t id) {
    if (id < 0 || static_cast<std::size_t>(id) >= scene.materials().size()) {
        return nullptr;
    }
    return &scene.materials()[static_cast<std::size_t>(id)];
}

// Lidar does not follow the periodic tiling: the beam meets the scene as
// placed, without the copies of the geometry crossing the tile faces.
struct PlacedSceneTrace {
    const EmbreeSceneManager& scene;
    backend::RayHit operator()(float3 origin, float3 direction, float t_min, float t_max,
                               const TurbidSkip* skip) const {
        return scene.trace_pulse(origin, direction, t_min, t_max, skip);
    }
};

// found stays false when no opaque surface lies within range; range is measured along the beam
// from the pulse origin.
struct SurfaceReturn {
    bool found = false;
    float range = 0.0f;
    float3 normal{};
    std::int32_t material_id = -1;
    bool back_face = false;
};

// Per-worker buffers of the waveform mode. Bins in [lo, hi) may be non-zero.
struct WaveformScratch {
    // Laid out bin-major, num_bins × num_wavelengths; [raw_lo, raw_hi) is empty when the two are
    // equal.
    std::vector<float> raw;
    std::int32_t raw_lo = 0;
    std::int32_t raw_hi = 0;
    // Per-bin extinction summed over the media the beam is inside; allocated only when the scene
    // has turbid media.
    std::vector<float> sigma_bins;
    std::vector<float> beta_bins;
    // Bins outside [medium_lo, medium_hi) of sigma_bins and beta_bins are zero; the range is reset
    // per beam sample by clear_medium_bins.
    std::int32_t medium_lo = 0;
    std::int32_t medium_hi = 0;
    // Per-medium coefficients for the current beam direction, filled by medium_coefficients before
    // walk reads them.
    std::vector<float> sigma_media;
    std::vector<float> beta_media;

    // Widens the non-zero range to include bin. Example: an empty range touched at 5 becomes [5,
    // 6), then touched at 2 becomes [2, 6).
    void touch_raw(std::int32_t bin) {
        if (raw_lo == raw_hi) {
            raw_lo = bin;
            raw_hi = bin + 1;
        } else {
            raw_lo = std::min(raw_lo, bin);
            raw_hi = std::max(raw_hi, bin + 1);
        }
    }
};

// Pulses 0 .. num_pulses-1 in runs of consecutive indices, each run handed
// to whichever worker asks next.
class PulseRuns {
public:
    // Ceiling division into runs: 40 pulses give (40 + 15) / 16 = 3 runs, and a negative count
    // gives none.
    explicit PulseRuns(std::int32_t num_pulses)
        : runs_((std::max<std::int64_t>(num_pulses, 0) + pulses_per_run - 1) / pulses_per_run),
          num_pulses_(num_pulses) {}

    // The next run [first, end); false once every pulse has been handed out.
    bool next(std::int32_t& first, std::int32_t& end) {
        std::int64_t run = 0;
        if (!runs_.next(run)) {
            return false;
        }
        // Run 2 of 40 pulses is [32, 40): the end is clamped to num_pulses for the last, shorter
        // run.
        first = static_cast<std::int32_t>(run * pulses_per_run);
        end = static_cast<std::int32_t>(std::min<std::int64_t>(num_pulses_, run * pulses_per_run + pulses_per_run));
        return true;
    }

private:
    WorkItems runs_;
    std::int32_t num_pulses_;
};

// Where the return rows of one pulse lie: a range of one worker's rows.
struct ReturnSpan {
    std::int32_t worker = 0;
    std::size_t first = 0;
    std::size_t count = 0;
};

// Read-only settings for one call, shared by every worker. The only state the workers share is the
// run counter, each pulse's own waveform block and span, and the fault flag.
struct LidarCall {
    const EmbreeSceneManager& scene;
    const float* origins;
    const float* directions;
    std::int32_t num_pulses;
    // Beam sample offsets in the tangent plane are scaled by this, so a sample at (1, 0) tilts by
    // about the half-angle.
    float tan_half_angle;
    const std::vector<BeamSample>& beams;
    float pulse_energy;
    float sensor_area;
    // Bin width in range units. Bin k covers [min_range + k·dr, min_range + (k+1)·dr).
    float dr;
    float min_range;
    float max_range;
    std::int32_t num_wavelengths;
    std::int32_t num_bins;
    const std::vector<float>& kernel;
    std::int32_t half_width;
    bool has_media;
    std::int32_t max_returns;
    float peak_threshold;
    // Stored with relaxed order by any worker; it is read only after run_worker_threads returns.
    std::atomic<bool>& faulty_pulse;

    float3 origin(std::int32_t p) const {
        // Origins and directions are packed three floats per pulse.
        const float* o = origins + 3 * static_cast<std::size_t>(p);
        return float3{o[0], o[1], o[2]};
    }

    // The unit direction of pulse p; false, with the fault noted, for a pulse
    // that cannot be simulated.
    bool direction(std::int32_t p, float3& unit) const {
        // A pulse rejected by pulse_fault produces no row and leaves its waveform block as
        // allocated.
        if (pulse_fault(origins, directions, p) != nullptr) {
            faulty_pulse.store(true, std::memory_order_relaxed);
            return false;
        }
        const float* d = directions + 3 * static_cast<std::size_t>(p);
        unit = normalize(float3{d[0], d[1], d[2]});
        return true;
    }

    void direct_worker(PulseRuns& runs, std::vector<float>& rows) const {
        const std::vector<float>& params = scene.spectral_params();
        std::int32_t first = 0;
        std::int32_t end = 0;
        while (runs.next(first, end)) {
            for (std::int32_t p = first; p < end; ++p) {
                direct_pulse(p, params, rows);
            }
        }
    }

    // One row per hit in range: position, intensity, two fixed 1.0 values, range and pulse index.
    // Reflectance is taken from the material's first spectral value only.
    void direct_pulse(std::int32_t p, const std::vector<float>& params, std::vector<float>& rows) const {
        float3 d;
        if (!direction(p, d)) {
            return;
        }
        const float3 o = origin(p);
        // Only the central ray is traced, with no beam divergence and no media attenuation.
        const backend::RayHit hit = scene.trace_pulse(o, d, ray_t_min, ray_t_max);
        if (!hit.hit) {
            return;
        }
        const float r = length(hit.position - o);
        if (r < min_range || r > max_range) {
            return;
        }
        const MaterialData* material = material_at(scene, hit.material_id);
        const float rho = material != nullptr ? spectral_at(params, material->param_offset) : 0.0f;
        // Lambertian return: |cos|·ρ·E·A/(π r²). With cos 1, ρ 0.5, E 1, A 1 and r 10 this gives
        // 0.5/(π·100) ≈ 0.00159.
        const float intensity = fabsf(dot(d, hit.normal)) * (rho * pulse_energy) * sensor_area / (pi_f * r * r);
        rows.insert(rows.end(), {hit.position.x, hit.position.y, hit.position.z, intensity, 1.0f, 1.0f, r,
                                 static_cast<float>(p)});
    }

    // Extinction and backscatter of every medium for beam direction d.
    void medium_coefficients(float3 d, WaveformScratch& scratch) const {
        // Depends only on the beam direction, so it is recomputed for each beam sample before
        // walk.
        const std::vector<OpticalTurbidMediumData>& media = scene.optical_turbid_media();
        const std::vector<float>& params = scene.spectral_params();
        // Only the vertical component of the direction matters here, clamped so that rounding
        // cannot push mu above 1.
        const float mu = fminf(fabsf(d.z), 1.0f);
        const auto w_count = static_cast<std::size_t>(num_wavelengths);
        for (std::size_t m = 0; m < media.size(); ++m) {
            const OpticalTurbidMediumData& medium = media[m];
            const float sigma = optical_turbid_extinction(medium, mu);
            scratch.sigma_media[m] = sigma;
            float* beta = scratch.beta_media.data() + m * w_count;
            std::fill(beta, beta + w_count, 0.0f);
            const MaterialData* material = material_at(scene, medium.material_id);
            // A medium with no positive extinction, or with no material, keeps all-zero
            // backscatter and is later skipped by accumulate.
            if (!(sigma > 0.0f) || material == nullptr) {
                continue;
            }
            const float k = medium_backscatter_factor(medium, mu);
            const std::int64_t offset = material->param_offset;
            // The second spectral block, one band count past the first, supplies the other value
            // passed to leaf_backscatter.
            const std::int64_t back = offset + scene.num_bands();
            for (std::int32_t w = 0; w < num_wavelengths; ++w) {
                beta[w] = leaf_backscatter(material->type, spectral_at(params, offset + w),
                                           spectral_at(params, back + w), k);
            }
        }
    }

    // Adds the members' coefficients to the bins whose centres lie in [u, v).
    void accumulate(float u, float v, const ActiveTurbidMedia& members, WaveformScratch& scratch) const {
        if (!(u < v) || members.count == 0) {
            return;
        }
        // Bin k's centre is min_range + (k + 0.5)·dr, so the centres in [u, v) are k from ceil(x −
        // 0.5). Example: min_range 0, dr 1, u 2.3, v 4.7 give bins 2 to 4, with centres 2.5, 3.5
        // and 4.5.
        const float first = ceilf((u - min_range) / dr - 0.5f);
        const float end = ceilf((v - min_range) / dr - 0.5f);
        const auto k_lo = static_cast<std::int32_t>(fmaxf(first, 0.0f));
        const auto k_hi = static_cast<std::int32_t>(fminf(end, static_cast<float>(num_bins)));
        if (k_lo >= k_hi) {
            return;
        }
        // Same union rule as touch_raw, applied to the medium range.
        if (scratch.medium_lo == scratch.medium_hi) {
            scratch.medium_lo = k_lo;
            scratch.medium_hi = k_hi;
        } else {
            scratch.medium_lo = std::min(scratch.medium_lo, k_lo);
            scratch.medium_hi = std::max(scratch.medium_hi, k_hi);
        }
        const auto w_count = static_cast<std::size_t>(num_wavelengths);
        const std::size_t n_media = scratch.sigma_media.size();
        for (std::int32_t i = 0; i < members.count; ++i) {
            const std::int32_t m = members.medium_id[i];
            // Member ids outside the table, and media with no positive extinction, add nothing.
            if (m < 0 || static_cast<std::size_t>(m) >= n_media) {
                continue;
            }
            const float sigma = scratch.sigma_media[static_cast<std::size_t>(m)];
            if (!(sigma > 0.0f)) {
                continue;
            }
            const float* beta = scratch.beta_media.data() + static_cast<std::size_t>(m) * w_count;
            for (std::int32_t k = k_lo; k < k_hi; ++k) {
                scratch.sigma_bins[static_cast<std::size_t>(k)] += sigma;
                float* bin_beta = scratch.beta_bins.data() + static_cast<std::size_t>(k) * w_count;
                for (std::size_t w = 0; w < w_count; ++w) {
                    bin_beta[w] += beta[w];
                }
            }
        }
    }

    // Follows the beam through medium boundaries to the first opaque surface.
    SurfaceReturn walk(float3 o, float3 d, WaveformScratch& scratch) const {
        // Traces from boundary to boundary. Each segment between the previous point and the next
        // face is credited to the media the beam is currently inside; crossing a turbid face
        // updates that set, and the trace resumes past the face. The walk ends at an opaque
        // surface, on a miss, beyond max_range, or when crossings stall.
        SurfaceReturn surface;
        ActiveTurbidMedia members = collect_enclosing_turbid_media(
            turbid_media_table(scene), PlacedSceneTrace{scene}, SceneMediumOf{scene.material_medium_ids()}, o, d);
        const std::vector<std::int32_t>& medium_map = scene.material_medium_ids();
        const TurbidMediaTable table = turbid_media_table(scene);
        float base = 0.0f;  // range of the current ray's origin
        float start = 0.0f;
        float pending = -1.0f;  // range from which the members after a run of crossings at one point count
        TurbidSkip skip;
        float3 from = o;
        std::int32_t stalled = 0;
        // Only the first trace uses ray_t_min; later ones rely on skip to step past the face just
        // crossed.
        for (bool first = true;; first = false) {
            const backend::RayHit hit =
                scene.trace_pulse(from, d, first ? ray_t_min : 0.0f, ray_t_max, &skip);
            if (!hit.hit) {
                return surface;
            }
            // The members whose boxes the beam leaves before the face met count up to there.
            for (LidarBoxExit exit = lidar_box_exit(table, members, hit.instance_id, from, d, start, hit.t);
                 exit.slot >= 0; exit = lidar_box_exit(table, members, hit.instance_id, from, d, start, hit.t)) {
                const float u = fmaxf(min_range, pending >= 0.0f ? pending : base + start);
                accumulate(u, fminf(max_range, base + exit.t), members, scratch);
                // Nothing past max_range is binned, so the walk stops with no surface.
                if (base + exit.t > max_range) {
                    return surface;
                }
                remove_turbid_member(members, exit.slot);
                pending = base + exit.t;
            }
            const float s_next = base + hit.t;
            const float u = fmaxf(min_range, pending >= 0.0f ? pending : base + start);
            if (s_next > max_range) {
                accumulate(u, max_range, members, scratch);
                return surface;
            }
            const float v = fminf(max_range, s_next);
            const std::int32_t medium = medium_of_material(medium_map, hit.material_id);
            // When this crossing is reported as the last of a run at one point, pending keeps the
            // segment's start u. The following segment is then credited from u using the
            // membership after the crossing, instead of being accumulated here.
            const bool at_last = lidar_crossing_at_last(medium, hit, start);
            pending = at_last ? u : -1.0f;
            if (!at_last) {
                accumulate(u, v, members, scratch);
            }
            // A material with no medium is opaque and ends the walk as the surface return.
            if (medium < 0) {
                surface.found = true;
                surface.range = s_next;
                surface.normal = hit.normal;
                surface.material_id = hit.material_id;
                surface.back_face = hit.is_back_face;
                return surface;
            }
            // Ends the walk with no surface when repeated crossings make no progress, which bounds
            // the loop.
            if (turbid_crossing_stalls(stalled, hit.t, start, hit.position)) {
                return surface;
            }
            cross_turbid_face(table, members, hit, medium, d);
            skip_crossed_face(skip, from, start, hit.position, d, hit.t, hit.instance_id, hit.primitive_id, false,
                              std::fabs(dot(d, hit.geometric_normal)));
            // base is re-derived from this hit so that later ranges, formed as base plus a trace's
            // t, stay measured from the pulse origin.
            base = s_next - start;
        }
    }

    // Adds one beam sample's surface echo to bin b, attenuated by the media in front of it.
    void add_surface_return(const SurfaceReturn& surface, float3 d, float weight, WaveformScratch& scratch) const {
        const float range = surface.range;
        if (!surface.found || range < min_range || range > max_range) {
            return;
        }
        const std::int32_t b = lidar_range_bin(range, min_range, dr);
        if (b < 0 || b >= num_bins) {
            return;
        }
        float transmittance = 1.0f;
        if (has_media) {
            float depth = 0.0f;
            // Full bins before b plus half of bin b give the optical depth to b's midpoint.
            // Example: σ 0.1 in bins 0 to 3 with dr 1 and b = 3 gives 0.35, so T = e^−0.35 ≈
            // 0.705. Bins past medium_hi are zero, so the loop stops there.
            for (std::int32_t k = scratch.medium_lo; k < std::min(b, scratch.medium_hi); ++k) {
                depth += scratch.sigma_bins[static_cast<std::size_t>(k)] * dr;
            }
            depth += 0.5f * scratch.sigma_bins[static_cast<std::size_t>(b)] * dr;
            transmittance = expf(-fmaxf(depth, 0.0f));
        }
        const float c = fabsf(dot(d, surface.normal));
        const MaterialData* material = material_at(scene, surface.material_id);
        if (c < min_cosine || material == nullptr) {
            return;
        }
        // Lambertian weight per sample: w·E·A/r²·cos/π, scaled below by each wavelength's
        // reflectance and the transmittance.
        const float a = weight * pulse_energy * (sensor_area / (range * range)) * c / pi_f;
        std::int64_t offset = material->param_offset;
        // A back-face hit on a diffuse transmitter reads the second spectral block, one band count
        // further on.
        if (material->type == MaterialType::DiffuseTransmitting && surface.back_face) {
            offset += scene.num_bands();
        }
        const std::vector<float>& params = scene.spectral_params();
        float* bin = scratch.raw.data() + static_cast<std::size_t>(b) * static_cast<std::size_t>(num_wavelengths);
        for (std::int32_t w = 0; w < num_wavelengths; ++w) {
            const float value = spectral_at(params, offset + w) * a * transmittance;
            // Non-positive values are skipped, so they never widen the raw range that gets
            // convolved and cleared.
            if (value > 0.0f) {
                bin[w] += value;
                scratch.touch_raw(b);
            }
        }
    }

    // Adds backscatter from every medium bin. tau is the optical depth before bin k, and each bin
    // is attenuated to its own midpoint, as in add_surface_return.
    void add_volume_return(float weight, WaveformScratch& scratch) const {
        const auto w_count = static_cast<std::size_t>(num_wavelengths);
        float tau = 0.0f;
        for (std::int32_t k = scratch.medium_lo; k < scratch.medium_hi; ++k) {
            const float sigma = scratch.sigma_bins[static_cast<std::size_t>(k)];
            if (sigma > 0.0f) {
                const float t = expf(-(tau + 0.5f * sigma * dr));
                // r is the bin centre, floored at min_bin_range to keep 1/r² finite.
                const float r = fmaxf(min_bin_range, min_range + (static_cast<float>(k) + 0.5f) * dr);
                // Weight per unit backscatter: w·E·A·dr·T/r²; each wavelength then adds β·c.
                const float c = weight * pulse_energy * sensor_area * dr * t / (r * r);
                if (c > 0.0f) {
                    const float* beta = scratch.beta_bins.data() + static_cast<std::size_t>(k) * w_count;
                    float* bin = scratch.raw.data() + static_cast<std::size_t>(k) * w_count;
                    for (std::size_t w = 0; w < w_count; ++w) {
                        if (beta[w] > 0.0f) {
                            bin[w] += beta[w] * c;
                            scratch.touch_raw(k);
                        }
                    }
                }
            }
            // Bins with zero extinction still pass through here; they add nothing to tau and give
            // no echo.
            tau += sigma * dr;
        }
    }

    // Only the touched range is zeroed, so per-sample cost follows the bins the beam crossed
    // rather than num_bins. It must run after both add_* calls, because they read these bins.
    void clear_medium_bins(WaveformScratch& scratch) const {
        const auto w_count = static_cast<std::size_t>(num_wavelengths);
        const auto lo = static_cast<std::size_t>(scratch.medium_lo);
        const auto hi = static_cast<std::size_t>(scratch.medium_hi);
        std::fill(scratch.sigma_bins.begin() + static_cast<std::ptrdiff_t>(lo),
                  scratch.sigma_bins.begin() + static_cast<std::ptrdiff_t>(hi), 0.0f);
        std::fill(scratch.beta_bins.begin() + static_cast<std::ptrdiff_t>(lo * w_count),
                  scratch.beta_bins.begin() + static_cast<std::ptrdiff_t>(hi * w_count), 0.0f);
        scratch.medium_lo = 0;
        scratch.medium_hi = 0;
    }

    PulseBins pulse_bins() const { return PulseBins{num_bins, num_wavelengths, kernel, half_width}; }

    // Convolves the raw bins into the pulse's block, then clears them.
    void convolve_into(WaveformScratch& scratch, float* block) const {
        convolve_pulse(pulse_bins(), scratch.raw.data(), scratch.raw_lo, scratch.raw_hi, block);
        const auto w_count = static_cast<std::size_t>(num_wavelengths);
        std::fill(scratch.raw.begin() + static_cast<std::ptrdiff_t>(scratch.raw_lo * w_count),
                  scratch.raw.begin() + static_cast<std::ptrdiff_t>(scratch.raw_hi * w_count), 0.0f);
        scratch.raw_lo = 0;
        scratch.raw_hi = 0;
    }

    // Each pulse's block is written by the worker that drew it, and its
    // return rows go to that worker's rows, located through spans[p].
    void waveform_worker(PulseRuns& runs, LidarValues& waveform, std::vector<float>& rows,
                         std::vector<ReturnSpan>& spans, std::int32_t worker) const {
        const auto w_count = static_cast<std::size_t>(num_wavelengths);
        const auto bins = static_cast<std::size_t>(num_bins);
        // Media buffers are sized once per worker and reused for every pulse.
        const auto n_media = static_cast<std::size_t>(scene.num_optical_turbid_media());
        WaveformScratch scratch;
        scratch.raw.assign(bins * w_count, 0.0f);
        if (has_media) {
            scratch.sigma_bins.assign(bins, 0.0f);
            scratch.beta_bins.assign(bins * w_count, 0.0f);
            scratch.sigma_media.assign(n_media, 0.0f);
            scratch.beta_media.assign(n_media * w_count, 0.0f);
        }
        // Scratch reused by append_pulse_returns across pulses, so it is not reallocated per
        // pulse.
        std::vector<float> summed(bins);
        std::vector<std::int32_t> found;
        std::int32_t first = 0;
        std::int32_t end = 0;
        while (runs.next(first, end)) {
            for (std::int32_t p = first; p < end; ++p) {
                float3 pulse;
                if (!direction(p, pulse)) {
                    // A skipped pulse keeps its default span with count 0, so merging adds no rows
                    // for it.
                    continue;
                }
                trace_beam(p, pulse, scratch);
                // Pulse p owns values [p·bins·w, (p+1)·bins·w) of the waveform, so workers never
                // write the same values.
                float* block = waveform.data() + static_cast<std::size_t>(p) * bins * w_count;
                // Captured before convolve_into resets the raw range to empty; return extraction
                // needs the range that was non-zero.
                const std::int32_t lo = scratch.raw_lo;
                const std::int32_t hi = scratch.raw_hi;
                convolve_into(scratch, block);
                const std::size_t first_row = rows.size();
                append_pulse_returns(pulse_bins(), {max_returns, peak_threshold, dr, min_range}, p, origin(p), pulse,
                                     block, lo, hi, summed, found, rows);
                // The span records where this pulse's rows sit in this worker's vector, so rows
                // can be merged in pulse order later.
                spans[static_cast<std::size_t>(p)] = ReturnSpan{worker, first_row, rows.size() - first_row};
            }
        }
    }

    // Every beam sample of pulse p into the raw bins.
    void trace_beam(std::int32_t p, float3 pulse, WaveformScratch& scratch) const {
        const float3 o = origin(p);
        float3 t;
        float3 b;
        // t and b span the plane perpendicular to the pulse; beam sample offsets are taken along
        // them.
        coordinate_system(pulse, t, b);
        for (const BeamSample& beam : beams) {
            const float3 d = normalize(pulse + tan_half_angle * (beam.x * t + beam.y * b));
            // With no media there is no walk: a single trace gives the surface, and there is no
            // volume return or medium clearing.
            if (!has_media) {
                const backend::RayHit hit = scene.trace_pulse(o, d, ray_t_min, ray_t_max);
                SurfaceReturn surface;
                if (hit.hit) {
                    surface = {true, length(hit.position - o), hit.normal, hit.material_id, hit.is_back_face};
                }
                add_surface_return(surface, d, beam.weight, scratch);
                continue;
            }
            // Order matters: coefficients before walk, walk before both returns, and clearing
            // after them.
            medium_coefficients(d, scratch);
            const SurfaceReturn surface = walk(o, d, scratch);
            add_surface_return(surface, d, beam.weight, scratch);
            add_volume_return(beam.weight, scratch);
            clear_medium_bins(scratch);
        }
    }
};

}  // namespace

LidarResult simulate_lidar(const EmbreeSceneManager& scene, const float* pulse_origins,
                           const float* pulse_directions, std::int32_t num_pulses, float beam_half_angle_rad,
                           std::int32_t beam_samples_per_dim, float pulse_energy, float sensor_area,
                           float range_resolution, float min_range, float max_range, std::int32_t num_wavelengths,
                           float pulse_fwhm_ns, float peak_threshold, std::int32_t max_returns_per_pulse,
                           bool direct_mode, std::int32_t num_threads, const ProgressCallback& progress) {
    const SceneRenderScope rendering(scene);
    // On an unbuilt scene, check_traced_geometry runs before the generic error is thrown.
    if (!scene.is_built()) {
        scene.check_traced_geometry();
        throw std::runtime_error("Embree: build the scene before LiDAR simulation");
    }
    check_settings(beam_samples_per_dim, range_resolution, min_range, max_range, pulse_fwhm_ns, num_wavelengths,
                   pulse_energy, peak_threshold, beam_half_angle_rad, direct_mode);
    check_material_fractions(scene.materials(), used_material_ids(scene), scene.spectral_params().data(),
                             scene.spectral_params().size(), scene.num_bands(), true);
    const std::vector<BeamSample> beams = make_beam_samples(beam_samples_per_dim);
    const std::int32_t num_bins = range_bin_count(range_resolution, min_range, max_range);
    std::int32_t half_width = 0;
    // half_width is an output of make_pulse_kernel and is used by pulse_bins for the convolution.
    const std::vector<float> kernel = make_pulse_kernel(pulse_fwhm_ns, range_resolution, half_width);
    const std::int32_t workers = resolve_worker_count(num_threads);
    const bool has_media = scene.num_optical_turbid_media() > 0;
    std::printf("LiDAR (CPU): %d pulses, %d beam samples, %s mode, %d threads\n", num_pulses,
                direct_mode ? 1 : static_cast<int>(beams.size()), direct_mode ? "direct" : "waveform", workers);
    std::fflush(stdout);
    const auto start = std::chrono::system_clock::now();

    LidarResult result;
    result.num_bins = num_bins;
    std::atomic<bool> faulty_pulse{false};
    const LidarCall call{scene,       pulse_origins,    pulse_directions, num_pulses,
                         tanf(beam_half_angle_rad), beams, pulse_energy, sensor_area,
                         range_resolution, min_range, max_range, num_wavelengths,
                         num_bins,    kernel,           half_width, has_media,
                         max_returns_per_pulse, peak_threshold, faulty_pulse};
    // Called only after every worker has joined, so the relaxed stores are all visible to this
    // load.
    const auto refuse_if_faulty = [&] {
        if (faulty_pulse.load()) {
            refuse_faulty_pulses(pulse_origins, pulse_directions, num_pulses);
        }
    };
    PulseRuns runs(num_pulses);
    if (direct_mode) {
        std::vector<std::vector<float>> rows(static_cast<std::size_t>(workers));
        run_worker_threads(workers, [&](std::int32_t t) {
            // Rows grow in a vector of the worker's own: growing them in
            // place would make neighbouring workers share a cache line.
            std::vector<float> own;
            // Sized for an even share of one row per pulse: 100 pulses over 4 workers reserve 26
            // rows each.
            own.reserve(static_cast<std::size_t>(std::max(num_pulses, 0) / workers + 1) * lidar_point_columns);
            call.direct_worker(runs, own);
            rows[static_cast<std::size_t>(t)] = std::move(own);
        });
        refuse_if_faulty();
        // Direct mode gives at most one row per pulse. Points come out grouped by worker, not in
        // pulse order.
        result.points.reserve(static_cast<std::size_t>(std::max(num_pulses, 0)) * lidar_point_columns);
        for (const std::vector<float>& worker_rows : rows) {
            result.points.insert(result.points.end(), worker_rows.begin(), worker_rows.end());
        }
    } else {
        // A negative pulse or wavelength count fails here as an oversized
        // vector. The workers write every value of each pulse's block.
        const std::int64_t values = static_cast<std::int64_t>(num_pulses) * num_bins * num_wavelengths;
        // Four bytes per float value. Example: 1000 pulses × 500 bins × 4 wavelengths is 2,000,000
        // values, or 8 MB, checked before allocation.
        refuse_beyond_physical_memory(4.0L * num_pulses * num_bins * num_wavelengths);
        result.waveform.resize(static_cast<std::size_t>(values));
        std::vector<std::vector<float>> rows(static_cast<std::size_t>(workers));
        // One span per pulse, written by whichever worker drew that pulse; spans of skipped pulses
        // stay empty.
        std::vector<ReturnSpan> spans(static_cast<std::size_t>(std::max(num_pulses, 0)));
        run_worker_threads(workers, [&](std::int32_t t) {
            std::vector<float> own;
            call.waveform_worker(runs, result.waveform, own, spans, t);
            rows[static_cast<std::size_t>(t)] = std::move(own);
        });
        refuse_if_faulty();
        // Walking the spans in index order gives waveform-mode points in pulse order, whatever the
        // thread that produced them.
        for (const ReturnSpan& span : spans) {
            const std::vector<float>& source = rows[static_cast<std::size_t>(span.worker)];
            const auto first = source.begin() + static_cast<std::ptrdiff_t>(span.first);
            result.points.insert(result.points.end(), first, first + static_cast<std::ptrdiff_t>(span.count));
        }
    }
    // Derived from the flat point buffer; each return is one row of lidar_point_columns values.
    result.num_returns = static_cast<std::int32_t>(result.points.size() / lidar_point_columns);
    // Progress is reported once, at completion, with the elapsed wall time in milliseconds.
    if (progress) {
        const std::chrono::duration<float, std::milli> elapsed = std::chrono::system_clock::now() - start;
        progress(num_pulses, num_pulses, elapsed.count());
    }
    return result;
}

}  // namespace vora::embree

