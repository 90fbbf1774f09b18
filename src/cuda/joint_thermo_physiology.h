#pragma once

// Device half of the joint thermo-physiology solve: publishing the element
// temperatures into the scene's thermal source arrays, and solving every
// element's sunlit and shaded branches against the absorbed longwave of the
// last transports, with the convergence scalars reduced on the device.

#include <cstdint>

#include "process/joint_element_descriptor.h"

namespace vora::optix {

// Columns of JointDeviceView::values, column-major: column c of element i at c * n + i.
enum JointColumn : std::uint32_t {
    joint_temperature,
    joint_an,
    joint_gs,
    joint_absorbed_longwave,
    joint_net_radiation,
    joint_sensible_heat,
    joint_latent_heat,
    joint_sunlit_fraction,
    joint_temperature_sunlit,
    joint_temperature_shaded,
    joint_an_sunlit,
    joint_an_shaded,
    joint_gs_sunlit,
    joint_gs_shaded,
    joint_net_radiation_sunlit,
    joint_net_radiation_shaded,
    joint_sensible_heat_sunlit,
    joint_sensible_heat_shaded,
    joint_latent_heat_sunlit,
    joint_latent_heat_shaded,
    joint_column_count
};

struct JointDeviceView {
    const physiology::JointElementDescriptor* elements;
    const std::uint64_t* domain_ids;
    const std::int32_t* transport_medium_ids;
    const std::int32_t* transport_instance_ids;
    const std::uint32_t* terrain_primitive_indices;
    const float* primitive_areas;
    const float* emissivity;
    const float* sidedness;
    const float* sensible_derivative;
    const float* latent_coefficient;
    const float* ground_heat;
    const float* absorbed_shortwave;
    const float* apar;
    const float* absorbed_shortwave_sunlit;
    const float* absorbed_shortwave_shaded;
    const float* apar_sunlit;
    const float* apar_shaded;
    const float* leaf_width;
    const float* stomata_sides;
    const float* vcmax25;
    const float* jmax25;
    const float* rd25;
    const float* ball_berry_slope;
    const float* ball_berry_intercept;
    const float* quantum_yield;
    float* values;
    float* instance_radiance;
    std::uint32_t element_count;
    std::uint32_t terrain_count;
    std::uint32_t primitive_count;
    std::uint32_t instance_count;
    float air_temperature;
    float co2;
    float relative_humidity;
    float vapor_pressure;
    float pressure;
    float wind_speed;
    float damping;
    // The one element that publishes into each primitive and instance slot
    // (-1 for none), so that no two threads write one slot.
    const std::int32_t* primitive_publishers;
    const std::int32_t* instance_publishers;
};

struct JointStatusDevice {
    float max_temperature_change;
    float max_energy_residual;
    float max_physiology_change;
    std::uint32_t converged;
};

// Both run on the default stream and wait for their kernel; CUDA failures
// throw std::runtime_error "<label>: <error string>".
void publish_joint_sources_optix(const JointDeviceView& view, std::uint64_t primitive_temperatures,
                                 std::uint64_t instance_temperature_sunlit, std::uint64_t instance_temperature_shaded,
                                 std::uint64_t instance_sunlit_fraction, std::uint64_t instance_emissivity);
void solve_joint_elements_optix(const JointDeviceView& view, std::uint64_t eb_top, std::uint64_t eb_bottom,
                                std::uint64_t rrt_top, std::uint64_t rrt_bottom, std::uint64_t samples,
                                std::uint64_t owner_offsets, std::uint64_t status, bool apply);

}  // namespace vora::optix
