#pragma once

// The device-resident static-physiology and energy-balance stages of a
// committed turbid domain on the OptiX backend. Each builds a staged state
// without touching the manager's committed tables; the caller commits it.

#include <cstdint>
#include <vector>

#include "cuda/turbid_staged_results.h"
#include "optix/simulator.h"
#include "optix/turbid_device_buffer.h"
#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/state/turbid_resident_commits.h"
#include "turbid/state/turbid_state_storage.h"

namespace vora::optix {

// Allocates the staged state table (120 bytes per sample) and convergence
// words of n samples and clears the table, each step checked under its label.
template <typename Staged>
void allocate_staged_state(Staged& staged, std::uint64_t n, const char* state_label, const char* convergence_label,
                           const char* clear_label) {
    void* pointer = nullptr;
    check_turbid_staging_cuda(cudaMalloc(&pointer, 120 * n), state_label);
    staged.device_state = static_cast<float*>(pointer);
    check_turbid_staging_cuda(cudaMalloc(&pointer, 4 * n), convergence_label);
    staged.device_convergence = static_cast<std::uint32_t*>(pointer);
    check_turbid_staging_cuda(cudaMemset(staged.device_state, 0, 120 * n), clear_label);
}

// Points a leaf-transport launch at a committed domain's device samples and,
// per owner, its transport medium and instance and its active media (host
// tables, read by the launch); active_count is the launch's expanded count of
// active media.
inline void use_resident_owners(Simulator::TurbidLeafRRTParams& params, const TurbidDomainDeviceView& domain,
                                const std::vector<std::int32_t>& owner_media,
                                const std::vector<std::int32_t>& owner_instances,
                                const std::vector<std::int32_t>& active_offsets,
                                const std::vector<std::int32_t>& active_media,
                                const std::vector<std::int32_t>& active_instances, std::uint64_t active_count) {
    params.resident_samples = domain.d_samples;
    params.resident_owner_offsets = domain.d_owner_offsets;
    params.owner_count = domain.owner_count;
    params.owner_medium_ids = owner_media.data();
    params.owner_instance_ids = owner_instances.data();
    params.owner_active_offsets = active_offsets.data();
    params.owner_active_medium_ids = active_media.data();
    params.owner_active_instance_ids = active_instances.data();
    params.owner_active_count = static_cast<std::uint32_t>(active_media.size());
    params.active_count = static_cast<std::int32_t>(active_count);
}

// Throws "OptiX Turbid <process> requires ..." unless the scene is built with
// optical turbid media and current instance lookup tables.
void require_turbid_process_scene(const SceneManager& scene, const char* process);

StagedTurbidStaticPhysiology stage_turbid_static_physiology(Simulator& simulator, SceneManager& scene,
                                                            const TurbidDomainStorage::Resident& resident,
                                                            const backend::OwnedTurbidStaticPhysiologyRequest& request,
                                                            const turbid::TurbidStateToken& radiation_token);

// Alternates the longwave leaf transport with the leaf energy balance until
// the samples converge or the iteration limit is reached, then solves once
// more on the transport of the final temperatures.
StagedTurbidEnergyBalance stage_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                      const TurbidDomainStorage::Resident& resident,
                                                      const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                      const turbid::TurbidStateToken& source_token);
StagedTurbidEnergyBalance stage_turbid_coupled_process(Simulator& simulator, SceneManager& scene,
                                                       const TurbidDomainStorage::Resident& resident,
                                                       const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                       const turbid::TurbidStateToken& source_token);

// The energy balance runs only staged: this always throws.
[[noreturn]] void execute_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                const TurbidDomainStorage::Resident& resident,
                                                const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                const backend::OwnedTurbidState& source);

}  // namespace vora::optix
