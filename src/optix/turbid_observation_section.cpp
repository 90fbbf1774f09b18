// The observation section of the scene record: the source fields of the
// committed turbid fields that serve the thermal or SIF-only run, one field's
// buffers as they are, several merged into tables the scene owns and caches.

#include <algorithm>
#include <stdexcept>

#include "optix/gpu_call_checks.h"
#include "optix/scene_manager.h"
#include "turbid/state/resident_turbid_domains.h"
#include "turbid/state/turbid_observation_merge.h"

namespace vora {
namespace {

// Folds v into the running key h with shifts and an added constant, so the order in which ids and
// revisions are folded changes the result.
std::uint64_t combine_key(std::uint64_t h, std::uint64_t v) {
    return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

char* byte_address(void* pointer, std::uint64_t offset) { return static_cast<char*>(pointer) + offset; }

}  // namespace

// Frees each device table slot, then resets the whole cache including its key, so the next merged
// fill reallocates everything.
void SceneManager::release_observation_tables() const {
    for (void*& table : observation_.device) {
        free_device(table);
    }
    observation_ = {};
}

// Writes nothing when no field is kept for the run mode. A single kept field hands over its own
// buffers and leaves the merged cache as it is. Several fields are merged into cached tables,
// which are rebuilt only when the key changes.
void SceneManager::fill_turbid_observation_section(SceneData& d) const {
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    const auto kept = resident_observation_fields(turbid_fields_, domains, turbid_states_,
                                                  turbid_tables_.turbid_field_buffers, run_mode_);
    if (kept.empty()) {
        return;
    }
    // A missing buffer becomes a null pointer in the scene record.
    const auto address = [](const auto& buffer) -> void* { return buffer ? buffer->data() : nullptr; };
    if (kept.size() == 1) {
        const TurbidFieldBuffers<TurbidDeviceBuffer>& f = *kept.front().second;
        d.observation_cells = address(f.cells);
        d.observation_owner_bounds = address(f.bounds);
        d.observation_bins = address(f.bins);
        d.observation_front_source = static_cast<const float*>(address(f.front_source));
        d.observation_back_source = static_cast<const float*>(address(f.back_source));
        d.observation_instance_map = static_cast<const std::int32_t*>(address(f.instance_map));
        d.observation_cell_count = f.cell_count;
        d.observation_owner_count = f.owner_count;
        d.observation_band_count = f.band_count;
        d.observation_instance_map_entries = f.instance_count;
        return;
    }
    std::uint32_t bands = 0;
    std::uint64_t owners = 0;
    std::uint64_t cells = 0;
    std::uint64_t key = run_mode_;
    for (const auto& [id, f] : kept) {
        // A zero band count is treated as unset, so a zero-band field before a nonzero one is
        // accepted, while one after it throws.
        if (bands == 0) {
            bands = f->band_count;
        } else if (f->band_count != bands) {
            throw std::runtime_error(
                "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed.");
        }
        owners += f->owner_count;
        cells += f->cell_count;
        // The key covers the run mode and each kept id with its revision in kept order, so a new
        // revision of any field forces a rebuild.
        key = combine_key(combine_key(key, id), f->field_revision);
    }
    if (key != observation_.key) {
        // Freed tables are never current: the key is cleared with them.
        release_observation_tables();
        const std::size_t instances = instances_.size();
        MergedTurbidObservationTables host(instances);
        for (const auto& [id, f] : kept) {
            const backend::OwnedTurbidField& field = turbid_fields_.fields.at(id);
            // A field committed over fewer instances maps only those.
            std::vector<std::int32_t> map(std::min<std::size_t>(instances, f->instance_count), -1);
            // A field without a map buffer contributes only -1 entries.
            if (!map.empty() && f->instance_map) {
                check_cuda_call(cudaMemcpy(map.data(), f->instance_map->data(), 4 * map.size(),
                                           cudaMemcpyDeviceToHost),
                                "resident Turbid observation instance-map download");
            }
            host.append(device_turbid_field_cells(field), device_turbid_field_bounds(field), map);
        }
        auto& t = observation_.device;
        // 32 bins per cell times 4 bytes per band float, the same per-field source size the commit
        // allocates.
        const std::uint64_t source_bytes = std::uint64_t{bands} * cells * 128;
        cuda_malloc_if_nonzero(&t[0], 24 * cells, "resident Turbid observation cell allocation failed");
        cuda_malloc_if_nonzero(&t[1], 32 * owners, "resident Turbid observation bounds allocation failed");
        cuda_malloc_if_nonzero(&t[2], 1024 * cells, "resident Turbid observation bin allocation failed");
        cuda_malloc_if_nonzero(&t[3], source_bytes, "resident Turbid front-source allocation failed");
        cuda_malloc_if_nonzero(&t[4], source_bytes, "resident Turbid back-source allocation failed");
        cuda_malloc_if_nonzero(&t[5], 4 * instances, "resident Turbid observation map allocation failed");
        const auto upload = [](void* to, const auto& values, const char* label) {
            if (!values.empty()) {
                check_cuda_call(cudaMemcpy(to, values.data(), values.size() * sizeof(values[0]),
                                           cudaMemcpyHostToDevice),
                                label);
            }
        };
        upload(t[0], host.cells, "resident Turbid observation cell upload");
        upload(t[1], host.bounds, "resident Turbid observation bounds upload");
        upload(t[5], host.instance_map, "resident Turbid observation map upload");
        // at counts the cells of fields already copied; with fields of 3 and 2 cells, the second
        // one's bins start at byte 3072 and its spectra at bands*3*128.
        std::uint64_t at = 0;
        for (const auto& [id, f] : kept) {
            const std::uint64_t n = f->cell_count;
            const std::uint64_t spectral = std::uint64_t{bands} * n * 128;
            if (n > 0) {
                check_cuda_call(cudaMemcpy(byte_address(t[2], at * 1024), f->bins->data(), n * 1024,
                                           cudaMemcpyDeviceToDevice),
                                "resident Turbid observation bin copy");
            }
            // A field without source buffers leaves its slice of the spectral tables uncopied.
            if (spectral > 0 && f->front_source && f->back_source) {
                const std::uint64_t offset = std::uint64_t{bands} * at * 128;
                check_cuda_call(cudaMemcpy(byte_address(t[3], offset), f->front_source->data(), spectral,
                                           cudaMemcpyDeviceToDevice),
                                "resident Turbid observation spectral copy");
                check_cuda_call(cudaMemcpy(byte_address(t[4], offset), f->back_source->data(), spectral,
                                           cudaMemcpyDeviceToDevice),
                                "resident Turbid observation spectral copy");
            }
            at += n;
        }
        // The counts are narrowed to 32 bits when cached.
        observation_.band_count = bands;
        observation_.instance_count = static_cast<std::uint32_t>(instances);
        observation_.owner_count = static_cast<std::uint32_t>(owners);
        observation_.cell_count = static_cast<std::uint32_t>(cells);
        observation_.key = key;
    }
    const auto& t = observation_.device;
    d.observation_cells = t[0];
    d.observation_owner_bounds = t[1];
    d.observation_bins = t[2];
    d.observation_front_source = static_cast<const float*>(t[3]);
    d.observation_back_source = static_cast<const float*>(t[4]);
    d.observation_instance_map = static_cast<const std::int32_t*>(t[5]);
    d.observation_cell_count = observation_.cell_count;
    d.observation_owner_count = observation_.owner_count;
    d.observation_band_count = observation_.band_count;
    d.observation_instance_map_entries = observation_.instance_count;
}

}  // namespace vora
