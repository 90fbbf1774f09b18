#include "cuda/turbid_field.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__CUDACC__)
#include <thrust/execution_policy.h>
#include <thrust/sort.h>
#endif

#include "cuda/device_array.h"
#include "cuda/kernel_launch.h"
#include "cuda/turbid_state.h"
#include "physics/planck.h"
#include "physics/turbid_field_geometry.h"
#include "physics/turbid_observation_lookup.h"
#include "turbid/domain/turbid_leaf_samples.h"
#include "turbid/state/turbid_resident_tables.h"
#include "turbid/state/turbid_sif_sample.h"

namespace vora::backend {
namespace {

constexpr std::uint32_t bins_per_cell = 32;
constexpr std::uint32_t no_parent = 0xFFFFFFFFu;

struct DeviceLookup {
    float value;
    std::uint32_t matched_depth;
    std::uint32_t fallback_depth;
    std::uint32_t found;
};

void check_field_call(cudaError_t result, const char* label) {
    if (result != cudaSuccess) {
        throw std::runtime_error(std::string("CUDA Turbid field: ") + label + " failed: " + cudaGetErrorString(result));
    }
}

template <typename T>
struct FieldScratch {
    T* data = nullptr;
    FieldScratch(std::uint64_t count) {
        void* pointer = nullptr;
        check_field_call(cudaMalloc(&pointer, (count > 0 ? count : 1) * sizeof(T)), "scratch allocation");
        data = static_cast<T*>(pointer);
    }
    ~FieldScratch() { cudaFree(data); }
    FieldScratch(const FieldScratch&) = delete;
    FieldScratch& operator=(const FieldScratch&) = delete;
};

VORA_HD float branch_value(const float* state, std::uint64_t n, std::uint64_t s, std::uint32_t field, float p,
                           bool second) {
    const float x = state[(1 + field) * n + s];
    const float y = state[(15 + field) * n + s];
    return second ? p * x * x + (1.0f - p) * y * y : p * x + (1.0f - p) * y;
}

// A bin from weighted sums: weight, channel means, second moment and variance
// (zeros when no weight).
VORA_HD DeviceTurbidFieldBin finished_bin(double w, double source, double direct, double diffuse, double second,
                                          std::uint32_t count) {
    DeviceTurbidFieldBin bin{};
    bin.sample_count = count;
    if (w > 0.0) {
        const double mean = source / w;
        const double m2 = second / w;
        bin.weight = static_cast<float>(w);
        bin.source_mean = static_cast<float>(mean);
        bin.direct_mean = static_cast<float>(direct / w);
        bin.diffuse_mean = static_cast<float>(diffuse / w);
        bin.source_second_moment = static_cast<float>(m2);
        bin.source_variance = static_cast<float>(m2 - mean * mean > 0.0 ? m2 - mean * mean : 0.0);
    }
    return bin;
}

__global__ void field_keys(const turbid::TurbidLeafAreaSample* samples, const std::uint64_t* owner_offsets,
                           std::uint32_t sample_count, std::uint32_t owner_count, const DeviceTurbidFieldCell* cells,
                           std::uint32_t cell_count, const DeviceTurbidFieldBounds* bounds, std::uint32_t* keys,
                           std::uint32_t* values) {
    const std::int64_t s = cuda::global_thread_index();
    if (s >= sample_count) {
        return;
    }
    const std::uint32_t o = turbid_sample_owner(owner_offsets, owner_count, static_cast<std::uint64_t>(s));
    const turbid::TurbidLeafAreaSample& sample = samples[s];
    const std::uint32_t cell = turbid_field_deepest_cell(cells, cell_count, bounds[o], o, sample.position);
    keys[s] = cell * bins_per_cell + turbid_field_normal_bin(sample.normal);
    values[s] = static_cast<std::uint32_t>(s);
}

__global__ void reduce_field_bins(const std::uint32_t* keys, const std::uint32_t* values, std::uint32_t sample_count,
                                  const float* state, std::uint32_t source, std::uint32_t direct,
                                  std::uint32_t diffuse, std::uint32_t bin_count, DeviceTurbidFieldBin* bins) {
    const std::int64_t b = cuda::global_thread_index();
    if (b >= bin_count) {
        return;
    }
    const std::uint64_t n = sample_count;
    std::uint32_t i = 0;
    while (i < sample_count && keys[i] < b) ++i;
    double w_sum = 0.0, source_sum = 0.0, direct_sum = 0.0, diffuse_sum = 0.0, second_sum = 0.0;
    std::uint32_t count = 0;
    for (; i < sample_count && keys[i] == b; ++i) {
        const std::uint64_t s = values[i];
        const double w = state[29 * n + s];
        const float p = state[s];
        w_sum += w;
        source_sum += w * branch_value(state, n, s, source, p, false);
        direct_sum += w * branch_value(state, n, s, direct, p, false);
        diffuse_sum += w * branch_value(state, n, s, diffuse, p, false);
        second_sum += w * branch_value(state, n, s, source, p, true);
        ++count;
    }
    bins[b] = finished_bin(w_sum, source_sum, direct_sum, diffuse_sum, second_sum, count);
}

// Cells of `depth` with children take the weighted combination of their
// children's bins; cells without children keep their own.
__global__ void rollup_field_bins(const DeviceTurbidFieldCell* cells, std::uint32_t cell_count, std::uint32_t depth,
                                  DeviceTurbidFieldBin* bins) {
    const std::int64_t t = cuda::global_thread_index();
    if (t >= std::int64_t(cell_count) * bins_per_cell) {
        return;
    }
    const auto c = static_cast<std::uint32_t>(t / bins_per_cell);
    const auto k = static_cast<std::uint32_t>(t % bins_per_cell);
    if (cells[c].depth != depth) {
        return;
    }
    bool children = false;
    double w = 0.0, source = 0.0, direct = 0.0, diffuse = 0.0, second = 0.0;
    std::uint32_t count = 0;
    for (std::uint32_t j = 0; j < cell_count; ++j) {
        if (cells[j].parent != c) continue;
        children = true;
        const DeviceTurbidFieldBin& child = bins[std::uint64_t{j} * bins_per_cell + k];
        const double cw = child.weight;
        w += cw;
        source += cw * child.source_mean;
        direct += cw * child.direct_mean;
        diffuse += cw * child.diffuse_mean;
        second += cw * child.source_second_moment;
        count += child.sample_count;
    }
    if (!children) {
        return;
    }
    bins[std::uint64_t{c} * bins_per_cell + k] = finished_bin(w, source, direct, diffuse, second, count);
}

// What the spectral reduction reads besides the samples and the state table.
struct ObservationInputs {
    std::uint32_t kind;  // 1 thermal, any other value SIF
    const float* wavelengths;
    const float* emissivity;
    const float* direct;   // absorbed spectra [sample x excitation] (SIF)
    const float* diffuse;
    const float* forward;  // SIF matrices [band x excitation]
    const float* backward;
    std::uint32_t excitation;
};

// Thread t = bin * band_count + band: the weighted mean emission of the bin's samples.
__global__ void reduce_observation_spectra(const std::uint32_t* keys, const std::uint32_t* values,
                                           std::uint32_t sample_count, const float* state, ObservationInputs in,
                                           std::uint32_t band_count, std::uint64_t count, float* front, float* back) {
    const std::int64_t t = cuda::global_thread_index();
    if (t >= std::int64_t(count)) {
        return;
    }
    const std::uint64_t b = static_cast<std::uint64_t>(t) / band_count;
    const std::uint32_t k = static_cast<std::uint32_t>(t % band_count);
    const std::uint64_t n = sample_count;
    constexpr std::uint64_t temperature = 6;
    constexpr std::uint64_t phi_f = 10;
    std::uint32_t i = 0;
    while (i < sample_count && keys[i] < b) ++i;
    double w_sum = 0.0;
    double front_sum = 0.0;
    double back_sum = 0.0;
    for (; i < sample_count && keys[i] == b; ++i) {
        const std::uint64_t s = values[i];
        const double w = state[29 * n + s];
        double f = 0.0;
        double r = 0.0;
        if (in.kind == 1) {
            const double p = state[s];
            f = r = (p * planck_radiance_per_nm(in.wavelengths[k], state[(1 + temperature) * n + s]) +
                     (1.0 - p) * planck_radiance_per_nm(in.wavelengths[k], state[(15 + temperature) * n + s])) *
                    in.emissivity[k];
        } else {
            const std::uint64_t e = in.excitation;
            turbid_sif_band_source(in.forward + k * e, in.backward + k * e, e, state[s], state[(1 + phi_f) * n + s],
                                   state[(15 + phi_f) * n + s], in.direct + s * e, in.diffuse + s * e, f, r);
        }
        w_sum += w;
        front_sum += w * f;
        back_sum += w * r;
    }
    front[t] = w_sum > 0.0 ? static_cast<float>(front_sum / w_sum) : 0.0f;
    back[t] = w_sum > 0.0 ? static_cast<float>(back_sum / w_sum) : 0.0f;
}

// Cells of `depth` with children take the bin-weighted mean of their children's spectra.
__global__ void rollup_observation_spectra(const DeviceTurbidFieldCell* cells, std::uint32_t cell_count,
                                           std::uint32_t depth, const DeviceTurbidFieldBin* bins,
                                           std::uint32_t band_count, float* front, float* back) {
    const std::int64_t t = cuda::global_thread_index();
    if (t >= std::int64_t(cell_count) * bins_per_cell * band_count) {
        return;
    }
    const std::uint64_t bin = static_cast<std::uint64_t>(t) / band_count;
    const std::uint32_t k = static_cast<std::uint32_t>(t % band_count);
    const auto c = static_cast<std::uint32_t>(bin / bins_per_cell);
    const auto o = static_cast<std::uint32_t>(bin % bins_per_cell);
    if (cells[c].depth != depth) {
        return;
    }
    bool children = false;
    double w = 0.0, f = 0.0, r = 0.0;
    for (std::uint32_t j = 0; j < cell_count; ++j) {
        if (cells[j].parent != c) continue;
        children = true;
        const std::uint64_t child = std::uint64_t{j} * bins_per_cell + o;
        const double cw = bins[child].weight;
        w += cw;
        f += cw * front[child * band_count + k];
        r += cw * back[child * band_count + k];
    }
    if (children) {
        front[t] = w > 0.0 ? static_cast<float>(f / w) : 0.0f;
        back[t] = w > 0.0 ? static_cast<float>(r / w) : 0.0f;
    }
}

__global__ void lookup_field(const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds* bounds,
                             const DeviceTurbidFieldBin* bins, std::uint32_t owner_count, std::uint32_t cell_count,
                             std::uint32_t owner, float px, float py, float pz, float dx, float dy, float dz,
                             std::uint32_t kind, DeviceLookup* out) {
    if (cuda::global_thread_index() != 0) {
        return;
    }
    DeviceLookup result{0.0f, 0, 0, 0};
    if (owner < owner_count) {
        const float point[3] = {px, py, pz};
        const float direction[3] = {dx, dy, dz};
        std::uint32_t cell = turbid_field_deepest_cell(cells, cell_count, bounds[owner], owner, point);
        const std::uint32_t k = turbid_field_normal_bin(direction);
        result.matched_depth = cells[cell].depth;
        while (cell != no_parent) {
            const DeviceTurbidFieldBin& bin = bins[std::uint64_t{cell} * bins_per_cell + k];
            if (bin.weight > 0.0f) {
                result.value = kind == 0 ? bin.source_mean : (kind == 1 ? bin.direct_mean : bin.diffuse_mean);
                result.fallback_depth = cells[cell].depth;
                result.found = 1;
                break;
            }
            cell = cells[cell].parent;
        }
        if (result.found == 0) {
            result.matched_depth = 0;
        }
    }
    *out = result;
}

// Sorts the (key, value) pairs by key, keeping equal keys in value order.
void sort_field_keys(std::uint32_t* keys, std::uint32_t* values, std::uint32_t count) {
#if defined(__CUDACC__)
    thrust::stable_sort_by_key(thrust::device, keys, keys + count, values);
    check_field_call(cudaDeviceSynchronize(), "key sort");
#else
    std::vector<std::uint32_t> host_keys(count), host_values(count), order(count);
    check_field_call(cudaMemcpy(host_keys.data(), keys, count * 4ull, cudaMemcpyDeviceToHost), "key download");
    check_field_call(cudaMemcpy(host_values.data(), values, count * 4ull, cudaMemcpyDeviceToHost), "value download");
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return host_keys[a] < host_keys[b];
    });
    std::vector<std::uint32_t> sorted_keys(count), sorted_values(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        sorted_keys[i] = host_keys[order[i]];
        sorted_values[i] = host_values[order[i]];
    }
    check_field_call(cudaMemcpy(keys, sorted_keys.data(), count * 4ull, cudaMemcpyHostToDevice), "key upload");
    check_field_call(cudaMemcpy(values, sorted_values.data(), count * 4ull, cudaMemcpyHostToDevice), "value upload");
#endif
}

