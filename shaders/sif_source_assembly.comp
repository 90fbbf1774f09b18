#version 460
// SIF source assembly in four passes, a port of assemble_instance,
// sif_axis_cell and sif_orientation_bin in src/process/sif_source_assembly.cpp.
// Pass 0 adds every accepted sample into its bins with 32-bit atomics (float
// sums by compare-and-swap); pass 4 sums each instance's bins into its totals
// and accepted count (no sample contends for them); passes 1 to 3 then turn the sums of the spatial,
// orientation and joint bins into means. Float fields are stored as bits.

layout(local_size_x = 128) in;

layout(set = 0, binding = 0) readonly buffer Positions { float positions[]; };
layout(set = 0, binding = 1) readonly buffer Normals { float normals[]; };
layout(set = 0, binding = 2) readonly buffer InstanceIds { int instance_ids[]; };
layout(set = 0, binding = 3) readonly buffer GridDims { int grid_dims[]; };
layout(set = 0, binding = 4) readonly buffer Source { float source_band_major[]; };
layout(set = 0, binding = 5) readonly buffer DirectSource { float direct_source_band_major[]; };
layout(set = 0, binding = 6) readonly buffer BoundsMin { float bounds_min[]; };
layout(set = 0, binding = 7) readonly buffer BoundsMax { float bounds_max[]; };
layout(set = 0, binding = 8) coherent buffer Spatial { uint spatial[]; };
layout(set = 0, binding = 9) coherent buffer Orientation { uint orientation[]; };
layout(set = 0, binding = 10) coherent buffer Joint { uint joint[]; };
layout(set = 0, binding = 11) coherent buffer DirectJoint { uint direct_joint[]; };
layout(set = 0, binding = 12) coherent buffer Total { uint total[]; };
layout(set = 0, binding = 13) coherent buffer DirectTotal { uint direct_total[]; };
layout(set = 0, binding = 14) coherent buffer SpatialCounts { uint spatial_counts[]; };
layout(set = 0, binding = 15) coherent buffer OrientationCounts { uint orientation_counts[]; };
layout(set = 0, binding = 16) coherent buffer JointCounts { uint joint_counts[]; };
layout(set = 0, binding = 17) coherent buffer Accepted { uint accepted[]; };

layout(push_constant) uniform Push {
    uint pass_index;
    int n_instances;
    int n_samples;
    int n_bands;
    int cell_stride;
    int theta_bins;
    int phi_bins;
} pc;

const float axis_slack = 9.5367432e-7;
const float half_pi = 1.5707964;
const float two_pi = 6.2831855;
const float smallest_normal = 1.17549435e-38;
const float largest_float = 3.40282347e38;

#define ATOMIC_ADD_FLOAT(buffer_array, index, value)                                       \
    {                                                                                      \
        uint expected = buffer_array[index];                                               \
        for (;;) {                                                                         \
            uint desired = floatBitsToUint(uintBitsToFloat(expected) + (value));           \
            uint seen = atomicCompSwap(buffer_array[index], expected, desired);            \
            if (seen == expected) break;                                                   \
            expected = seen;                                                               \
        }                                                                                  \
    }

float boundary(int k, float extent, float n) { return float(k) * extent / n; }

int axis_cell(float p, float lo, float hi, int cells) {
    if (cells < 1) {
        return -1;
    }
    float extent = hi - lo;
    if (!(extent >= smallest_normal && extent <= largest_float)) {
        return -1;
    }
    float d = p - lo;
    if (isnan(d) || isinf(d) || d < -axis_slack * extent || d > extent + axis_slack * extent) {
        return -1;
    }
    d = min(max(d, 0.0), extent);
    float n = float(cells);
    int w = int((d / extent) * n);
    int index;
    if (w < cells) {
        if (w > 0 && d < boundary(w, extent, n)) {
            index = w - 1;
        } else if (w < cells - 1 && d == boundary(w + 1, extent, n)) {
            index = w + 1;
        } else {
            index = w;
        }
    } else {
        index = cells > 1 && d < boundary(cells - 1, extent, n) ? cells - 2 : cells - 1;
    }
    return index < 0 ? 0 : index;
}

int orientation_bin(float x, float y, float z, int theta_bins, int phi_bins) {
    float length = sqrt(x * x + y * y + z * z);
    if (!(length > 0.0)) {
        return -1;
    }
    x /= length;
    y /= length;
    z /= length;
    if (z < 0.0) {
        x = -x;
        y = -y;
        z = -z;
    }
    float theta = acos(min(1.0, z));
    float phi = atan(y, x);
    if (phi < 0.0) {
        phi += two_pi;
    }
    int i_theta = min(int(theta / half_pi * float(theta_bins)), theta_bins - 1);
    int i_phi = min(int(phi / two_pi * float(phi_bins)), phi_bins - 1);
    return i_phi + phi_bins * i_theta;
}

