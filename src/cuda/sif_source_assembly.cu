#include "cuda/sif_source_assembly.h"

#include <stdexcept>
#include <vector>

#include "core/native_execution_identity.h"
#include "cuda/atomics.h"
#include "cuda/device_array.h"
#include "cuda/kernel_launch.h"
#include "process/sif_sample_binning.h"

namespace vora::cuda {

struct DeviceSifAssemblyRequest {
    std::int32_t n_instances;
    std::int32_t n_samples;
    std::int32_t n_bands;
    std::int32_t cell_stride;
    std::int32_t theta_bins;
    std::int32_t phi_bins;
    std::int32_t orientation_bins;
    const float* positions;
    const float* normals;
    const std::int32_t* instance_ids;
    const std::int32_t* grid_dims;
    const float* source;
    const float* direct_source;
    const float* bounds_min;
    const float* bounds_max;
};

__global__ void accumulate_sif_source(DeviceSifAssemblyRequest q, float* spatial, float* orientation, float* joint,
                                      float* direct_joint, float* instance_total, float* instance_direct_total,
                                      unsigned int* spatial_counts, unsigned int* orientation_counts,
                                      unsigned int* joint_counts, unsigned int* instance_counts) {
    const std::int64_t s = global_thread_index();
    if (s >= q.n_samples) {
        return;
    }
    const std::int64_t inst = q.instance_ids[s];
    std::int64_t cell = 0;
    std::int32_t bin = 0;
    if (!physiology::sif_sample_bins(q.positions + 3 * s, q.normals + 3 * s, q.grid_dims + 3 * inst,
                                     q.bounds_min + 3 * inst, q.bounds_max + 3 * inst, q.theta_bins, q.phi_bins,
                                     cell, bin)) {
        return;
    }
    const std::int64_t C = q.cell_stride;
    const std::int64_t K = q.orientation_bins;
    const std::int64_t B = q.n_bands;
    const std::int64_t spatial_at = inst * C + cell;
    const std::int64_t orientation_at = inst * K + bin;
    const std::int64_t joint_at = spatial_at * K + bin;
    atomic_add(spatial_counts + spatial_at, 1u);
    atomic_add(orientation_counts + orientation_at, 1u);
    atomic_add(joint_counts + joint_at, 1u);
    atomic_add(instance_counts + inst, 1u);
    for (std::int64_t b = 0; b < B; ++b) {
        const float v = q.source[b * q.n_samples + s];
        const float w = q.direct_source[b * q.n_samples + s];
        atomic_add(spatial + spatial_at * B + b, v);
        atomic_add(orientation + orientation_at * B + b, v);
        atomic_add(joint + joint_at * B + b, v);
        atomic_add(instance_total + inst * B + b, v);
        atomic_add(direct_joint + joint_at * B + b, w);
        atomic_add(instance_direct_total + inst * B + b, w);
    }
}

namespace {

// Mean of a bin, else the instance mean, else 0.
VORA_HD inline float bin_mean(float sum, unsigned int count, float instance_total, unsigned int instance_count) {
    if (count > 0) {
        return sum / static_cast<float>(count);
    }
    return instance_count > 0 ? instance_total / static_cast<float>(instance_count) : 0.0f;
}

// Value i of a field of `bins` bins per instance, band fastest.
VORA_HD inline void finalize_bin_value(const DeviceSifAssemblyRequest& q, std::int64_t i, std::int64_t bins,
                                       float* field, const float* instance_total, const unsigned int* counts,
                                       const unsigned int* instance_counts) {
    const std::int64_t B = q.n_bands;
    if (i >= q.n_instances * bins * B) {
        return;
    }
    const std::int64_t slot = i / B;
    const std::int64_t inst = slot / bins;
    field[i] = bin_mean(field[i], counts[slot], instance_total[inst * B + i % B], instance_counts[inst]);
}

}  // namespace

__global__ void finalize_sif_spatial(DeviceSifAssemblyRequest q, float* spatial, const float* instance_total,
                                     const unsigned int* spatial_counts, const unsigned int* instance_counts) {
    finalize_bin_value(q, global_thread_index(), q.cell_stride, spatial, instance_total, spatial_counts,
                       instance_counts);
}

__global__ void finalize_sif_orientation(DeviceSifAssemblyRequest q, float* orientation,
                                         const float* instance_total, const unsigned int* orientation_counts,
                                         const unsigned int* instance_counts) {
    finalize_bin_value(q, global_thread_index(), q.orientation_bins, orientation, instance_total,
                       orientation_counts, instance_counts);
}

__global__ void finalize_sif_joint(DeviceSifAssemblyRequest q, float* joint, float* direct_joint,
                                   const float* spatial, const float* orientation, const float* instance_total,
                                   const float* instance_direct_total, const unsigned int* joint_counts,
                                   const unsigned int* instance_counts) {
    const std::int64_t i = global_thread_index();
    const std::int64_t B = q.n_bands;
    const std::int64_t K = q.orientation_bins;
    const std::int64_t C = q.cell_stride;
    if (i >= q.n_instances * C * K * B) {
        return;
    }
    const std::int64_t b = i % B;
    const std::int64_t joint_slot = i / B;
    const std::int64_t bin = joint_slot % K;
    const std::int64_t spatial_slot = joint_slot / K;
    const std::int64_t inst = spatial_slot / C;
    const unsigned int n = joint_counts[joint_slot];
    const unsigned int m = instance_counts[inst];
    if (n > 0) {
        joint[i] /= static_cast<float>(n);
        direct_joint[i] /= static_cast<float>(n);
        return;
    }
    const float mean = m > 0 ? instance_total[inst * B + b] / static_cast<float>(m) : 0.0f;
    const float borrowed = spatial[spatial_slot * B + b] + orientation[(inst * K + bin) * B + b] - mean;
    joint[i] = borrowed > 0.0f ? borrowed : 0.0f;
    direct_joint[i] = m > 0 ? instance_direct_total[inst * B + b] / static_cast<float>(m) : 0.0f;
}

namespace {

constexpr ArrayLabels assembly_labels{"cudaMalloc SIF", "cudaMemcpy SIF H2D", "cudaMemcpy SIF D2H",
                                      "cudaMemset SIF"};

template <typename T>
struct AssemblyArray : DeviceArray<T> {
    explicit AssemblyArray(std::size_t count) : DeviceArray<T>(count, assembly_labels) {}
};

dim3 grid_of(std::uint64_t items) {
    return dim3(static_cast<unsigned int>((items + element_block_size - 1) / element_block_size));
}

}  // namespace

backend::SifSourceAssemblyResult assemble_sif_source_cuda(const backend::SifSourceAssemblyRequestView& view) {
    // The validation also refuses empty dimensions and grids that overflow the cell stride.
    backend::validate_sif_source_assembly_request(view);
    const std::uint64_t I = static_cast<std::uint64_t>(view.n_instances);
    const std::uint64_t C = static_cast<std::uint64_t>(view.cell_stride);
    const std::uint64_t K = static_cast<std::uint64_t>(view.theta_bins) * static_cast<std::uint64_t>(view.phi_bins);
    const std::uint64_t B = static_cast<std::uint64_t>(view.n_bands);
    const std::uint64_t S = static_cast<std::uint64_t>(view.n_samples);
    const std::uint64_t joint_values = checked_product({K, I, C, B}, "SIF joint field");

    AssemblyArray<float> positions(3 * S), normals(3 * S);
    AssemblyArray<std::int32_t> instance_ids(S), grid_dims(3 * I);
    AssemblyArray<float> source(B * S), direct_source(B * S), bounds_min(3 * I), bounds_max(3 * I);
    positions.upload(view.positions.data);
    normals.upload(view.normals.data);
    instance_ids.upload(view.instance_ids.data);
    grid_dims.upload(view.grid_dims.data);
    source.upload(view.source_band_major.data);
    direct_source.upload(view.direct_source_band_major.data);
    bounds_min.upload(view.bounds_min.data);
    bounds_max.upload(view.bounds_max.data);

    AssemblyArray<float> spatial(I * C * B), orientation(I * K * B), joint(joint_values), direct_joint(joint_values);
    AssemblyArray<float> instance_total(I * B), instance_direct_total(I * B);
    AssemblyArray<unsigned int> spatial_counts(I * C), orientation_counts(I * K), joint_counts(I * C * K);
    AssemblyArray<unsigned int> instance_counts(I);
    spatial.zero();
    orientation.zero();
    joint.zero();
    direct_joint.zero();
    instance_total.zero();
    instance_direct_total.zero();
    spatial_counts.zero();
    orientation_counts.zero();
    joint_counts.zero();
    instance_counts.zero();

    const DeviceSifAssemblyRequest q{view.n_instances, view.n_samples,  view.n_bands,      view.cell_stride,
                                     view.theta_bins,  view.phi_bins,   static_cast<std::int32_t>(K),
                                     positions.data,   normals.data,    instance_ids.data, grid_dims.data,
                                     source.data,      direct_source.data, bounds_min.data, bounds_max.data};
    const dim3 block(element_block_size);
    clear_stale_error();
    VORA_LAUNCH(accumulate_sif_source, grid_of(S), block, q, spatial.data, orientation.data, joint.data,
                direct_joint.data, instance_total.data, instance_direct_total.data, spatial_counts.data,
                orientation_counts.data, joint_counts.data, instance_counts.data);
    VORA_LAUNCH(finalize_sif_spatial, grid_of(I * C * B), block, q, spatial.data, instance_total.data,
                spatial_counts.data, instance_counts.data);
    VORA_LAUNCH(finalize_sif_orientation, grid_of(I * K * B), block, q, orientation.data, instance_total.data,
                orientation_counts.data, instance_counts.data);
    VORA_LAUNCH(finalize_sif_joint, grid_of(joint_values), block, q, joint.data, direct_joint.data, spatial.data,
                orientation.data, instance_total.data, instance_direct_total.data, joint_counts.data,
                instance_counts.data);
    finish_launch("SIF assembly kernel launch", "SIF assembly kernel execution");

    backend::SifSourceAssemblyResult result;
    spatial.download(result.spatial_field);
    orientation.download(result.orientation_field);
    joint.download(result.joint_field);
    direct_joint.download(result.direct_joint_field);
    spatial_counts.download(result.spatial_counts);
    orientation_counts.download(result.orientation_counts);
    joint_counts.download(result.joint_counts);
    result.identity = make_identity(NativeBackend::optix, NativeWorkflow::sif_source_assembly,
                                    executors::optix_sif_source_assembly);
    return result;
}

}  // namespace vora::cuda
