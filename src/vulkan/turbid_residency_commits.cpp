// The Vulkan manager's atomic domain and state commits: new or revised items
// get fresh device buffers in local tables, which replace the live tables
// only after every fault point has passed. A failed commit releases what it
// created and leaves tables, storages and counters as they were.

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include "turbid/process/turbid_commit_faults.h"
#include "turbid/state/resident_turbid_domains.h"
#include "vulkan/turbid_field_kernels.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

constexpr std::uint32_t resident_usage = staging_usage;  // transfer src | dst | storage

std::uint64_t filled_slots(const TurbidStateBuffers& entry) {
    return (entry.state_values ? 1 : 0) + (entry.convergence ? 1 : 0) + (entry.direct_spectrum ? 1 : 0) +
           (entry.diffuse_spectrum ? 1 : 0);
}

std::uint64_t filled_slots(const TurbidDomainBuffers& entry) {
    return (entry.samples ? 1 : 0) + (entry.owner_offsets ? 1 : 0);
}

std::uint64_t filled_slots(const TurbidFieldBuffers& entry) {
    std::uint64_t n = 0;
    for (const auto* slot : {&entry.cells, &entry.bounds, &entry.bins, &entry.front_source, &entry.back_source,
                             &entry.instance_map}) {
        n += *slot ? 1 : 0;
    }
    return n;
}

bool same_buffers(const TurbidDomainBuffers& a, const TurbidDomainBuffers& b) {
    return a.samples == b.samples && a.owner_offsets == b.owner_offsets;
}

bool same_buffers(const TurbidStateBuffers& a, const TurbidStateBuffers& b) {
    return a.state_values == b.state_values && a.convergence == b.convergence;
}

bool same_buffers(const TurbidFieldBuffers& a, const TurbidFieldBuffers& b) {
    return a.cells == b.cells && a.bounds == b.bounds && a.bins == b.bins && a.front_source == b.front_source &&
           a.back_source == b.back_source && a.instance_map == b.instance_map;
}

template <typename Entry>
std::uint64_t released_slots(const Entry& old, const Entry* kept) {
    return kept != nullptr && same_buffers(old, *kept) ? 0 : filled_slots(old);
}

// A replaced state entry keeps the spectra that its successor still holds.
std::uint64_t released_slots(const TurbidStateBuffers& old, const TurbidStateBuffers* kept) {
    if (kept != nullptr && same_buffers(old, *kept)) return 0;
    std::uint64_t n = 0;
    for (const auto slot : {&TurbidStateBuffers::state_values, &TurbidStateBuffers::convergence,
                            &TurbidStateBuffers::direct_spectrum, &TurbidStateBuffers::diffuse_spectrum}) {
        n += old.*slot && !(kept != nullptr && kept->*slot == old.*slot) ? 1 : 0;
    }
    return n;
}

// Buffers of the replaced table that the new table no longer holds.
template <typename Entry>
std::uint64_t released_buffers(const std::unordered_map<std::uint64_t, Entry>& old_table,
                               const std::unordered_map<std::uint64_t, Entry>& new_table) {
    std::uint64_t released = 0;
    for (const auto& [id, entry] : old_table) {
        const auto kept = new_table.find(id);
        released += released_slots(entry, kept == new_table.end() ? nullptr : &kept->second);
    }
    return released;
}

template <typename Entry, typename Storage>
std::unordered_map<std::uint64_t, Entry> surviving_entries(const std::unordered_map<std::uint64_t, Entry>& table,
                                                           const Storage& items) {
    std::unordered_map<std::uint64_t, Entry> kept;
    for (const auto& [id, entry] : table) {
        if (items.contains(id)) kept.emplace(id, entry);
    }
    return kept;
}

// The host state as 30 float columns and one convergence word per sample.
void pack_turbid_state(const backend::OwnedTurbidState& state, std::vector<float>& values,
                       std::vector<std::uint32_t>& convergence) {
    const std::size_t n = state.sample_ids.size();
    values.assign(30 * n, 0.0f);
    std::copy(state.p_sun.begin(), state.p_sun.end(), values.begin());
    for (std::size_t f = 0; f < backend::turbid_state_field_count; ++f) {
        std::copy(state.sunlit.columns[f].begin(), state.sunlit.columns[f].end(), values.begin() + (1 + f) * n);
        std::copy(state.shaded.columns[f].begin(), state.shaded.columns[f].end(), values.begin() + (15 + f) * n);
    }
    std::copy(state.sample_weights.begin(), state.sample_weights.end(), values.begin() + 29 * n);
    convergence.assign(n, 0u);
    for (std::size_t i = 0; i < n; ++i) {
        convergence[i] = (state.sunlit.converged[i] != 0 ? 1u : 0u) | (state.shaded.converged[i] != 0 ? 2u : 0u);
    }
}

