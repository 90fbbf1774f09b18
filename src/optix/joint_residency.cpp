// The committed joint thermo-physiology result of the OptiX scene manager.

#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "optix/scene_manager.h"

namespace vora {

void SceneManager::commit_joint_thermo_physiology(backend::JointThermoPhysiologyState&& state, std::uint64_t values,
                                                  std::uint64_t iteration_dispatches,
                                                  std::uint64_t scalar_downloads) {
    if (values == 0) {
        throw std::invalid_argument("OptiX joint thermo-physiology values are missing");
    }
    if (joint_counters_.joint_generation == std::numeric_limits<std::uint64_t>::max()) {
        throw std::overflow_error("OptiX joint thermo-physiology generation exhausted");
    }
    auto adopted = std::make_unique<TurbidDeviceBuffer>(values);
    adopted->adopt();
    joint_state_ = std::move(state);
    // The previous array is freed here, after the new one is in place.
    std::swap(joint_values_, adopted);
    const std::uint64_t generation = joint_counters_.joint_generation + 1;
    joint_counters_.joint_generation = generation;
    joint_counters_.mesh_generation = generation;
    joint_counters_.turbid_generation = generation;
    joint_counters_.iteration_dispatches += iteration_dispatches;
    joint_counters_.scalar_downloads += scalar_downloads;
}

}  // namespace vora
