/*
 * Turns one committed host field into the flat cell and owner-bound records the ray programs read,
 * and concatenates such records from several fields into one merged set. Fields are merged by
 * calling append once per field, in a fixed order, each time with the cell, bound and instance-map
 * spans of that same field. append shifts each field's indices past everything merged before it,
 * and the shared instance map lets each instance be claimed by at most one field.
 */
#include "turbid/state/turbid_observation_merge.h"

namespace vora {

std::vector<DeviceTurbidFieldCell> device_turbid_field_cells(const backend::OwnedTurbidField& field) {
    std::vector<DeviceTurbidFieldCell> cells(field.cells.size());
    for (std::size_t c = 0; c < cells.size(); ++c) {
        const backend::TurbidFieldCell& cell = field.cells[c];
        // The device matches cells by their octant path from the root.
        cells[c] = {cell.path, cell.parent_index, cell.owner_index, cell.depth, cell.sample_count};
    }
    return cells;
}

std::vector<DeviceTurbidFieldBounds> device_turbid_field_bounds(const backend::OwnedTurbidField& field) {
    std::vector<DeviceTurbidFieldBounds> bounds(field.owners.size());
    for (std::size_t o = 0; o < bounds.size(); ++o) {
        // owner_bounds holds six floats per owner; they become two groups of three, and each group
        // is padded with a zero to four floats.
        const float* b = field.owner_bounds.data() + 6 * o;
        bounds[o] = {{b[0], b[1], b[2]}, 0.0f, {b[3], b[4], b[5]}, 0.0f};
    }
    return bounds;
}

void MergedTurbidObservationTables::append(std::span<const DeviceTurbidFieldCell> field_cells,
                                           std::span<const DeviceTurbidFieldBounds> field_bounds,
                                           std::span<const std::int32_t> map) {
    const auto cell_offset = static_cast<std::uint32_t>(cells.size());
    const auto owner_offset = static_cast<std::int32_t>(bounds.size());
    for (DeviceTurbidFieldCell cell : field_cells) {
        // 0xFFFFFFFF marks a cell without a parent and keeps that value; with 10 cells already
        // merged, parent 3 becomes 13.
        if (cell.parent != 0xFFFFFFFFu) cell.parent += cell_offset;
        cell.owner += static_cast<std::uint32_t>(owner_offset);
        cells.push_back(cell);
    }
    bounds.insert(bounds.end(), field_bounds.begin(), field_bounds.end());
    // Entries beyond the shorter map are ignored; a negative entry means the field has no owner
    // for that instance.
    for (std::size_t i = 0; i < map.size() && i < instance_map.size(); ++i) {
        if (map[i] < 0) continue;
        if (instance_map[i] >= 0) {
            throw std::runtime_error("A backend instance belongs to multiple resident Turbid observation domains");
        }
        instance_map[i] = map[i] + owner_offset;
    }
}

}  // namespace vora
