// The staged turbid radiation state on the Vulkan device: the assemble
// passes turn the transport's irradiances into the resident state columns,
// spectra and per-owner means; the commit publishes them as one transaction.

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "physics/turbid_leaf_walk.h"
#include "process/request_checks.h"
#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/process/turbid_process_requests.h"
#include "turbid/state/resident_turbid_domains.h"
#include "vulkan/push_pipeline.h"
#include "vulkan/turbid_kernels.h"
#include "vulkan/turbid_state_reduction.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

// Builds turbid state on the device for one resident domain without publishing it. On the
// radiation path, the leaf transport runs into the shared workspace. Assemble passes then turn its
// outputs into per-sample state values, convergence, direct and diffuse spectra, and per
// owner-band accumulators, which are read back into per-owner groups. On the static physiology
// path, device values from a resolved radiation state are combined with per-owner leaf parameters,
// CO2 and humidity in one assemble kernel, and four state fields are reduced per owner. Each
// staged result holds its own copy of the state registry, in which the new token is built.
constexpr PipelineLayoutShape physiology_assemble_shape{false, 7, 16};
const char* const physiology_assemble_row = "turbid physiology assemble";

// Uploaded as 40 raw bytes per owner, so the field order and the static_assert must match what the
// assemble shader reads.
struct DeviceOwnerRecord {
    float vcmax25, jmax25, rd25, ball_berry_slope, ball_berry_intercept, quantum_yield;
    std::uint32_t active, fluorescent;
    float temperature_sunlit, temperature_shaded;
};
static_assert(sizeof(DeviceOwnerRecord) == 40);

// One word per owner-band pair, downloaded after the assemble passes. Leaf area, support and
// sunlit fraction are read only from each owner's first band.
struct AccumulatorWords {
    float leaf_area;
    float p_sun;
    float direct;
    float diffuse;
    std::uint32_t support;
    std::uint32_t unused;
};
static_assert(sizeof(AccumulatorWords) == 24);

// Grows the slot to at least 4 bytes, so a zero count still yields a bindable buffer, and uploads
// only when there is data.
Buffer& upload_slot(BufferSlot& slot, VulkanContext& context, const float* data, std::uint64_t count) {
    Buffer& buffer = ensure_staging_buffer(slot, context, std::max<std::uint64_t>(4 * count, 4));
    if (count > 0) buffer.upload(data, 4 * count, 0);
    return buffer;
}

}  // namespace

VulkanSceneManager::TurbidRadiationWorkspace& VulkanSceneManager::turbid_radiation_workspace() {
    // Created on first use and reused afterwards, so the transport outputs stay in place for the
    // assemble call that follows.
    if (!turbid_radiation_workspace_) {
        turbid_radiation_workspace_ = std::make_unique<TurbidRadiationWorkspace>();
    }
    return *turbid_radiation_workspace_;
}

