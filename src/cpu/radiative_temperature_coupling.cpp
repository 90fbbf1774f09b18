/*
 * Backs the CPU radiative-temperature coupling loop. EmbreeCouplingScene writes element
 * temperatures into the scene and renders incident longwave and shortwave through the
 * energy-balance renderer; couple_energy_balance_radiative_temperature validates the request and
 * runs the shared loop with that scene and an element solver. Longwave renders use whatever
 * temperatures were last published.
 */
#include "cpu/radiative_temperature_coupling_scene.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cpu/embree_scene_manager.h"
#include "cpu/energy_balance_renderer.h"
#include "process/radiative_temperature_coupling_loop.h"

namespace vora::physiology {
namespace {

using embree::EmbreeSceneManager;

// Bounce depth used by both coupling renders.
constexpr std::int32_t coupling_max_depth = 8;

}  // namespace

void EmbreeCouplingScene::publish_temperatures(const std::vector<float>& temperatures) {
    scene.set_primitive_temperatures(temperatures);
}

EnergyBalanceResult EmbreeCouplingScene::incident_longwave(const CouplingControls& c) {
    // Longwave only: no sun or shortwave sky arrays, sky longwave radiance from the controls,
    // two-sided, no optics arrays and 0 passed as the thread count.
    return embree::render_energy_balance(scene, c.n_samples, coupling_max_depth, embree::energy_balance_longwave,
                                         nullptr, nullptr, c.sky_lw_radiance, 0.0f, 0.0f, 1.0f, true, nullptr,
                                         nullptr, nullptr, nullptr, 0);
}

EnergyBalanceResult EmbreeCouplingScene::incident_shortwave(const backend::EnergyBalanceProcessRequestView& view) {
    // Copied into locals so their addresses can be passed as the sun and sky arrays.
    const float sun = view.sw_direct;
    const float sky = view.sw_diffuse_radiance;
    return embree::render_energy_balance(scene, view.n_samples, coupling_max_depth, embree::energy_balance_shortwave,
                                         &sun, &sky, 0.0f, view.sun_dir_x, view.sun_dir_y, view.sun_dir_z, true,
                                         view.sw_albedo.data, nullptr, nullptr, nullptr, 0);
}

backend::EnergyBalanceProcessResult couple_energy_balance_radiative_temperature(
    const backend::EnergyBalanceProcessRequestView& view, EmbreeSceneManager& scene) {
    backend::validate_energy_balance_request(view);
    EmbreeCouplingScene coupling_scene{scene};
    // Adapts the element solver to the loop's call shape; view is captured by reference and lives
    // until the loop returns.
    const auto solve_elements = [&view](const std::vector<float>& temperature, const std::vector<float>& shortwave,
                                        const std::vector<float>& longwave, bool solve) {
        return run_energy_balance_elements(view, temperature, shortwave, longwave, solve);
    };
    return run_energy_balance_coupling(
        view, coupling_scene, solve_elements,
        make_identity(NativeBackend::embree, NativeWorkflow::energy_balance_process,
                      executors::embree_energy_balance_process));
}

}  // namespace vora::physiology
