#pragma once

// SIF emitted by a leaf of a turbid instance: the instance's SIF spectrum,
// refined by its source fields over a spatial grid inside the instance bounds
// and over leaf-normal orientation bins. Shared by the CPU tracer and the GPU
// ray program; arrays come with their lengths, and entries outside them count
// as described at leaf_sif_value().

#include <math.h>

#include <cstdint>

#include "physics/hemisphere_sampling.h"
#include "physics/scene_records.h"
#include "platform/portability.h"

namespace vora::embree {

// Band-major per-instance tables: row r = instance + band x instances.
struct InstanceSifTables {
    const float* spectra = nullptr;      // [bands][instances]
    std::int64_t spectra_length = 0;
    const float* spatial = nullptr;      // [rows][stride]
    std::int64_t spatial_length = 0;
    const float* orientation = nullptr;  // [rows][theta bins x phi bins]
    std::int64_t orientation_length = 0;
    const float* joint = nullptr;        // [rows][stride][theta bins x phi bins]
    std::int64_t joint_length = 0;
    const float* direct_joint = nullptr;  // as joint
    std::int64_t direct_joint_length = 0;
    const float* bounds_min = nullptr;   // three per instance
    std::int64_t bounds_min_length = 0;
    const float* bounds_max = nullptr;
    std::int64_t bounds_max_length = 0;
    const std::int32_t* grid_dims = nullptr;  // three cell counts per instance
    std::int64_t grid_dims_length = 0;
    std::int32_t stride = 0;
    std::int32_t theta_bins = 0;
    std::int32_t phi_bins = 0;
    std::int32_t instances = 0;
};

// Spatial cell and orientation bin of a leaf at x with the given normal in
// its instance's source fields; false when the fields do not resolve them.
VORA_HD inline bool sif_cell_and_bin(const InstanceSifTables& f, std::int64_t instance, float3 x, float3 normal,
                                     std::int64_t& cell, std::int64_t& bin) {
    if (f.spatial_length == 0 || f.orientation_length == 0 || f.bounds_min_length == 0 ||
        f.bounds_max_length == 0 || f.grid_dims_length == 0 || f.stride < 1 || f.theta_bins < 1 ||
        f.phi_bins < 1 || 3 * instance + 2 >= f.bounds_min_length || 3 * instance + 2 >= f.bounds_max_length ||
        3 * instance + 2 >= f.grid_dims_length) {
        return false;
    }
    const float position[3] = {x.x, x.y, x.z};
    std::int64_t c[3] = {};
    for (std::int64_t a = 0; a < 3; ++a) {
        const float lo = f.bounds_min[3 * instance + a];
        const float hi = f.bounds_max[3 * instance + a];
        const auto n = static_cast<float>(f.grid_dims[3 * instance + a]);
        const float extent = hi - lo;
        float scaled = truncf((position[a] - lo) / (extent < 1e-8f ? 1e-8f : extent) * n);
        if (isnan(scaled) || scaled < 0.0f) {
            scaled = 0.0f;
        }
        if (scaled > n - 1.0f) {
            scaled = n - 1.0f;
        }
        c[a] = static_cast<std::int64_t>(scaled);
    }
    const std::int64_t nx = f.grid_dims[3 * instance];
    const std::int64_t ny = f.grid_dims[3 * instance + 1];
    cell = (c[2] * ny + c[1]) * nx + c[0];

    const float3 up = normal.z < 0.0f ? -normal : normal;
    const float cosine = up.z < 0.0f ? 0.0f : (up.z > 1.0f ? 1.0f : up.z);
    const float theta = acosf(cosine);
    float phi = atan2f(up.y, up.x);
    if (phi < 0.0f) {
        phi += two_pi_f;
    }
    std::int64_t theta_bin = static_cast<std::int64_t>(theta / half_pi_f * static_cast<float>(f.theta_bins));
    std::int64_t phi_bin = static_cast<std::int64_t>(phi / two_pi_f * static_cast<float>(f.phi_bins));
    theta_bin = theta_bin < f.theta_bins - 1 ? theta_bin : f.theta_bins - 1;
    phi_bin = phi_bin < f.phi_bins - 1 ? phi_bin : f.phi_bins - 1;
    bin = theta_bin * f.phi_bins + phi_bin;
    return true;
}

// SIF of spectrum row r (false once r is past the spectra: the bands end).
// Without a cell and bin the value is the spectrum. Without joint fields it is
// max(spatial + orientation - spectrum, 0), missing entries counting 0; with
// them the joint entry (the spectrum when missing) plus direct times the
// direct joint entry, at least 0. direct is the sun's share that reaches the
// leaf through the gaps the camera ray found (0 past the first vertex).
VORA_HD inline bool leaf_sif_value(const InstanceSifTables& f, std::int64_t r, bool resolved, std::int64_t cell,
                                   std::int64_t bin, double direct, double& value) {
    if (r < 0 || r >= f.spectra_length) {
        return false;
    }
    const double base = f.spectra[r];
    value = base;
    if (!resolved) {
        return true;
    }
    const std::int64_t orientations = static_cast<std::int64_t>(f.theta_bins) * f.phi_bins;
    if (f.joint_length == 0) {
        const std::int64_t s = r * f.stride + cell;
        const std::int64_t o = r * orientations + bin;
        const double spatial = s >= 0 && s < f.spatial_length ? static_cast<double>(f.spatial[s]) : 0.0;
        const double orientation = o >= 0 && o < f.orientation_length ? static_cast<double>(f.orientation[o]) : 0.0;
        const double sum = spatial + orientation - base;
        value = sum > 0.0 ? sum : 0.0;
        return true;
    }
    const std::int64_t j = (r * f.stride + cell) * orientations + bin;
    if (j >= 0 && j < f.joint_length) {
        value = f.joint[j];
    }
    if (j >= 0 && j < f.direct_joint_length) {
        const double sum = direct * static_cast<double>(f.direct_joint[j]) + value;
        value = sum > 0.0 ? sum : 0.0;
    }
    return true;
}

}  // namespace vora::embree