VulkanSceneManager::StagedTurbidRadiation VulkanSceneManager::stage_turbid_radiation_assembly(
    const TurbidDomainStorage::Resident& resident, const backend::OwnedTurbidRadiationRequest& request,
    bool unpack) {
    if (!is_built() || optical_turbid_media_.empty()) {
        throw std::runtime_error(
            "Vulkan Turbid radiation requires a built optical scene. No fallback was performed.");
    }
    // The request is validated before any workspace is checked or a device buffer is created.
    request.validate(backend::turbid_descriptor(resident));
    const std::uint64_t n = resident.sampling.samples.size();
    const std::uint64_t owners = resident.sampling.owners.size();
    const std::uint64_t bands = request.band_count;
    // Both products are checked for overflow. With n 100 and bands 3 there are 300 spectrum cells.
    const std::uint64_t cells = checked_product({n, bands}, "Vulkan resident radiation spectrum");
    const std::uint64_t pairs = checked_product({owners, bands}, "Vulkan resident radiation spectrum");
    const auto domain = turbid_tables_.turbid_domain_buffers.find(resident.domain_id);
    if (domain == turbid_tables_.turbid_domain_buffers.end() || !domain->second.samples ||
        !domain->second.owner_offsets) {
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device buffers. No fallback was performed.");
    }
    TurbidRadiationWorkspace& workspace = turbid_radiation_workspace();
    // With unpack, slots 0 to 16 must exist; without it, only the transport outputs in slots 7 to
    // 11 are required. Slots 7 to 10 need 4 bytes per spectrum cell and slot 11 needs 4 per
    // sample, so n 100 and bands 3 require 1200 and 400 bytes.
    for (std::size_t slot = unpack ? 0 : 7; slot <= (unpack ? 16 : 11); ++slot) {
        const std::uint64_t needed = slot < 7 || slot > 11 ? 4 : 4 * (slot == 11 ? n : cells);
        if (!workspace[slot] || workspace[slot]->size < needed) {
            throw std::runtime_error("Vulkan Turbid radiation transport outputs are missing");
        }
    }

    StagedTurbidRadiation staged;
    // A copy of the registry, so that the new radiation token exists only in the staged result
    // until it is committed.
    staged.states = turbid_states_;
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    staged.token = staged.states.build_device_radiation(
        resident.domain_id, domains, request.workflow_revision,
        std::vector<float>(request.wavelengths.data, request.wavelengths.data + bands),
        std::vector<float>(request.band_widths.data, request.band_widths.data + bands));
    staged.band_count = static_cast<std::uint32_t>(bands);
    // Each sample owns 120 bytes of state values and one 4-byte convergence word; the spectra take
    // one float per sample and band.
    staged.state_values = make_turbid_state_buffer(context_, 120 * n, staging_usage);
    staged.convergence = make_turbid_state_buffer(context_, 4 * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    staged.direct_spectrum = make_turbid_state_buffer(context_, 4 * cells, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    staged.diffuse_spectrum = make_turbid_state_buffer(context_, 4 * cells, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);

    const std::uint64_t optics = owners * bands;
    Buffer& reflectance = upload_slot(workspace[17], context_, request.reflectance.data, optics);
    Buffer& back = upload_slot(workspace[18], context_, request.back_reflectance.data, optics);
    Buffer& transmittance = upload_slot(workspace[19], context_, request.transmittance.data, optics);
    Buffer& wavelengths = upload_slot(workspace[20], context_, request.wavelengths.data, bands);
    // Accumulators live in slot 28 at 24 bytes per owner-band pair, with at least one pair so the
    // buffer is never empty.
    Buffer& accumulators = ensure_staging_buffer(workspace[28], context_, 24 * std::max<std::uint64_t>(1, pairs));

    if (turbid_radiation_assemble_pipeline_.pipeline == VK_NULL_HANDLE) create_turbid_radiation_assemble_pipeline();
    const char* const row = "turbid radiation assemble";
    // The 28 bindings are two domain tables, five transport outputs, nine assemble buffers and the
    // twelve filled in below.
    CallDescriptorPool pool(context_, {false, 28, 0}, row);
    const VkDescriptorSet set = pool.allocate(turbid_radiation_assemble_pipeline_.set_layout, row);
    std::vector<VkBuffer> buffers = {domain->second.samples->buffer, domain->second.owner_offsets->buffer};
    for (std::size_t k = 7; k <= 11; ++k) buffers.push_back(workspace[k]->buffer);
    buffers.insert(buffers.end(), {reflectance.buffer, back.buffer, transmittance.buffer, wavelengths.buffer,
                                   staged.state_values->buffer, staged.convergence->buffer,
                                   staged.direct_spectrum->buffer, staged.diffuse_spectrum->buffer,
                                   accumulators.buffer});
    // The unpack pass repeats the transport's when its owner tables are in place.
    for (std::size_t k : {12, 13, 14, 15, 16, 0, 1, 2, 3, 4, 5, 6}) {
        // Without unpack, slot 7 stands in for each of these bindings so that every one of the 28
        // is still written.
        buffers.push_back(unpack ? workspace[k]->buffer : workspace[7]->buffer);
    }
    write_descriptor_set(context_, set, nullptr, buffers);
    const std::uint32_t o = static_cast<std::uint32_t>(owners);
    const std::uint32_t b = static_cast<std::uint32_t>(bands);
    const std::uint32_t samples = static_cast<std::uint32_t>(n);
    // The three push blocks differ only in their fourth word, 0, 1 or 2. The first two passes are
    // dispatched over the samples and the last over the owner-band pairs.
    const std::uint32_t unpack_push[4] = {samples, o, b, 0};
    const std::uint32_t samples_push[4] = {samples, o, b, 1};
    const std::uint32_t owners_push[4] = {samples, o, b, 2};
    context_.immediate_submit([&](VkCommandBuffer cb) {
        // State values are zeroed first, so fields the passes do not write read as zero.
        record_turbid_zero_fill(cb, *staged.state_values);
        if (unpack) record_turbid_radiation_pass(context_, cb, turbid_radiation_assemble_pipeline_, set, unpack_push, n);
        record_turbid_radiation_pass(context_, cb, turbid_radiation_assemble_pipeline_, set, samples_push, n);
        record_turbid_radiation_pass(context_, cb, turbid_radiation_assemble_pipeline_, set, owners_push, pairs);
        // Required before the accumulators are downloaded on the host.
        record_host_read_barrier(cb);
    });
    std::vector<AccumulatorWords> words(std::max<std::uint64_t>(1, pairs));
    accumulators.download(words.data(), words.size() * sizeof(AccumulatorWords), 0);
    staged.groups.resize(owners);
    for (std::uint64_t o = 0; o < owners; ++o) {
        TurbidRadiationGroupResult& g = staged.groups[o];
        g.instance_id = resident.sampling.owners[o].instance_id;
        g.component_id = resident.sampling.owners[o].component_id;
        // Words are laid out owner-major, so owner 2 with 3 bands starts at word 6.
        const AccumulatorWords& first = words[o * bands];
        g.leaf_area = first.leaf_area;
        g.support = first.support;
        g.p_sun = first.p_sun;
        for (std::uint64_t b = 0; b < bands; ++b) {
            g.absorbed_sw_direct.push_back(words[o * bands + b].direct);
            g.absorbed_sw_diffuse.push_back(words[o * bands + b].diffuse);
        }
    }
    return staged;
}

VulkanSceneManager::StagedTurbidRadiation VulkanSceneManager::stage_turbid_radiation_field(
    const TurbidDomainStorage::Resident& resident, const backend::OwnedTurbidRadiationRequest& request) {
    if (!is_built() || optical_turbid_media_.empty()) {
        throw std::runtime_error(
            "Vulkan Turbid radiation requires a built optical scene. No fallback was performed.");
    }
    const std::uint64_t n = resident.sampling.samples.size();
    const std::uint64_t owners = resident.sampling.owners.size();
    // Only the overflow check matters here: the product is discarded, and it throws before the
    // transport is prepared or run.
    checked_product({n, request.band_count}, "Vulkan resident radiation spectrum");
    const backend::TurbidRadiationOwnerTransport transport =
        backend::prepare_turbid_radiation_owners(resident, request, optical_turbid_media_.size());
    backend::check_turbid_radiation_scene_bands(request, num_bands_, materials_, material_medium_ids_,
                                                spectral_params_.size());
    // Expanded media are indexed as signed 32-bit values on the device, so 2147483647 is the
    // largest count accepted.
    if (transport.expanded_active_media > 2147483647ull) {
        throw std::overflow_error("Vulkan radiation expanded active media exceeds device index");
    }
    TurbidRadiationWorkspace& workspace = turbid_radiation_workspace();
    const auto domain = turbid_tables_.turbid_domain_buffers.find(resident.domain_id);
    if (domain == turbid_tables_.turbid_domain_buffers.end() || !domain->second.samples ||
        !domain->second.owner_offsets) {
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device buffers. No fallback was performed.");
    }
    const std::vector<float> sun(request.direct_irradiance.data,
                                 request.direct_irradiance.data + request.direct_irradiance.count);
    run_turbid_leaf_rrt_gpu_resident_impl(
        workspace, *domain->second.samples, *domain->second.owner_offsets, transport, static_cast<std::uint32_t>(n),
        static_cast<std::uint32_t>(owners), sun, transport.sky_radiance, {}, static_cast<int>(request.band_count),
        static_cast<int>(request.rays_per_sample), static_cast<int>(request.max_depth), request.sun_direction.x,
        request.sun_direction.y, request.sun_direction.z, embree::leaf_stream_key(request.seed), false, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr);
    // The transport has just filled slots 0 to 16, so the assemble call can unpack them.
    return stage_turbid_radiation_assembly(resident, request, true);
}

void VulkanSceneManager::create_turbid_physiology_assemble_pipeline() {
    replace_pipeline(context_, turbid_physiology_assemble_pipeline_,
                     create_pipeline_row(context_, physiology_assemble_shape,
                                         shader_path("turbid_physiology_assemble.spv"), physiology_assemble_row));
}

VulkanSceneManager::StagedTurbidStaticPhysiology VulkanSceneManager::stage_turbid_static_physiology(
    const TurbidDomainStorage::Resident& resident, const backend::OwnedTurbidStaticPhysiologyRequest& request,
    const turbid::TurbidStateToken& radiation_token) {
    if (!is_built() || optical_turbid_media_.empty()) {
        throw std::runtime_error(
            "Vulkan Turbid static physiology requires a built optical scene. No fallback was performed.");
    }
    request.validate(backend::turbid_descriptor(resident));
    // Only a token from the radiation stage is accepted; it is then resolved against the current
    // domains before its buffers are looked up.
    if (radiation_token.stage != static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::radiation)) {
        throw std::invalid_argument("Vulkan StaticPhysiology requires a compatible radiation token");
    }
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    turbid_states_.resolve(radiation_token, domains);
    const auto source = turbid_tables_.turbid_state_buffers.find(radiation_token.state_id);
    if (source == turbid_tables_.turbid_state_buffers.end() || !source->second.state_values ||
        !source->second.convergence) {
        throw std::runtime_error(
            "Vulkan StaticPhysiology requires resident radiation device buffers. No fallback was performed.");
    }
    const auto domain = turbid_tables_.turbid_domain_buffers.find(resident.domain_id);
    if (domain == turbid_tables_.turbid_domain_buffers.end() || !domain->second.owner_offsets) {
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    }
    const std::uint64_t n = resident.sampling.samples.size();
    const std::uint64_t owners = resident.sampling.owners.size();

    StagedTurbidStaticPhysiology staged;
    staged.states = turbid_states_;
    staged.token = staged.states.build_device_static_physiology(resident.domain_id, domains,
                                                                request.workflow_revision, radiation_token);
    staged.state_values = make_turbid_state_buffer(context_, 120 * n, staging_usage);
    staged.convergence = make_turbid_state_buffer(context_, 4 * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);

    // At least one record is built, so the buffer upload has nonzero size even with no owners. The
    // flags are reduced to 0 or 1.
    std::vector<DeviceOwnerRecord> records(std::max<std::uint64_t>(owners, 1));
    for (std::uint64_t o = 0; o < owners; ++o) {
        const auto& p = request.owners.data[o];
        records[o] = {p.vcmax25, p.jmax25, p.rd25, p.ball_berry_slope, p.ball_berry_intercept, p.quantum_yield,
                      p.active != 0 ? 1u : 0u, p.fluorescent != 0 ? 1u : 0u, p.temperature_sunlit,
                      p.temperature_shaded};
    }
    auto& workspace = turbid_physiology_workspace_;
    Buffer& owner_records = ensure_staging_buffer(workspace[0], context_, 40 * records.size());
    owner_records.upload(records.data(), 40 * records.size(), 0);
    Buffer& co2 = upload_slot(workspace[1], context_, request.co2.data, owners);
    Buffer& humidity = upload_slot(workspace[2], context_, request.relative_humidity.data, owners);

    if (turbid_physiology_assemble_pipeline_.pipeline == VK_NULL_HANDLE) create_turbid_physiology_assemble_pipeline();
    {
        CallDescriptorPool pool(context_, physiology_assemble_shape, physiology_assemble_row);
        const VkDescriptorSet set =
            pool.allocate(turbid_physiology_assemble_pipeline_.set_layout, physiology_assemble_row);
        write_descriptor_set(context_, set, nullptr,
                             {source->second.state_values->buffer, domain->second.owner_offsets->buffer,
                              owner_records.buffer, co2.buffer, humidity.buffer, staged.state_values->buffer,
                              staged.convergence->buffer});
        // The fourth word carries the float tolerance's bits; memcpy places them without
        // converting the value.
        std::uint32_t push[4] = {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(owners),
                                 request.max_iterations, 0};
        std::memcpy(&push[3], &request.tolerance, sizeof(float));
        context_.immediate_submit([&](VkCommandBuffer cb) {
            record_turbid_zero_fill(cb, *staged.state_values);
            // One group per 128 samples, at least one: 300 samples give 3 groups and 0 samples
            // give 1.
            record_push_dispatch(context_, cb, turbid_physiology_assemble_pipeline_, set, push, sizeof(push),
                                 dispatch_grid(std::max<std::uint64_t>(1, (n + 127) / 128)));
            record_compute_and_host_barrier(cb);
        });
    }
    // Reduces assimilation, stomatal conductance, intercellular CO2 and fluorescence yield per
    // owner from the staged state; instance and component ids are filled in afterwards from the
    // sampling owners.
    staged.groups = backend::aggregate_turbid_state_vulkan(
        context_, shader_path("turbid_state.spv"), *staged.state_values, *staged.convergence,
        *domain->second.owner_offsets, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(owners),
        {backend::TurbidStateField::an, backend::TurbidStateField::gs, backend::TurbidStateField::ci,
         backend::TurbidStateField::phi_f},
        turbid_state_kernel_);
    for (std::uint64_t o = 0; o < owners; ++o) {
        staged.groups[o].instance_id = resident.sampling.owners[o].instance_id;
        staged.groups[o].component_id = resident.sampling.owners[o].component_id;
    }
    return staged;
}

}  // namespace vora::vulkan
