#include "cuda/joint_thermo_physiology.h"

#include <math.h>

#include "cuda/atomics.h"
#include "cuda/device_array.h"
#include "cuda/kernel_launch.h"
#include "process/joint_branch.h"
#include "turbid/domain/turbid_leaf_samples.h"

namespace vora::optix {
namespace {

constexpr std::uint8_t mesh_element = 0;
constexpr std::uint8_t terrain_element = 2;

VORA_HD inline float& column(const JointDeviceView& v, std::uint32_t c, std::int64_t i) {
    return v.values[static_cast<std::int64_t>(c) * v.element_count + i];
}

// f Tsl^4 + (1 - f) Tsh^4, in double precision.
VORA_HD inline double fourth_power_mean(float f, float sunlit, float shaded) {
    const double t1 = sunlit, t0 = shaded;
    return (1.0 - f) * t0 * t0 * t0 * t0 + f * t1 * t1 * t1 * t1;
}

__global__ void publish_sources(JointDeviceView v, float* primitive_temperatures, float* instance_sunlit,
                                float* instance_shaded, float* instance_fraction, float* instance_emissivity) {
    const std::int64_t i = cuda::global_thread_index();
    if (i >= v.element_count) {
        return;
    }
    const float f = column(v, joint_sunlit_fraction, i);
    const float sunlit = column(v, joint_temperature_sunlit, i);
    const float shaded = column(v, joint_temperature_shaded, i);
    const double fourth = fourth_power_mean(f, sunlit, shaded);
    const auto radiative = static_cast<float>(pow(fourth, 0.25));
    const physiology::JointElementDescriptor& e = v.elements[i];
    const auto self = static_cast<std::int32_t>(i);
    if (e.representation_code == mesh_element) {
        if (e.local_index < v.primitive_count && v.primitive_publishers[e.local_index] == self) {
            primitive_temperatures[e.local_index] = radiative;
        }
    } else if (e.representation_code == terrain_element) {
        for (std::uint32_t k = 0; k < v.terrain_count; ++k) {
            const std::uint32_t p = v.terrain_primitive_indices[k];
            if (p < v.primitive_count && v.primitive_publishers[p] == self) {
                primitive_temperatures[p] = radiative;
            }
        }
    } else {
        const std::int32_t inst = v.transport_instance_ids[i];
        if (inst >= 0 && static_cast<std::uint32_t>(inst) < v.instance_count && v.instance_publishers[inst] == self) {
            const float eps = v.emissivity[i];
            instance_sunlit[inst] = sunlit;
            instance_shaded[inst] = shaded;
            instance_fraction[inst] = f;
            instance_emissivity[inst] = eps;
            v.instance_radiance[inst] = static_cast<float>(fourth * eps * 5.6703744e-8 * 0.31830987);
        }
    }
}

// Longwave absorbed by element i from the last primitive and turbid leaf transports.
VORA_HD inline float absorbed_longwave(const JointDeviceView& v, std::int64_t i, const float* eb_top,
                                       const float* eb_bottom, const float* rrt_top, const float* rrt_bottom,
                                       const turbid::TurbidLeafAreaSample* samples, const std::uint64_t* offsets) {
    const physiology::JointElementDescriptor& e = v.elements[i];
    const float eps = v.emissivity[i];
    if (e.representation_code == mesh_element) {
        return eps * (eb_top[e.local_index] + eb_bottom[e.local_index]);
    }
    if (e.representation_code == terrain_element) {
        double area = 0.0, sum = 0.0;
        for (std::uint32_t k = 0; k < v.terrain_count; ++k) {
            const std::uint32_t p = v.terrain_primitive_indices[k];
            area += v.primitive_areas[p];
            sum += static_cast<double>(eps * v.primitive_areas[p] * (eb_top[p] + eb_bottom[p]));
        }
        return area > 0.0 ? static_cast<float>(sum / area) : 0.0f;
    }
    double weight = 0.0, sum = 0.0;
    for (std::uint64_t s = offsets[e.local_index]; s < offsets[e.local_index + 1]; ++s) {
        const double w = samples[s].weight;
        weight += w;
        sum += w * (static_cast<double>(rrt_top[s]) + rrt_bottom[s]);
    }
    return weight > 0.0 ? static_cast<float>(eps * sum / weight) : 0.0f;
}

__global__ void solve_elements(JointDeviceView v, const float* eb_top, const float* eb_bottom, const float* rrt_top,
                               const float* rrt_bottom, const turbid::TurbidLeafAreaSample* samples,
                               const std::uint64_t* owner_offsets, JointStatusDevice* status, bool apply) {
    const std::int64_t i = cuda::global_thread_index();
    if (i >= v.element_count) {
        return;
    }
    const float longwave = absorbed_longwave(v, i, eb_top, eb_bottom, rrt_top, rrt_bottom, samples, owner_offsets);
    column(v, joint_absorbed_longwave, i) = longwave;
    const physiology::JointElementDescriptor& e = v.elements[i];
    if (e.dynamic == 0) {
        return;
    }
    const physiology::JointBranchElement element = physiology::joint_branch_element(v, e.mode_code, i);
    const physiology::JointClimate climate = physiology::joint_climate(v);
    const float sunlit_before = column(v, joint_temperature_sunlit, i);
    const float shaded_before = column(v, joint_temperature_shaded, i);
    const physiology::JointBranchResult a = physiology::solve_joint_branch(
        element, climate, sunlit_before, v.absorbed_shortwave_sunlit[i], v.apar_sunlit[i],
        column(v, joint_an_sunlit, i), column(v, joint_gs_sunlit, i), longwave);
    const physiology::JointBranchResult b = physiology::solve_joint_branch(
        element, climate, shaded_before, v.absorbed_shortwave_shaded[i], v.apar_shaded[i],
        column(v, joint_an_shaded, i), column(v, joint_gs_shaded, i), longwave);
    const float sunlit = apply ? a.temperature : sunlit_before;
    const float shaded = apply ? b.temperature : shaded_before;
    const float f = column(v, joint_sunlit_fraction, i);
    const auto mix = [f](float x, float y) { return f * x + (1.0f - f) * y; };
    column(v, joint_temperature_sunlit, i) = sunlit;
    column(v, joint_temperature_shaded, i) = shaded;
    column(v, joint_temperature, i) = mix(sunlit, shaded);
    column(v, joint_an, i) = mix(a.an, b.an);
    column(v, joint_gs, i) = mix(a.gs, b.gs);
    column(v, joint_net_radiation, i) = mix(a.net_radiation, b.net_radiation);
    column(v, joint_sensible_heat, i) = mix(a.sensible_heat, b.sensible_heat);
    column(v, joint_latent_heat, i) = mix(a.latent_heat, b.latent_heat);
    column(v, joint_an_sunlit, i) = a.an;
    column(v, joint_an_shaded, i) = b.an;
    column(v, joint_gs_sunlit, i) = a.gs;
    column(v, joint_gs_shaded, i) = b.gs;
    column(v, joint_net_radiation_sunlit, i) = a.net_radiation;
    column(v, joint_net_radiation_shaded, i) = b.net_radiation;
    column(v, joint_sensible_heat_sunlit, i) = a.sensible_heat;
    column(v, joint_sensible_heat_shaded, i) = b.sensible_heat;
    column(v, joint_latent_heat_sunlit, i) = a.latent_heat;
    column(v, joint_latent_heat_shaded, i) = b.latent_heat;
    cuda::atomic_max_positive(&status->max_temperature_change,
                              apply ? fmaxf(a.temperature_change, b.temperature_change) : 0.0f);
    cuda::atomic_max_positive(&status->max_energy_residual, fmaxf(a.energy_residual, b.energy_residual));
    cuda::atomic_max_positive(&status->max_physiology_change, fmaxf(a.physiology_change, b.physiology_change));
    if (!a.converged || !b.converged) {
        cuda::atomic_and(&status->converged, 0u);
    }
}

template <typename T>
T* device_pointer(std::uint64_t address) {
    return reinterpret_cast<T*>(address);
}

}  // namespace

void publish_joint_sources_optix(const JointDeviceView& view, std::uint64_t primitive_temperatures,
                                 std::uint64_t instance_temperature_sunlit, std::uint64_t instance_temperature_shaded,
                                 std::uint64_t instance_sunlit_fraction, std::uint64_t instance_emissivity) {
    cuda::check_cuda(cudaMemset(view.instance_radiance, 0, sizeof(float) * view.instance_count),
                     "joint instance source clear");
    cuda::clear_stale_error();
    VORA_LAUNCH(publish_sources, cuda::element_grid(view.element_count), cuda::element_block_size, view,
                device_pointer<float>(primitive_temperatures), device_pointer<float>(instance_temperature_sunlit),
                device_pointer<float>(instance_temperature_shaded), device_pointer<float>(instance_sunlit_fraction),
                device_pointer<float>(instance_emissivity));
    cuda::finish_launch("joint source publish launch", "joint source publish execution");
}

void solve_joint_elements_optix(const JointDeviceView& view, std::uint64_t eb_top, std::uint64_t eb_bottom,
                                std::uint64_t rrt_top, std::uint64_t rrt_bottom, std::uint64_t samples,
                                std::uint64_t owner_offsets, std::uint64_t status, bool apply) {
    auto* record = device_pointer<JointStatusDevice>(status);
    cuda::check_cuda(cudaMemset(record, 0, sizeof(JointStatusDevice)), "joint status clear");
    const std::uint32_t converged = 1;
    cuda::check_cuda(cudaMemcpy(&record->converged, &converged, sizeof converged, cudaMemcpyHostToDevice),
                     "joint status convergence seed");
    cuda::clear_stale_error();
    VORA_LAUNCH(solve_elements, cuda::element_grid(view.element_count), cuda::element_block_size, view,
                device_pointer<const float>(eb_top), device_pointer<const float>(eb_bottom),
                device_pointer<const float>(rrt_top), device_pointer<const float>(rrt_bottom),
                device_pointer<const turbid::TurbidLeafAreaSample>(samples),
                device_pointer<const std::uint64_t>(owner_offsets), record, apply);
    cuda::finish_launch("joint solve launch", "joint solve execution");
}

}  // namespace vora::optix
