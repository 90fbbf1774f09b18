#include "process/sif_source_assembly.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "process/sif_sample_binning.h"
#include "process/static_work_split.h"

namespace vora::embree {
namespace {

// Samples of every instance in increasing sample order, as offsets into one list.
struct InstanceSamples {
    std::vector<std::int64_t> offsets;
    std::vector<std::int32_t> samples;
};

InstanceSamples group_samples(const backend::SifSourceAssemblyRequestView& view) {
    InstanceSamples grouped;
    grouped.offsets.assign(static_cast<std::size_t>(view.n_instances) + 1, 0);
    for (std::int32_t s = 0; s < view.n_samples; ++s) {
        ++grouped.offsets[static_cast<std::size_t>(view.instance_ids.data[s]) + 1];
    }
    for (std::size_t m = 1; m < grouped.offsets.size(); ++m) {
        grouped.offsets[m] += grouped.offsets[m - 1];
    }
    grouped.samples.resize(static_cast<std::size_t>(view.n_samples));
    std::vector<std::int64_t> next(grouped.offsets.begin(), grouped.offsets.end() - 1);
    for (std::int32_t s = 0; s < view.n_samples; ++s) {
        grouped.samples[static_cast<std::size_t>(next[static_cast<std::size_t>(view.instance_ids.data[s])]++)] = s;
    }
    return grouped;
}

struct FieldSizes {
    std::int64_t cells;   // C
    std::int64_t bins;    // B
    std::int64_t bands;   // K
};

float mean_or(double sum, std::uint32_t count, double fallback, bool any) {
    if (count > 0) {
        return static_cast<float>(sum / count);
    }
    return any ? static_cast<float>(fallback) : 0.0f;
}

// Double-precision sums of one instance, kept per thread and cleared per instance.
struct InstanceAccumulators {
    std::vector<double> spatial;       // [cell, band]
    std::vector<double> orientation;   // [bin, band]
    std::vector<double> joint;         // [cell, bin, band]
    std::vector<double> direct_joint;  // [cell, bin, band]
    std::vector<double> total;         // [band]
    std::vector<double> direct_total;  // [band]
    std::vector<double> mean;
    std::vector<double> direct_mean;

    explicit InstanceAccumulators(const FieldSizes& size)
        : spatial(static_cast<std::size_t>(size.cells * size.bands)),
          orientation(static_cast<std::size_t>(size.bins * size.bands)),
          joint(static_cast<std::size_t>(size.cells * size.bins * size.bands)),
          direct_joint(joint.size()),
          total(static_cast<std::size_t>(size.bands)),
          direct_total(total.size()),
          mean(total.size()),
          direct_mean(total.size()) {}

