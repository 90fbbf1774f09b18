#pragma once

// The committed source fields that serve a passive run as the device tables
// the ray programs read, and several of them merged into one set: cells and
// owners renumbered after the fields before them, one instance map over all.
// Shared by the GPU backends.

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "physics/turbid_field_records.h"
#include "turbid/state/turbid_field_storage.h"

namespace vora {

// The device records of a host field's cells and of its owners' bounds.
std::vector<DeviceTurbidFieldCell> device_turbid_field_cells(const backend::OwnedTurbidField& field);
std::vector<DeviceTurbidFieldBounds> device_turbid_field_bounds(const backend::OwnedTurbidField& field);

// Field identifiers ascending with the buffers of every field whose
// observation source kind is `kind`; stale fields throw their error, a field
// without buffers the not-resident error.
template <typename Entry>
std::vector<std::pair<std::uint64_t, const Entry*>> resident_observation_fields(
    const TurbidFieldStorage& fields, const backend::TurbidDomainSource& domains, const TurbidStateStorage& states,
    const std::unordered_map<std::uint64_t, Entry>& buffers, std::uint32_t kind) {
    std::vector<std::uint64_t> ids;
    for (const auto& item : fields.fields) ids.push_back(item.first);
    std::sort(ids.begin(), ids.end());
    std::vector<std::pair<std::uint64_t, const Entry*>> kept;
    for (const std::uint64_t id : ids) {
        const backend::OwnedTurbidField& field = fields.resolve(fields.fields.at(id).token, domains, states);
        if (static_cast<std::uint32_t>(field.observation_source_kind) != kind) continue;
        const auto entry = buffers.find(id);
        if (entry == buffers.end()) {
            throw std::runtime_error("Passive Turbid observation field is not resident. No fallback was performed.");
        }
        kept.emplace_back(id, &entry->second);
    }
    return kept;
}

struct MergedTurbidObservationTables {
    std::vector<DeviceTurbidFieldCell> cells;
    std::vector<DeviceTurbidFieldBounds> bounds;
    std::vector<std::int32_t> instance_map;  // one per scene instance, -1 where no owner lies

    explicit MergedTurbidObservationTables(std::size_t instances) : instance_map(instances, -1) {}

    // Appends one field: its parents and owners move past the cells and
    // owners before it; an instance already claimed by an earlier field throws.
    void append(std::span<const DeviceTurbidFieldCell> field_cells,
                std::span<const DeviceTurbidFieldBounds> field_bounds, std::span<const std::int32_t> map);
};

}  // namespace vora
