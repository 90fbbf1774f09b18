/*
 * Atomic commits of new domains, host-built states and device-filled states into a GPU manager.
 * Each commit copies the live state and field storages, prunes the entries the incoming data make
 * incompatible, builds replacement tables in locals, and passes device.fail_if checkpoints before
 * it swaps tables and storages in together. Counters changed while staging are put back if staging
 * throws. After the swap, freed buffers are counted by comparing each replaced table with its
 * successor slot by slot, and the generation counter moves forward by the number of entries that
 * were newly stamped.
 */
#pragma once

// The atomic commits of a GPU manager's turbid storages and resident tables,
// written once over the backend's device. New or revised items get fresh
// buffers in local tables, which replace the live tables only after every
// fault point has passed; a failed commit releases what it created and leaves
// tables, storages and counters as they were.
//
// Device provides: Buffer; `name` (as messages spell the backend);
// fail_if(stage); allocate(bytes, label) -> std::shared_ptr<Buffer>;
// upload(buffer, data, bytes, label).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/state/resident_turbid_domains.h"
#include "turbid/state/turbid_commit_faults.h"
#include "turbid/state/turbid_field_storage.h"
#include "turbid/state/turbid_resident_tables.h"
#include "turbid/state/turbid_state_storage.h"

namespace vora {

// What the commits replace together: a manager's storages and its tables.
template <typename Buffer>
struct TurbidResidentSet {
    // References into the manager itself, so publishing writes straight into its live storages and
    // tables.
    TurbidDomainStorage& domains;
    TurbidStateStorage& states;
    TurbidFieldStorage& fields;
    TurbidResidentTables<Buffer>& tables;
};

// The host state as 30 float planes and one convergence word per sample.
void pack_turbid_state(const backend::OwnedTurbidState& state, std::vector<float>& values,
                       std::vector<std::uint32_t>& convergence);

// The chosen samples' p_sun and branch values of a 30-plane state table of
// n samples, each read by `element` (a plane-major index).
TurbidStateSampleDiagnostics pick_turbid_state_samples(std::uint64_t n, const std::vector<std::uint64_t>& indices,
                                                       const std::vector<backend::TurbidStateField>& fields,
                                                       const std::function<float(std::uint64_t)>& element);

// Labels of the two buffers of one changed domain or state.
struct ResidentPairLabels {
    // Passed to allocate and upload in order: the first buffer, then the second.
    const char* first_allocation;
    const char* second_allocation;
    const char* first_upload;
    const char* second_upload;
};

namespace turbid_commit_detail {

// Buffers of the replaced table that the new table no longer holds in the same slot.
template <typename Entry>
std::uint64_t released_buffers(const std::unordered_map<std::uint64_t, Entry>& old_table,
                               const std::unordered_map<std::uint64_t, Entry>& new_table) {
    // An old non-null buffer counts as released when its id is gone or the same slot in the new
    // entry points elsewhere. An old state entry with four buffers whose id vanished adds 4. An
    // entry that kept its values and convergence but got new spectra adds 2.
    std::uint64_t released = 0;
    for (const auto& [id, entry] : old_table) {
        const auto kept = new_table.find(id);
        const auto old_slots = entry.slots();
        for (std::size_t i = 0; i < old_slots.size(); ++i) {
            // slots() returns pointers to the shared_ptr members, so this compares buffer
            // identity, not contents.
            if (*old_slots[i] && (kept == new_table.end() || *kept->second.slots()[i] != *old_slots[i])) {
                ++released;
            }
        }
    }
    return released;
}

template <typename Entry, typename Items>
std::unordered_map<std::uint64_t, Entry> surviving_entries(const std::unordered_map<std::uint64_t, Entry>& table,
                                                           const Items& items) {
    // Keeps only ids still present in the pruned storage's item map; the buffers are shared with
    // the live entries, not duplicated.
    std::unordered_map<std::uint64_t, Entry> kept;
    for (const auto& [id, entry] : table) {
        if (items.contains(id)) kept.emplace(id, entry);
    }
    return kept;
}

// Creates and fills the two buffers of one changed item, passing its
// allocation and upload stages with running index c (advanced by 2).
template <typename Device, typename Counters>
std::pair<std::shared_ptr<typename Device::Buffer>, std::shared_ptr<typename Device::Buffer>> write_resident_pair(
    Device& device, std::string_view prefix, std::uint64_t& c, Counters& counters, const ResidentPairLabels& labels,
    const void* first, std::uint64_t first_bytes, const void* second, std::uint64_t second_bytes) {
    // Each step is preceded by a fault point. Starting at c = 0, the first pair hits allocation 1,
    // allocation 2, upload 1 and upload 2; the next pair uses 3 and 4.
    const auto stage = [&](const char* word, std::uint64_t index) {
        device.fail_if(turbid_commit_stage_name(prefix, word, index).c_str());
    };
    stage("allocation", c + 1);
    auto a = device.allocate(first_bytes, labels.first_allocation);
    // Counters advance step by step; the caller's restore wrapper undoes them if a later step
    // throws.
    counters.allocation_count += 1;
    c += 2;
    stage("allocation", c);
    auto b = device.allocate(second_bytes, labels.second_allocation);
    counters.allocation_count += 1;
    // Both allocations come before either upload. Until the return, only a and b hold the new
    // buffers, so a throw drops them.
    stage("upload", c - 1);
    device.upload(*a, first, first_bytes, labels.first_upload);
    counters.upload_count += 1;
    stage("upload", c);
    device.upload(*b, second, second_bytes, labels.second_upload);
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
            // Staged entries get consecutive ids after the current generation count. With
            // generation_count 10, three staged entries get 11, 12 and 13 in ids order, and
            // staged_count ends at 3, which the caller adds to the counter only after publishing.
            fresh->second.buffer_generation_id = generation_count + ++staged_count;
            table.emplace(id, fresh->second);
            continue;
        }
        const auto kept = live.find(id);
        // Only items whose revision matched were skipped, so an unstaged id must still be live;
        // its absence is an internal inconsistency and is reported with the caller's message.
        if (kept == live.end()) {
            throw std::logic_error(lost);
        }
        // The copied entry shares the live entry's buffers, so those buffers survive the table
        // swap and are not counted as freed.
        table.emplace(id, kept->second);
    }
    return table;
}

