// The resident source fields that the backward tracer reads its leaf
// emission from: one field's tables as they are, several merged.

#include <algorithm>
#include <stdexcept>

#include "turbid/state/resident_turbid_domains.h"
#include "turbid/state/turbid_observation_merge.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {

// Collects the resident observation fields for emission mode 1 or 2 and returns six device buffers
// in a fixed order: cells, bounds, bins, front source, back source and instance map. A lone
// field's own buffers are returned as they are. With several fields, MergedTurbidObservationTables
// downloads and renumbers their cells, owner bounds and instance maps on the host, and these are
// then uploaded again. Bins and both sources are copied device to device into new buffers, each
// field at its running cell offset. A field lacking a source or map, or with a band count other
// than bands, aborts the call with an exception.
std::vector<std::shared_ptr<Buffer>> VulkanSceneManager::turbid_observation_tables(std::uint32_t emission_mode,
                                                                                   std::int32_t bands) {
    // Any other mode gives an empty list, the same result as having no resident field.
    if (emission_mode != 1 && emission_mode != 2) return {};
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    std::vector<const TurbidFieldBuffers*> kept;
    for (const auto& [id, entry] : resident_observation_fields(turbid_fields_, domains, turbid_states_,
                                                               turbid_tables_.turbid_field_buffers, emission_mode)) {
        // Every field is checked as it is collected, so one bad field throws before any buffer is
        // merged or returned.
        if (!entry->front_source || !entry->back_source || !entry->instance_map) {
            throw std::runtime_error("Passive Turbid observation field is not resident. No fallback was performed.");
        }
        if (entry->band_count != static_cast<std::uint32_t>(bands)) {
            throw std::runtime_error(
                "Passive Turbid observation bands do not match the sensor. No fallback was performed.");
        }
        kept.push_back(entry);
    }
    if (kept.empty()) return {};
    if (kept.size() == 1) {
        const TurbidFieldBuffers& f = *kept.front();
        return {f.cells, f.bounds, f.bins, f.front_source, f.back_source, f.instance_map};
    }
    // Merged: cells, owners and maps renumbered on the host, bins and
    // sources copied on the device at each field's cell offset.
    MergedTurbidObservationTables host(kept.front()->instance_count);
    for (const TurbidFieldBuffers* f : kept) {
        std::vector<DeviceTurbidFieldCell> cells(f->cell_count);
        f->cells->download(cells.data(), cells.size() * sizeof(cells[0]), 0);
        std::vector<DeviceTurbidFieldBounds> owners(f->owner_count);
        f->bounds->download(owners.data(), owners.size() * sizeof(owners[0]), 0);
        std::vector<std::int32_t> map(f->instance_count);
        f->instance_map->download(map.data(), map.size() * 4, 0);
        host.append(cells, owners, map);
    }
    const std::vector<DeviceTurbidFieldCell>& cells = host.cells;
    const std::vector<DeviceTurbidFieldBounds>& bounds = host.bounds;
    const std::vector<std::int32_t>& map = host.instance_map;
    const auto shared = [this](const void* data, std::uint64_t bytes) {
        return make_shared_uploaded_buffer(context_, staging_usage, host_coherent_memory, data, bytes);
    };
    // Each cell holds 128 bytes of source per band, so bands 3 gives 384 bytes per cell; bins take
    // a fixed 1024 bytes per cell.
    const std::uint64_t source_bytes = std::uint64_t{static_cast<std::uint32_t>(bands)} * 128;
    const auto merged = [this](std::uint64_t bytes) {
        // Sizes are raised to at least 4 bytes so that an all-empty merge still gets a buffer; the
        // map below is likewise sized for at least one entry.
        return std::make_shared<Buffer>(context_, std::max<std::uint64_t>(bytes, 4), staging_usage,
                                        host_coherent_memory, device_local_host_memory);
    };
    // The copies below write into indices 2, 3 and 4, and the order matches the single-field
    // return.
    std::vector<std::shared_ptr<Buffer>> tables = {
        shared(cells.data(), cells.size() * sizeof(cells[0])), shared(bounds.data(), bounds.size() * sizeof(bounds[0])),
        merged(cells.size() * 1024), merged(cells.size() * source_bytes), merged(cells.size() * source_bytes),
        shared(map.data(), std::max<std::size_t>(map.size(), 1) * 4)};
    context_.immediate_submit([&](VkCommandBuffer cb) {
        // Counts the cells already placed. With fields of 10 and 5 cells and 384-byte sources, the
        // second field's sources land at byte 3840 and span 1920 bytes.
        std::uint64_t at = 0;
        for (const TurbidFieldBuffers* f : kept) {
            const std::uint64_t n = f->cell_count;
            const VkBufferCopy bins{0, at * 1024, n * 1024};
            const VkBufferCopy source{0, at * source_bytes, n * source_bytes};
            // Fields with no cells are skipped, because Vulkan does not allow a zero-size copy
            // region; they also add nothing to the offset.
            if (n > 0) {
                vkCmdCopyBuffer(cb, f->bins->buffer, tables[2]->buffer, 1, &bins);
                vkCmdCopyBuffer(cb, f->front_source->buffer, tables[3]->buffer, 1, &source);
                vkCmdCopyBuffer(cb, f->back_source->buffer, tables[4]->buffer, 1, &source);
            }
            at += n;
        }
        // Makes the transfers visible before the host reads the merged buffers.
        record_host_read_barrier(cb);
    });
    return tables;
}

}  // namespace vora::vulkan
