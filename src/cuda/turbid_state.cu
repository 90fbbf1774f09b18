#include "cuda/turbid_state.h"

#include <stdexcept>
#include <string>

#include "cuda/device_array.h"
#include "cuda/kernel_launch.h"
#include "cuda/turbid_scratch.h"
#include "turbid/domain/turbid_leaf_samples.h"
#include "turbid/process/turbid_radiation_sample.h"

namespace vora::backend {
namespace {

struct DeviceRadiationAggregate {
    double leaf_area;
    double p_sun;
    double absorbed_sw_direct;
    double absorbed_sw_diffuse;
    std::uint64_t support;
};

struct DeviceMoments {
    double leaf_area;
    double mean;
    double sunlit_mean;
    double shaded_mean;
    double second_moment;
    double p_sun;
    std::uint64_t support;
    std::uint64_t converged;
};

constexpr std::uint64_t state_planes = 30;
constexpr std::uint64_t weight_plane = 29;

constexpr const char* state_unit = "CUDA Turbid state reduction: ";

void check_state_call(cudaError_t result, const char* label) { cuda::check_turbid_unit_call(result, state_unit, label); }

template <typename T>
struct Scratch : cuda::TurbidScratch<T> {
    Scratch(std::uint64_t count, const char* label) : cuda::TurbidScratch<T>(count, state_unit, label) {}
};

// Sample s of owner o: position, normal, the owner's medium and instance,
// and the owner's active pairs copied to the sample's slots.
__global__ void unpack_turbid_radiation_samples(const turbid::TurbidLeafAreaSample* samples,
                                                const std::uint64_t* owner_offsets, std::uint32_t sample_count,
                                                std::uint32_t owner_count, const std::int32_t* owner_medium_ids,
                                                const std::int32_t* owner_instance_ids,
                                                const std::int32_t* owner_active_offsets,
                                                const std::int32_t* active_medium_ids,
                                                const std::int32_t* active_instance_ids, float* positions,
                                                float* normals, std::int32_t* medium_ids, std::int32_t* instance_ids,
                                                std::int32_t* sample_active_offsets,
                                                std::int32_t* sample_active_medium_ids,
                                                std::int32_t* sample_active_instance_ids) {
    const std::int64_t s = cuda::global_thread_index();
    if (s >= sample_count) {
        return;
    }
    const std::uint32_t o = turbid_sample_owner(owner_offsets, owner_count, static_cast<std::uint64_t>(s));
    const turbid::TurbidLeafAreaSample& sample = samples[s];
    for (int k = 0; k < 3; ++k) {
        positions[3 * s + k] = sample.position[k];
        normals[3 * s + k] = sample.normal[k];
    }
    medium_ids[s] = owner_medium_ids[o];
    instance_ids[s] = owner_instance_ids[o];
    std::int32_t base = 0;
    for (std::uint32_t k = 0; k < o; ++k) {
        base += static_cast<std::int32_t>(owner_offsets[k + 1] - owner_offsets[k]) *
                (owner_active_offsets[k + 1] - owner_active_offsets[k]);
    }
    const std::int32_t count = owner_active_offsets[o + 1] - owner_active_offsets[o];
    const std::int32_t slot = base + static_cast<std::int32_t>(s - owner_offsets[o]) * count;
    sample_active_offsets[s] = slot;
    for (std::int32_t k = 0; k < count; ++k) {
        sample_active_medium_ids[slot + k] = active_medium_ids[owner_active_offsets[o] + k];
        sample_active_instance_ids[slot + k] = active_instance_ids[owner_active_offsets[o] + k];
    }
    if (s + 1 == sample_count) {
        sample_active_offsets[sample_count] = slot + count;
    }
}

struct RadiationAssemblyInputs {
    const float* top;
    const float* bottom;
    const float* direct_top;
    const float* direct_bottom;
    const float* sunlit_probability;
    const turbid::TurbidLeafAreaSample* samples;
    const std::uint64_t* owner_offsets;
    const float* wavelengths;
    const float* reflectance;
    const float* back_reflectance;
    const float* transmittance;
    std::uint32_t sample_count;
    std::uint32_t owner_count;
    std::uint32_t band_count;
};

// Sample s: p_sun, the four shortwave planes and APAR of both branches, the
// weight plane, both absorbed spectra and convergence word 3.
__global__ void assemble_turbid_radiation_samples(RadiationAssemblyInputs in, float* state, std::uint32_t* convergence,
                                                  float* absorbed_direct, float* absorbed_diffuse) {
    const std::int64_t s = cuda::global_thread_index();
    if (s >= in.sample_count) {
        return;
    }
    const std::uint64_t n = in.sample_count;
    const std::uint64_t bands = in.band_count;
    const std::uint32_t o = turbid_sample_owner(in.owner_offsets, in.owner_count, static_cast<std::uint64_t>(s));
    const float raw = in.sunlit_probability[s];
    const float p = raw < 0.0f ? 0.0f : (raw > 1.0f ? 1.0f : raw);
    const TurbidRadiationSampleInputs sample_inputs{in.top,
                                                    in.bottom,
                                                    in.direct_top,
                                                    in.direct_bottom,
                                                    in.reflectance + o * bands,
                                                    in.back_reflectance + o * bands,
                                                    in.transmittance + o * bands,
                                                    in.wavelengths,
                                                    n,
                                                    bands};
    const TurbidRadiationSampleSums sums = assemble_turbid_radiation_sample(
        sample_inputs, static_cast<std::uint64_t>(s), p, absorbed_direct + s * bands, absorbed_diffuse + s * bands);
    const auto plane = [&](std::uint64_t index) -> float& { return state[index * n + s]; };
    plane(0) = p;
    plane(1) = static_cast<float>(sums.sun_top);
    plane(2) = static_cast<float>(sums.sun_bottom);
    plane(3) = static_cast<float>(sums.sun_top + sums.sun_bottom);
    plane(4) = static_cast<float>(sums.sun_par);
    plane(15) = static_cast<float>(sums.shade_top);
    plane(16) = static_cast<float>(sums.shade_bottom);
    plane(17) = static_cast<float>(sums.shade_top + sums.shade_bottom);
    plane(18) = static_cast<float>(sums.shade_par);
    plane(weight_plane) = in.samples[s].weight;
    convergence[s] = 3u;
}

// Thread t = owner * band_count + band: the owner's weighted means at that band.
__global__ void reduce_turbid_radiation(const float* state, const float* absorbed_direct, const float* absorbed_diffuse,
                                        const std::uint64_t* owner_offsets, std::uint32_t sample_count,
                                        std::uint32_t owner_count, std::uint32_t band_count,
                                        DeviceRadiationAggregate* out) {
    const std::int64_t t = cuda::global_thread_index();
    if (t >= std::int64_t(owner_count) * band_count) {
        return;
    }
    const std::uint32_t o = static_cast<std::uint32_t>(t / band_count);
    const std::uint64_t b = static_cast<std::uint64_t>(t % band_count);
    const std::uint64_t n = sample_count;
    const std::uint64_t begin = o == 0 ? 0 : owner_offsets[o];
    const std::uint64_t end = o + 1 == owner_count ? n : owner_offsets[o + 1];
    DeviceRadiationAggregate a{};
    for (std::uint64_t s = begin; s < end; ++s) {
        a.leaf_area += state[weight_plane * n + s];
    }
    if (end > begin) {
        for (std::uint64_t s = begin; s < end; ++s) {
            const double w = state[weight_plane * n + s] / a.leaf_area;
            a.p_sun += w * state[s];
            a.absorbed_sw_direct += w * absorbed_direct[s * band_count + b];
            a.absorbed_sw_diffuse += w * absorbed_diffuse[s * band_count + b];
        }
    }
    a.support = end - begin;
    out[t] = a;
}

// Thread t reduces owner t / field_count over field fields[t % field_count].
__global__ void reduce_turbid_state(const float* state, const std::uint32_t* convergence,
                                    const std::uint64_t* owner_offsets, std::uint32_t sample_count,
                                    std::uint32_t owner_count, const std::uint32_t* fields, std::uint32_t field_count,
                                    DeviceMoments* out) {
    const std::int64_t t = cuda::global_thread_index();
    if (t >= std::int64_t(owner_count) * field_count) {
        return;
    }
    const std::uint32_t o = static_cast<std::uint32_t>(t / field_count);
    const std::uint32_t f = fields[t % field_count];
    const std::uint64_t n = sample_count;
    // The samples the owner search gives owner o.
    const std::uint64_t begin = o == 0 ? 0 : owner_offsets[o];
    const std::uint64_t end = o + 1 == owner_count ? n : owner_offsets[o + 1];
    DeviceMoments m{};
    for (std::uint64_t s = begin; s < end; ++s) {
        m.leaf_area += state[weight_plane * n + s];
    }
    double p_weight = 0.0;
    double sunlit_sum = 0.0;
    double shaded_sum = 0.0;
    for (std::uint64_t s = begin; s < end; ++s) {
        const double w = m.leaf_area > 0.0 ? state[weight_plane * n + s] / m.leaf_area : 0.0;
        const double p = state[s];
        const double x = state[(1 + f) * n + s];
        const double y = state[(15 + f) * n + s];
        m.mean += w * (p * x + (1.0 - p) * y);
        p_weight += w * p;
        sunlit_sum += w * p * x;
        shaded_sum += w * (1.0 - p) * y;
        m.second_moment += w * (p * x * x + (1.0 - p) * y * y);
        m.converged += convergence[s] == 3u ? 1u : 0u;
    }
    m.sunlit_mean = p_weight > 0.0 ? sunlit_sum / p_weight : sunlit_sum;
    m.shaded_mean = p_weight < 1.0 ? shaded_sum / (1.0 - p_weight) : shaded_sum;
    m.p_sun = p_weight;
    m.support = end - begin;
    out[t] = m;
}

}  // namespace

void unpack_turbid_radiation_samples_optix(
    std::uint64_t samples, std::uint64_t owner_offsets, std::uint32_t sample_count, std::uint32_t owner_count,
    const std::int32_t* owner_medium_ids, const std::int32_t* owner_instance_ids,
    const std::int32_t* owner_active_offsets, const std::int32_t* active_medium_ids,
    const std::int32_t* active_instance_ids, std::uint32_t active_count, std::uint64_t positions,
    std::uint64_t normals, std::uint64_t medium_ids, std::uint64_t instance_ids, std::uint64_t sample_active_offsets,
    std::uint64_t sample_active_medium_ids, std::uint64_t sample_active_instance_ids) {
    if (samples == 0 || owner_offsets == 0 || sample_count == 0 || owner_count == 0 || owner_medium_ids == nullptr ||
        owner_instance_ids == nullptr || owner_active_offsets == nullptr) {
        throw std::invalid_argument("invalid resident OptiX Turbid radiation sample mapping");
    }
    Scratch<std::int32_t> media(owner_count, "cudaMalloc");
    Scratch<std::int32_t> instances(owner_count, "cudaMalloc");
    Scratch<std::int32_t> active_offsets(std::uint64_t{owner_count} + 1, "cudaMalloc");
    Scratch<std::int32_t> active_media(active_count, "cudaMalloc");
    Scratch<std::int32_t> active_instances(active_count, "cudaMalloc");
    media.upload(owner_medium_ids, owner_count, "radiation owner medium upload");
    instances.upload(owner_instance_ids, owner_count, "radiation owner instance upload");
    active_offsets.upload(owner_active_offsets, std::uint64_t{owner_count} + 1, "radiation owner active-offset upload");
    if (active_count > 0) {
        active_media.upload(active_medium_ids, active_count, "radiation active medium upload");
        active_instances.upload(active_instance_ids, active_count, "radiation active instance upload");
    }
    cuda::clear_stale_error();
    VORA_LAUNCH(unpack_turbid_radiation_samples, cuda::element_grid(sample_count), dim3(cuda::element_block_size),
                reinterpret_cast<const turbid::TurbidLeafAreaSample*>(samples),
                reinterpret_cast<const std::uint64_t*>(owner_offsets), sample_count, owner_count, media.data,
                instances.data, active_offsets.data, active_media.data, active_instances.data,
                reinterpret_cast<float*>(positions), reinterpret_cast<float*>(normals),
                reinterpret_cast<std::int32_t*>(medium_ids), reinterpret_cast<std::int32_t*>(instance_ids),
                reinterpret_cast<std::int32_t*>(sample_active_offsets),
                reinterpret_cast<std::int32_t*>(sample_active_medium_ids),
                reinterpret_cast<std::int32_t*>(sample_active_instance_ids));
    check_state_call(cudaGetLastError(), "radiation sample unpack launch");
}

std::vector<TurbidRadiationGroupResult> assemble_turbid_radiation_state_optix(
    std::uint64_t top, std::uint64_t bottom, std::uint64_t direct_top, std::uint64_t direct_bottom,
    std::uint64_t sunlit_probability, std::uint64_t samples, std::uint64_t owner_offsets, std::uint64_t state,
    std::uint64_t convergence, std::uint64_t absorbed_sw_direct, std::uint64_t absorbed_sw_diffuse,
    std::uint32_t sample_count, std::uint32_t owner_count, std::uint32_t band_count,
    const std::vector<float>& wavelengths, const std::vector<float>& reflectance,
    const std::vector<float>& back_reflectance, const std::vector<float>& transmittance) {
    const std::uint64_t optics = std::uint64_t{owner_count} * band_count;
    if (wavelengths.size() != band_count || reflectance.size() != optics || back_reflectance.size() != optics ||
        transmittance.size() != optics) {
        throw std::invalid_argument("invalid OptiX radiation postprocess spectral shape");
    }
    Scratch<float> device_wavelengths(band_count, "cudaMalloc");
    Scratch<float> device_reflectance(optics, "cudaMalloc");
    Scratch<float> device_back(optics, "cudaMalloc");
    Scratch<float> device_transmittance(optics, "cudaMalloc");
    device_wavelengths.upload(wavelengths.data(), band_count, "radiation wavelength upload");
    device_reflectance.upload(reflectance.data(), optics, "radiation reflectance upload");
    device_back.upload(back_reflectance.data(), optics, "radiation back-reflectance upload");
    device_transmittance.upload(transmittance.data(), optics, "radiation transmittance upload");
    const RadiationAssemblyInputs in{reinterpret_cast<const float*>(top),
                                     reinterpret_cast<const float*>(bottom),
                                     reinterpret_cast<const float*>(direct_top),
                                     reinterpret_cast<const float*>(direct_bottom),
                                     reinterpret_cast<const float*>(sunlit_probability),
                                     reinterpret_cast<const turbid::TurbidLeafAreaSample*>(samples),
                                     reinterpret_cast<const std::uint64_t*>(owner_offsets),
                                     device_wavelengths.data,
                                     device_reflectance.data,
                                     device_back.data,
                                     device_transmittance.data,
                                     sample_count,
                                     owner_count,
                                     band_count};
    cuda::clear_stale_error();
    VORA_LAUNCH(assemble_turbid_radiation_samples, cuda::element_grid(sample_count), dim3(cuda::element_block_size),
                in, reinterpret_cast<float*>(state), reinterpret_cast<std::uint32_t*>(convergence),
                reinterpret_cast<float*>(absorbed_sw_direct), reinterpret_cast<float*>(absorbed_sw_diffuse));
    check_state_call(cudaGetLastError(), "radiation state assembly launch");
    Scratch<DeviceRadiationAggregate> aggregates(optics, "cudaMalloc");
    VORA_LAUNCH(reduce_turbid_radiation, cuda::element_grid(std::int64_t(optics)), dim3(cuda::element_block_size),
                reinterpret_cast<const float*>(state), reinterpret_cast<const float*>(absorbed_sw_direct),
                reinterpret_cast<const float*>(absorbed_sw_diffuse), reinterpret_cast<const std::uint64_t*>(owner_offsets),
                sample_count, owner_count, band_count, aggregates.data);
    check_state_call(cudaGetLastError(), "radiation aggregate launch");
    std::vector<DeviceRadiationAggregate> host(optics);
    check_state_call(
        cudaMemcpy(host.data(), aggregates.data, optics * sizeof(DeviceRadiationAggregate), cudaMemcpyDeviceToHost),
        "radiation aggregate download");
    std::vector<TurbidRadiationGroupResult> groups(owner_count);
    for (std::uint32_t o = 0; o < owner_count; ++o) {
        TurbidRadiationGroupResult& group = groups[o];
        const DeviceRadiationAggregate* row = host.data() + std::uint64_t{o} * band_count;
        if (band_count > 0) {
            group.leaf_area = row[0].leaf_area;
            group.support = row[0].support;
            group.p_sun = row[0].p_sun;
        }
        for (std::uint32_t b = 0; b < band_count; ++b) {
            group.absorbed_sw_direct.push_back(row[b].absorbed_sw_direct);
            group.absorbed_sw_diffuse.push_back(row[b].absorbed_sw_diffuse);
        }
    }
    return groups;
}

std::vector<TurbidComponentAggregate> aggregate_turbid_state_optix(std::uint64_t state, std::uint64_t convergence,
                                                                   std::uint64_t owner_offsets,
                                                                   std::uint32_t sample_count,
                                                                   std::uint32_t owner_count,
                                                                   const std::vector<TurbidStateField>& fields) {
    if (owner_count == 0 || fields.empty()) {
        throw std::invalid_argument("Turbid state reduction requires owners and fields");
    }
    std::vector<std::uint32_t> codes;
    codes.reserve(fields.size());
    for (const TurbidStateField field : fields) codes.push_back(static_cast<std::uint32_t>(field));
    const auto field_count = static_cast<std::uint32_t>(codes.size());
    const std::uint64_t record_count = std::uint64_t{owner_count} * field_count;
    Scratch<std::uint32_t> device_codes(field_count, "cudaMalloc");
    device_codes.upload(codes.data(), field_count, "field upload");
    Scratch<DeviceMoments> records(record_count, "cudaMalloc");
    cuda::clear_stale_error();
    VORA_LAUNCH(reduce_turbid_state, cuda::element_grid(std::int64_t(record_count)), dim3(cuda::element_block_size),
                reinterpret_cast<const float*>(state), reinterpret_cast<const std::uint32_t*>(convergence),
                reinterpret_cast<const std::uint64_t*>(owner_offsets), sample_count, owner_count, device_codes.data,
                field_count, records.data);
    check_state_call(cudaGetLastError(), "kernel launch");
    std::vector<DeviceMoments> host(record_count);
    check_state_call(cudaMemcpy(host.data(), records.data, record_count * sizeof(DeviceMoments), cudaMemcpyDeviceToHost),
                     "aggregate download");
    std::vector<TurbidComponentAggregate> groups(owner_count);
    for (std::uint32_t o = 0; o < owner_count; ++o) {
        const DeviceMoments& first = host[std::uint64_t{o} * field_count];
        TurbidComponentAggregate& group = groups[o];
        group.leaf_area = first.leaf_area;
        group.support = first.support;
        group.converged = first.converged;
        group.p_sun = first.p_sun;
        for (std::uint32_t k = 0; k < field_count; ++k) {
            const DeviceMoments& r = host[std::uint64_t{o} * field_count + k];
            TurbidFieldMoments moments;
            moments.field = fields[k];
            moments.moments = {r.mean, r.sunlit_mean, r.shaded_mean, r.second_moment,
                               turbid_variance(r.second_moment, r.mean)};
            group.fields.push_back(moments);
        }
    }
    return groups;
}

TurbidMoments test_weighted_turbid_state_optix(const std::vector<float>& values, const std::vector<float>& weights) {
    check_weighted_turbid_input(values, weights);
    const std::uint64_t n = values.size();
    const std::uint64_t temperature = static_cast<std::uint64_t>(TurbidStateField::temperature);
    std::vector<float> table(state_planes * n, 0.0f);
    for (std::uint64_t i = 0; i < n; ++i) {
        table[i] = 0.5f;
        table[(1 + temperature) * n + i] = values[i];
        table[(15 + temperature) * n + i] = values[i];
        table[weight_plane * n + i] = weights[i];
    }
    const std::vector<std::uint32_t> words(n, 3u);
    const std::uint64_t offsets[2] = {0, n};
    Scratch<float> device_table(table.size(), "cudaMalloc");
    Scratch<std::uint32_t> device_words(n, "cudaMalloc");
    Scratch<std::uint64_t> device_offsets(2, "cudaMalloc");
    device_table.upload(table.data(), table.size(), "weighted values upload");
    device_words.upload(words.data(), n, "weighted convergence upload");
    device_offsets.upload(offsets, 2, "weighted offsets upload");
    const auto groups = aggregate_turbid_state_optix(
        reinterpret_cast<std::uint64_t>(device_table.data), reinterpret_cast<std::uint64_t>(device_words.data),
        reinterpret_cast<std::uint64_t>(device_offsets.data), static_cast<std::uint32_t>(n), 1,
        {TurbidStateField::temperature});
    return groups.front().fields.front().moments;
}

}  // namespace vora::backend