// Each sample's (cell * 32 + orientation bin, sample) pair, sorted by key.
void sorted_field_keys(std::uint64_t samples, std::uint64_t owner_offsets, std::uint64_t cells, std::uint64_t bounds,
                       std::uint32_t sample_count, std::uint32_t owner_count, std::uint32_t cell_count,
                       std::uint32_t* keys, std::uint32_t* values, const char* launch_label) {
    cuda::clear_stale_error();
    VORA_LAUNCH(field_keys, cuda::element_grid(sample_count), dim3(cuda::element_block_size),
                reinterpret_cast<const turbid::TurbidLeafAreaSample*>(samples),
                reinterpret_cast<const std::uint64_t*>(owner_offsets), sample_count, owner_count,
                reinterpret_cast<const DeviceTurbidFieldCell*>(cells), cell_count,
                reinterpret_cast<const DeviceTurbidFieldBounds*>(bounds), keys, values);
    check_field_call(cudaGetLastError(), launch_label);
    sort_field_keys(keys, values, sample_count);
}

}  // namespace

void assemble_turbid_field_optix(std::uint64_t samples, std::uint64_t state, std::uint64_t owner_offsets,
                                 std::uint64_t cells, std::uint64_t bounds, std::uint64_t bins,
                                 std::uint32_t sample_count, std::uint32_t owner_count, std::uint32_t cell_count,
                                 TurbidFieldChannels channels) {
    FieldScratch<std::uint32_t> keys(sample_count);
    FieldScratch<std::uint32_t> values(sample_count);
    const auto* device_cells = reinterpret_cast<const DeviceTurbidFieldCell*>(cells);
    auto* device_bins = reinterpret_cast<DeviceTurbidFieldBin*>(bins);
    sorted_field_keys(samples, owner_offsets, cells, bounds, sample_count, owner_count, cell_count, keys.data,
                      values.data, "Morton/orientation key launch");
    const std::uint32_t bin_count = cell_count * bins_per_cell;
    VORA_LAUNCH(reduce_field_bins, cuda::element_grid(bin_count), dim3(cuda::element_block_size), keys.data,
                values.data, sample_count, reinterpret_cast<const float*>(state),
                static_cast<std::uint32_t>(channels.source), static_cast<std::uint32_t>(channels.direct),
                static_cast<std::uint32_t>(channels.diffuse), bin_count, device_bins);
    check_field_call(cudaGetLastError(), "field reduction launch");
    for (std::uint32_t depth = turbid_field_grid_levels; depth-- > 0;) {
        VORA_LAUNCH(rollup_field_bins, cuda::element_grid(bin_count), dim3(cuda::element_block_size), device_cells,
                    cell_count, depth, device_bins);
        check_field_call(cudaGetLastError(), "field ancestor rollup launch");
    }
    check_field_call(cudaDeviceSynchronize(), "field assembly synchronization");
}

