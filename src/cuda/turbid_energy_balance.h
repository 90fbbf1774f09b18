#pragma once

// The device steps of the turbid leaf energy balance: each owner's thermal
// source for the longwave transport, the absorbed longwave per sample, the
// damped per-sample leaf energy balance, and the iteration status. Device
// addresses are unsigned 64-bit integers; parameters are host arrays of
// owner_count records, copied to the device by each launcher.

#include <cstdint>

#include "turbid/process/turbid_process_requests.h"

namespace vora::backend {

// instance_source[owner_instances[o]] = owner o's emitted radiance, for every
// owner with an instance index >= 0; other slots keep their values. Of two
// owners naming one instance the later one is kept. weights is plane 29 of
// the source table, source its plane 0 (p_sun).
void reduce_energy_source_optix(std::uint64_t temperature_sunlit, std::uint64_t temperature_shaded,
                                std::uint64_t source, std::uint64_t owner_offsets, std::uint64_t weights,
                                const turbid::TurbidEnergyBalanceOwnerParameters* owner_parameters,
                                std::uint32_t sample_count, std::uint32_t owner_count,
                                const std::int32_t* owner_instances, std::uint64_t instance_source);

// longwave[s] = emissivity of the sample's owner x (top[s] + bottom[s]).
void combine_turbid_longwave_optix(std::uint64_t top, std::uint64_t bottom, std::uint64_t owner_offsets,
                                   const turbid::TurbidEnergyBalanceOwnerParameters* owner_parameters,
                                   std::uint32_t sample_count, std::uint32_t owner_count, std::uint64_t longwave);

// One damped Newton step of both branches of every sample: rewrites the
// temperatures, writes the energy-balance state table, convergence words
// and per-sample change.
void solve_energy_balance_samples_optix(std::uint64_t source, std::uint64_t owner_offsets, std::uint64_t longwave,
                                        const turbid::TurbidEnergyBalanceOwnerParameters* owner_parameters,
                                        std::uint32_t sample_count, std::uint32_t owner_count, float air_temperature,
                                        float vapor_pressure, std::int32_t newton_max_iterations,
                                        float newton_tolerance, float damping, float convergence_tolerance,
                                        std::uint64_t temperature_sunlit, std::uint64_t temperature_shaded,
                                        std::uint64_t state, std::uint64_t convergence, std::uint64_t change);

// The largest change and whether every sample converged, over the samples
// of active owners.
void reduce_energy_status_optix(std::uint64_t change, std::uint64_t convergence,
                                const turbid::TurbidEnergyBalanceOwnerParameters* owner_parameters,
                                std::uint64_t owner_offsets, std::uint32_t sample_count, std::uint32_t owner_count,
                                float& max_change, bool& all_converged);

}  // namespace vora::backend
