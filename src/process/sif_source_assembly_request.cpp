#include "process/sif_source_assembly_request.h"

#include <stdexcept>

namespace vora::backend {

void validate_sif_source_assembly_request(const SifSourceAssemblyRequestView& view) {
    if (view.n_instances < 1) {
        throw std::invalid_argument("n_instances must be positive");
    }
    if (view.n_samples < 1) {
        throw std::invalid_argument("n_samples must be positive");
    }
    if (view.n_bands < 1) {
        throw std::invalid_argument("n_bands must be positive");
    }
    if (view.cell_stride < 1) {
        throw std::invalid_argument("SIF cell_stride must be positive");
    }
    if (view.theta_bins < 1 || view.phi_bins < 1) {
        throw std::invalid_argument("SIF orientation dimensions must be positive");
    }
    const std::uint64_t instances = static_cast<std::uint64_t>(view.n_instances);
    const std::uint64_t samples = static_cast<std::uint64_t>(view.n_samples);
    const std::uint64_t bands = static_cast<std::uint64_t>(view.n_bands);
    const std::uint64_t stride = static_cast<std::uint64_t>(view.cell_stride);

    const std::uint64_t bins = checked_product(
        {static_cast<std::uint64_t>(view.theta_bins), static_cast<std::uint64_t>(view.phi_bins)}, "SIF orientation");
    const std::uint64_t joint = checked_product({instances, stride, bins, bands}, "SIF joint field");
    const std::uint64_t sample_xyz = checked_product({samples, 3}, "sample xyz");
    const std::uint64_t bounds_xyz = checked_product({instances, 3}, "bounds xyz");
    const std::uint64_t source = checked_product({bands, samples}, "SIF source");
    const std::uint64_t spatial = checked_product({instances, stride, bands}, "SIF spatial field");
    const std::uint64_t orientation = checked_product({instances, bins, bands}, "SIF orientation field");
    check_native_index(sample_xyz, "sample xyz");
    check_native_index(bounds_xyz, "bounds xyz");
    check_native_index(source, "SIF source");
    check_native_index(spatial, "SIF spatial field");
    check_native_index(orientation, "SIF orientation field");
    check_native_index(joint, "SIF joint field");

    check_buffer_length(view.positions, sample_xyz, "positions");
    check_buffer_length(view.normals, sample_xyz, "normals");
    check_buffer_length(view.instance_ids, samples, "instance_ids");
    check_buffer_length(view.grid_dims, bounds_xyz, "grid_dims");
    check_buffer_length(view.source_band_major, source, "source_band_major");
    check_buffer_length(view.direct_source_band_major, source, "direct_source_band_major");
    check_buffer_length(view.bounds_min, bounds_xyz, "bounds_min");
    check_buffer_length(view.bounds_max, bounds_xyz, "bounds_max");
    check_finite(view.positions.data, sample_xyz, "positions");
    check_finite(view.normals.data, sample_xyz, "normals");
    check_finite(view.source_band_major.data, source, "source_band_major");
    check_finite(view.direct_source_band_major.data, source, "direct_source_band_major");
    check_finite(view.bounds_min.data, bounds_xyz, "bounds_min");
    check_finite(view.bounds_max.data, bounds_xyz, "bounds_max");

    for (std::uint64_t s = 0; s < samples; ++s) {
        const std::int32_t id = view.instance_ids.data[s];
        if (id < 0 || id >= view.n_instances) {
            throw std::invalid_argument("instance_ids is out of range");
        }
    }
    for (std::uint64_t k = 0; k < source; ++k) {
        if (view.source_band_major.data[k] < 0.0f || view.direct_source_band_major.data[k] < 0.0f) {
            throw std::invalid_argument("SIF source cannot be negative");
        }
    }
    for (std::uint64_t m = 0; m < instances; ++m) {
        const std::int32_t* dims = view.grid_dims.data + 3 * m;
        if (dims[0] < 1 || dims[1] < 1 || dims[2] < 1) {
            throw std::invalid_argument("SIF grid_dims must be positive");
        }
        const std::uint64_t cells = checked_product(
            {static_cast<std::uint64_t>(dims[0]), static_cast<std::uint64_t>(dims[1]),
             static_cast<std::uint64_t>(dims[2])},
            "SIF instance cell");
        check_native_index(cells, "SIF instance cell");
        if (cells > stride) {
            throw std::invalid_argument("SIF grid_dims must be positive and fit cell_stride");
        }
        const float* lo = view.bounds_min.data + 3 * m;
        const float* hi = view.bounds_max.data + 3 * m;
        if (!(hi[0] > lo[0] && hi[1] > lo[1] && hi[2] > lo[2])) {
            throw std::invalid_argument("SIF instance bounds must have positive extent");
        }
    }
}

}  // namespace vora::backend
