#pragma once

// The joint thermo-physiology solve on the OptiX backend: every iteration
// publishes the element temperatures into the scene's thermal sources,
// traces the longwave leaf transport from one sample per scene primitive and
// over the samples of the turbid domain, and solves every element on
// the device. The staged result owns its value array and puts the scene's
// previous thermal overrides back when it is dropped without a commit.

#include <cstdint>
#include <vector>

#include "optix/scene_manager.h"
#include "optix/simulator.h"
#include "process/joint_thermo_physiology_request.h"
#include "process/joint_thermo_physiology_state.h"

namespace vora::optix {

struct StagedJointThermoPhysiology {
    backend::JointThermoPhysiologyState state;
    float* device_values = nullptr;  // 20 columns of one float per element
    std::uint64_t iteration_dispatches = 0;
    std::uint64_t scalar_downloads = 0;
    SceneManager* restore_target = nullptr;  // the manager whose overrides the stage replaced
    std::vector<float> previous_primitive_temperatures;
    std::vector<float> previous_primitive_emissivities;
    std::vector<float> previous_instance_temperature_sunlit;
    std::vector<float> previous_instance_temperature_shaded;
    std::vector<float> previous_instance_sunlit_fraction;
    std::vector<float> previous_instance_emissivity;

    StagedJointThermoPhysiology() = default;
    ~StagedJointThermoPhysiology();
    StagedJointThermoPhysiology(StagedJointThermoPhysiology&& other) noexcept;
    StagedJointThermoPhysiology& operator=(StagedJointThermoPhysiology&& other) noexcept;
    StagedJointThermoPhysiology(const StagedJointThermoPhysiology&) = delete;
    StagedJointThermoPhysiology& operator=(const StagedJointThermoPhysiology&) = delete;

    // After a commit: the manager owns the values and keeps the published overrides.
    void release_to_manager();
};

StagedJointThermoPhysiology stage_joint_thermo_physiology(Simulator& simulator, SceneManager& scene,
                                                          const backend::OwnedJointThermoPhysiologyRequest& request);

// Hands the staged state and values to the manager; the record keeps both
// when the manager refuses them.
void commit_joint_thermo_physiology(SceneManager& scene, StagedJointThermoPhysiology& staged);

}  // namespace vora::optix
