#include "cuda/energy_balance_process.h"

#include <stdexcept>

#include "cuda/kernel_launch.h"

namespace vora::cuda {

struct EnergyBalanceElementInputs {
    std::int64_t n;
    const unsigned char* active;
    const float* emissivity;
    const float* sidedness;
    const float* sensible;
    const float* latent;
    const float* ground;
    const float* temperature;
    const float* shortwave;
    const float* longwave;
    float air_temperature;
    float vapor_pressure;
    int max_iterations;
    float tolerance;
    bool solve;
};

__global__ void solve_energy_balance_elements_kernel(EnergyBalanceElementInputs in,
                                                     physiology::ElementEnergyBalance* out) {
    const std::int64_t i = global_thread_index();
    if (i >= in.n) {
        return;
    }
    if (in.active[i] == 0) {
        out[i] = physiology::ElementEnergyBalance{in.temperature[i], 0.0f, 0.0f, 0.0f, 0.0f, false};
        return;
    }
    const physiology::ElementEnergyInputs inputs{in.shortwave[i] + in.longwave[i], in.emissivity[i],
                                                 in.sidedness[i],                  in.sensible[i],
                                                 in.latent[i],                     in.ground[i],
                                                 in.air_temperature,               in.vapor_pressure};
    out[i] = physiology::solve_element_energy_balance(in.temperature[i], inputs, in.solve, in.max_iterations,
                                                      in.tolerance);
}

EnergyBalanceDeviceWorkspace::EnergyBalanceDeviceWorkspace(const backend::EnergyBalanceProcessRequestView& view)
    : view_(view),
      n_(static_cast<std::size_t>(view.n_elements)),
      active_(n_),
      emissivity_(n_),
      sidedness_(n_),
      sensible_(n_),
      latent_(n_),
      ground_(n_),
      temperature_(n_),
      shortwave_(n_),
      longwave_(n_),
      out_(n_) {
    active_.upload(view.active.data);
    emissivity_.upload(view.emissivity.data);
    sidedness_.upload(view.sidedness.data);
    sensible_.upload(view.sensible_derivative.data);
    latent_.upload(view.latent_coefficient.data);
    ground_.upload(view.ground_heat.data);
}

physiology::EnergyBalanceElementResult EnergyBalanceDeviceWorkspace::run(const std::vector<float>& temperature,
                                                                         const std::vector<float>& absorbed_shortwave,
                                                                         const std::vector<float>& absorbed_longwave,
                                                                         bool solve) {
    if (temperature.size() != n_ || absorbed_shortwave.size() != n_ || absorbed_longwave.size() != n_) {
        throw std::invalid_argument("energy balance element inputs must have n_elements entries");
    }
    temperature_.upload(temperature.data());
    shortwave_.upload(absorbed_shortwave.data());
    longwave_.upload(absorbed_longwave.data());
    const EnergyBalanceElementInputs in{static_cast<std::int64_t>(n_),
                                        active_.data,
                                        emissivity_.data,
                                        sidedness_.data,
                                        sensible_.data,
                                        latent_.data,
                                        ground_.data,
                                        temperature_.data,
                                        shortwave_.data,
                                        longwave_.data,
                                        view_.air_temperature,
                                        view_.vapor_pressure,
                                        view_.newton_max_iterations,
                                        view_.newton_tolerance,
                                        solve};
    clear_stale_error();
    VORA_LAUNCH(solve_energy_balance_elements_kernel, element_grid(in.n), dim3(element_block_size), in, out_.data);
    finish_launch("fixed energy kernel launch", "fixed energy kernel execution");
    std::vector<physiology::ElementEnergyBalance> solved(n_);
    out_.download(solved.data());
    physiology::EnergyBalanceElementResult result;
    result.temperature.resize(n_);
    result.net_radiation.resize(n_);
    result.sensible_heat.resize(n_);
    result.latent_heat.resize(n_);
    result.emitted_longwave.resize(n_);
    result.converged.resize(n_);
    for (std::size_t i = 0; i < n_; ++i) {
        result.temperature[i] = solved[i].temperature;
        result.net_radiation[i] = solved[i].net_radiation;
        result.sensible_heat[i] = solved[i].sensible_heat;
        result.latent_heat[i] = solved[i].latent_heat;
        result.emitted_longwave[i] = solved[i].emitted_longwave;
        result.converged[i] = solved[i].converged ? 1 : 0;
    }
    return result;
}

}  // namespace vora::cuda
