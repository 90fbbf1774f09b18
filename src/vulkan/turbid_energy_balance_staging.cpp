// The staged turbid energy balance on the Vulkan device: longwave transport
// and per-sample leaf energy balance alternate until every sample settles;
// the state stays on the device and is published by the physiology commit.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "process/request_checks.h"
#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/process/turbid_radiation_owners.h"
#include "turbid/state/resident_turbid_domains.h"
#include "vulkan/push_pipeline.h"
#include "vulkan/turbid_kernels.h"
#include "vulkan/turbid_state_reduction.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

// Sixteen bindings are declared; the host writes 0 to 14.
constexpr PipelineLayoutShape energy_balance_assemble_shape{false, 16, 36};
// Labels passed with the assemble pipeline and its per-call descriptor set.
const char* const energy_balance_assemble_row = "turbid energy balance assemble";
const char* const energy_balance_set_row = "turbid energy balance";

// Per-owner record uploaded as raw bytes. Its 40-byte size and field order must match what the
// assemble shader reads, and active is stored as 0 or 1.
struct DeviceEnergyBalanceOwner {
    std::int32_t transport_medium_id, transport_instance_id;
    std::uint32_t active;
    float emissivity, sidedness, leaf_width, stomata_sides, sensible_derivative, latent_coefficient, ground_heat;
};
static_assert(sizeof(DeviceEnergyBalanceOwner) == 40);

// Its 36 bytes equal the push size given in energy_balance_assemble_shape. mode is rewritten
// before each dispatch.
struct EnergyBalancePush {
    std::uint32_t n, owners, mode;
    float air_temperature, vapor_pressure;
    std::int32_t newton_max_iterations;
    float newton_tolerance, damping, convergence_tolerance;
};
static_assert(sizeof(EnergyBalancePush) == 36);

// Selects which step a dispatch of the single assemble kernel performs.
enum : std::uint32_t { write_state_mode = 0, owner_radiance_mode = 1, absorbed_longwave_mode = 2, newton_mode = 3 };

// One band of thermal optics: every owner is its own active medium; the first
// owner naming a medium sets its reflectance to 1 - emissivity.
backend::TurbidRadiationOwnerTransport longwave_transport_record(const backend::OwnedTurbidEnergyBalanceRequest& q,
                                                                 std::uint64_t n, std::uint64_t media) {
    // Every owner gets a one-wide span in active_media_offsets (0, 1, …, owners), and
    // transmittance stays 0. Reflectance is set only for in-range media, and the first owner wins.
    // For example, owners on media 2, 2 and 5 with emissivities 0.95, 0.9 and 0.97 give
    // reflectance[2] = 0.05 and reflectance[5] = 0.03.
    backend::TurbidRadiationOwnerTransport t;
    const std::uint64_t owners = q.owners.count;
    t.medium_reflectance.assign(media, 0.0f);
    t.medium_back_reflectance.assign(media, 0.0f);
    t.medium_transmittance.assign(media, 0.0f);
    std::vector<std::uint8_t> named(media, 0);
    for (std::uint64_t o = 0; o < owners; ++o) {
        const auto& owner = q.owners.data[o];
        t.owner_transport_medium_ids.push_back(owner.transport_medium_id);
        t.owner_transport_instance_ids.push_back(owner.transport_instance_id);
        t.active_media_offsets.push_back(static_cast<std::int32_t>(o));
        t.active_medium_ids.push_back(owner.transport_medium_id);
        t.active_instance_ids.push_back(owner.transport_instance_id);
        const std::int32_t m = owner.transport_medium_id;
        if (m >= 0 && static_cast<std::uint64_t>(m) < media && !named[m]) {
            named[m] = 1;
            t.medium_reflectance[m] = 1.0f - owner.emissivity;
            t.medium_back_reflectance[m] = 1.0f - owner.emissivity;
        }
    }
    t.active_media_offsets.push_back(static_cast<std::int32_t>(owners));
    t.expanded_active_media = n;
    t.sky_radiance = {q.sky_lw_radiance};
    return t;
}

}  // namespace

// Plain energy balance and coupled physiology stage through the same path.
VulkanSceneManager::StagedTurbidEnergyBalance VulkanSceneManager::stage_turbid_energy_balance(
    const TurbidDomainStorage::Resident& resident, const backend::OwnedTurbidEnergyBalanceRequest& request,
    const turbid::TurbidStateToken& source_token) {
    return stage_turbid_coupled_physiology(resident, request, source_token);
}

