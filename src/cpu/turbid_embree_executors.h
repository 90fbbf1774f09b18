/*
 * Declares the CPU turbid process entry points and the work arrays of the energy-balance driver.
 * Each execute function validates and computes a new state's values as a TurbidStateSoA and leaves
 * committing them to the caller. solve_turbid_energy_balance_samples is exposed on its own and
 * iterates a TurbidEnergyBalanceWork that execute_turbid_energy_balance fills from a source state.
 * The work's temperature arrays change in place during the solve.
 */
#pragma once

// The three turbid processes on the CPU scene manager. Each returns the new
// state's values; committing them belongs to the caller.

#include <cstdint>
#include <vector>

#include "cpu/embree_scene_manager.h"
#include "cpu/turbid_leaf_transport.h"
#include "turbid/process/turbid_energy_balance_state.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/state/turbid_state_storage.h"
#include "turbid/state/turbid_state_values.h"

namespace vora::embree {

// The leaf transport of a radiation run (band-major irradiances).
TurbidLeafRRTResult run_turbid_radiation_transport(EmbreeSceneManager& scene,
                                                   const TurbidDomainStorage::Resident& resident,
                                                   const backend::OwnedTurbidRadiationRequest& request);

// Runs run_turbid_radiation_transport and assembles its irradiances and p_sun into a state.
TurbidStateSoA execute_turbid_radiation_field(EmbreeSceneManager& scene, const TurbidDomainStorage::Resident& resident,
                                              const backend::OwnedTurbidRadiationRequest& request);

// Builds the state from a radiation state without tracing rays.
TurbidStateSoA execute_turbid_static_physiology(EmbreeSceneManager& scene,
                                                const TurbidDomainStorage::Resident& resident,
                                                const backend::OwnedTurbidStaticPhysiologyRequest& request,
                                                const backend::OwnedTurbidState& radiation);

// source must be host-resident and hold one temperature and p_sun entry per resident sample.
TurbidStateSoA execute_turbid_energy_balance(EmbreeSceneManager& scene, const TurbidDomainStorage::Resident& resident,
                                             const backend::OwnedTurbidEnergyBalanceRequest& request,
                                             const backend::OwnedTurbidState& source);

// Working arrays of the energy-balance driver; temperatures are updated in place.
struct TurbidEnergyBalanceWork {
    // Not owned; the request must outlive every use of the work.
    const backend::OwnedTurbidEnergyBalanceRequest* request = nullptr;
    std::vector<float> positions, normals;
    // active_offsets has n+1 entries; medium_ids and instance_ids hold one entry per sample.
    std::vector<std::int32_t> medium_ids, instance_ids, active_offsets;
    std::vector<float> reflectance, back_reflectance, transmittance;  // thermal optics per medium
    std::vector<float> instance_radiance, instance_emissivity;
    // Indexed by sample; the temperatures are the driver's current estimates.
    std::vector<float> sunlit_temperature, shaded_temperature, p_sun, weights;
    // Index into the request's owners for each sample; samples of one owner are contiguous.
    std::vector<std::uint32_t> owner;
    std::vector<backend::TurbidEnergyBalanceBranchFluxes> fluxes;
    // Overwritten by each thermal transport step.
    std::vector<float> longwave_top, longwave_bottom;
};

// work must be filled as execute_turbid_energy_balance fills it; results is resized to one entry
// per sample.
void solve_turbid_energy_balance_samples(const EmbreeSceneManager& scene, TurbidEnergyBalanceWork& work,
                                         std::vector<backend::TurbidEnergyBalanceSampleResult>& results,
                                         std::uint32_t max_iterations, float convergence_tolerance);

}  // namespace vora::embree