// Creates and fills the two buffers of one changed item, passing its
// allocation and upload stages with running index c (advanced by 2).
template <typename Counters>
std::pair<std::shared_ptr<Buffer>, std::shared_ptr<Buffer>> write_resident_pair(
    VulkanSceneManager& manager, std::string_view prefix, std::uint64_t& c, Counters& counters, const void* first,
    std::uint64_t first_bytes, const void* second, std::uint64_t second_bytes) {
    const auto stage = [&](const char* word, std::uint64_t index) {
        manager.fail_turbid_commit_if(turbid_commit_stage_name(prefix, word, index).c_str());
    };
    const auto make = [&](std::uint64_t bytes) {
        auto buffer = std::make_shared<Buffer>(manager.context(), bytes, resident_usage, host_coherent_memory,
                                               device_local_host_memory);
        counters.allocation_count += 1;
        return buffer;
    };
    stage("allocation", c + 1);
    auto a = make(first_bytes);
    c += 2;
    stage("allocation", c);
    auto b = make(second_bytes);
    stage("upload", c - 1);
    a->upload(first, first_bytes, 0);
    counters.upload_count += 1;
    stage("upload", c);
    b->upload(second, second_bytes, 0);
    counters.upload_count += 1;
    return {std::move(a), std::move(b)};
}

// The final table in `ids` order: staged entries take the next stamps, the
// others a shared copy of their live entry.
template <typename Entry>
std::unordered_map<std::uint64_t, Entry> final_table(const std::vector<std::uint64_t>& ids,
                                                     std::unordered_map<std::uint64_t, Entry>& staged,
                                                     const std::unordered_map<std::uint64_t, Entry>& live,
                                                     std::uint64_t generation_count, std::uint64_t& staged_count,
                                                     const char* lost) {
    std::unordered_map<std::uint64_t, Entry> table;
    for (const std::uint64_t id : ids) {
        const auto fresh = staged.find(id);
        if (fresh != staged.end()) {
            fresh->second.buffer_generation_id = generation_count + ++staged_count;
            table.emplace(id, fresh->second);
            continue;
        }
        const auto kept = live.find(id);
        if (kept == live.end()) {
            throw std::logic_error(lost);
        }
        table.emplace(id, kept->second);
    }
    return table;
}

}  // namespace