// Runs `stage_all` with the counters restored if it throws.
template <typename Counters, typename Body>
void with_counters_restored_on_failure(Counters& counters, Body&& body) {
    // Counters are copied by value, restored on any exception, and the exception is rethrown
    // unchanged.
    const Counters before = counters;
    try {
        body();
    } catch (...) {
        counters = before;
        throw;
    }
}

// Swaps new state and field tables and storages in; counts the buffers the
// replaced tables held alone.
template <typename Buffer>
void publish_states(TurbidResidentSet<Buffer>& live, TurbidStateStorage&& states, TurbidFieldStorage&& fields,
                    std::unordered_map<std::uint64_t, TurbidStateBuffers<Buffer>>& state_table,
                    std::unordered_map<std::uint64_t, TurbidFieldBuffers<Buffer>>& field_table) {
    auto& tables = live.tables;
    // After the swaps the parameters hold the replaced tables, which is why they are passed as the
    // old side of released_buffers.
    std::swap(tables.turbid_state_buffers, state_table);
    std::swap(tables.turbid_field_buffers, field_table);
    live.states = std::move(states);
    live.fields = std::move(fields);
    tables.field_counters.free_count += released_buffers(field_table, tables.turbid_field_buffers);
    tables.state_counters.free_count += released_buffers(state_table, tables.turbid_state_buffers);
}

}  // namespace turbid_commit_detail

