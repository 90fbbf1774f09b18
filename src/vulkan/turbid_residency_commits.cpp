// The Vulkan manager's atomic domain and state commits: new or revised items
// get fresh device buffers in local tables, which replace the live tables
// only after every fault point has passed. A failed commit releases what it
// created and leaves tables, storages and counters as they were.

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

#include "turbid/process/turbid_commit_faults.h"
#include "turbid/state/resident_turbid_domains.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

constexpr std::uint32_t resident_usage = staging_usage;  // transfer src | dst | storage

std::uint64_t filled_slots(const TurbidStateBuffers& entry) {
    return (entry.state_values ? 1 : 0) + (entry.convergence ? 1 : 0);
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

// Buffers of the replaced table that the new table no longer holds.
template <typename Entry>
std::uint64_t released_buffers(const std::unordered_map<std::uint64_t, Entry>& old_table,
                               const std::unordered_map<std::uint64_t, Entry>& new_table) {
    std::uint64_t released = 0;
    for (const auto& [id, entry] : old_table) {
        const auto kept = new_table.find(id);
        if (kept == new_table.end() || !same_buffers(entry, kept->second)) {
            released += filled_slots(entry);
        }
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