void VulkanSceneManager::commit_turbid_domains(TurbidDomainStorage&& storage,
                                               const std::vector<std::uint64_t>& domain_ids) {
    const backend::ResidentTurbidDomains resident(storage);
    TurbidStateStorage states = turbid_states_;
    states.retain_compatible(resident);
    TurbidFieldStorage fields = turbid_fields_;
    fields.retain_compatible(resident, states);
    auto state_table = surviving_entries(turbid_tables_.turbid_state_buffers, states.states);
    auto field_table = surviving_entries(turbid_tables_.turbid_field_buffers, fields.fields);
    fail_turbid_commit_if("derived_prune_stage");

    // A failed commit leaves every counter as it was.
    ResidencyCounters& counters = turbid_tables_.domain_counters;
    const ResidencyCounters before = counters;
    std::unordered_map<std::uint64_t, TurbidDomainBuffers> domain_table;
    std::uint64_t staged_count = 0;
    try {
        reject_duplicate_turbid_domains(domain_ids);
        std::unordered_map<std::uint64_t, TurbidDomainBuffers> staged;
        std::uint64_t c = 0;
        for (const std::uint64_t id : domain_ids) {
            const TurbidDomainStorage::Resident& entry = storage.resident(id);
            const auto live = turbid_tables_.turbid_domain_buffers.find(id);
            if (live != turbid_tables_.turbid_domain_buffers.end() &&
                live->second.resident_revision == entry.resident_revision) {
                continue;
            }
            const auto& samples = entry.sampling.samples;
            const auto& offsets = entry.sampling.owner_offsets;
            TurbidDomainBuffers buffers;
            std::tie(buffers.samples, buffers.owner_offsets) =
                write_resident_pair(*this, "", c, counters, samples.data(), samples.size() * sizeof(samples[0]),
                                    offsets.data(), offsets.size() * sizeof(std::uint64_t));
            buffers.resident_revision = entry.resident_revision;
            staged.emplace(id, std::move(buffers));
        }
        domain_table = final_table(domain_ids, staged, turbid_tables_.turbid_domain_buffers, counters.generation_count,
                                   staged_count, "Turbid buffer table lost an unchanged domain");
        for (const char* name : {"table_stage", "table_replace", "removal"}) {
            fail_turbid_commit_if(name);
        }
    } catch (...) {
        counters = before;
        throw;
    }
    std::swap(turbid_tables_.turbid_domain_buffers, domain_table);
    std::swap(turbid_tables_.turbid_state_buffers, state_table);
    std::swap(turbid_tables_.turbid_field_buffers, field_table);
    turbid_domains_ = std::move(storage);
    turbid_states_ = std::move(states);
    turbid_fields_ = std::move(fields);
    // The locals now hold the replaced tables.
    turbid_tables_.field_counters.free_count += released_buffers(field_table, turbid_tables_.turbid_field_buffers);
    turbid_tables_.state_counters.free_count += released_buffers(state_table, turbid_tables_.turbid_state_buffers);
    counters.free_count += released_buffers(domain_table, turbid_tables_.turbid_domain_buffers);
    counters.generation_count += staged_count;
    counters.commit_count += 1;
}

void VulkanSceneManager::commit_turbid_states(TurbidStateStorage&& storage) {
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    TurbidFieldStorage fields = turbid_fields_;
    fields.retain_compatible(domains, storage);
    auto field_table = surviving_entries(turbid_tables_.turbid_field_buffers, fields.fields);
    fail_turbid_commit_if("derived_prune_stage");

    TurbidStateCounters& counters = turbid_tables_.state_counters;
    const TurbidStateCounters before = counters;
    std::uint64_t staged_count = 0;
    std::unordered_map<std::uint64_t, TurbidStateBuffers> state_table;
    try {
        const std::vector<std::uint64_t> ids = backend::sorted_turbid_ids(storage);
        std::unordered_map<std::uint64_t, TurbidStateBuffers> staged;
        std::uint64_t c = 0;
        std::vector<float> values;
        std::vector<std::uint32_t> convergence;
        for (const std::uint64_t id : ids) {
            const backend::OwnedTurbidState& state = storage.resolve(storage.states.at(id).token, domains);
            const auto live = turbid_tables_.turbid_state_buffers.find(id);
            if (live != turbid_tables_.turbid_state_buffers.end() &&
                live->second.state_revision == state.token.state_revision) {
                continue;
            }
            if (state.device_resident != 0) {
                throw std::logic_error("device-authoritative TurbidState cannot be host-packed");
            }
            pack_turbid_state(state, values, convergence);
            TurbidStateBuffers buffers;
            std::tie(buffers.state_values, buffers.convergence) =
                write_resident_pair(*this, "state_", c, counters, values.data(), values.size() * sizeof(float),
                                    convergence.data(), convergence.size() * sizeof(std::uint32_t));
            buffers.state_revision = state.token.state_revision;
            buffers.domain_id = state.domain_id;
            staged.emplace(id, std::move(buffers));
        }
        state_table = final_table(ids, staged, turbid_tables_.turbid_state_buffers, counters.generation_count,
                                  staged_count, "TurbidState buffer table lost an unchanged state");
        for (const char* name : {"state_table_stage", "state_table_replace", "state_removal"}) {
            fail_turbid_commit_if(name);
        }
    } catch (...) {
        counters = before;
        throw;
    }
    std::swap(turbid_tables_.turbid_state_buffers, state_table);
    std::swap(turbid_tables_.turbid_field_buffers, field_table);
    turbid_states_ = std::move(storage);
    turbid_fields_ = std::move(fields);
    turbid_tables_.field_counters.free_count += released_buffers(field_table, turbid_tables_.turbid_field_buffers);
    counters.free_count += released_buffers(state_table, turbid_tables_.turbid_state_buffers);
    counters.generation_count += staged_count;
    counters.commit_count += 1;
}

