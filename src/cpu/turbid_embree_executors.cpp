/*
 * Runs the three turbid processes on the CPU scene. The radiation process runs leaf reverse
 * transport over the resident samples and assembles a state from the per-band irradiances. Static
 * physiology assembles a state from an earlier radiation state without tracing. The energy balance
 * copies the source state's temperatures and shortwave fluxes into a TurbidEnergyBalanceWork. It
 * then alternates a single-band thermal transport with per-sample sunlit and shaded
 * leaf-temperature solves, damped, until every sample settles or the iteration limit is reached. A
 * final transport then re-checks the stored temperatures. Each entry point validates its request
 * against the domain descriptor and requires a built scene with at least one optical turbid
 * medium.
 */
#include "cpu/turbid_embree_executors.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "cpu/turbid_leaf_transport.h"
#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/process/turbid_radiation_transport.h"
#include "turbid/process/turbid_static_physiology.h"

namespace vora::embree {
namespace {

using backend::TurbidStateField;

// Throws the caller's message when the scene is unbuilt or has no optical turbid media.
void require_optical_scene(const EmbreeSceneManager& scene, const char* message) {
    if (!scene.is_built() || scene.num_optical_turbid_media() < 1) {
        throw std::runtime_error(message);
    }
}

// Thermal transport of the current temperatures: instance radiance from the
// owners' leaf emission, then the absorbed longwave of every sample.
void thermal_transport_step(const EmbreeSceneManager& scene, TurbidEnergyBalanceWork& w,
                            std::vector<backend::TurbidEnergyBalanceSampleResult>& results,
                            std::span<const std::uint64_t> owner_offsets) {
    const auto& q = *w.request;
    const std::size_t instances = w.instance_radiance.size();
    // owner_offsets has one more entry than there are owners; the samples of owner o are
    // [owner_offsets[o], owner_offsets[o+1]).
    for (std::size_t o = 0; o + 1 < owner_offsets.size(); ++o) {
        const auto& owner = q.owners.data[o];
        // One radiance per owner, computed from its emissivity and its samples' p_sun, sunlit and
        // shaded temperatures, and weights.
        const double value = backend::turbid_owner_thermal_radiance(owner.emissivity, w.p_sun.data(),
                                                                    w.sunlit_temperature.data(),
                                                                    w.shaded_temperature.data(), w.weights.data(),
                                                                    owner_offsets[o], owner_offsets[o + 1]);
        // An owner whose instance id is negative or beyond the instance count writes nothing, so
        // that instance keeps its earlier radiance, initially the air-temperature value.
        if (owner.transport_instance_id >= 0 && static_cast<std::size_t>(owner.transport_instance_id) < instances) {
            w.instance_radiance[owner.transport_instance_id] = static_cast<float>(value);
        }
    }
    // Each sample is its own single active medium. The offsets are 0..n and the active ids are the
    // per-sample ids, so n_active_media equals n.
    const std::int32_t n = static_cast<std::int32_t>(w.p_sun.size());
    const float sky = q.sky_lw_radiance;
    TurbidLeafRRTParams params;
    params.positions = w.positions.data();
    params.normals = w.normals.data();
    params.medium_ids = w.medium_ids.data();
    params.instance_ids = w.instance_ids.data();
    params.active_medium_offsets = w.active_offsets.data();
    params.active_medium_ids = w.medium_ids.data();
    params.active_instance_ids = w.instance_ids.data();
    params.n_leaf_samples = n;
    params.n_active_media = n;
    // Thermal transport uses one band, lit by the single sky longwave radiance.
    params.n_bands = 1;
    params.rays_per_sample = static_cast<std::int32_t>(q.rays_per_sample);
    params.max_depth = static_cast<std::int32_t>(q.max_depth);
    // A fixed seed gives every iteration the same ray stream key, so temperature changes are not
    // mixed with changes in ray sampling.
    params.seed = 0;
    params.sky_diffuse_radiance = &sky;
    params.medium_reflectance = w.reflectance.data();
    params.medium_back_reflectance = w.back_reflectance.data();
    params.medium_transmittance = w.transmittance.data();
    params.thermal_mode = true;
    params.instance_lw_radiance = w.instance_radiance.data();
    params.instance_emissivity = w.instance_emissivity.data();
    params.sun_direction = float3{0.0f, 0.0f, 1.0f};
    TurbidLeafRRTResult out = run_turbid_leaf_rrt_cpu(scene, params);
    w.longwave_top = std::move(out.top);
    w.longwave_bottom = std::move(out.bottom);
    for (std::int32_t s = 0; s < n; ++s) {
        // Example: top 300, bottom 200 and emissivity 0.95 give absorbed_longwave 475.
        results[s].absorbed_longwave = (w.longwave_top[s] + w.longwave_bottom[s]) * q.owners.data[w.owner[s]].emissivity;
    }
}

}  // namespace

TurbidLeafRRTResult run_turbid_radiation_transport(EmbreeSceneManager& scene,
                                                   const TurbidDomainStorage::Resident& resident,
                                                   const backend::OwnedTurbidRadiationRequest& request) {
    // Validation and the scene checks all come before any transport work.
    request.validate(backend::turbid_descriptor(resident));
    require_optical_scene(scene, "Embree Turbid radiation requires a built optical scene. No fallback was performed.");
    // The request's bands must agree with the scene's band count, materials, material-to-medium
    // map and spectral table.
    backend::check_turbid_radiation_scene_bands(request, scene.num_bands(), scene.materials(),
                                                scene.material_medium_ids(), scene.spectral_params().size());
    const std::uint64_t n = resident.sampling.samples.size();
    // Both counts are checked before the int32 casts in the parameters below.
    check_native_index(n, "Turbid radiation sample");
    check_native_index(request.band_count, "Turbid radiation band");
    // Builds the per-sample positions, normals, media, active-medium lists, sky radiance and
    // per-medium optics used by the parameters.
    const backend::TurbidRadiationTransportInput t = backend::prepare_turbid_radiation_transport(
        resident, request, static_cast<std::uint64_t>(scene.num_optical_turbid_media()));
    TurbidLeafRRTParams params;
    params.positions = t.positions.data();
    params.normals = t.normals.data();
    params.medium_ids = t.medium_ids.data();
    params.instance_ids = t.instance_ids.data();
    params.active_medium_offsets = t.active_offsets.data();
    params.active_medium_ids = t.active_medium_ids.data();
    params.active_instance_ids = t.active_instance_ids.data();
    params.n_leaf_samples = static_cast<std::int32_t>(n);
    params.n_active_media = static_cast<std::int32_t>(t.active_medium_ids.size());
    params.n_bands = static_cast<std::int32_t>(request.band_count);
    params.rays_per_sample = static_cast<std::int32_t>(request.rays_per_sample);
    params.max_depth = static_cast<std::int32_t>(request.max_depth);
    // The request's seed drives the ray streams, so equal requests on an equal scene trace the
    // same rays.
    params.seed = request.seed;
    params.sun_irradiance = request.direct_irradiance.data;
    params.sky_diffuse_radiance = t.sky_radiance.data();
    params.medium_reflectance = t.reflectance.data();
    params.medium_back_reflectance = t.back_reflectance.data();
    params.medium_transmittance = t.transmittance.data();
    params.sun_direction = request.sun_direction;
    return run_turbid_leaf_rrt_cpu(scene, params);
}

TurbidStateSoA execute_turbid_radiation_field(EmbreeSceneManager& scene, const TurbidDomainStorage::Resident& resident,
                                              const backend::OwnedTurbidRadiationRequest& request) {
    const TurbidLeafRRTResult out = run_turbid_radiation_transport(scene, resident, request);
    const std::uint64_t n = resident.sampling.samples.size();
    // The view borrows the buffers of out, which lives until assembly returns.
    const backend::TurbidLeafRRTNativeResultView view{out.top.data(), out.bottom.data(), out.direct_top.data(),
                                                      out.direct_bottom.data(), out.p_sun.data(), n,
                                                      request.band_count};
    return backend::assemble_turbid_radiation_state(resident, request, view);
}

TurbidStateSoA execute_turbid_static_physiology(EmbreeSceneManager& scene,
                                                const TurbidDomainStorage::Resident& resident,
                                                const backend::OwnedTurbidStaticPhysiologyRequest& request,
                                                const backend::OwnedTurbidState& radiation) {
    // No tracing happens here; the new state is built from the request and the given radiation
    // state.
    request.validate(backend::turbid_descriptor(resident));
    require_optical_scene(scene,
                          "Embree StaticPhysiology requires a built optical scene. No fallback was performed.");
    return backend::assemble_turbid_static_physiology_state(resident, request, radiation);
}

void solve_turbid_energy_balance_samples(const EmbreeSceneManager& scene, TurbidEnergyBalanceWork& w,
                                         std::vector<backend::TurbidEnergyBalanceSampleResult>& results,
                                         std::uint32_t max_iterations, float convergence_tolerance) {
    const auto& q = *w.request;
    const std::size_t n = w.p_sun.size();
    // Results are reset to defaults, so nothing carries over from an earlier call.
    results.assign(n, backend::TurbidEnergyBalanceSampleResult{});
    // Owner sample ranges from the per-sample owner index.
    std::vector<std::uint64_t> offsets(q.owners.count + 1, 0);
    for (std::size_t s = 0; s < n; ++s) {
        ++offsets[w.owner[s] + 1];
    }
    for (std::size_t o = 0; o < q.owners.count; ++o) {
        offsets[o + 1] += offsets[o];
    }
    // Damped update: t = (1−d)·old + d·solved. Example: d 0.5, old 300, solved 310 gives 305.
    const float d = q.damping;
    const backend::TurbidLeafAir air = backend::turbid_leaf_air(q);
    for (std::uint32_t k = 0; k < max_iterations; ++k) {
        // Longwave is recomputed from the temperatures of the previous iteration before any sample
        // is solved.
        thermal_transport_step(scene, w, results, offsets);
        float largest = 0.0f;
        bool settled = true;
        for (std::size_t s = 0; s < n; ++s) {
            const auto& owner = q.owners.data[w.owner[s]];
            auto& r = results[s];
            // Inactive owners keep their temperatures and always count as converged, so they never
            // hold the loop open.
            if (!owner.active) {
                r.converged = 1;
                r.sunlit_temperature = w.sunlit_temperature[s];
                r.shaded_temperature = w.shaded_temperature[s];
                continue;
            }
            const auto sun = backend::solve_turbid_leaf_temperature(owner, air, w.fluxes[s].sunlit, r.absorbed_longwave,
                                                                    w.sunlit_temperature[s]);
            const auto shade = backend::solve_turbid_leaf_temperature(owner, air, w.fluxes[s].shaded,
                                                                      r.absorbed_longwave, w.shaded_temperature[s]);
            const float t1 = (1.0f - d) * w.sunlit_temperature[s] + d * sun.temperature;
            const float t0 = (1.0f - d) * w.shaded_temperature[s] + d * shade.temperature;
            // The largest step over both branches feeds the loop's stop test.
            const float change = std::max(std::fabs(t1 - w.sunlit_temperature[s]), std::fabs(t0 - w.shaded_temperature[s]));
            const bool steady =
                backend::turbid_temperature_settled(t1, w.sunlit_temperature[s], convergence_tolerance) &&
                backend::turbid_temperature_settled(t0, w.shaded_temperature[s], convergence_tolerance);
            // The work temperatures are updated in place, so the next transport step sees them.
            w.sunlit_temperature[s] = t1;
            w.shaded_temperature[s] = t0;
            r.sunlit_temperature = t1;
            r.shaded_temperature = t0;
            largest = std::max(largest, change);
            backend::set_turbid_energy_balance_fluxes(r, owner, q, w.fluxes[s], w.p_sun[s]);
            // A sample converges only if both Newton solves converged and the damped step is
            // within tolerance.
            r.converged = sun.converged && shade.converged && steady ? 1 : 0;
            settled = settled && r.converged;
        }
        // Exits early once every sample converged and no step exceeded the tolerance; otherwise it
        // runs max_iterations times, or not at all when that is zero.
        if (settled && largest <= convergence_tolerance) {
            break;
        }
    }
    // One more transport makes the longwave match the temperatures actually stored.
    thermal_transport_step(scene, w, results, offsets);
    // This pass does not change temperatures; it only re-judges convergence and refreshes fluxes
    // at the final longwave.
    for (std::size_t s = 0; s < n; ++s) {
        const auto& owner = q.owners.data[w.owner[s]];
        if (!owner.active) {
            continue;
        }
        auto& r = results[s];
        const auto sun = backend::solve_turbid_leaf_temperature(owner, air, w.fluxes[s].sunlit, r.absorbed_longwave,
                                                                w.sunlit_temperature[s]);
        const auto shade = backend::solve_turbid_leaf_temperature(owner, air, w.fluxes[s].shaded, r.absorbed_longwave,
                                                                  w.shaded_temperature[s]);
        // Newton settling alone says nothing about a loop cut short: the stored
        // temperatures must also be the balance's answer at the final longwave.
        const bool balanced =
            backend::turbid_temperature_settled(sun.temperature, w.sunlit_temperature[s], convergence_tolerance) &&
            backend::turbid_temperature_settled(shade.temperature, w.shaded_temperature[s], convergence_tolerance);
        r.converged = sun.converged && shade.converged && balanced ? 1 : 0;
        r.sunlit_temperature = w.sunlit_temperature[s];
        r.shaded_temperature = w.shaded_temperature[s];
        backend::set_turbid_energy_balance_fluxes(r, owner, q, w.fluxes[s], w.p_sun[s]);
    }
}

TurbidStateSoA execute_turbid_energy_balance(EmbreeSceneManager& scene, const TurbidDomainStorage::Resident& resident,
                                             const backend::OwnedTurbidEnergyBalanceRequest& request,
                                             const backend::OwnedTurbidState& source) {
    request.validate(backend::turbid_descriptor(resident));
    require_optical_scene(scene,
                          "Embree Turbid energy balance requires a built optical scene. No fallback was performed.");
    const auto& sampling = resident.sampling;
    const std::uint64_t n = sampling.samples.size();
    check_native_index(n, "Turbid energy-balance sample");
    check_native_index(sampling.owners.size(), "Turbid energy-balance owner");
    const std::uint64_t media = static_cast<std::uint64_t>(scene.num_optical_turbid_media());
    const std::size_t instances = static_cast<std::size_t>(scene.num_instances());

    TurbidEnergyBalanceWork w;
    w.request = &request;
    // Three floats per sample for positions and normals.
    w.positions.resize(3 * n);
    w.normals.resize(3 * n);
    w.medium_ids.resize(n);
    w.instance_ids.resize(n);
    w.owner.resize(n);
    w.weights.resize(n);
    w.active_offsets.resize(n + 1);
    // Per-medium thermal optics start at zero; transmittance stays zero.
    w.reflectance.assign(media, 0.0f);
    w.back_reflectance.assign(media, 0.0f);
    w.transmittance.assign(media, 0.0f);
    // Marks media whose reflectance has been set, so the first sample's owner decides a medium
    // shared by several owners.
    std::vector<std::uint8_t> named(media, 0);
    for (std::uint64_t o = 0; o < request.owners.count; ++o) {
        const auto& owner = request.owners.data[o];
        // Samples are written by owner range, which groups them contiguously in owner order as the
        // solver's offsets need.
        for (std::uint64_t s = sampling.owner_offsets[o]; s < sampling.owner_offsets[o + 1]; ++s) {
            const auto& sample = sampling.samples[s];
            std::copy_n(sample.position, 3, &w.positions[3 * s]);
            std::copy_n(sample.normal, 3, &w.normals[3 * s]);
            w.medium_ids[s] = owner.transport_medium_id;
            w.instance_ids[s] = owner.transport_instance_id;
            w.owner[s] = static_cast<std::uint32_t>(o);
            w.weights[s] = sample.weight;
        }
    }
    // Identity offsets give each sample exactly one active medium, its own.
    for (std::uint64_t s = 0; s <= n; ++s) {
        w.active_offsets[s] = static_cast<std::int32_t>(s);
    }
    for (std::uint64_t s = 0; s < n; ++s) {
        const std::int32_t m = w.medium_ids[s];
        if (m >= 0 && static_cast<std::uint64_t>(m) < media && !named[m]) {
            named[m] = 1;
            const float e = request.owners.data[w.owner[s]].emissivity;
            // Example: emissivity 0.96 gives reflectance 0.04 on both sides.
            w.reflectance[m] = 1.0f - e;
            w.back_reflectance[m] = 1.0f - e;
        }
    }
    const double ta = request.air_temperature;
    // Instances not claimed by an owner keep emissivity 0.98 and start at 0.98·σ·Ta⁴/π, with σ the
    // Stefan–Boltzmann constant. Example: Ta 300 K gives about 143.3.
    w.instance_emissivity.assign(instances, 0.98f);
    w.instance_radiance.assign(instances, static_cast<float>(0.98 * 5.670374419e-08 * ta * ta * ta * ta / std::numbers::pi));
    for (std::uint64_t o = 0; o < request.owners.count; ++o) {
        const auto& owner = request.owners.data[o];
        if (owner.transport_instance_id >= 0 && static_cast<std::size_t>(owner.transport_instance_id) < instances) {
            w.instance_emissivity[owner.transport_instance_id] = owner.emissivity;
        }
    }
    // Only host-resident source states are read; device-resident ones are refused.
    if (source.device_resident) {
        throw std::runtime_error(
            "Device-authoritative TurbidState requires a backend-resident energy-balance driver. No host sample "
            "download or fallback was performed.");
    }
    // Temperatures and p_sun are copied into the work, so the source state is never changed.
    w.sunlit_temperature = source.sunlit.column(TurbidStateField::temperature);
    w.shaded_temperature = source.shaded.column(TurbidStateField::temperature);
    w.p_sun = source.p_sun;
    // Every column must have one entry per resident sample.
    if (w.sunlit_temperature.size() != n || w.shaded_temperature.size() != n || w.p_sun.size() != n) {
        throw std::invalid_argument("Turbid energy-balance state shape mismatch");
    }
    w.fluxes.resize(n);
    for (std::uint64_t s = 0; s < n; ++s) {
        // Each branch's starting shortwave is the source's absorbed_sw_direct column.
        w.fluxes[s].sunlit = source.sunlit.column(TurbidStateField::absorbed_sw_direct)[s];
        w.fluxes[s].shaded = source.shaded.column(TurbidStateField::absorbed_sw_direct)[s];
    }
    std::vector<backend::TurbidEnergyBalanceSampleResult> results;
    solve_turbid_energy_balance_samples(scene, w, results, request.max_iterations, request.convergence_tolerance);
    return backend::assemble_turbid_energy_balance_state(resident, request, source, w.fluxes, results);
}

}  // namespace vora::embree
