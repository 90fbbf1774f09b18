#pragma once

// Staged turbid process results of the OptiX backend: a new device-resident
// state that owns its device buffers until one commit hands them to the
// scene manager. Dropping a record without a commit frees its buffers and
// leaves the manager untouched.

#include <cstdint>
#include <vector>

#include "optix/scene_manager.h"
#include "platform/gpu_platform.h"
#include "turbid/process/turbid_radiation_groups.h"
#include "turbid/state/turbid_state_reduction.h"
#include "turbid/state/turbid_state_storage.h"
#include "turbid/state/turbid_state_token.h"

namespace vora::optix {

// Result check of every allocation and fill of the turbid stages:
// "OptiX resident Turbid radiation: <label> failed: <error string>".
void check_turbid_staging_cuda(cudaError_t result, const char* label);

struct StagedTurbidRadiation {
    TurbidStateStorage states;  // the manager's storage with the new state in place
    turbid::TurbidStateToken token;
    std::vector<TurbidRadiationGroupResult> groups;  // one per owner, owner order
    float* device_state = nullptr;                   // 30 planes, one float per sample each
    std::uint32_t* device_convergence = nullptr;     // one word per sample
    float* device_direct_spectrum = nullptr;         // [samples x bands]
    float* device_diffuse_spectrum = nullptr;        // [samples x bands]
    std::uint32_t band_count = 0;

    StagedTurbidRadiation() = default;
    ~StagedTurbidRadiation();
    StagedTurbidRadiation(StagedTurbidRadiation&& other) noexcept;
    StagedTurbidRadiation& operator=(StagedTurbidRadiation&& other) noexcept;
    StagedTurbidRadiation(const StagedTurbidRadiation&) = delete;
    StagedTurbidRadiation& operator=(const StagedTurbidRadiation&) = delete;

    // Forgets the device buffers once the manager owns them.
    void release_to_manager();
};

// A state of the component stages (2 static physiology, 3 energy balance),
// committed through the manager's two-buffer device-state commit.
template <std::uint8_t Stage>
struct StagedTurbidComponentState {
    TurbidStateStorage states;
    turbid::TurbidStateToken token;
    std::vector<backend::TurbidComponentAggregate> groups;
    float* device_state = nullptr;
    std::uint32_t* device_convergence = nullptr;

    StagedTurbidComponentState() = default;
    ~StagedTurbidComponentState();
    StagedTurbidComponentState(StagedTurbidComponentState&& other) noexcept;
    StagedTurbidComponentState& operator=(StagedTurbidComponentState&& other) noexcept;
    StagedTurbidComponentState(const StagedTurbidComponentState&) = delete;
    StagedTurbidComponentState& operator=(const StagedTurbidComponentState&) = delete;

    void release_to_manager();
};

using StagedTurbidStaticPhysiology = StagedTurbidComponentState<2>;
using StagedTurbidEnergyBalance = StagedTurbidComponentState<3>;

// Each adopts the staged buffers into the manager's resident tables; when the
// manager's commit throws, the record keeps (and later frees) its buffers.
void commit_turbid_radiation_field(SceneManager& scene, StagedTurbidRadiation&& staged);
void commit_turbid_static_physiology(SceneManager& scene, StagedTurbidStaticPhysiology&& staged);
void commit_turbid_energy_balance(SceneManager& scene, StagedTurbidEnergyBalance&& staged);

}  // namespace vora::optix
