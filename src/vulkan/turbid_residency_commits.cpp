// The Vulkan manager's atomic domain and state commits, on the commit bodies
// every GPU backend shares.

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include "turbid/state/resident_turbid_domains.h"
#include "turbid/state/turbid_commit_faults.h"
#include "turbid/state/turbid_resident_commits.h"
#include "vulkan/turbid_field_kernels.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

// Resident buffers: transfer source, destination and storage.
struct VulkanTurbidDevice {
    using Buffer = vulkan::Buffer;
    // name is the backend label given to the shared commit bodies; lost_state_prefix ends in a
    // space, so text appended to it stays separated.
    static constexpr const char* name = "Vulkan";
    static constexpr const char* lost_state_prefix = "Vulkan ";

    // The adaptor holds a reference to the manager, so it must not outlive the call that builds
    // it; each commit method below makes one on its own stack.
    VulkanSceneManager& manager;

    // Forwards a named stage to the manager's commit fault check, which may throw before the next
    // step runs.
    void fail_if(const char* stage) { manager.fail_turbid_commit_if(stage); }
    // Allocates a buffer of the requested size on the manager's context; the label argument is
    // ignored.
    std::shared_ptr<Buffer> allocate(std::uint64_t bytes, const char*) {
        return std::make_shared<Buffer>(manager.context(), bytes, staging_usage, host_coherent_memory,
                                        device_local_host_memory);
    }
    // Writes the bytes at offset zero of the buffer; the label argument is ignored.
    void upload(Buffer& buffer, const void* data, std::uint64_t bytes, const char*) { buffer.upload(data, bytes, 0); }
};

}  // namespace

// Wraps this manager in the adaptor and hands the four resident tables, the storage and the ids to
// the shared domain commit; validation, staging and replacement all happen there.
void VulkanSceneManager::commit_turbid_domains(TurbidDomainStorage&& storage,
                                               const std::vector<std::uint64_t>& domain_ids) {
    VulkanTurbidDevice device{*this};
    vora::commit_turbid_domains(device, {turbid_domains_, turbid_states_, turbid_fields_, turbid_tables_},
                                std::move(storage), domain_ids);
}

// Same delegation as the domain commit, for a state storage without domain ids.
void VulkanSceneManager::commit_turbid_states(TurbidStateStorage&& storage) {
    VulkanTurbidDevice device{*this};
    vora::commit_turbid_states(device, {turbid_domains_, turbid_states_, turbid_fields_, turbid_tables_},
                               std::move(storage));
}

// Fills a state entry from the staged state values, convergence, direct and diffuse spectra and
// band count, then commits it with the staged states and token through the shared device-state
// commit.
void VulkanSceneManager::commit_turbid_radiation_field(StagedTurbidRadiation&& staged) {
    TurbidStateBuffers entry;
    entry.state_values = staged.state_values;
    entry.convergence = staged.convergence;
    entry.direct_spectrum = staged.direct_spectrum;
    entry.diffuse_spectrum = staged.diffuse_spectrum;
    entry.band_count = staged.band_count;
    VulkanTurbidDevice device{*this};
    vora::commit_device_turbid_state(device, {turbid_domains_, turbid_states_, turbid_fields_, turbid_tables_},
                                     std::move(staged.states), staged.token, std::move(entry), true);
}

// Like the radiation commit, but fills only state values and convergence, and passes false where
// the radiation commit passes true.
void VulkanSceneManager::commit_turbid_static_physiology(StagedTurbidStaticPhysiology&& staged) {
    TurbidStateBuffers entry;
    entry.state_values = staged.state_values;
    entry.convergence = staged.convergence;
    VulkanTurbidDevice device{*this};
    vora::commit_device_turbid_state(device, {turbid_domains_, turbid_states_, turbid_fields_, turbid_tables_},
                                     std::move(staged.states), staged.token, std::move(entry), false);
}