void VulkanSceneManager::create_turbid_energy_balance_assemble_pipeline() {
    replace_pipeline(context_, turbid_energy_balance_assemble_pipeline_,
                     create_pipeline_row(context_, energy_balance_assemble_shape,
                                         shader_path("turbid_energy_balance_assemble.spv"),
                                         energy_balance_assemble_row));
}

// All checks, and any throw they make, come before any buffer is made. Each iteration runs one
// longwave exchange, writes the state, then runs one Newton pass. The loop stops early once the
// device reports every sample settled with the largest change within convergence_tolerance. The
// staged result holds new device state, a state token and per-owner aggregates, and nothing is
// published until a commit.
VulkanSceneManager::StagedTurbidEnergyBalance VulkanSceneManager::stage_turbid_coupled_physiology(
    const TurbidDomainStorage::Resident& resident, const backend::OwnedTurbidEnergyBalanceRequest& request,
    const turbid::TurbidStateToken& source_token) {
    request.validate(backend::turbid_descriptor(resident));
    if (!is_built() || optical_turbid_media_.empty()) {
        throw std::runtime_error(
            "Vulkan Turbid energy balance requires a built optical scene. No fallback was performed.");
    }
    const std::uint64_t n = resident.sampling.samples.size();
    const std::uint64_t owners = resident.sampling.owners.size();
    check_native_index(n, "Turbid energy-balance sample");
    check_native_index(owners, "Turbid energy-balance owner");
    const auto source = turbid_tables_.turbid_state_buffers.find(source_token.state_id);
    if (source == turbid_tables_.turbid_state_buffers.end() || !source->second.state_values ||
        !source->second.convergence) {
        throw std::runtime_error(
            "Vulkan Turbid energy balance requires resident source device buffers. No fallback was performed.");
    }
    const auto domain = turbid_tables_.turbid_domain_buffers.find(resident.domain_id);
    if (domain == turbid_tables_.turbid_domain_buffers.end() || !domain->second.samples ||
        !domain->second.owner_offsets) {
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    }

    if (!turbid_energy_balance_workspace_) {
        turbid_energy_balance_workspace_ = std::make_unique<TurbidEnergyBalanceWorkspace>();
    }
    TurbidEnergyBalanceWorkspace& workspace = *turbid_energy_balance_workspace_;
    const backend::TurbidRadiationOwnerTransport transport =
        longwave_transport_record(request, n, optical_turbid_media_.size());
    const std::uint64_t instances = instances_.size();
    // At least one slot is kept so the emissivity and radiance buffers are never zero-sized.
    // Instances that no owner names keep emissivity 0.98, and a later owner on the same instance
    // overwrites an earlier one.
    const std::uint64_t instance_slots = std::max<std::uint64_t>(1, instances);
    std::vector<float> instance_emissivity(instance_slots, 0.98f);
    for (std::uint64_t o = 0; o < owners; ++o) {
        const auto& owner = request.owners.data[o];
        if (owner.transport_instance_id >= 0 && static_cast<std::uint64_t>(owner.transport_instance_id) < instances) {
            instance_emissivity[owner.transport_instance_id] = owner.emissivity;
        }
    }
    // Instances start from ambient leaf emission at air temperature; the owner
    // pass replaces each owner's instance with its leaves' own emission.
    const double ta = request.air_temperature;
    // Each slot holds the fourth power of the air temperature scaled by two fixed factors, and
    // every slot is 0 when there are no instances.
    std::vector<float> instance_radiance(
        instance_slots, instances == 0 ? 0.0f : static_cast<float>(ta * ta * ta * ta * 5.55696693062e-8 *
                                                                   0.31830987334251404));

    StagedTurbidEnergyBalance staged;
    staged.states = turbid_states_;
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    // The token is built on staged.states, which starts from the manager's current states.
    staged.token =
        staged.states.build_device_energy_balance(resident.domain_id, domains, request.workflow_revision, source_token);
    // The staged state takes 120 bytes per sample and is zero-filled before any pass writes to it.
    // convergence holds 4 bytes per sample.
    staged.state_values = make_turbid_state_buffer(context_, 120 * n, staging_usage);
    staged.convergence = make_turbid_state_buffer(context_, 4 * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    context_.immediate_submit([&](VkCommandBuffer cb) { record_turbid_zero_fill(cb, *staged.state_values); });

    const std::uint64_t sample_bytes = 4 * std::max<std::uint64_t>(1, n);
    // At least one record is kept so the owner buffer is never empty.
    std::vector<DeviceEnergyBalanceOwner> records(std::max<std::uint64_t>(owners, 1));
    for (std::uint64_t o = 0; o < owners; ++o) {
        const auto& p = request.owners.data[o];
        records[o] = {p.transport_medium_id, p.transport_instance_id, p.active != 0 ? 1u : 0u,
                      p.emissivity,          p.sidedness,             p.leaf_width,
                      p.stomata_sides,       p.sensible_derivative,   p.latent_coefficient,
                      p.ground_heat};
    }
    Buffer& owner_records = ensure_staging_buffer(workspace[0], context_, 40 * records.size());
    owner_records.upload(records.data(), 40 * records.size(), 0);
    Buffer& absorbed_longwave = ensure_staging_buffer(workspace[1], context_, sample_bytes);
    Buffer& longwave_top = ensure_staging_buffer(workspace[2], context_, sample_bytes);
    Buffer& longwave_bottom = ensure_staging_buffer(workspace[3], context_, sample_bytes);
    Buffer& emissivity = ensure_staging_buffer(workspace[4], context_, 4 * instance_slots);
    emissivity.upload(instance_emissivity.data(), 4 * instance_slots, 0);
    Buffer& sunlit = ensure_staging_buffer(workspace[6], context_, sample_bytes);
    Buffer& shaded = ensure_staging_buffer(workspace[7], context_, sample_bytes);
    Buffer& radiance = ensure_staging_buffer(workspace[8], context_, 4 * instance_slots);
    radiance.upload(instance_radiance.data(), 4 * instance_slots, 0);
    Buffer& working = ensure_staging_buffer(workspace[9], context_, sample_bytes);
    Buffer& largest_change = ensure_staging_buffer(workspace[10], context_, 4);
    Buffer& all_converged = ensure_staging_buffer(workspace[11], context_, 4);
    // The source state is laid out in blocks of n 4-byte values. Blocks 7 and 21 are copied into
    // sunlit and shaded; for example, with n = 10, sunlit takes 40 bytes from byte offset 280.
    if (n > 0) {
        context_.immediate_submit([&](VkCommandBuffer cb) {
            const VkBufferCopy sun{4 * 7 * n, 0, 4 * n};
            vkCmdCopyBuffer(cb, source->second.state_values->buffer, sunlit.buffer, 1, &sun);
            const VkBufferCopy shade{4 * 21 * n, 0, 4 * n};
            vkCmdCopyBuffer(cb, source->second.state_values->buffer, shaded.buffer, 1, &shade);
            record_transfer_to_compute_barrier(cb);
        });
    }

    if (turbid_energy_balance_assemble_pipeline_.pipeline == VK_NULL_HANDLE) {
        create_turbid_energy_balance_assemble_pipeline();
    }
    const ComputePipeline& kernel = turbid_energy_balance_assemble_pipeline_;
    CallDescriptorPool pool(context_, energy_balance_assemble_shape, energy_balance_set_row);
    const VkDescriptorSet set = pool.allocate(kernel.set_layout, energy_balance_set_row);
    // This fills bindings 0 to 14. Bindings 0 and 6 both name the source state buffer.
    write_descriptor_set(
        context_, set, nullptr,
        {source->second.state_values->buffer, domain->second.owner_offsets->buffer, owner_records.buffer,
         absorbed_longwave.buffer, longwave_top.buffer, longwave_bottom.buffer, source->second.state_values->buffer,
         sunlit.buffer, shaded.buffer, radiance.buffer, staged.state_values->buffer, staged.convergence->buffer,
         working.buffer, largest_change.buffer, all_converged.buffer});
    EnergyBalancePush push{static_cast<std::uint32_t>(n),
                           static_cast<std::uint32_t>(owners),
                           write_state_mode,
                           request.air_temperature,
                           request.vapor_pressure,
                           request.newton_max_iterations,
                           request.newton_tolerance,
                           request.damping,
                           request.convergence_tolerance};
    // Before every Newton pass the largest change is reset to 0 and the all-converged flag to 1,
    // so each readback reflects only that pass.
    const auto reset_status = [&] {
        const float zero = 0.0f;
        const std::uint32_t one = 1;
        largest_change.upload(&zero, 4, 0);
        all_converged.upload(&one, 4, 0);
    };
    reset_status();
    TurbidRadiationWorkspace& radiation_workspace = turbid_radiation_workspace();
    const auto pass = [&](std::uint32_t mode) {
        push.mode = mode;
        const std::uint64_t items = mode == owner_radiance_mode ? owners : n;
        context_.immediate_submit([&](VkCommandBuffer cb) {
            // One group per 128 items, with at least one group. For example, 300 items give 3
            // groups. The owner-radiance mode runs over owners and every other mode over samples.
            record_push_dispatch(context_, cb, kernel, set, &push, sizeof(push),
                                 dispatch_grid(std::max<std::uint64_t>(1, (items + 127) / 128)));
            record_compute_and_host_barrier(cb);
        });
    };
    // One longwave exchange: the owners' leaf emission into their instances,
    // the resident thermal transport fed those device arrays, its two total
    // irradiances into the longwave slots, then the absorbed longwave.
    const auto run_turbid_energy_balance_transport = [&] {
        pass(owner_radiance_mode);
        // The resident transport reads the device radiance and emissivity buffers that the owner
        // pass just filled, so that pass must come first.
        const TurbidLeafRRTResidentResult out = run_turbid_leaf_rrt_gpu_resident_impl(
            radiation_workspace, *domain->second.samples, *domain->second.owner_offsets, transport,
            static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(owners), {0.0f}, transport.sky_radiance, {}, 1,
            static_cast<int>(request.rays_per_sample), static_cast<int>(request.max_depth), 0.0f, 0.0f, 1.0f, 0, true,
            nullptr, nullptr, &radiance, &emissivity, nullptr, nullptr);
        context_.immediate_submit([&](VkCommandBuffer cb) {
            VkMemoryBarrier traced{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
            traced.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            traced.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
            // The shader writes to the transport totals must be visible before the transfer copies
            // read them.
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1,
                                 &traced, 0, nullptr, 0, nullptr);
            const VkBufferCopy first_n{0, 0, 4 * n};
            vkCmdCopyBuffer(cb, out.total_top.buffer, longwave_top.buffer, 1, &first_n);
            vkCmdCopyBuffer(cb, out.total_bottom.buffer, longwave_bottom.buffer, 1, &first_n);
            record_transfer_to_compute_barrier(cb);
        });
        pass(absorbed_longwave_mode);
    };
    // If max_iterations is 0 the loop is skipped, and only the final exchange and write below run.
    for (std::uint32_t k = 0; k < request.max_iterations; ++k) {
        run_turbid_energy_balance_transport();
        pass(write_state_mode);
        reset_status();
        pass(newton_mode);
        float change = 0.0f;
        std::uint32_t settled = 0;
        largest_change.download(&change, 4, 0);
        all_converged.download(&settled, 4, 0);
        if (settled != 0 && change <= request.convergence_tolerance) break;
    }
    // After the last Newton pass one more exchange and write run, so the staged state follows the
    // final temperatures.
    run_turbid_energy_balance_transport();
    pass(write_state_mode);

    // These five fields are reduced per owner into staged.groups, and each group is then tagged
    // with its owner's instance and component ids.
    staged.groups = backend::aggregate_turbid_state_vulkan(
        context_, shader_path("turbid_state.spv"), *staged.state_values, *staged.convergence,
        *domain->second.owner_offsets, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(owners),
        {backend::TurbidStateField::temperature, backend::TurbidStateField::absorbed_lw_top,
         backend::TurbidStateField::sensible_heat, backend::TurbidStateField::latent_heat,
         backend::TurbidStateField::emitted_longwave},
        turbid_state_kernel_);
    for (std::uint64_t o = 0; o < owners; ++o) {
        staged.groups[o].instance_id = resident.sampling.owners[o].instance_id;
        staged.groups[o].component_id = resident.sampling.owners[o].component_id;
    }
    return staged;
}

void VulkanSceneManager::commit_turbid_energy_balance(StagedTurbidEnergyBalance&& staged) {
    // The staged energy balance is committed through the static physiology commit.
    commit_turbid_static_physiology(static_cast<StagedTurbidStaticPhysiology&&>(staged));
}

}  // namespace vora::vulkan