void VulkanSceneManager::commit_turbid_radiation_field(StagedTurbidRadiation&& staged) {
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    const backend::OwnedTurbidState& state = staged.states.resolve(staged.token, domains);
    if (state.device_resident == 0 ||
        state.token.stage != static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::radiation) ||
        !staged.state_values || !staged.convergence || !staged.direct_spectrum || !staged.diffuse_spectrum ||
        staged.band_count == 0) {
        throw std::invalid_argument("invalid staged Vulkan device radiation state");
    }
    TurbidStateBuffers entry;
    entry.state_values = staged.state_values;
    entry.convergence = staged.convergence;
    entry.direct_spectrum = staged.direct_spectrum;
    entry.diffuse_spectrum = staged.diffuse_spectrum;
    entry.band_count = staged.band_count;
    publish_device_turbid_state(std::move(staged.states), staged.token, std::move(entry), 4,
                                "Vulkan device radiation transaction lost retained state");
}

void VulkanSceneManager::commit_turbid_static_physiology(StagedTurbidStaticPhysiology&& staged) {
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    const backend::OwnedTurbidState& state = staged.states.resolve(staged.token, domains);
    const auto stage = static_cast<turbid::TurbidWorkflowStage>(state.token.stage);
    if (state.device_resident == 0 ||
        (stage != turbid::TurbidWorkflowStage::static_physiology &&
         stage != turbid::TurbidWorkflowStage::energy_balance) ||
        !staged.state_values || !staged.convergence) {
        throw std::invalid_argument("invalid staged Vulkan device physiology/energy-balance state");
    }
    TurbidStateBuffers entry;
    const auto live = turbid_tables_.turbid_state_buffers.find(staged.token.state_id);
    if (live != turbid_tables_.turbid_state_buffers.end()) {
        entry.direct_spectrum = live->second.direct_spectrum;
        entry.diffuse_spectrum = live->second.diffuse_spectrum;
        entry.band_count = live->second.band_count;
    }
    entry.state_values = staged.state_values;
    entry.convergence = staged.convergence;
    publish_device_turbid_state(std::move(staged.states), staged.token, std::move(entry), 2,
                                "Vulkan device static-physiology transaction lost retained state");
}

void VulkanSceneManager::publish_device_turbid_state(TurbidStateStorage&& states,
                                                     const turbid::TurbidStateToken& token, TurbidStateBuffers entry,
                                                     std::uint64_t allocations, const char* lost) {
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    TurbidFieldStorage fields = turbid_fields_;
    fields.retain_compatible(domains, states);
    auto field_table = surviving_entries(turbid_tables_.turbid_field_buffers, fields.fields);
    fail_turbid_commit_if("derived_prune_stage");

    TurbidStateCounters& counters = turbid_tables_.state_counters;
    entry.state_revision = token.state_revision;
    entry.domain_id = token.domain_id;
    std::unordered_map<std::uint64_t, TurbidStateBuffers> fresh{{token.state_id, std::move(entry)}};
    std::uint64_t staged_count = 0;
    auto state_table = final_table(backend::sorted_turbid_ids(states), fresh, turbid_tables_.turbid_state_buffers,
                                   counters.generation_count, staged_count, lost);
    for (const char* name : {"state_table_stage", "state_table_replace", "state_removal"}) {
        fail_turbid_commit_if(name);
    }
    std::swap(turbid_tables_.turbid_state_buffers, state_table);
    turbid_states_ = std::move(states);
    std::swap(turbid_tables_.turbid_field_buffers, field_table);
    turbid_fields_ = std::move(fields);
    turbid_tables_.field_counters.free_count += released_buffers(field_table, turbid_tables_.turbid_field_buffers);
    counters.free_count += released_buffers(state_table, turbid_tables_.turbid_state_buffers);
    counters.allocation_count += allocations;
    counters.generation_count += 1;
    counters.commit_count += 1;
    counters.device_reduction_count += 1;
}