namespace {

using turbid_commit_detail::final_table;
using turbid_commit_detail::released_buffers;

// Resident field buffers use the same usage flags as the adaptor's allocations.
constexpr std::uint32_t resident_usage = staging_usage;  // transfer src | dst | storage

// Bytes of a field's device tables (Data: cells 24, bins 1024, two spectral
// tables of 128 per band; owners 32; instance map 4 per instance).
struct FieldSizing {
    // Bytes charged per cell: 1048 as the base, plus 256 per source band for observation fields.
    std::uint64_t bytes_per_cell = 0;
    // Owner and instance-map bytes that must fit whatever the cell count.
    std::uint64_t mandatory = 0;
    // Cell count the buffers are sized for, kept within what 32-bit device indices can address.
    std::uint32_t capacity = 0;
};

// Capacity is the smaller of the cells the budget leaves after the mandatory bytes and the owners
// plus ten cells per sample. Example: 2 owners, 10 instances, 50 samples, a budget of 1,000,000
// and no observation source give mandatory 2*32+10*4 = 104, room (1,000,000-104)/1048 = 954 and
// demand 2+500 = 502, so the capacity is 502.
FieldSizing size_field(const backend::OwnedTurbidField& field, std::uint64_t samples, std::uint64_t instances) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    FieldSizing z;
    z.bytes_per_cell = 1048;
    if (field.observation_source_kind != backend::TurbidObservationSourceKind::none) {
        const std::uint64_t bands = field.source_wavelengths.size();
        // Guards 1048 + 256*bands against 64-bit overflow before adding.
        if (bands > (max - 1048) / 256) {
            throw std::overflow_error("Vulkan Turbid observation field capacity overflow");
        }
        z.bytes_per_cell += 256 * bands;
    }
    const std::uint64_t owners = field.owners.size();
    z.mandatory = 32 * owners + 4 * instances;
    // Rejects a budget that cannot hold the mandatory bytes plus at least one cell per owner; the
    // first test also keeps the subtraction from wrapping.
    if (z.mandatory > field.memory_budget || (field.memory_budget - z.mandatory) / z.bytes_per_cell < owners) {
        throw std::invalid_argument("Vulkan Turbid field hard budget cannot hold mandatory roots");
    }
    // Guards owners + 10*samples against overflow.
    if (samples > (max - owners) / 10) {
        throw std::overflow_error("Vulkan Turbid field capacity planning overflow");
    }
    const std::uint64_t capacity =
        std::min((field.memory_budget - z.mandatory) / z.bytes_per_cell, owners + 10 * samples);
    // Capacity is passed to kernels and stored as 32-bit, so larger values are refused instead of
    // truncated.
    if (capacity > std::numeric_limits<std::uint32_t>::max()) {
        throw std::overflow_error("Vulkan Turbid field cell capacity exceeds device indexing");
    }
    z.capacity = static_cast<std::uint32_t>(capacity);
    return z;
}

// Per owner, the owner index for every scene instance its relation parts cover.
std::vector<std::uint32_t> field_instance_map(const backend::OwnedTurbidField& field,
                                              const backend::TurbidRelationsView& relations,
                                              std::uint32_t instance_count) {
    // Instances that no owner's parts reach keep the all-ones value; when parts of two owners name
    // the same instance, the later owner's index wins.
    std::vector<std::uint32_t> map(instance_count, 0xFFFFFFFFu);
    for (std::size_t i = 0; i < field.owners.size(); ++i) {
        const turbid::TurbidSampleOwner& owner = field.owners[i];
        // Matches the field owner to its scene relation by instance and component; a missing
        // relation or a zero owner_id is an error, and there is no default mapping.
        const auto relation = std::find_if(relations.owners.begin(), relations.owners.end(), [&](const auto& r) {
            return r.instance_id == owner.instance_id && r.component_id == owner.component_id;
        });
        if (relation == relations.owners.end() || relation->owner_id == 0) {
            throw std::runtime_error(
                "Turbid field owner has no authoritative scene relation. No fallback was performed.");
        }
        // Parts with a negative or out-of-range backend instance id are skipped rather than
        // rejected.
        for (const TurbidScenePart& part : relations.parts) {
            if (part.owner_id == relation->owner_id && part.backend_instance_id >= 0 &&
                static_cast<std::uint32_t>(part.backend_instance_id) < instance_count) {
                map[static_cast<std::size_t>(part.backend_instance_id)] = static_cast<std::uint32_t>(i);
            }
        }
    }
    return map;
}

}  // namespace