// Publishes `storage` with device copies of the domains `domain_ids` lists;
// states and fields the new domains invalidate are dropped with their buffers.
template <typename Device>
void commit_turbid_domains(Device& device, TurbidResidentSet<typename Device::Buffer> live,
                           TurbidDomainStorage&& storage, const std::vector<std::uint64_t>& domain_ids) {
    using namespace turbid_commit_detail;
    using Entry = TurbidDomainBuffers<typename Device::Buffer>;
    auto& tables = live.tables;
    // The view is built from the incoming storage, so states and fields are pruned against the
    // domains about to be published.
    const backend::ResidentTurbidDomains resident(storage);
    // Copies, so the live storages stay untouched until the swap below.
    TurbidStateStorage states = live.states;
    states.retain_compatible(resident);
    TurbidFieldStorage fields = live.fields;
    fields.retain_compatible(resident, states);
    auto state_table = surviving_entries(tables.turbid_state_buffers, states.states);
    auto field_table = surviving_entries(tables.turbid_field_buffers, fields.fields);
    // This fault point comes before any counter changes, so it lies outside the restore wrapper.
    device.fail_if("derived_prune_stage");

    ResidencyCounters& counters = tables.domain_counters;
    std::unordered_map<std::uint64_t, Entry> domain_table;
    std::uint64_t staged_count = 0;
    // Only the domain counters are wrapped; the state and field counters change only after the
    // swap.
    with_counters_restored_on_failure(counters, [&] {
        // Duplicates are refused before any allocation takes place.
        reject_duplicate_turbid_domains(domain_ids);
        static constexpr ResidentPairLabels labels{
            "persistent Turbid sample buffer alloc", "persistent Turbid owner-offset buffer alloc",
            "persistent Turbid sample buffer upload", "persistent Turbid owner-offset buffer upload"};
        std::unordered_map<std::uint64_t, Entry> staged;
        std::uint64_t c = 0;
        for (const std::uint64_t id : domain_ids) {
            const TurbidDomainStorage::Resident& entry = storage.resident(id);
            const auto current = tables.turbid_domain_buffers.find(id);
            // An unchanged revision keeps the live buffers, which final_table copies in.
            if (current != tables.turbid_domain_buffers.end() &&
                current->second.resident_revision == entry.resident_revision) {
                continue;
            }
            const auto& samples = entry.sampling.samples;
            const auto& offsets = entry.sampling.owner_offsets;
            Entry buffers;
            std::tie(buffers.samples, buffers.owner_offsets) = write_resident_pair(
                device, "", c, counters, labels, samples.data(), samples.size() * sizeof(samples[0]), offsets.data(),
                offsets.size() * sizeof(std::uint64_t));
            buffers.resident_revision = entry.resident_revision;
            staged.emplace(id, std::move(buffers));
        }
        // Only ids in domain_ids enter the new table, so live domains left off the list drop out
        // and their buffers are counted as freed below.
        domain_table = final_table(domain_ids, staged, tables.turbid_domain_buffers, counters.generation_count,
                                   staged_count, "Turbid buffer table lost an unchanged domain");
        // These fault points lie after the new table is built but before the swap; a failure here
        // discards domain_table and the staged buffers, leaving the live table as it was.
        for (const char* name : {"table_stage", "table_replace", "removal"}) {
            device.fail_if(name);
        }
    });
    // From here on there are no further fault points: tables and storages are replaced together.
    std::swap(tables.turbid_domain_buffers, domain_table);
    std::swap(tables.turbid_state_buffers, state_table);
    std::swap(tables.turbid_field_buffers, field_table);
    live.domains = std::move(storage);
    live.states = std::move(states);
    live.fields = std::move(fields);
    // The locals now hold the replaced tables.
    tables.field_counters.free_count += released_buffers(field_table, tables.turbid_field_buffers);
    tables.state_counters.free_count += released_buffers(state_table, tables.turbid_state_buffers);
    // Counts the domain buffers that the replaced table held and the new one does not.
    counters.free_count += released_buffers(domain_table, tables.turbid_domain_buffers);
    // Adds the same count that final_table used for stamping, so the next commit's ids continue
    // from there.
    counters.generation_count += staged_count;
    counters.commit_count += 1;
}