    void clear() {
        for (std::vector<double>* sums :
             {&spatial, &orientation, &joint, &direct_joint, &total, &direct_total, &mean, &direct_mean}) {
            std::fill(sums->begin(), sums->end(), 0.0);
        }
    }
};

void assemble_instance(const backend::SifSourceAssemblyRequestView& view, const InstanceSamples& grouped,
                       const FieldSizes& size, std::int64_t m, InstanceAccumulators& scratch,
                       backend::SifSourceAssemblyResult& result) {
    const std::int64_t C = size.cells;
    const std::int64_t B = size.bins;
    const std::int64_t K = size.bands;
    const std::int32_t* dims = view.grid_dims.data + 3 * m;
    const float* lo = view.bounds_min.data + 3 * m;
    const float* hi = view.bounds_max.data + 3 * m;

    scratch.clear();
    std::vector<double>& spatial = scratch.spatial;
    std::vector<double>& orientation = scratch.orientation;
    std::vector<double>& joint = scratch.joint;
    std::vector<double>& direct_joint = scratch.direct_joint;
    std::vector<double>& total = scratch.total;
    std::vector<double>& direct_total = scratch.direct_total;
    std::vector<double>& mean = scratch.mean;
    std::vector<double>& direct_mean = scratch.direct_mean;
    std::uint32_t* spatial_counts = result.spatial_counts.data() + m * C;
    std::uint32_t* orientation_counts = result.orientation_counts.data() + m * B;
    std::uint32_t* joint_counts = result.joint_counts.data() + m * C * B;
    std::int64_t accepted = 0;

    const std::int64_t samples = view.n_samples;
    for (std::int64_t k = grouped.offsets[m]; k < grouped.offsets[m + 1]; ++k) {
        const std::int64_t s = grouped.samples[static_cast<std::size_t>(k)];
        std::int64_t c = 0;
        std::int32_t b = 0;
        if (!physiology::sif_sample_bins(view.positions.data + 3 * s, view.normals.data + 3 * s, dims, lo, hi,
                                         view.theta_bins, view.phi_bins, c, b)) {
            continue;
        }
        ++accepted;
        ++spatial_counts[c];
        ++orientation_counts[b];
        ++joint_counts[c * B + b];
        for (std::int64_t j = 0; j < K; ++j) {
            const double q = view.source_band_major.data[j * samples + s];
            const double u = view.direct_source_band_major.data[j * samples + s];
            spatial[c * K + j] += q;
            orientation[b * K + j] += q;
            joint[(c * B + b) * K + j] += q;
            total[j] += q;
            direct_joint[(c * B + b) * K + j] += u;
            direct_total[j] += u;
        }
    }

    const bool any = accepted > 0;
    if (any) {
        for (std::int64_t j = 0; j < K; ++j) {
            mean[j] = total[j] / static_cast<double>(accepted);
            direct_mean[j] = direct_total[j] / static_cast<double>(accepted);
        }
    }
    float* spatial_field = result.spatial_field.data() + m * C * K;
    float* orientation_field = result.orientation_field.data() + m * B * K;
    float* joint_field = result.joint_field.data() + m * C * B * K;
    float* direct_joint_field = result.direct_joint_field.data() + m * C * B * K;
    for (std::int64_t c = 0; c < C; ++c) {
        for (std::int64_t j = 0; j < K; ++j) {
            spatial_field[c * K + j] = mean_or(spatial[c * K + j], spatial_counts[c], mean[j], any);
        }
    }
    for (std::int64_t b = 0; b < B; ++b) {
        for (std::int64_t j = 0; j < K; ++j) {
            orientation_field[b * K + j] = mean_or(orientation[b * K + j], orientation_counts[b], mean[j], any);
        }
    }
    for (std::int64_t c = 0; c < C; ++c) {
        for (std::int64_t b = 0; b < B; ++b) {
            const std::uint32_t count = joint_counts[c * B + b];
            for (std::int64_t j = 0; j < K; ++j) {
                const std::int64_t at = (c * B + b) * K + j;
                if (count > 0) {
                    joint_field[at] = static_cast<float>(joint[at] / count);
                    direct_joint_field[at] = static_cast<float>(direct_joint[at] / count);
                } else if (any) {
                    // An empty joint bin borrows its cell and bin means around the instance mean.
                    joint_field[at] = std::fmax(
                        orientation_field[b * K + j] + spatial_field[c * K + j] - static_cast<float>(mean[j]), 0.0f);
                    direct_joint_field[at] = static_cast<float>(direct_mean[j]);
                } else {
                    joint_field[at] = 0.0f;
                    direct_joint_field[at] = 0.0f;
                }
            }
        }
    }
}

}  // namespace

backend::SifSourceAssemblyResult assemble_sif_source_cpu(const backend::SifSourceAssemblyRequestView& view) {
    backend::validate_sif_source_assembly_request(view);
    if (view.n_instances < 1) {
        throw std::invalid_argument("n_instances must be positive");
    }
    if (view.cell_stride < 1) {
        throw std::invalid_argument("SIF cell_stride must be positive");
    }
    if (view.theta_bins < 1 || view.phi_bins < 1) {
        throw std::invalid_argument("SIF orientation dimensions must be positive");
    }
    if (view.n_bands < 1) {
        throw std::invalid_argument("n_bands must be positive");
    }
    const FieldSizes size{view.cell_stride, static_cast<std::int64_t>(view.theta_bins) * view.phi_bins,
                          view.n_bands};
    const std::uint64_t instances = static_cast<std::uint64_t>(view.n_instances);
    const std::uint64_t instance_cells = instances * static_cast<std::uint64_t>(size.cells);
    const std::uint64_t joint_cells =
        checked_product({static_cast<std::uint64_t>(size.bins), instance_cells}, "SIF joint field");
    const std::uint64_t joint_values =
        checked_product({joint_cells, static_cast<std::uint64_t>(size.bands)}, "SIF joint field");

    backend::SifSourceAssemblyResult result;
    result.spatial_field.assign(instance_cells * static_cast<std::uint64_t>(size.bands), 0.0f);
    result.orientation_field.assign(instances * static_cast<std::uint64_t>(size.bins * size.bands), 0.0f);
    result.joint_field.assign(joint_values, 0.0f);
    result.direct_joint_field.assign(joint_values, 0.0f);
    result.spatial_counts.assign(instance_cells, 0);
    result.orientation_counts.assign(instances * static_cast<std::uint64_t>(size.bins), 0);
    result.joint_counts.assign(joint_cells, 0);

    const InstanceSamples grouped = group_samples(view);
    // Scratch allocation may fail inside the region; the failure is carried out of it.
    std::exception_ptr failure;
#pragma omp parallel
    {
        const WorkRange range = static_work_range(
            omp_get_thread_num(), omp_get_num_threads(), static_cast<std::int64_t>(instances));
        if (range.begin < range.end) {
            try {
                InstanceAccumulators scratch(size);
                for (std::int64_t m = range.begin; m < range.end; ++m) {
                    assemble_instance(view, grouped, size, m, scratch, result);
                }
            } catch (...) {
#pragma omp critical(vora_sif_source_assembly_failure)
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    result.identity = make_identity(NativeBackend::embree, NativeWorkflow::sif_source_assembly,
                                    executors::embree_sif_source_assembly);
    return result;
}

}  // namespace vora::embree