// Builds device buffers for each field whose revision changed, assembling its cells on the GPU,
// then swaps the whole field table in at once. Work goes into a separate staged map inside the try
// block. Any throw restores the counters from the snapshot and leaves the live table and
// turbid_fields_ untouched, because the swap and the storage move run only after every stage check
// has passed.
void VulkanSceneManager::commit_turbid_fields(TurbidFieldStorage&& storage) {
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    TurbidFieldCounters& counters = turbid_tables_.field_counters;
    const TurbidFieldCounters before = counters;
    std::unordered_map<std::uint64_t, TurbidFieldBuffers> field_table;
    std::uint64_t staged_count = 0;
    try {
        std::vector<std::uint64_t> ids;
        for (const auto& item : storage.fields) ids.push_back(item.first);
        // Sorted ids make the processing order, and with it the numbered stage names, the same on
        // every run for the same set of fields.
        std::sort(ids.begin(), ids.end());
        std::unordered_map<std::uint64_t, TurbidFieldBuffers> staged;
        // a and u count allocations and uploads across all fields of this commit, so each one gets
        // its own stage number; for example, the second field's first allocation is number 4 when
        // the first field made only its three core allocations.
        std::uint64_t a = 0;
        std::uint64_t u = 0;
        const auto stage = [this](const char* word, std::uint64_t index) {
            fail_turbid_commit_if(turbid_commit_stage_name("field_", word, index).c_str());
        };
        // The allocation and upload helpers bump the live counters as they go, which is why the
        // catch block restores them.
        const auto make = [&](std::uint64_t bytes) {
            auto buffer = std::make_shared<Buffer>(context_, bytes, resident_usage, host_coherent_memory,
                                                   device_local_host_memory);
            counters.allocation_count += 1;
            return buffer;
        };
        const auto upload = [&](Buffer& buffer, const void* data) {
            buffer.upload(data, buffer.size, 0);
            counters.upload_count += 1;
        };
        const auto instance_count = static_cast<std::uint32_t>(num_instances());
        for (const std::uint64_t id : ids) {
            // resolve checks the field token against the domains and states; fields whose live
            // entry already has this revision keep their buffers and are not rebuilt.
            backend::OwnedTurbidField& field = storage.resolve(storage.fields.at(id).token, domains, turbid_states_);
            const auto live = turbid_tables_.turbid_field_buffers.find(id);
            if (live != turbid_tables_.turbid_field_buffers.end() &&
                live->second.field_revision == field.token.field_revision) {
                continue;
            }
            const std::uint64_t state_id = field.token.state_token.state_id;
            const auto domain_entry = turbid_tables_.turbid_domain_buffers.find(field.token.domain_id);
            const auto state_entry = turbid_tables_.turbid_state_buffers.find(state_id);
            // Assembly reads the resident domain samples and owner offsets and the state values,
            // so both must already be committed.
            if (domain_entry == turbid_tables_.turbid_domain_buffers.end() ||
                state_entry == turbid_tables_.turbid_state_buffers.end()) {
                throw std::runtime_error(
                    "TurbidField requires resident Vulkan domain/state buffers. No fallback was performed.");
            }
            const TurbidDomainBuffers& domain_buffers = domain_entry->second;
            const TurbidStateBuffers& state_buffers = state_entry->second;
            const std::uint32_t owners = static_cast<std::uint32_t>(field.owners.size());
            std::vector<DeviceTurbidFieldBounds> bounds(owners);
            // owner_bounds holds six floats per owner: min x, y, z and then max x, y, z.
            for (std::uint32_t o = 0; o < owners; ++o) {
                for (int k = 0; k < 3; ++k) {
                    bounds[o].min[k] = field.owner_bounds[6 * o + k];
                    bounds[o].max[k] = field.owner_bounds[6 * o + 3 + k];
                }
            }
            const backend::TurbidResidentDomainView domain = domains.resident(field.token.domain_id);
            const FieldSizing sizing = size_field(field, domain.samples.size(), instance_count);
            TurbidFieldBuffers entry;
            stage("allocation", a + 1);
            entry.cells = make(std::uint64_t{sizing.capacity} * sizeof(DeviceTurbidFieldCell));
            stage("allocation", a + 2);
            entry.bounds = make(std::uint64_t{owners} * sizeof(DeviceTurbidFieldBounds));
            stage("allocation", a + 3);
            // Bins get 32 per cell of capacity.
            entry.bins = make(std::uint64_t{sizing.capacity} * 32 * sizeof(DeviceTurbidFieldBin));
            a += 3;
            // ranges is scratch for the assembly kernel, 16 bytes per owner uploaded as four zero
            // words, and it is released at the end of this iteration.
            Buffer ranges(context_, std::uint64_t{owners} * 16, resident_usage, host_coherent_memory,
                          device_local_host_memory);
            stage("upload", u + 1);
            upload(*entry.bounds, bounds.data());
            stage("upload", u + 2);
            const std::vector<std::uint32_t> zero_ranges(4 * std::size_t{owners}, 0u);
            upload(ranges, zero_ranges.data());
            u += 2;
            fail_turbid_commit_if("field_assembly");
            // Widens the domain's owner offsets to 64-bit for the kernel call.
            const std::vector<std::uint64_t> offsets(domain.owner_offsets.begin(), domain.owner_offsets.end());
            // Fills cells, bounds and bins on the device and returns the host cells, per-owner
            // offsets, root cells and kernel counts used below.
            backend::VulkanTurbidFieldAssemblyResult assembly = backend::assemble_turbid_field_vulkan(
                context_, shader_path("turbid_field_assemble.spv"), *domain_buffers.samples,
                *state_buffers.state_values, *domain_buffers.owner_offsets, *entry.cells, *entry.bounds, *entry.bins,
                ranges, offsets, static_cast<std::uint32_t>(domain.samples.size()), owners, sizing.capacity,
                static_cast<std::uint32_t>(domain.max_samples_per_leaf_cell), field.channels);
            // cell_count is what assembly produced and can be below capacity; the observation
            // kernel and the minimum byte figure use it.
            entry.cell_count = static_cast<std::uint32_t>(assembly.cells.size());
            if (field.observation_source_kind != backend::TurbidObservationSourceKind::none) {
                const std::uint64_t bands = field.source_wavelengths.size();
                // Checks that capacity*32*bands*4 fits in size_t before the source buffers are
                // sized.
                if (bands != 0 && std::uint64_t{sizing.capacity} * 32 >
                                      std::numeric_limits<std::size_t>::max() / 4 / bands) {
                    throw std::invalid_argument("Vulkan Turbid observation field size overflows size_t");
                }
                // The front and back source buffers each take 128 bytes per band per cell of
                // capacity; for example, 3 bands and 502 cells give 192,768 bytes each.
                const std::uint64_t bytes = bands * sizing.capacity * 128;
                stage("allocation", a + 1);
                entry.front_source = make(bytes);
                stage("allocation", a + 2);
                entry.back_source = make(bytes);
                a += 2;
                const Buffer* direct = state_buffers.direct_spectrum.get();
                const Buffer* diffuse = state_buffers.diffuse_spectrum.get();
                // Only SIF sources need the radiation spectra, and the resident band count must
                // equal the excitation wavelength count.
                if (field.observation_source_kind == backend::TurbidObservationSourceKind::sif) {
                    if (direct == nullptr || diffuse == nullptr) {
                        throw std::runtime_error(
                            "Resident Vulkan SIF field requires radiation buffers. No fallback was performed.");
                    }
                    // The kernel reads one row of excitation bands per sample.
                    if (state_buffers.band_count != field.source_excitation_wavelengths.size()) {
                        throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
                    }
                }
                // When a spectrum buffer is absent, state_values is bound in its place, so the
                // call always receives a buffer.
                backend::assemble_turbid_observation_source_vulkan(
                    context_, shader_path("turbid_observation_source.spv"), *domain_buffers.samples,
                    *state_buffers.state_values, direct ? *direct : *state_buffers.state_values,
                    diffuse ? *diffuse : *state_buffers.state_values, *domain_buffers.owner_offsets, *entry.cells,
                    *entry.bounds, *entry.bins, *entry.front_source, *entry.back_source,
                    static_cast<std::uint32_t>(domain.samples.size()), entry.cell_count,
                    field.observation_source_kind, field.source_wavelengths, field.source_emissivity,
                    field.source_excitation_wavelengths, field.source_matrix_first, field.source_matrix_second);
                entry.band_count = static_cast<std::uint32_t>(bands);
            }
            // The map is built even when instance_count is zero, so an owner without a scene
            // relation fails here either way.
            const std::vector<std::uint32_t> map = field_instance_map(field, domains.relations(), instance_count);
            if (instance_count > 0) {
                stage("allocation", a + 1);
                entry.instance_map = make(std::uint64_t{instance_count} * 4);
                a += 1;
                stage("upload", u + 1);
                upload(*entry.instance_map, map.data());
                u += 1;
            }
            entry.instance_count = instance_count;

            // Only a field still marked as pending device topology may take device-built cells;
            // the flag is cleared once they are written below.
            if (field.device_topology_pending == 0) {
                throw std::logic_error("device topology cannot replace an authoritative host field");
            }
            // Charged bytes use the capacity, not the produced cell count; with the sizing example
            // this is 502*1048+104 = 526,200.
            const std::uint64_t charged = std::uint64_t{sizing.capacity} * sizing.bytes_per_cell + sizing.mandatory;
            if (charged > field.memory_budget) {
                throw std::invalid_argument("Vulkan Turbid field resident buffers exceed the hard budget");
            }
            field.cells = std::move(assembly.cells);
            field.owner_cell_offsets = std::move(assembly.owner_cell_offsets);
            field.resident_bytes = charged;
            // The minimum uses the cells actually produced, so it never exceeds resident_bytes.
            field.minimum_resident_bytes = entry.cell_count * sizing.bytes_per_cell + sizing.mandatory;
            field.max_leaf_samples = assembly.max_leaf_samples;
            field.ancestor_fallback_count = assembly.ancestor_fallback_count;
            field.fallback_probe_position = assembly.fallback_probe_position;
            field.fallback_probe_normal = assembly.fallback_probe_normal;
            // Each assembly records one key generation, one sort and one split, plus the kernel
            // invocation counts it reported.
            field.device_key_generation_count = 1;
            field.device_sort_count = 1;
            field.device_split_count = 1;
            field.device_classify_invocation_count = assembly.classify_invocation_count;
            field.device_scan_invocation_count = assembly.scan_invocation_count;
            field.device_fill_invocation_count = assembly.fill_invocation_count;
            field.device_topology_pending = 0;
            field.topology_source = "vulkan.slang.device";

            entry.owner_root_cells = std::move(assembly.owner_first_cells);
            entry.owner_count = owners;
            entry.field_revision = field.token.field_revision;
            entry.domain_id = field.token.domain_id;
            entry.state_id = state_id;
            counters.device_assembly_count += 1;
            // emplace refuses a second entry for the same id, and that case is treated as an
            // error.
            if (!staged.emplace(id, std::move(entry)).second) {
                throw std::invalid_argument("duplicate TurbidField in atomic commit");
            }
        }
        // final_table receives the full id list, the staged entries and the live table and yields
        // the table to install; it fills staged_count, which is added to generation_count only
        // after success.
        field_table = final_table(ids, staged, turbid_tables_.turbid_field_buffers, counters.generation_count,
                                  staged_count, "TurbidField buffer table lost an unchanged field");
        // The last three fault points run after the new table exists but before anything live
        // changes.
        for (const char* name : {"field_table_stage", "field_table_replace", "field_removal"}) {
            fail_turbid_commit_if(name);
        }
    } catch (...) {
        counters = before;
        throw;
    }
    // After the swap, field_table holds the previous table; released_buffers compares it with the
    // new one to count freed buffers, and it is destroyed on return.
    std::swap(turbid_tables_.turbid_field_buffers, field_table);
    turbid_fields_ = std::move(storage);
    counters.free_count += released_buffers(field_table, turbid_tables_.turbid_field_buffers);
    counters.generation_count += staged_count;
    counters.commit_count += 1;
}

// Reports residency figures derived from the resident tables.
TurbidResidencyDiagnostics VulkanSceneManager::turbid_residency_diagnostics() const {
    return turbid_domain_residency(turbid_tables_);
}

}  // namespace vora::vulkan
