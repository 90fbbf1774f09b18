#pragma once

// The joint thermo-physiology solve on the CPU: longwave transport through the
// scene at the current element temperatures alternates with sunlit and shaded
// branch solves of every dynamic element until every tolerance is met.

#include "cpu/embree_scene_manager.h"
#include "process/joint_thermo_physiology_request.h"
#include "process/joint_thermo_physiology_state.h"

namespace vora::embree {

// Leaves the scene's thermal overrides as it found them, on every exit.
backend::JointThermoPhysiologyState stage_joint_thermo_physiology(EmbreeSceneManager& scene,
                                                                  const backend::OwnedJointThermoPhysiologyRequest& request);

}  // namespace vora::embree