void accumulate(uint s) {
    uint m = uint(instance_ids[s]);
    int nx = grid_dims[3 * m];
    int ny = grid_dims[3 * m + 1];
    int nz = grid_dims[3 * m + 2];
    int ix = axis_cell(positions[3 * s], bounds_min[3 * m], bounds_max[3 * m], nx);
    int iy = axis_cell(positions[3 * s + 1], bounds_min[3 * m + 1], bounds_max[3 * m + 1], ny);
    int iz = axis_cell(positions[3 * s + 2], bounds_min[3 * m + 2], bounds_max[3 * m + 2], nz);
    if (ix < 0 || iy < 0 || iz < 0) {
        return;
    }
    uint c = uint(ix + nx * (iy + ny * iz));
    if (c >= uint(nx * ny * nz)) {
        return;
    }
    int b_signed = orientation_bin(normals[3 * s], normals[3 * s + 1], normals[3 * s + 2], pc.theta_bins, pc.phi_bins);
    if (b_signed < 0) {
        return;
    }
    uint b = uint(b_signed);
    uint C = uint(pc.cell_stride);
    uint B = uint(pc.theta_bins * pc.phi_bins);
    uint K = uint(pc.n_bands);
    uint samples = uint(pc.n_samples);
    uint cell = m * C + c;
    uint bin = m * B + b;
    uint joint_bin = cell * B + b;
    atomicAdd(spatial_counts[cell], 1u);
    atomicAdd(orientation_counts[bin], 1u);
    atomicAdd(joint_counts[joint_bin], 1u);
    for (uint j = 0; j < K; ++j) {
        float q = source_band_major[j * samples + s];
        float u = direct_source_band_major[j * samples + s];
        ATOMIC_ADD_FLOAT(spatial, cell * K + j, q);
        ATOMIC_ADD_FLOAT(orientation, bin * K + j, q);
        ATOMIC_ADD_FLOAT(joint, joint_bin * K + j, q);
        ATOMIC_ADD_FLOAT(direct_joint, joint_bin * K + j, u);
    }
}

// Mean of a bin, the instance mean for an empty bin of an instance with samples, else 0.
float mean_or(float sum, uint count, uint m, uint j) {
    if (count > 0u) {
        return sum / float(count);
    }
    uint samples = accepted[m];
    return samples > 0u ? uintBitsToFloat(total[m * uint(pc.n_bands) + j]) / float(samples) : 0.0;
}

void main() {
    uint index = gl_GlobalInvocationID.x + gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    uint C = uint(pc.cell_stride);
    uint B = uint(pc.theta_bins * pc.phi_bins);
    uint K = uint(pc.n_bands);
    uint I = uint(pc.n_instances);
    if (pc.pass_index == 0u) {
        if (index < uint(pc.n_samples)) {
            accumulate(index);
        }
    } else if (pc.pass_index == 4u) {
        // Instance totals from the bin sums: one invocation per instance and band.
        if (index < I * K) {
            uint j = index % K;
            uint m = index / K;
            float sum = 0.0;
            float direct_sum = 0.0;
            uint samples = 0u;
            for (uint c = 0u; c < C; ++c) {
                uint cell = m * C + c;
                sum += uintBitsToFloat(spatial[cell * K + j]);
                samples += spatial_counts[cell];
                for (uint b = 0u; b < B; ++b) {
                    direct_sum += uintBitsToFloat(direct_joint[(cell * B + b) * K + j]);
                }
            }
            total[index] = floatBitsToUint(sum);
            direct_total[index] = floatBitsToUint(direct_sum);
            if (j == 0u) {
                accepted[m] = samples;
            }
        }
    } else if (pc.pass_index == 1u) {
        if (index < I * C * K) {
            uint j = index % K;
            uint cell = index / K;
            uint m = cell / C;
            spatial[index] = floatBitsToUint(mean_or(uintBitsToFloat(spatial[index]), spatial_counts[cell], m, j));
        }
    } else if (pc.pass_index == 2u) {
        if (index < I * B * K) {
            uint j = index % K;
            uint bin = index / K;
            uint m = bin / B;
            orientation[index] =
                floatBitsToUint(mean_or(uintBitsToFloat(orientation[index]), orientation_counts[bin], m, j));
        }
    } else if (index < I * C * B * K) {
        uint j = index % K;
        uint joint_bin = index / K;
        uint b = joint_bin % B;
        uint cell = joint_bin / B;
        uint m = cell / C;
        uint count = joint_counts[joint_bin];
        uint samples = accepted[m];
        if (count > 0u) {
            joint[index] = floatBitsToUint(uintBitsToFloat(joint[index]) / float(count));
            direct_joint[index] = floatBitsToUint(uintBitsToFloat(direct_joint[index]) / float(count));
        } else if (samples > 0u) {
            // An empty joint bin borrows its cell and bin means around the instance mean.
            float mean = uintBitsToFloat(total[m * K + j]) / float(samples);
            float borrowed = uintBitsToFloat(orientation[(m * B + b) * K + j]) + uintBitsToFloat(spatial[cell * K + j]) - mean;
            joint[index] = floatBitsToUint(max(borrowed, 0.0));
            direct_joint[index] = floatBitsToUint(uintBitsToFloat(direct_total[m * K + j]) / float(samples));
        } else {
            joint[index] = 0u;
            direct_joint[index] = 0u;
        }
    }
}
