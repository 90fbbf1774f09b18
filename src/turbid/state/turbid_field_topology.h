/*
 * Samples are split into one octree per owner. Cells are stored depth-first in one vector, with
 * each owner's root first and owner_cell_offsets marking where each owner's cells begin. Every
 * cell's bins sum its whole subtree, not only its own leaf samples, which lets ancestors answer
 * for empty leaf bins. The resident byte budget is checked before the roots, before each cell and
 * before each split. After assembly, scan_turbid_field_leaves fills in the summary fields.
 */
#pragma once

// Host assembly of an orientation field's octrees, one per owner, within a
// hard byte budget. Samples are any records with position[3], normal[3] and
// weight, indexed like the state's values.

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "turbid/state/turbid_field_cells.h"

namespace vora::backend {

struct TurbidFieldTopology {
    std::vector<float> owner_bounds;  // six per owner: min x, y, z, max x, y, z
    // Has owners + 1 entries starting at 0. Owner i's cells are [offsets[i], offsets[i + 1]), and
    // the first of them is that owner's root.
    std::vector<std::uint64_t> owner_cell_offsets;
    // Cells are stored depth-first: each parent precedes its children, and each child refers to
    // its parent by index.
    std::vector<TurbidFieldCell> cells;
    double integrated_source = 0.0;
    // Both byte figures are set to turbid_field_resident_bytes of the final cell and owner counts,
    // so after host assembly they are equal.
    std::uint64_t resident_bytes = 0;
    std::uint64_t minimum_resident_bytes = 0;
    std::uint32_t max_leaf_samples = 0;
    // Counts non-root leaf bins that are empty but whose nearest weighted ancestor bin exists. It
    // stays zero without host values.
    std::uint32_t ancestor_fallback_count = 0;
    // Unless a fallback is found, these keep their defaults of the origin and +z.
    std::array<float, 3> fallback_probe_position{0.0f, 0.0f, 0.0f};
    std::array<float, 3> fallback_probe_normal{0.0f, 0.0f, 1.0f};
};

// The state's per-sample values that fill the bins.
struct TurbidFieldStateValues {
    // The state's per-sample columns, indexed by the same sample index as the samples span. They
    // are held by reference, so the state must outlive any use of this struct.
    std::span<const float> p_sun;
    const TurbidStateBranch& sunlit;
    const TurbidStateBranch& shaded;
    TurbidFieldChannels channels;
};

// One sample's contribution to a single bin: its weight and its weight-multiplied channel values,
// kept in double so sums over many samples lose less precision.
struct TurbidFieldSampleBinning {
    std::uint32_t bin = 0;
    double weight = 0.0;
    double source = 0.0;
    double direct = 0.0;
    double diffuse = 0.0;
    double source_square = 0.0;
};

TurbidFieldSampleBinning bin_turbid_field_sample(const float normal[3], float weight,
                                                 const TurbidFieldStateValues& values, std::uint64_t sample);

// Leaf statistics, fallback probe and integrated source of assembled cells.
void scan_turbid_field_leaves(TurbidFieldTopology& field, bool host_values);

// Builds the cells of every owner into field, whose owner_bounds are set.
// values is null when the state's values live on a device: cells are then
// split by position only and every bin stays zero.
template <typename Sample>
void assemble_turbid_field_topology(TurbidFieldTopology& field, std::span<const Sample> samples,
                                    std::span<const std::uint64_t> owner_offsets, std::uint64_t leaf_cap,
                                    std::uint64_t budget, const TurbidFieldStateValues* values) {
    // owner_offsets has one more entry than there are owners. Owner i's samples are [offsets[i],
    // offsets[i + 1]), so the offsets must not decrease.
    const std::uint64_t owners = owner_offsets.empty() ? 0 : owner_offsets.size() - 1;
    field.owner_cell_offsets.assign(1, 0);
    field.cells.clear();
    // Every owner gets a root even with no samples, because zero samples never exceed leaf_cap.
    // The budget must therefore at least hold one cell per owner.
    if (turbid_field_resident_bytes(owners, owners) > budget) {
        throw std::invalid_argument("Turbid field memory budget cannot hold mandatory roots");
    }
    // A cell is affordable only if the byte total for that many cells still fits the budget.
    const auto fits = [&](std::uint64_t cells) { return turbid_field_resident_bytes(cells, owners) <= budget; };

    struct Splitter {
        TurbidFieldTopology& field;
        std::span<const Sample> samples;
        const TurbidFieldStateValues* values;
        const decltype(fits)& fits_budget;
        std::uint64_t leaf_cap;
        std::uint32_t owner;

        void operator()(const std::vector<std::uint64_t>& indices, std::uint64_t path, std::uint32_t depth,
                        std::uint32_t parent) const {
            // Each cell re-checks the budget as it is appended. This catches grandchildren that
            // the parent's check for its direct children did not count.
            if (!fits_budget(field.cells.size() + 1)) {
                throw std::invalid_argument("Turbid field memory budget cannot hold the next cell");
            }
            const auto index = static_cast<std::uint32_t>(field.cells.size());
            TurbidFieldCell& cell = field.cells.emplace_back();
            cell.morton_code = turbid_field_morton_code(path, depth);
            cell.path = path;
            cell.parent_index = parent;
            cell.owner_index = owner;
            cell.depth = depth;
            cell.sample_count = static_cast<std::uint32_t>(indices.size());
            // Bins are filled at every depth, including cells that go on to split, so each cell
            // sums all samples beneath it.
            if (values != nullptr) {
                for (const std::uint64_t s : indices) {
                    const TurbidFieldSampleBinning b =
                        bin_turbid_field_sample(samples[s].normal, samples[s].weight, *values, s);
                    TurbidFieldBin& bin = cell.bins[b.bin];
                    bin.weight_sum += b.weight;
                    bin.source_sum += b.source;
                    bin.direct_sum += b.direct;
                    bin.diffuse_sum += b.diffuse;
                    bin.source_square_sum += b.source_square;
                    bin.sample_count += 1;
                }
            }
            // A cell with leaf_cap or fewer samples stays a leaf. With a cap of 3, a cell of 4
            // samples splits and a cell of 3 does not.
            if (indices.size() <= leaf_cap) {
                return;
            }
            // Reaching the depth limit with too many samples left throws rather than leaving an
            // over-full leaf. Co-located samples beyond the cap end here.
            if (depth >= turbid_field_max_depth) {
                throw std::invalid_argument("Turbid field depth cannot satisfy its leaf sample cap");
            }
            const float* bounds = field.owner_bounds.data() + 6 * owner;
            std::array<std::vector<std::uint64_t>, 8> children;
            for (const std::uint64_t s : indices) {
                // Each sample goes to the child octant chosen by its quantised position at this
                // depth. The child path appends that octant as the next three bits, the encoding
                // cell_centre decodes.
                children[quantise_turbid_field_point(bounds, samples[s].position).octant(depth)].push_back(s);
            }
            // Only non-empty octants become cells, so the budget check covers just those.
            std::uint64_t occupied = 0;
            for (const auto& child : children) {
                occupied += child.empty() ? 0 : 1;
            }
            if (!fits_budget(field.cells.size() + occupied)) {
                throw std::invalid_argument("Turbid field memory budget cannot satisfy leaf sample cap");
            }
            // A cell is marked non-leaf only once its split is known to fit the budget.
            field.cells[index].leaf = 0;
            for (std::uint32_t o = 0; o < 8; ++o) {
                if (!children[o].empty()) {
                    (*this)(children[o], (path << 3) | o, depth + 1, index);
                }
            }
        }
    };

    // Owners are assembled in order, so their cells occupy consecutive runs of the vector.
    for (std::uint32_t owner = 0; owner < owners; ++owner) {
        std::vector<std::uint64_t> indices;
        indices.reserve(owner_offsets[owner + 1] - owner_offsets[owner]);
        for (std::uint64_t s = owner_offsets[owner]; s < owner_offsets[owner + 1]; ++s) {
            indices.push_back(s);
        }
        const Splitter split{field, samples, values, fits, leaf_cap, owner};
        // Every root starts at path 0, depth 0 and with no parent, and it holds all of its owner's
        // samples.
        split(indices, 0, 0, turbid_field_no_parent);
        field.owner_cell_offsets.push_back(field.cells.size());
    }
    // The byte total is recomputed from the final cell count and checked once more against the
    // budget.
    field.resident_bytes = turbid_field_resident_bytes(field.cells.size(), owners);
    field.minimum_resident_bytes = field.resident_bytes;
    if (field.resident_bytes > budget) {
        throw std::logic_error("Turbid field final resident bytes exceed its hard budget");
    }
    scan_turbid_field_leaves(field, values != nullptr);
}

}  // namespace vora::backend
