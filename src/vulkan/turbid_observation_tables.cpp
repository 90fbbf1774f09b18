// The resident source fields that the backward tracer reads its leaf
// emission from: one field's tables as they are, several merged.

#include <algorithm>
#include <stdexcept>

#include "turbid/state/resident_turbid_domains.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {

std::vector<std::shared_ptr<Buffer>> VulkanSceneManager::turbid_observation_tables(std::uint32_t emission_mode,
                                                                                   std::int32_t bands) {
    if (emission_mode != 1 && emission_mode != 2) return {};
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    std::vector<std::uint64_t> ids;
    for (const auto& item : turbid_fields_.fields) ids.push_back(item.first);
    std::sort(ids.begin(), ids.end());
    std::vector<const TurbidFieldBuffers*> kept;
    for (const std::uint64_t id : ids) {
        const backend::OwnedTurbidField& field = turbid_fields_.resolve(turbid_fields_.fields.at(id).token, domains,
                                                                        turbid_states_);
        if (static_cast<std::uint32_t>(field.observation_source_kind) != emission_mode) continue;
        const auto entry = turbid_tables_.turbid_field_buffers.find(id);
        if (entry == turbid_tables_.turbid_field_buffers.end() || !entry->second.front_source ||
            !entry->second.back_source || !entry->second.instance_map) {
            throw std::runtime_error("Passive Turbid observation field is not resident. No fallback was performed.");
        }
        if (entry->second.band_count != static_cast<std::uint32_t>(bands)) {
            throw std::runtime_error(
                "Passive Turbid observation bands do not match the sensor. No fallback was performed.");
        }
        kept.push_back(&entry->second);
    }
    if (kept.empty()) return {};
    if (kept.size() == 1) {
        const TurbidFieldBuffers& f = *kept.front();
        return {f.cells, f.bounds, f.bins, f.front_source, f.back_source, f.instance_map};
    }
    // Merged: cells, owners and maps renumbered on the host, bins and
    // sources copied on the device at each field's cell offset.
    std::vector<DeviceTurbidFieldCell> cells;
    std::vector<DeviceTurbidFieldBounds> bounds;
    std::vector<std::uint32_t> map(kept.front()->instance_count, 0xFFFFFFFFu);
    for (const TurbidFieldBuffers* f : kept) {
        const auto cell_offset = static_cast<std::uint32_t>(cells.size());
        const auto owner_offset = static_cast<std::uint32_t>(bounds.size());
        std::vector<DeviceTurbidFieldCell> part(f->cell_count);
        f->cells->download(part.data(), part.size() * sizeof(part[0]), 0);
        for (DeviceTurbidFieldCell& c : part) {
            if (c.parent != 0xFFFFFFFFu) c.parent += cell_offset;
            c.owner += owner_offset;
        }
        cells.insert(cells.end(), part.begin(), part.end());
        std::vector<DeviceTurbidFieldBounds> owners(f->owner_count);
        f->bounds->download(owners.data(), owners.size() * sizeof(owners[0]), 0);
        bounds.insert(bounds.end(), owners.begin(), owners.end());
        std::vector<std::uint32_t> owner_of(f->instance_count);
        f->instance_map->download(owner_of.data(), owner_of.size() * 4, 0);
        for (std::size_t i = 0; i < owner_of.size() && i < map.size(); ++i) {
            if (owner_of[i] == 0xFFFFFFFFu) continue;
            if (map[i] != 0xFFFFFFFFu) {
                throw std::runtime_error("A backend instance belongs to multiple resident Turbid observation domains");
            }
            map[i] = owner_of[i] + owner_offset;
        }
    }
    const auto shared = [this](const void* data, std::uint64_t bytes) {
        return make_shared_uploaded_buffer(context_, staging_usage, host_coherent_memory, data, bytes);
    };
    const std::uint64_t source_bytes = std::uint64_t{static_cast<std::uint32_t>(bands)} * 128;
    const auto merged = [this](std::uint64_t bytes) {
        return std::make_shared<Buffer>(context_, std::max<std::uint64_t>(bytes, 4), staging_usage,
                                        host_coherent_memory, device_local_host_memory);
    };
    std::vector<std::shared_ptr<Buffer>> tables = {
        shared(cells.data(), cells.size() * sizeof(cells[0])), shared(bounds.data(), bounds.size() * sizeof(bounds[0])),
        merged(cells.size() * 1024), merged(cells.size() * source_bytes), merged(cells.size() * source_bytes),
        shared(map.data(), std::max<std::size_t>(map.size(), 1) * 4)};
    context_.immediate_submit([&](VkCommandBuffer cb) {
        std::uint64_t at = 0;
        for (const TurbidFieldBuffers* f : kept) {
            const std::uint64_t n = f->cell_count;
            const VkBufferCopy bins{0, at * 1024, n * 1024};
            const VkBufferCopy source{0, at * source_bytes, n * source_bytes};
            if (n > 0) {
                vkCmdCopyBuffer(cb, f->bins->buffer, tables[2]->buffer, 1, &bins);
                vkCmdCopyBuffer(cb, f->front_source->buffer, tables[3]->buffer, 1, &source);
                vkCmdCopyBuffer(cb, f->back_source->buffer, tables[4]->buffer, 1, &source);
            }
            at += n;
        }
        record_host_read_barrier(cb);
    });
    return tables;
}

}  // namespace vora::vulkan