void assemble_turbid_observation_source_optix(
    std::uint64_t samples, std::uint64_t state, std::uint64_t absorbed_sw_direct, std::uint64_t absorbed_sw_diffuse,
    std::uint64_t owner_offsets, std::uint64_t cells, std::uint64_t bounds, std::uint64_t bins, std::uint64_t front,
    std::uint64_t back, std::uint32_t sample_count, std::uint32_t owner_count, std::uint32_t cell_count,
    std::uint32_t kind, const std::vector<float>& wavelengths, const std::vector<float>& emissivity,
    const std::vector<float>& excitation_wavelengths, const std::vector<float>& sif_forward,
    const std::vector<float>& sif_backward) {
    if (kind == 0 || wavelengths.empty() || front == 0 || back == 0) {
        throw std::invalid_argument("invalid OptiX Turbid observation source");
    }
    const auto band_count = static_cast<std::uint32_t>(wavelengths.size());
    const bool thermal = kind == 1;
    std::vector<float> band_emissivity(band_count, 0.0f);
    std::vector<float> forward;
    std::vector<float> backward;
    if (thermal) {
        if (emissivity.size() != 1 && emissivity.size() != wavelengths.size()) {
            throw std::invalid_argument("invalid OptiX thermal emissivity");
        }
        band_emissivity = emissivity.size() == 1 ? std::vector<float>(band_count, emissivity[0]) : emissivity;
    } else {
        const std::uint64_t entries = std::uint64_t{band_count} * excitation_wavelengths.size();
        if (absorbed_sw_direct == 0 || absorbed_sw_diffuse == 0 || excitation_wavelengths.empty() ||
            sif_forward.size() != entries || sif_backward.size() != entries) {
            throw std::invalid_argument("invalid OptiX SIF source matrices");
        }
        forward = sif_forward;
        backward = sif_backward;
    }
    FieldScratch<std::uint32_t> keys(sample_count);
    FieldScratch<std::uint32_t> values(sample_count);
    FieldScratch<float> device_wavelengths(band_count);
    FieldScratch<float> device_emissivity(band_count);
    FieldScratch<float> device_forward(forward.size());
    FieldScratch<float> device_backward(backward.size());
    check_field_call(cudaMemcpy(device_wavelengths.data, wavelengths.data(), 4ull * band_count, cudaMemcpyHostToDevice),
                     "observation wavelength upload");
    check_field_call(
        cudaMemcpy(device_emissivity.data, band_emissivity.data(), 4ull * band_count, cudaMemcpyHostToDevice),
        "observation emissivity upload");
    if (!forward.empty()) {
        check_field_call(cudaMemcpy(device_forward.data, forward.data(), 4ull * forward.size(), cudaMemcpyHostToDevice),
                         "SIF forward matrix upload");
        check_field_call(
            cudaMemcpy(device_backward.data, backward.data(), 4ull * backward.size(), cudaMemcpyHostToDevice),
            "SIF backward matrix upload");
    }
    const auto* device_cells = reinterpret_cast<const DeviceTurbidFieldCell*>(cells);
    sorted_field_keys(samples, owner_offsets, cells, bounds, sample_count, owner_count, cell_count, keys.data,
                      values.data, "observation field key launch");
    const std::uint64_t count = std::uint64_t{cell_count} * bins_per_cell * band_count;
    const ObservationInputs inputs{thermal ? 1u : 2u,
                                   device_wavelengths.data,
                                   device_emissivity.data,
                                   reinterpret_cast<const float*>(absorbed_sw_direct),
                                   reinterpret_cast<const float*>(absorbed_sw_diffuse),
                                   device_forward.data,
                                   device_backward.data,
                                   static_cast<std::uint32_t>(excitation_wavelengths.size())};
    VORA_LAUNCH(reduce_observation_spectra, cuda::element_grid(std::int64_t(count)), dim3(cuda::element_block_size),
                keys.data, values.data, sample_count, reinterpret_cast<const float*>(state), inputs, band_count, count,
                reinterpret_cast<float*>(front), reinterpret_cast<float*>(back));
    check_field_call(cudaGetLastError(), "observation spectral reduction launch");
    for (std::uint32_t depth = turbid_field_grid_levels; depth-- > 0;) {
        VORA_LAUNCH(rollup_observation_spectra, cuda::element_grid(std::int64_t(count)),
                    dim3(cuda::element_block_size), device_cells, cell_count, depth,
                    reinterpret_cast<const DeviceTurbidFieldBin*>(bins), band_count, reinterpret_cast<float*>(front),
                    reinterpret_cast<float*>(back));
        check_field_call(cudaGetLastError(), "observation spectral rollup launch");
    }
    check_field_call(cudaDeviceSynchronize(), "observation source synchronization");
}

