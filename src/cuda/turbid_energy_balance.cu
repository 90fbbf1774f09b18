#include "cuda/turbid_energy_balance.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "cuda/atomics.h"
#include "cuda/device_array.h"
#include "cuda/kernel_launch.h"
#include "cuda/turbid_scratch.h"
#include "cuda/turbid_state.h"
#include "turbid/process/turbid_leaf_models.h"

namespace vora::backend {
namespace {

using Owner = turbid::TurbidEnergyBalanceOwnerParameters;

constexpr const char* energy_unit = "CUDA Turbid energy balance: ";

struct DeviceEnergyBalanceRequest {
    std::uint32_t sample_count;
    std::uint32_t owner_count;
    std::uint64_t source;
    std::uint64_t owner_offsets;
    std::uint64_t longwave;
    std::uint64_t owner_parameters;
    float air_temperature;
    float vapor_pressure;
    std::int32_t newton_max_iterations;
    float newton_tolerance;
    float damping;
    float convergence_tolerance;
    std::uint64_t temperature_sunlit;
    std::uint64_t temperature_shaded;
    std::uint64_t state;
    std::uint64_t convergence;
    std::uint64_t change;
};

template <typename T>
VORA_HD T* device_pointer(std::uint64_t address) {
    return reinterpret_cast<T*>(address);
}

void finish(const char* launch, const char* execution) {
    cuda::check_turbid_unit_call(cudaGetLastError(), energy_unit, launch);
    cuda::check_turbid_unit_call(cudaDeviceSynchronize(), energy_unit, execution);
}

// Thread o: owner o's thermal radiance into its instance's slot.
__global__ void reduce_energy_source(const float* sunlit, const float* shaded, const float* p_sun,
                                     const std::uint64_t* owner_offsets, const float* weights, const Owner* owners,
                                     std::uint32_t owner_count, const std::int32_t* owner_instances,
                                     float* instance_source) {
    const std::int64_t o = cuda::global_thread_index();
    if (o >= owner_count || owner_instances[o] < 0) {
        return;
    }
    const double radiance = turbid_owner_thermal_radiance(owners[o].emissivity, p_sun, sunlit, shaded, weights,
                                                          owner_offsets[o], owner_offsets[o + 1]);
    instance_source[owner_instances[o]] = static_cast<float>(radiance);
}

__global__ void combine_turbid_longwave(const float* top, const float* bottom, const std::uint64_t* owner_offsets,
                                        const Owner* owners, std::uint32_t sample_count, std::uint32_t owner_count,
                                        float* longwave) {
    const std::int64_t s = cuda::global_thread_index();
    if (s >= sample_count) {
        return;
    }
    const std::uint32_t o = turbid_sample_owner(owner_offsets, owner_count, static_cast<std::uint64_t>(s));
    longwave[s] = (top[s] + bottom[s]) * owners[o].emissivity;
}

__global__ void solve_energy_balance_samples(DeviceEnergyBalanceRequest in) {
    const std::int64_t s = cuda::global_thread_index();
    if (s >= in.sample_count) {
        return;
    }
    const std::uint64_t n = in.sample_count;
    const float* source = device_pointer<const float>(in.source);
    float* state = device_pointer<float>(in.state);
    float* sunlit = device_pointer<float>(in.temperature_sunlit);
    float* shaded = device_pointer<float>(in.temperature_shaded);
    const std::uint32_t o =
        turbid_sample_owner(device_pointer<const std::uint64_t>(in.owner_offsets), in.owner_count, std::uint64_t(s));
    const Owner& owner = device_pointer<const Owner>(in.owner_parameters)[o];
    const auto put = [&](std::uint64_t plane, float value) { state[plane * n + s] = value; };
    // p_sun, shortwave, APAR and absorbed_lw_bottom of both branches, weight.
    const std::uint64_t copied[] = {0, 1, 2, 3, 4, 6, 15, 16, 17, 18, 20, 29};
    for (const std::uint64_t plane : copied) {
        put(plane, source[plane * n + s]);
    }
    const float longwave = device_pointer<const float>(in.longwave)[s];
    put(5, longwave);
    put(19, longwave);
    auto* word = device_pointer<std::uint32_t>(in.convergence) + s;
    float* change = device_pointer<float>(in.change) + s;
    const float ts = sunlit[s];
    const float th = shaded[s];
    if (!owner.active) {
        put(7, ts);
        put(21, th);
        const std::uint64_t cleared[] = {12, 13, 14, 26, 27, 28};
        for (const std::uint64_t plane : cleared) {
            put(plane, 0.0f);
        }
        *word = 3u;
        *change = 0.0f;
        return;
    }
    const TurbidLeafAir air{in.air_temperature, in.vapor_pressure, in.newton_max_iterations, in.newton_tolerance};
    const TurbidLeafTemperature sun = solve_turbid_leaf_temperature(owner, air, source[3 * n + s], longwave, ts);
    const TurbidLeafTemperature shade = solve_turbid_leaf_temperature(owner, air, source[17 * n + s], longwave, th);
    const float d = in.damping;
    const float t1 = (1.0f - d) * ts + d * sun.temperature;
    const float t0 = (1.0f - d) * th + d * shade.temperature;
    const float step = turbid_max(fabsf(t1 - ts), fabsf(t0 - th));
    sunlit[s] = t1;
    shaded[s] = t0;
    put(7, t1);
    put(21, t0);
    const TurbidLeafFluxes sun_fluxes = turbid_leaf_fluxes(owner, air, t1);
    const TurbidLeafFluxes shade_fluxes = turbid_leaf_fluxes(owner, air, t0);
    put(12, sun_fluxes.sensible);
    put(13, sun_fluxes.latent);
    put(14, sun_fluxes.emitted);
    put(26, shade_fluxes.sensible);
    put(27, shade_fluxes.latent);
    put(28, shade_fluxes.emitted);
    *change = step;
    // Settled when the balance itself, not only the damped step, lies within tolerance.
    const float tolerance = in.convergence_tolerance;
    *word = sun.converged && shade.converged && turbid_temperature_settled(t1, ts, tolerance) &&
                    turbid_temperature_settled(t0, th, tolerance) &&
                    turbid_temperature_settled(sun.temperature, ts, tolerance) &&
                    turbid_temperature_settled(shade.temperature, th, tolerance)
                ? 3u
                : 0u;
}

// The change's bits order non-negative floats (a NaN above every number).
__global__ void reduce_energy_status(const float* change, const std::uint32_t* convergence,
                                     const std::uint64_t* owner_offsets, const Owner* owners,
                                     std::uint32_t sample_count, std::uint32_t owner_count, std::uint32_t* max_bits,
                                     std::uint32_t* all_converged) {
    const std::int64_t s = cuda::global_thread_index();
    if (s >= sample_count) {
        return;
    }
    const std::uint32_t o = turbid_sample_owner(owner_offsets, owner_count, static_cast<std::uint64_t>(s));
    if (!owners[o].active) {
        return;
    }
    std::uint32_t bits = 0;
    memcpy(&bits, change + s, sizeof(bits));
    cuda::atomic_max(max_bits, bits);
    if ((convergence[s] & 3u) != 3u) {
        cuda::atomic_and(all_converged, 0u);
    }
}

}  // namespace

void reduce_energy_source_optix(std::uint64_t temperature_sunlit, std::uint64_t temperature_shaded,
                                std::uint64_t source, std::uint64_t owner_offsets, std::uint64_t weights,
                                const Owner* owner_parameters, std::uint32_t, std::uint32_t owner_count,
                                const std::int32_t* owner_instances, std::uint64_t instance_source) {
    if (temperature_sunlit == 0 || temperature_shaded == 0 || source == 0 || owner_offsets == 0 || weights == 0 ||
        instance_source == 0 || owner_parameters == nullptr || owner_instances == nullptr || owner_count == 0) {
        throw std::invalid_argument("invalid OptiX resident Turbid energy-source reduction inputs");
    }
    // One writer per slot: an instance named by several owners keeps the last.
    std::vector<std::int32_t> instances(owner_instances, owner_instances + owner_count);
    for (std::uint32_t o = 0; o < owner_count; ++o) {
        for (std::uint32_t later = o + 1; later < owner_count && instances[o] >= 0; ++later) {
            if (instances[later] == instances[o]) instances[o] = -1;
        }
    }
    cuda::TurbidScratch<Owner> owners(owner_count, energy_unit);
    cuda::TurbidScratch<std::int32_t> device_instances(owner_count, energy_unit);
    owners.upload(owner_parameters, owner_count, "energy-source owner upload");
    device_instances.upload(instances.data(), owner_count, "energy-source instance upload");
    cuda::clear_stale_error();
    VORA_LAUNCH(reduce_energy_source, cuda::element_grid(owner_count), dim3(cuda::element_block_size),
                device_pointer<const float>(temperature_sunlit), device_pointer<const float>(temperature_shaded),
                device_pointer<const float>(source), device_pointer<const std::uint64_t>(owner_offsets),
                device_pointer<const float>(weights), owners.data, owner_count, device_instances.data,
                device_pointer<float>(instance_source));
    finish("energy-source reduce launch", "energy-source reduce execution");
}

void combine_turbid_longwave_optix(std::uint64_t top, std::uint64_t bottom, std::uint64_t owner_offsets,
                                   const Owner* owner_parameters, std::uint32_t sample_count,
                                   std::uint32_t owner_count, std::uint64_t longwave) {
    if (top == 0 || bottom == 0 || owner_offsets == 0 || longwave == 0 || owner_parameters == nullptr ||
        sample_count == 0 || owner_count == 0) {
        throw std::invalid_argument("invalid OptiX resident Turbid longwave combine inputs");
    }
    cuda::TurbidScratch<Owner> owners(owner_count, energy_unit);
    owners.upload(owner_parameters, owner_count, "longwave owner upload");
    cuda::clear_stale_error();
    VORA_LAUNCH(combine_turbid_longwave, cuda::element_grid(sample_count), dim3(cuda::element_block_size),
                device_pointer<const float>(top), device_pointer<const float>(bottom),
                device_pointer<const std::uint64_t>(owner_offsets), owners.data, sample_count, owner_count,
                device_pointer<float>(longwave));
    finish("longwave combine launch", "longwave combine execution");
}

void solve_energy_balance_samples_optix(std::uint64_t source, std::uint64_t owner_offsets, std::uint64_t longwave,
                                        const Owner* owner_parameters, std::uint32_t sample_count,
                                        std::uint32_t owner_count, float air_temperature, float vapor_pressure,
                                        std::int32_t newton_max_iterations, float newton_tolerance, float damping,
                                        float convergence_tolerance, std::uint64_t temperature_sunlit,
                                        std::uint64_t temperature_shaded, std::uint64_t state,
                                        std::uint64_t convergence, std::uint64_t change) {
    if (source == 0 || owner_offsets == 0 || longwave == 0 || state == 0 || convergence == 0 || change == 0 ||
        temperature_sunlit == 0 || temperature_shaded == 0 || owner_parameters == nullptr || sample_count == 0 ||
        owner_count == 0) {
        throw std::invalid_argument("invalid OptiX resident Turbid energy-balance solve inputs");
    }
    cuda::TurbidScratch<Owner> owners(owner_count, energy_unit);
    owners.upload(owner_parameters, owner_count, "energy-balance owner upload");
    const DeviceEnergyBalanceRequest request{sample_count,
                                             owner_count,
                                             source,
                                             owner_offsets,
                                             longwave,
                                             reinterpret_cast<std::uint64_t>(owners.data),
                                             air_temperature,
                                             vapor_pressure,
                                             newton_max_iterations,
                                             newton_tolerance,
                                             damping,
                                             convergence_tolerance,
                                             temperature_sunlit,
                                             temperature_shaded,
                                             state,
                                             convergence,
                                             change};
    cuda::clear_stale_error();
    VORA_LAUNCH(solve_energy_balance_samples, cuda::element_grid(sample_count), dim3(cuda::element_block_size),
                request);
    finish("energy-balance solve launch", "energy-balance solve execution");
}

void reduce_energy_status_optix(std::uint64_t change, std::uint64_t convergence, const Owner* owner_parameters,
                                std::uint64_t owner_offsets, std::uint32_t sample_count, std::uint32_t owner_count,
                                float& max_change, bool& all_converged) {
    if (change == 0 || convergence == 0 || owner_offsets == 0 || owner_parameters == nullptr || sample_count == 0 ||
        owner_count == 0) {
        throw std::invalid_argument("invalid OptiX resident Turbid energy-status reduction inputs");
    }
    cuda::TurbidScratch<Owner> owners(owner_count, energy_unit);
    cuda::TurbidScratch<std::uint32_t> max_bits(1, energy_unit);
    cuda::TurbidScratch<std::uint32_t> all(1, energy_unit);
    owners.upload(owner_parameters, owner_count, "energy-status owner upload");
    cuda::check_turbid_unit_call(cudaMemset(max_bits.data, 0, sizeof(std::uint32_t)), energy_unit,
                                 "energy-status max zero");
    const std::uint32_t one = 1;
    all.upload(&one, 1, "energy-status all init");
    cuda::clear_stale_error();
    VORA_LAUNCH(reduce_energy_status, cuda::element_grid(sample_count), dim3(cuda::element_block_size),
                device_pointer<const float>(change), device_pointer<const std::uint32_t>(convergence),
                device_pointer<const std::uint64_t>(owner_offsets), owners.data, sample_count, owner_count,
                max_bits.data, all.data);
    finish("energy-status reduce launch", "energy-status reduce execution");
    std::uint32_t bits = 0;
    std::uint32_t flag = 0;
    max_bits.download(&bits, 1, "energy-status max download");
    all.download(&flag, 1, "energy-status all download");
    std::memcpy(&max_change, &bits, sizeof(bits));
    all_converged = flag != 0;
}

}  // namespace vora::backend