// Publishes a host-built state storage, packing every new or revised state.
template <typename Device>
void commit_turbid_states(Device& device, TurbidResidentSet<typename Device::Buffer> live,
                          TurbidStateStorage&& storage) {
    using namespace turbid_commit_detail;
    using Entry = TurbidStateBuffers<typename Device::Buffer>;
    auto& tables = live.tables;
    // Fields are pruned against the live domains and the incoming state storage, since the domains
    // themselves do not change here.
    const backend::ResidentTurbidDomains domains(live.domains);
    TurbidFieldStorage fields = live.fields;
    fields.retain_compatible(domains, storage);
    auto field_table = surviving_entries(tables.turbid_field_buffers, fields.fields);
    device.fail_if("derived_prune_stage");

    TurbidStateCounters& counters = tables.state_counters;
    std::uint64_t staged_count = 0;
    std::unordered_map<std::uint64_t, Entry> state_table;
    with_counters_restored_on_failure(counters, [&] {
        static constexpr ResidentPairLabels labels{"persistent Turbid state SoA alloc",
                                                   "persistent Turbid convergence alloc",
                                                   "persistent Turbid state SoA upload",
                                                   "persistent Turbid convergence upload"};
        // Ids are ascending, so new generation ids are handed out in ascending id order.
        const std::vector<std::uint64_t> ids = backend::sorted_turbid_ids(storage);
        std::unordered_map<std::uint64_t, Entry> staged;
        std::uint64_t c = 0;
        std::vector<float> values;
        std::vector<std::uint32_t> convergence;
        for (const std::uint64_t id : ids) {
            // Whatever resolve throws propagates with the state counters restored.
            const backend::OwnedTurbidState& state = storage.resolve(storage.states.at(id).token, domains);
            const auto current = tables.turbid_state_buffers.find(id);
            if (current != tables.turbid_state_buffers.end() &&
                current->second.state_revision == state.token.state_revision) {
                continue;
            }
            // A device-resident state has no host data to pack; commit_device_turbid_state adopts
            // such states instead.
            if (state.device_resident != 0) {
                throw std::logic_error("device-authoritative TurbidState cannot be host-packed");
            }
            // values and convergence are reused across states; pack_turbid_state reassigns both
            // vectors each time.
            pack_turbid_state(state, values, convergence);
            Entry buffers;
            // The state_ prefix keeps these fault points apart from those of domain commits.
            std::tie(buffers.state_values, buffers.convergence) = write_resident_pair(
                device, "state_", c, counters, labels, values.data(), values.size() * sizeof(float),
                convergence.data(), convergence.size() * sizeof(std::uint32_t));
            buffers.state_revision = state.token.state_revision;
            buffers.domain_id = state.domain_id;
            staged.emplace(id, std::move(buffers));
        }
        state_table = final_table(ids, staged, tables.turbid_state_buffers, counters.generation_count, staged_count,
                                  "TurbidState buffer table lost an unchanged state");
        for (const char* name : {"state_table_stage", "state_table_replace", "state_removal"}) {
            device.fail_if(name);
        }
    });
    // Swaps in the new state and field tables and storages, then counts freed state and field
    // buffers before the generation and commit counters move on.
    publish_states(live, std::move(storage), std::move(fields), state_table, field_table);
    counters.generation_count += staged_count;
    counters.commit_count += 1;
}

// Adopts the buffers a device process filled as the state `token` names.
// Radiation (stage 1) brings its two spectra; a static-physiology or
// energy-balance state keeps the spectra of the entry it replaces. On failure
// the caller still owns `adopted`.
template <typename Device>
void commit_device_turbid_state(Device& device, TurbidResidentSet<typename Device::Buffer> live,
                                TurbidStateStorage&& storage, const turbid::TurbidStateToken& token,
                                TurbidStateBuffers<typename Device::Buffer> adopted, bool radiation) {
    using namespace turbid_commit_detail;
    using Entry = TurbidStateBuffers<typename Device::Buffer>;
    auto& tables = live.tables;
    const backend::ResidentTurbidDomains domains(live.domains);
    const backend::OwnedTurbidState& state = storage.resolve(token, domains);
    // All checks run before anything is copied or changed, so a refused call leaves the manager as
    // it was. Radiation needs stage 1, all four buffers and a nonzero band count; the other path
    // needs stage 2 or 3 plus the values and convergence buffers.
    if (radiation) {
        if (state.device_resident == 0 || state.token.stage != 1 || !adopted.state_values || !adopted.convergence ||
            !adopted.direct_spectrum || !adopted.diffuse_spectrum || adopted.band_count == 0) {
            throw std::invalid_argument("invalid staged " + std::string(Device::name) + " device radiation state");
        }
    } else if (state.device_resident == 0 || (state.token.stage != 2 && state.token.stage != 3) ||
               !adopted.state_values || !adopted.convergence) {
        throw std::invalid_argument("invalid staged device physiology/energy-balance state");
    }
    TurbidFieldStorage fields = live.fields;
    fields.retain_compatible(domains, storage);
    auto field_table = surviving_entries(tables.turbid_field_buffers, fields.fields);
    device.fail_if("derived_prune_stage");

    TurbidStateCounters& counters = tables.state_counters;
    std::unordered_map<std::uint64_t, Entry> state_table;
    // Unlike commit_turbid_states, no counters change before the fault points, so nothing has to
    // be restored on failure.
    for (const std::uint64_t id : backend::sorted_turbid_ids(storage)) {
        const auto current = tables.turbid_state_buffers.find(id);
        if (id == token.state_id) {
            Entry entry = adopted;
            // Spectra carried in adopted are discarded; the entry inherits the previous entry's
            // spectra, or none if the state had no entry yet.
            if (!radiation) {
                entry.direct_spectrum = nullptr;
                entry.diffuse_spectrum = nullptr;
                entry.band_count = 0;
                if (current != tables.turbid_state_buffers.end()) {
                    entry.direct_spectrum = current->second.direct_spectrum;
                    entry.diffuse_spectrum = current->second.diffuse_spectrum;
                    entry.band_count = current->second.band_count;
                }
            }
            entry.state_revision = token.state_revision;
            // Only the adopted entry is stamped, one past the current count, which matches the
            // single increment below.
            entry.buffer_generation_id = counters.generation_count + 1;
            entry.domain_id = token.domain_id;
            state_table.emplace(id, std::move(entry));
            continue;
        }
        // Every other state must already have buffers; a state in the storage without a table
        // entry throws here.
        if (current == tables.turbid_state_buffers.end()) {
            throw std::logic_error(std::string(Device::lost_state_prefix) +
                                   (radiation ? "device radiation transaction lost retained state"
                                              : "device static-physiology transaction lost retained state"));
        }
        // The copy shares the live buffers, so they are not counted as freed.
        state_table.emplace(id, current->second);
    }
    for (const char* name : {"state_table_stage", "state_table_replace", "state_removal"}) {
        device.fail_if(name);
    }
    publish_states(live, std::move(storage), std::move(fields), state_table, field_table);
    // Allocations are counted only after success: 4 for radiation (values, convergence and two
    // spectra) and 2 otherwise. Uploads are not counted because the device filled these buffers
    // itself.
    counters.allocation_count += radiation ? 4 : 2;
    counters.generation_count += 1;
    counters.commit_count += 1;
    counters.device_reduction_count += 1;
}