TurbidFieldLookupResult lookup_turbid_field_optix(std::uint64_t cells, std::uint64_t bounds, std::uint64_t bins,
                                                  std::uint32_t owner_count, std::uint32_t cell_count,
                                                  std::uint32_t owner, const float* point, const float* direction,
                                                  TurbidFieldSourceKind kind) {
    FieldScratch<DeviceLookup> out(1);
    cuda::clear_stale_error();
    VORA_LAUNCH(lookup_field, dim3(1), dim3(1), reinterpret_cast<const DeviceTurbidFieldCell*>(cells),
                reinterpret_cast<const DeviceTurbidFieldBounds*>(bounds),
                reinterpret_cast<const DeviceTurbidFieldBin*>(bins), owner_count, cell_count, owner, point[0],
                point[1], point[2], direction[0], direction[1], direction[2], static_cast<std::uint32_t>(kind),
                out.data);
    check_field_call(cudaGetLastError(), "field lookup launch");
    DeviceLookup host{};
    check_field_call(cudaMemcpy(&host, out.data, sizeof(host), cudaMemcpyDeviceToHost), "field lookup download");
    if (host.found == 0) {
        throw std::invalid_argument("Turbid field lookup has no populated spatial/orientation ancestor");
    }
    return {host.value, host.matched_depth, host.fallback_depth};
}

}  // namespace vora::backend
