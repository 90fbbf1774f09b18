// The OptiX manager's atomic field commit: host topology uploaded, bins
// assembled on the device, the instance map built; and the device lookup.

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "cuda/turbid_field.h"
#include "optix/gpu_call_checks.h"
#include "optix/scene_manager.h"
#include "process/request_checks.h"
#include "turbid/state/resident_turbid_domains.h"
#include "turbid/state/turbid_observation_merge.h"
#include "turbid/state/turbid_resident_commits.h"

namespace vora {

// Stages device buffers for every field whose revision changed: its cells, bounds and bins built
// on the device, an instance-to-owner map and, for fields with an observation source, front and
// back source tables. The resident table is swapped and the storage taken over only after every
// stage succeeds. On a throw the staged map is dropped, and the current table and stored fields
// stay as they were.
void SceneManager::commit_turbid_fields(TurbidFieldStorage&& storage) {
    using namespace turbid_commit_detail;
    using Entry = TurbidFieldBuffers<TurbidDeviceBuffer>;
    auto& tables = turbid_tables_;
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    std::vector<std::uint64_t> ids;
    for (const auto& [id, field] : storage.fields) ids.push_back(id);
    // Sorting fixes the processing order, so the numbered allocation and upload stages below name
    // the same buffers on every commit of the same storage.
    std::sort(ids.begin(), ids.end());
    TurbidFieldCounters& counters = tables.field_counters;
    std::unordered_map<std::uint64_t, Entry> field_table;
    std::uint64_t staged_count = 0;
    // The swap and the counter updates after this call run only once this staging lambda has
    // returned without throwing.
    with_counters_restored_on_failure(counters, [&] {
        std::unordered_map<std::uint64_t, Entry> staged;
        std::uint64_t a = 0;
        std::uint64_t u = 0;
        // Each allocation and upload first passes a failure point named by a running number that
        // counts across all fields. The buffer owns its memory, so its destructor frees it when
        // the last shared pointer to it goes.
        const auto allocate = [&](std::uint64_t bytes, const char* label) {
            fail_turbid_commit_if(turbid_commit_stage_name("field_", "allocation", ++a).c_str());
            auto buffer = std::make_shared<TurbidDeviceBuffer>(bytes, label);
            counters.allocation_count += 1;
            return buffer;
        };
        const auto upload = [&](const TurbidDeviceBuffer& buffer, const void* data, std::uint64_t bytes,
                                const char* label) {
            fail_turbid_commit_if(turbid_commit_stage_name("field_", "upload", ++u).c_str());
            check_cuda_call(cudaMemcpy(buffer.data(), data, bytes, cudaMemcpyHostToDevice), label);
            counters.upload_count += 1;
        };
        for (const std::uint64_t id : ids) {
            const backend::OwnedTurbidField& field = storage.resolve(storage.fields.at(id).token, domains,
                                                                     turbid_states_);
            const auto current = tables.turbid_field_buffers.find(id);
            // An entry with the same revision is left unstaged, and its resident buffers are
            // reused rather than rebuilt.
            if (current != tables.turbid_field_buffers.end() &&
                current->second.field_revision == field.token.field_revision) {
                continue;
            }
            const auto domain_entry = tables.turbid_domain_buffers.find(field.token.domain_id);
            const auto state_entry = tables.turbid_state_buffers.find(field.token.state_token.state_id);
            // The field's kernels read the domain samples and state values already resident, so
            // both tables must hold the field's ids before anything is allocated for it.
            if (domain_entry == tables.turbid_domain_buffers.end() ||
                state_entry == tables.turbid_state_buffers.end()) {
                throw std::runtime_error(
                    "TurbidField requires resident OptiX domain/state buffers. No fallback was performed.");
            }
            const auto cell_count = static_cast<std::uint32_t>(field.cells.size());
            const auto owner_count = static_cast<std::uint32_t>(field.owners.size());
            const std::vector<DeviceTurbidFieldCell> cells = device_turbid_field_cells(field);
            const std::vector<DeviceTurbidFieldBounds> bounds = device_turbid_field_bounds(field);
            Entry entry;
            // Sizes are 24 bytes per cell, 32 per owner bound and 1024 per cell of bins; 10 cells
            // and 2 owners take 240, 64 and 10240 bytes. No upload fills the bins; the assembly
            // kernel below writes them.
            entry.cells = allocate(24ull * cell_count, "persistent Turbid field cell allocation");
            entry.bounds = allocate(32ull * owner_count, "persistent Turbid field bounds allocation");
            entry.bins = allocate(1024ull * cell_count, "persistent Turbid field bin allocation");
            upload(*entry.cells, cells.data(), 24ull * cell_count, "persistent Turbid field cell upload");
            upload(*entry.bounds, bounds.data(), 32ull * owner_count, "persistent Turbid field bounds upload");
            // Cells and bounds are resident by now, so the assembly kernel can fill the bins from
            // the domain samples and the state values.
            fail_turbid_commit_if("field_assembly");
            const TurbidDomainStorage::Resident& resident = turbid_domains_.resident(field.token.domain_id);
            backend::assemble_turbid_field_optix(
                domain_entry->second.samples->address(), state_entry->second.state_values->address(),
                domain_entry->second.owner_offsets->address(), entry.cells->address(), entry.bounds->address(),
                entry.bins->address(), static_cast<std::uint32_t>(resident.sampling.samples.size()), owner_count,
                cell_count, field.channels);
            // Each scene instance names the last field owner whose relation parts lie in it.
            const std::uint64_t n = instances_.size();
            // -1 marks an instance with no owner of this field. Owners are visited in index order
            // and later ones overwrite, so if owners 0 and 2 both have parts in instance 3, map[3]
            // ends as 2.
            std::vector<std::int32_t> map(n, -1);
            const auto& relations = turbid_domains_.relations;
            for (std::uint32_t i = 0; i < owner_count; ++i) {
                const auto& owner = field.owners[i];
                const auto relation =
                    std::find_if(relations.owners.begin(), relations.owners.end(), [&](const auto& r) {
                        return r.instance_id == owner.instance_id && r.component_id == owner.component_id;
                    });
                // An owner_id of 0 is treated the same as finding no relation with a matching
                // instance and component.
                if (relation == relations.owners.end() || relation->owner_id == 0) {
                    throw std::runtime_error(
                        "Turbid field owner has no authoritative scene relation. No fallback was performed.");
                }
                // Parts with a negative or out-of-range backend instance id are skipped rather
                // than written.
                for (const TurbidScenePart& part : relations.parts) {
                    if (part.owner_id == relation->owner_id && part.backend_instance_id >= 0 &&
                        static_cast<std::uint64_t>(part.backend_instance_id) < n) {
                        map[static_cast<std::size_t>(part.backend_instance_id)] = static_cast<std::int32_t>(i);
                    }
                }
            }
            if (n > 0) {
                // The budget must cover the 4n-byte map plus resident_bytes. Comparing budget - 4n
                // avoids overflow: budget 1000, n 10 and resident 970 fail, since 960 < 970.
                if (field.memory_budget < 4 * n || field.memory_budget - 4 * n < field.resident_bytes) {
                    throw std::invalid_argument(
                        "OptiX Turbid observation field exceeds its hard resident memory budget");
                }
                entry.instance_map = allocate(4 * n, "persistent Turbid field instance-map allocation");
                upload(*entry.instance_map, map.data(), 4 * n, "persistent Turbid field instance-map upload");
            }
            if (field.observation_source_kind != backend::TurbidObservationSourceKind::none) {
                const auto& spectra = state_entry->second;
                // The kernel reads one row of excitation bands per sample.
                if (field.observation_source_kind == backend::TurbidObservationSourceKind::sif &&
                    spectra.direct_spectrum && spectra.band_count != field.source_excitation_wavelengths.size()) {
                    throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
                }
                const std::uint64_t bands = field.source_wavelengths.size();
                // One float per band for each of 32 bins per cell: 3 cells and 4 bands give
                // 3*32*4*4 = 1536 bytes per side.
                const std::uint64_t source_bytes =
                    checked_product({cell_count, 32, bands, 4}, "OptiX Turbid observation field");
                const std::uint64_t used = field.resident_bytes + 4 * n;
                // The budget must hold the resident bytes, the map and both source tables. The
                // first test catches resident_bytes + 4n wrapping, and the second catches used +
                // 2*source_bytes wrapping. Used 1040, source 256 and budget 1500 fail, since 1552
                // > 1500.
                if (used < field.resident_bytes || (~std::uint64_t{0} - used) / 2 < source_bytes ||
                    used + 2 * source_bytes > field.memory_budget) {
                    throw std::invalid_argument(
                        "OptiX Turbid observation field exceeds its hard resident memory budget");
                }
                entry.front_source = allocate(source_bytes, "persistent Turbid front-source allocation");
                entry.back_source = allocate(source_bytes, "persistent Turbid back-source allocation");
                // A missing spectrum buffer is passed to the kernel as address 0.
                const auto address = [](const auto& buffer) { return buffer ? buffer->address() : 0; };
                backend::assemble_turbid_observation_source_optix(
                    domain_entry->second.samples->address(), spectra.state_values->address(),
                    address(spectra.direct_spectrum), address(spectra.diffuse_spectrum),
                    domain_entry->second.owner_offsets->address(), entry.cells->address(), entry.bounds->address(),
                    entry.bins->address(), entry.front_source->address(), entry.back_source->address(),
                    static_cast<std::uint32_t>(resident.sampling.samples.size()), owner_count, cell_count,
                    static_cast<std::uint32_t>(field.observation_source_kind), field.source_wavelengths,
                    field.source_emissivity, field.source_excitation_wavelengths, field.source_matrix_first,
                    field.source_matrix_second);
                entry.band_count = static_cast<std::uint32_t>(bands);
            }
            entry.owner_count = owner_count;
            entry.cell_count = cell_count;
            entry.instance_count = static_cast<std::uint32_t>(n);
            entry.field_revision = field.token.field_revision;
            entry.domain_id = field.token.domain_id;
            entry.state_id = field.token.state_token.state_id;
            // at() throws if owner_cell_offsets has fewer entries than owners; these root cells
            // are the ones the integrated-source sum reads.
            for (std::uint32_t o = 0; o < owner_count; ++o) {
                entry.owner_root_cells.push_back(static_cast<std::uint32_t>(field.owner_cell_offsets.at(o)));
            }
            staged.emplace(id, std::move(entry));
            counters.device_assembly_count += 1;
        }
        // final_table builds the table for all ids from the staged entries and, for unchanged ids,
        // from the current table. It sets staged_count, which is added to generation_count only
        // after the swap.
        field_table = final_table(ids, staged, tables.turbid_field_buffers, counters.generation_count, staged_count,
                                  "TurbidField buffer table lost an unchanged field");
        // These failure points follow table assembly, so a failure here still leaves the resident
        // table untouched.
        for (const char* name : {"field_table_stage", "field_table_replace", "field_removal"}) {
            fail_turbid_commit_if(name);
        }
    });
    // After the swap field_table holds the previous table. Its shared pointers are destroyed at
    // the end of the function, so only buffers the new table does not share are freed.
    std::swap(tables.turbid_field_buffers, field_table);
    turbid_fields_ = std::move(storage);
    counters.free_count += released_buffers(field_table, tables.turbid_field_buffers);
    counters.generation_count += staged_count;
    counters.commit_count += 1;
}

// Downloads the front and back source tables of a committed field; a field without source buffers
// or with zero bands throws.
TurbidFieldSpectra SceneManager::diagnostic_turbid_field_spectra(const backend::TurbidFieldToken& token) const {
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    turbid_fields_.resolve(token, domains, turbid_states_);
    const auto entry = turbid_tables_.turbid_field_buffers.find(token.field_id);
    if (entry == turbid_tables_.turbid_field_buffers.end() || !entry->second.front_source ||
        !entry->second.back_source || entry->second.band_count == 0) {
        throw std::runtime_error(
            "Resident OptiX TurbidField has no spectral source buffers. No fallback was performed.");
    }
    const auto& e = entry->second;
    // Counts floats as cell_count * 32 bins * bands, so 2 cells and 3 bands give 192 per side.
    const std::uint64_t count = checked_product({e.cell_count, 32, e.band_count}, "OptiX Turbid spectral diagnostic");
    TurbidFieldSpectra spectra;
    spectra.front.resize(count);
    spectra.back.resize(count);
    check_cuda_call(cudaMemcpy(spectra.front.data(), e.front_source->data(), sizeof(float) * count, cudaMemcpyDeviceToHost),
                    "OptiX Turbid front-source diagnostic download");
    check_cuda_call(cudaMemcpy(spectra.back.data(), e.back_source->data(), sizeof(float) * count, cudaMemcpyDeviceToHost),
                    "OptiX Turbid back-source diagnostic download");
    return spectra;
}

// Finds the buffers by field_id alone and runs the device lookup on the resident cells, bounds and
// bins. It is non-const because it counts each lookup.
backend::TurbidFieldLookupResult SceneManager::lookup_turbid_field(const backend::TurbidFieldToken& token,
                                                                            std::uint32_t owner, const float* point,
                                                                            const float* direction,
                                                                            backend::TurbidFieldSourceKind kind) {
    const auto entry = turbid_tables_.turbid_field_buffers.find(token.field_id);
    if (entry == turbid_tables_.turbid_field_buffers.end()) {
        throw std::runtime_error("Resident OptiX TurbidField has no device buffers. No fallback was performed.");
    }
    const auto& e = entry->second;
    const backend::TurbidFieldLookupResult result =
        backend::lookup_turbid_field_optix(e.cells->address(), e.bounds->address(), e.bins->address(), e.owner_count,
                                           e.cell_count, owner, point, direction, kind);
    turbid_tables_.field_counters.device_lookup_count += 1;
    return result;
}

// Sums weight times source_mean over the 32 root bins of every owner, read back from the device
// one owner at a time.
double SceneManager::turbid_field_integrated_source(const backend::TurbidFieldToken& token) const {
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    const backend::OwnedTurbidField& field = turbid_fields_.resolve(token, domains, turbid_states_);
    const auto entry = turbid_tables_.turbid_field_buffers.find(token.field_id);
    if (entry == turbid_tables_.turbid_field_buffers.end()) {
        throw std::runtime_error("Resident OptiX TurbidField has no device buffers. No fallback was performed.");
    }
    // The root bins hold the rolled-up means of each owner.
    double total = 0.0;
    for (std::size_t owner = 0; owner < field.owners.size(); ++owner) {
        DeviceTurbidFieldBin bins[32];
        // Bins are stored 32 per cell, so an owner whose root cell offset is 5 reads bins 160 to
        // 191.
        const auto* root = static_cast<const DeviceTurbidFieldBin*>(entry->second.bins->data()) +
                           32 * field.owner_cell_offsets.at(owner);
        check_cuda_call(cudaMemcpy(bins, root, sizeof(bins), cudaMemcpyDeviceToHost),
                        "Turbid field integrated-source diagnostic download");
        for (const DeviceTurbidFieldBin& bin : bins) {
            total += static_cast<double>(bin.weight) * static_cast<double>(bin.source_mean);
        }
    }
    return total;
}

}  // namespace vora
