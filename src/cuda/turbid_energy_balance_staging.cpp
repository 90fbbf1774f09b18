/*
 * Stages the turbid leaf energy balance on the OptiX backend. It validates the request against the
 * resident domain, builds a device energy-balance state token and allocates the staged state and
 * the work buffers. It seeds the sample temperatures from the source state table and every
 * instance's source from the air temperature. It then repeats a pass of source reduction, longwave
 * transport and one damped per-sample solve until the status reduction reports convergence or
 * max_iterations runs out, runs one more pass and aggregates the chosen fields into named groups.
 * The work buffers are freed on return, while the state buffers stay with the staged record.
 */
#include <array>
#include <stdexcept>
#include <vector>

#include "cuda/turbid_energy_balance.h"
#include "cuda/turbid_process_staging.h"
#include "cuda/turbid_state.h"
#include "process/request_checks.h"
#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_energy_balance_owners.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/state/resident_turbid_domains.h"

namespace vora::optix {
namespace {

// The work buffers of one energy-balance stage, freed when the stage ends.
class EnergyBalanceWork {
public:
    // Slot values index both labels and buffers_. Only instance_source and instance_emissivity are
    // sized per instance; the other six are sized per sample.
    enum Slot { sunlit, shaded, longwave, change, instance_source, instance_emissivity, top, bottom };

    EnergyBalanceWork(std::uint64_t samples, std::uint64_t instances) {
        constexpr std::array<const char*, 8> labels = {"EB T sunlit",        "EB T shaded",
                                                       "EB longwave",        "EB sample change",
                                                       "EB instance source", "EB instance emissivity",
                                                       "EB RRT top",         "EB RRT bottom"};
        try {
            for (std::size_t k = 0; k < labels.size(); ++k) {
                const bool per_instance = k == instance_source || k == instance_emissivity;
                const std::uint64_t count = per_instance ? instances : samples;
                // A count of zero still allocates one float, so every slot gets its own
                // allocation. A failure throws out of the loop with some slots allocated and the
                // rest still null.
                check_turbid_staging_cuda(cudaMalloc(&buffers_[k], 4 * (count > 0 ? count : 1)), labels[k]);
            }
        } catch (...) {
            release();  // no destructor runs for a half-built object
            throw;
        }
    }
    ~EnergyBalanceWork() { release(); }
    EnergyBalanceWork(const EnergyBalanceWork&) = delete;
    EnergyBalanceWork& operator=(const EnergyBalanceWork&) = delete;

    // operator[] gives a typed pointer for cudaMemcpy, and address gives the same pointer as the
    // 64-bit integer that the backend launchers take.
    float* operator[](Slot slot) const { return static_cast<float*>(buffers_[slot]); }
    std::uint64_t address(Slot slot) const { return reinterpret_cast<std::uint64_t>(buffers_[slot]); }

private:
    // Resetting each slot to null makes release harmless to call twice, for example from the
    // constructor's catch and again from the destructor.
    void release() {
        for (void*& buffer : buffers_) {
            if (buffer != nullptr) cudaFree(buffer);
            buffer = nullptr;
        }
    }

    // Value-initialised to null so that release after a partial construction skips the slots that
    // were never allocated.
    std::array<void*, 8> buffers_{};
};

}  // namespace

// A thin forward to stage_turbid_coupled_process with the same arguments.
StagedTurbidEnergyBalance stage_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                      const TurbidDomainStorage::Resident& resident,
                                                      const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                      const turbid::TurbidStateToken& source_token) {
    return stage_turbid_coupled_process(simulator, scene, resident, request, source_token);
}