namespace {

// Bytes of a field's device tables (Data: cells 24, bins 1024, two spectral
// tables of 128 per band; owners 32; instance map 4 per instance).
struct FieldSizing {
    std::uint64_t bytes_per_cell = 0;
    std::uint64_t mandatory = 0;
    std::uint32_t capacity = 0;
};

FieldSizing size_field(const backend::OwnedTurbidField& field, std::uint64_t samples, std::uint64_t instances) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    FieldSizing z;
    z.bytes_per_cell = 1048;
    if (field.observation_source_kind != backend::TurbidObservationSourceKind::none) {
        const std::uint64_t bands = field.source_wavelengths.size();
        if (bands > (max - 1048) / 256) {
            throw std::overflow_error("Vulkan Turbid observation field capacity overflow");
        }
        z.bytes_per_cell += 256 * bands;
    }
    const std::uint64_t owners = field.owners.size();
    z.mandatory = 32 * owners + 4 * instances;
    if (z.mandatory > field.memory_budget || (field.memory_budget - z.mandatory) / z.bytes_per_cell < owners) {
        throw std::invalid_argument("Vulkan Turbid field hard budget cannot hold mandatory roots");
    }
    if (samples > (max - owners) / 10) {
        throw std::overflow_error("Vulkan Turbid field capacity planning overflow");
    }
    const std::uint64_t capacity =
        std::min((field.memory_budget - z.mandatory) / z.bytes_per_cell, owners + 10 * samples);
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
    std::vector<std::uint32_t> map(instance_count, 0xFFFFFFFFu);
    for (std::size_t i = 0; i < field.owners.size(); ++i) {
        const turbid::TurbidSampleOwner& owner = field.owners[i];
        const auto relation = std::find_if(relations.owners.begin(), relations.owners.end(), [&](const auto& r) {
            return r.instance_id == owner.instance_id && r.component_id == owner.component_id;
        });
        if (relation == relations.owners.end() || relation->owner_id == 0) {
            throw std::runtime_error(
                "Turbid field owner has no authoritative scene relation. No fallback was performed.");
        }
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

void VulkanSceneManager::commit_turbid_fields(TurbidFieldStorage&& storage) {
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    TurbidFieldCounters& counters = turbid_tables_.field_counters;
    const TurbidFieldCounters before = counters;
    std::unordered_map<std::uint64_t, TurbidFieldBuffers> field_table;
    std::uint64_t staged_count = 0;
    try {
        std::vector<std::uint64_t> ids;
        for (const auto& item : storage.fields) ids.push_back(item.first);
        std::sort(ids.begin(), ids.end());
        std::unordered_map<std::uint64_t, TurbidFieldBuffers> staged;
        std::uint64_t a = 0;
        std::uint64_t u = 0;
        const auto stage = [this](const char* word, std::uint64_t index) {
            fail_turbid_commit_if(turbid_commit_stage_name("field_", word, index).c_str());
        };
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
            backend::OwnedTurbidField& field = storage.resolve(storage.fields.at(id).token, domains, turbid_states_);
            const auto live = turbid_tables_.turbid_field_buffers.find(id);
            if (live != turbid_tables_.turbid_field_buffers.end() &&
                live->second.field_revision == field.token.field_revision) {
                continue;
            }
            const std::uint64_t state_id = field.token.state_token.state_id;
            const auto domain_entry = turbid_tables_.turbid_domain_buffers.find(field.token.domain_id);
            const auto state_entry = turbid_tables_.turbid_state_buffers.find(state_id);
            if (domain_entry == turbid_tables_.turbid_domain_buffers.end() ||
                state_entry == turbid_tables_.turbid_state_buffers.end()) {
                throw std::runtime_error(
                    "TurbidField requires resident Vulkan domain/state buffers. No fallback was performed.");
            }
            const TurbidDomainBuffers& domain_buffers = domain_entry->second;
            const TurbidStateBuffers& state_buffers = state_entry->second;
            const std::uint32_t owners = static_cast<std::uint32_t>(field.owners.size());
            std::vector<DeviceTurbidFieldBounds> bounds(owners);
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
            entry.bins = make(std::uint64_t{sizing.capacity} * 32 * sizeof(DeviceTurbidFieldBin));
            a += 3;
            Buffer ranges(context_, std::uint64_t{owners} * 16, resident_usage, host_coherent_memory,
                          device_local_host_memory);
            stage("upload", u + 1);
            upload(*entry.bounds, bounds.data());
            stage("upload", u + 2);
            const std::vector<std::uint32_t> zero_ranges(4 * std::size_t{owners}, 0u);
            upload(ranges, zero_ranges.data());
            u += 2;
            fail_turbid_commit_if("field_assembly");
            const std::vector<std::uint64_t> offsets(domain.owner_offsets.begin(), domain.owner_offsets.end());
            backend::VulkanTurbidFieldAssemblyResult assembly = backend::assemble_turbid_field_vulkan(
                context_, shader_path("turbid_field_assemble.spv"), *domain_buffers.samples,
                *state_buffers.state_values, *domain_buffers.owner_offsets, *entry.cells, *entry.bounds, *entry.bins,
                ranges, offsets, static_cast<std::uint32_t>(domain.samples.size()), owners, sizing.capacity,
                static_cast<std::uint32_t>(domain.max_samples_per_leaf_cell), field.channels);
            entry.cell_count = static_cast<std::uint32_t>(assembly.cells.size());
            if (field.observation_source_kind != backend::TurbidObservationSourceKind::none) {
                const std::uint64_t bands = field.source_wavelengths.size();
                if (bands != 0 && std::uint64_t{sizing.capacity} * 32 >
                                      std::numeric_limits<std::size_t>::max() / 4 / bands) {
                    throw std::invalid_argument("Vulkan Turbid observation field size overflows size_t");
                }
                const std::uint64_t bytes = bands * sizing.capacity * 128;
                stage("allocation", a + 1);
                entry.front_source = make(bytes);
                stage("allocation", a + 2);
                entry.back_source = make(bytes);
                a += 2;
                const Buffer* direct = state_buffers.direct_spectrum.get();
                const Buffer* diffuse = state_buffers.diffuse_spectrum.get();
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

            if (field.device_topology_pending == 0) {
                throw std::logic_error("device topology cannot replace an authoritative host field");
            }
            const std::uint64_t charged = std::uint64_t{sizing.capacity} * sizing.bytes_per_cell + sizing.mandatory;
            if (charged > field.memory_budget) {
                throw std::invalid_argument("Vulkan Turbid field resident buffers exceed the hard budget");
            }
            field.cells = std::move(assembly.cells);
            field.owner_cell_offsets = std::move(assembly.owner_cell_offsets);
            field.resident_bytes = charged;
            field.minimum_resident_bytes = entry.cell_count * sizing.bytes_per_cell + sizing.mandatory;
            field.max_leaf_samples = assembly.max_leaf_samples;
            field.ancestor_fallback_count = assembly.ancestor_fallback_count;
            field.fallback_probe_position = assembly.fallback_probe_position;
            field.fallback_probe_normal = assembly.fallback_probe_normal;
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
            if (!staged.emplace(id, std::move(entry)).second) {
                throw std::invalid_argument("duplicate TurbidField in atomic commit");
            }
        }
        field_table = final_table(ids, staged, turbid_tables_.turbid_field_buffers, counters.generation_count,
                                  staged_count, "TurbidField buffer table lost an unchanged field");
        for (const char* name : {"field_table_stage", "field_table_replace", "field_removal"}) {
            fail_turbid_commit_if(name);
        }
    } catch (...) {
        counters = before;
        throw;
    }
    std::swap(turbid_tables_.turbid_field_buffers, field_table);
    turbid_fields_ = std::move(storage);
    counters.free_count += released_buffers(field_table, turbid_tables_.turbid_field_buffers);
    counters.generation_count += staged_count;
    counters.commit_count += 1;
}

TurbidResidencyDiagnostics VulkanSceneManager::turbid_residency_diagnostics() const {
    TurbidResidencyDiagnostics d;
    for (const auto& [id, entry] : turbid_tables_.turbid_domain_buffers) {
        d.rows.push_back({id, entry.resident_revision, entry.buffer_generation_id});
    }
    std::sort(d.rows.begin(), d.rows.end(), [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
    const ResidencyCounters& c = turbid_tables_.domain_counters;
    d.allocation_count = c.allocation_count;
    d.upload_count = c.upload_count;
    d.free_count = c.free_count;
    d.generation_count = c.generation_count;
    d.commit_count = c.commit_count;
    return d;
}

}  // namespace vora::vulkan
