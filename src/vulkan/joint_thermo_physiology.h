#pragma once

// The steps of the joint thermo-physiology stage of a VulkanSceneManager:
// one pass of "joint_thermo_physiology.spv" and one longwave exchange.

#include <cstdint>

#include "turbid/process/turbid_radiation_owners.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {

// Sixteen words: pass, element count, owners, terrain primitives, primitives,
// instances, state columns, 0, then the microclimate, damping and 0.
struct JointPush {
    std::uint32_t pass, n, owners, terrain, primitives, instances, columns, zero0;
    float air_temperature, co2, relative_humidity, vapor_pressure, pressure, wind_speed, damping, zero1;
};
static_assert(sizeof(JointPush) == 64);

// Writes `pass` into the push block and submits one dispatch over the
// elements, its writes made visible to later passes and to the host.
void submit_joint_pass(JointPush& push, VulkanSceneManager& scene, const ComputePipeline& pipeline,
                       VkDescriptorSet set, std::uint32_t elements, std::uint32_t pass);

// Where one exchange left its irradiance, top and bottom: per primitive and
// per turbid sample.
struct JointTransportOutputs {
    const Buffer* scene_top = nullptr;
    const Buffer* scene_bottom = nullptr;
    const Buffer* leaf_top = nullptr;
    const Buffer* leaf_bottom = nullptr;
};

// The joint sources a longwave exchange reads, all device buffers of the stage.
struct JointTransportSources {
    const Buffer& primitive_temperature;
    const Buffer& primitive_emissivity;
    const Buffer& instance_radiance;
    const Buffer& instance_emissivity;
};

// The samples of the exchange: one per scene primitive, and the resident
// turbid domain of the turbid elements with their transport record.
struct JointTurbidTransport {
    backend::JointPrimitiveSamples primitives;
    const TurbidDomainBuffers& domain;
    const backend::TurbidRadiationOwnerTransport& record;
    std::uint32_t samples = 0;
    std::uint32_t owners = 0;
};

// One longwave exchange at the sources' current values: the leaf transport
// over the primitive samples, then over the turbid samples; throws
// std::runtime_error when a transport leaves no resident output.
JointTransportOutputs run_joint_energy_balance_transport(VulkanSceneManager& scene,
                                                         const backend::OwnedJointThermoPhysiologyRequest& request,
                                                         const JointTransportSources& sources,
                                                         const JointTurbidTransport& turbid);

}  // namespace vora::vulkan