StagedTurbidEnergyBalance stage_turbid_coupled_process(Simulator& simulator, SceneManager& scene,
                                                       const TurbidDomainStorage::Resident& resident,
                                                       const backend::OwnedTurbidEnergyBalanceRequest& request,
                                                       const turbid::TurbidStateToken& source_token) {
    // Every check runs before any device memory is allocated, so a rejected request leaves the
    // scene untouched. Both counts pass check_native_index before the 32-bit casts further down.
    request.validate(backend::turbid_descriptor(resident));
    require_turbid_process_scene(scene, "energy balance");
    const std::uint64_t n = resident.sampling.samples.size();
    const std::uint64_t owners = resident.sampling.owners.size();
    check_native_index(n, "Turbid energy-balance sample");
    check_native_index(owners, "Turbid energy-balance owner");
    const TurbidDomainDeviceView domain = scene.turbid_domain_device_view(resident.domain_id);
    const TurbidStateDeviceView source = scene.turbid_state_device_view(source_token);
    // A zero device address means the source token has no resident buffers, and the stage refuses
    // rather than reading from address zero.
    if (source.d_state_soa == 0 || source.d_convergence == 0) {
        throw std::runtime_error(
            "OptiX Turbid energy balance requires resident source device buffers. No fallback was performed.");
    }
    const std::uint64_t instances = static_cast<std::uint64_t>(scene.num_instances());
    const backend::TurbidEnergyBalanceOwnerTables tables = backend::prepare_turbid_energy_balance_owners(
        resident, request, static_cast<std::uint64_t>(scene.num_optical_turbid_media()), instances);

    // The record takes a copy of the scene's turbid states; the new token is built from the
    // request's workflow revision and the source token.
    StagedTurbidEnergyBalance staged;
    staged.states = scene.turbid_states();
    const backend::ResidentTurbidDomains domains(scene.turbid_domains());
    staged.token = staged.states.build_device_energy_balance(resident.domain_id, domains, request.workflow_revision,
                                                             source_token);
    allocate_staged_state(staged, n, "energy-balance state alloc", "energy-balance convergence alloc",
                          "energy-balance state clear");
    // Declared after allocate_staged_state, so if a later step throws, the work buffers are freed
    // by their destructor while the staged state stays with staged.
    const EnergyBalanceWork work(n, instances);

    using W = EnergyBalanceWork;
    const auto* source_table = reinterpret_cast<const float*>(source.d_state_soa);
    // The source table holds one plane of n floats per field: plane 7 seeds the sunlit
    // temperatures and plane 21 the shaded ones. With n = 1000, the shaded plane starts 21000
    // floats (84000 bytes) into the table.
    check_turbid_staging_cuda(cudaMemcpy(work[W::sunlit], source_table + 7 * n, 4 * n, cudaMemcpyDeviceToDevice),
                              "EB temperature-sunlit seed");
    check_turbid_staging_cuda(cudaMemcpy(work[W::shaded], source_table + 21 * n, 4 * n, cudaMemcpyDeviceToDevice),
                              "EB temperature-shaded seed");
    check_turbid_staging_cuda(cudaMemcpy(work[W::instance_emissivity], tables.instance_emissivity.data(),
                                         4 * instances, cudaMemcpyHostToDevice),
                              "EB instance emissivity upload");
    const double air = request.air_temperature;
    // Every instance receives the same seed computed from the fourth power of the air temperature.
    // Slots that no owner maps to keep this value through every pass, because the source reduction
    // leaves them as they are.
    const std::vector<float> seed(instances,
                                  static_cast<float>(air * air * air * air * 5.55696693062e-08 * 0.31830987334251404));
    check_turbid_staging_cuda(cudaMemcpy(work[W::instance_source], seed.data(), 4 * instances, cudaMemcpyHostToDevice),
                              "EB instance source seed");

    // The trace runs in thermal mode with one band and zero sun irradiance, so only the sky
    // longwave radiance and the per-instance sources emit.
    Simulator::TurbidLeafRRTParams params;
    use_resident_owners(params, domain, tables.owner_medium_ids, tables.owner_instance_ids, tables.active_offsets,
                        tables.active_medium_ids, tables.active_instance_ids, tables.expanded_active_count);
    params.n_samples = static_cast<std::int32_t>(n);
    params.n_bands = 1;
    params.rays_per_sample = static_cast<std::int32_t>(request.rays_per_sample);
    params.max_depth = static_cast<std::int32_t>(request.max_depth);
    params.seed = 0;
    params.sun_dir = float3{0.0f, 0.0f, 1.0f};
    // params keeps the address of this local, so it has to outlive every trace call; it lives
    // until the function returns.
    const float no_sun = 0.0f;
    params.sun_irradiance = &no_sun;
    params.sky_diffuse_radiance = &request.sky_lw_radiance;
    params.medium_reflectance = tables.reflectance.data();
    params.medium_back_reflectance = tables.back_reflectance.data();
    params.medium_transmittance = tables.transmittance.data();
    params.thermal_mode = true;
    params.instance_lw_radiance_device = work.address(W::instance_source);
    params.instance_emissivity_device = work.address(W::instance_emissivity);

    const auto count = static_cast<std::uint32_t>(n);
    const auto owner_count = static_cast<std::uint32_t>(owners);
    // Byte offset of plane 29, the weights plane: 4 bytes × 29 planes × n samples.
    const std::uint64_t weights = source.d_state_soa + 4 * 29 * n;
    const auto* parameters = request.owners.data;
    // Source of the current temperatures, their longwave, one damped solve.
    const auto pass = [&] {
        // This reduction has to come before the trace, because the trace reads instance_source
        // through params.
        backend::reduce_energy_source_optix(work.address(W::sunlit), work.address(W::shaded), source.d_state_soa,
                                            domain.d_owner_offsets, weights, parameters, count, owner_count,
                                            tables.source_instances.data(), work.address(W::instance_source));
        const Simulator::TurbidLeafRRTDeviceResult rrt = simulator.run_turbid_leaf_rrt_device(scene, params);
        check_turbid_staging_cuda(cudaMemcpy(work[W::top], rrt.top, 4 * n, cudaMemcpyDeviceToDevice),
                                  "EB RRT top copy");
        check_turbid_staging_cuda(cudaMemcpy(work[W::bottom], rrt.bottom, 4 * n, cudaMemcpyDeviceToDevice),
                                  "EB RRT bottom copy");
        backend::combine_turbid_longwave_optix(work.address(W::top), work.address(W::bottom), domain.d_owner_offsets,
                                               parameters, count, owner_count, work.address(W::longwave));
        // The solve rewrites the sunlit and shaded buffers in place, so the next pass reduces the
        // source from the updated temperatures.
        backend::solve_energy_balance_samples_optix(
            source.d_state_soa, domain.d_owner_offsets, work.address(W::longwave), parameters, count, owner_count,
            request.air_temperature, request.vapor_pressure, request.newton_max_iterations, request.newton_tolerance,
            request.damping, request.convergence_tolerance, work.address(W::sunlit), work.address(W::shaded),
            reinterpret_cast<std::uint64_t>(staged.device_state),
            reinterpret_cast<std::uint64_t>(staged.device_convergence), work.address(W::change));
    };
    const auto iterations = static_cast<std::int32_t>(request.max_iterations);
    for (std::int32_t k = 0; k < iterations; ++k) {
        pass();
        float max_change = 0.0f;
        bool all_converged = false;
        backend::reduce_energy_status_optix(work.address(W::change),
                                            reinterpret_cast<std::uint64_t>(staged.device_convergence), parameters,
                                            domain.d_owner_offsets, count, owner_count, max_change, all_converged);
        // The loop stops early only when every sample converged and the largest change is within
        // tolerance. With max_iterations of zero, only the final pass below runs.
        if (all_converged && max_change <= request.convergence_tolerance) {
            break;
        }
    }
    // The extra pass refreshes the state table from the last temperatures. With max_iterations = 3
    // and no early stop, four passes run in all; stopping at k = 1 gives three.
    pass();
    // Only five fields are aggregated, namely temperature, absorbed top longwave, sensible heat,
    // latent heat and emitted longwave, and they are grouped by owner through the domain's owner
    // offsets.
    staged.groups = backend::aggregate_turbid_state_optix(
        reinterpret_cast<std::uint64_t>(staged.device_state),
        reinterpret_cast<std::uint64_t>(staged.device_convergence), domain.d_owner_offsets, count, owner_count,
        {backend::TurbidStateField::temperature, backend::TurbidStateField::absorbed_lw_top,
         backend::TurbidStateField::sensible_heat, backend::TurbidStateField::latent_heat,
         backend::TurbidStateField::emitted_longwave});
    name_turbid_groups(staged.groups, resident);
    return staged;
}

// Always throws. On this backend the turbid energy balance runs only through
// stage_turbid_energy_balance and its commit.
void execute_turbid_energy_balance(Simulator&, SceneManager&, const TurbidDomainStorage::Resident&,
                                   const backend::OwnedTurbidEnergyBalanceRequest&, const backend::OwnedTurbidState&) {
    throw std::runtime_error(
        "OptiX Turbid energy balance requires the full-resident stage/commit driver. No host fallback was "
        "performed.");
}

}  // namespace vora::optix