// Domain rows in ascending identifier, then the domain counters.
template <typename Buffer>
TurbidResidencyDiagnostics turbid_domain_residency(const TurbidResidentTables<Buffer>& tables) {
    // The table is an unordered map, so rows are sorted by identifier after they are collected.
    TurbidResidencyDiagnostics d;
    for (const auto& [id, entry] : tables.turbid_domain_buffers) {
        d.rows.push_back({id, entry.resident_revision, entry.buffer_generation_id});
    }
    std::sort(d.rows.begin(), d.rows.end(), [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
    const ResidencyCounters& c = tables.domain_counters;
    d.allocation_count = c.allocation_count;
    d.upload_count = c.upload_count;
    d.free_count = c.free_count;
    d.generation_count = c.generation_count;
    d.commit_count = c.commit_count;
    return d;
}

// Group i takes the instance and component of the domain's owner i.
template <typename Group>
void name_turbid_groups(std::vector<Group>& groups, const TurbidDomainStorage::Resident& resident) {
    const auto& owners = resident.sampling.owners;
    // Stops at the shorter of groups and owners; any extra groups keep their instance and
    // component.
    for (std::size_t g = 0; g < groups.size() && g < owners.size(); ++g) {
        groups[g].instance_id = owners[g].instance_id;
        groups[g].component_id = owners[g].component_id;
    }
}

// What an aggregation of a committed state reads on the device.
template <typename Buffer>
struct TurbidAggregationInputs {
    const TurbidDomainStorage::Resident& resident;
    const TurbidStateBuffers<Buffer>& state;
    const TurbidDomainBuffers<Buffer>& domain;
};

// Resolves `token` and finds the device buffers of its state and domain; a
// state or a domain without them is refused with the backend's message.
template <typename Buffer>
TurbidAggregationInputs<Buffer> turbid_aggregation_inputs(const TurbidDomainStorage& domains,
                                                          const TurbidStateStorage& states,
                                                          const TurbidResidentTables<Buffer>& tables,
                                                          const turbid::TurbidStateToken& token,
                                                          const char* no_state_buffers,
                                                          const char* no_domain_buffers) {
    // resolve runs first, so a bad token fails with its error before any buffer check. The domain
    // is taken from the resolved state, not from the token.
    const backend::OwnedTurbidState& state = states.resolve(token, backend::ResidentTurbidDomains(domains));
    const TurbidDomainStorage::Resident& resident = domains.resident(state.domain_id);
    const auto state_entry = tables.turbid_state_buffers.find(token.state_id);
    // An entry missing either its values or its convergence buffer is treated as absent; the
    // spectra are not required.
    if (state_entry == tables.turbid_state_buffers.end() || !state_entry->second.state_values ||
        !state_entry->second.convergence) {
        throw std::runtime_error(no_state_buffers);
    }
    const auto domain_entry = tables.turbid_domain_buffers.find(state.domain_id);
    // Only owner_offsets is checked here; the samples buffer is not.
    if (domain_entry == tables.turbid_domain_buffers.end() || !domain_entry->second.owner_offsets) {
        throw std::runtime_error(no_domain_buffers);
    }
    // The references point into the live storages and tables, so they are valid only until a
    // commit swaps those out.
    return {resident, state_entry->second, domain_entry->second};
}

}  // namespace vora
