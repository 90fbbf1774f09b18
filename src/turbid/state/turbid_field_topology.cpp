/*
 * Turns per-sample state values into orientation-bin sums, then scans assembled cells for summary
 * figures. bin_turbid_field_sample mixes sunlit and shaded values by the sample's p_sun and
 * weights them into the bin chosen by its normal. scan_turbid_field_leaves runs after assembly and
 * records three things: the largest leaf, how many empty leaf bins an ancestor could answer (with
 * a probe for the first such case), and the total source held by all owner roots.
 */
#include "turbid/state/turbid_field_topology.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vora::backend {
namespace {

// The p_sun mix of a channel: the sunlit term formed in single precision.
double mix(float p, double q, float sunlit, float shaded) {
    // The sunlit product is rounded to float before widening, while the shaded term is formed in
    // double. Results therefore differ slightly from a fully double mix.
    return static_cast<double>(p * sunlit) + q * static_cast<double>(shaded);
}

bool is_root(const TurbidFieldCell& cell) {
    return cell.parent_index == turbid_field_no_parent;
}

// The centre of a leaf cell in its owner's bounds.
std::array<float, 3> cell_centre(const TurbidFieldCell& cell, const float* bounds) {
    // The path holds three bits per level with the shallowest level in the highest group. Bit a of
    // each group is the next bit of axis a's integer cell coordinate.
    std::uint64_t k[3] = {0, 0, 0};
    for (std::uint32_t d = 0; d < cell.depth; ++d) {
        const std::uint64_t group = (cell.path >> (3 * (cell.depth - 1 - d))) & 7u;
        for (int a = 0; a < 3; ++a) {
            k[a] = (k[a] << 1) | ((group >> a) & 1u);
        }
    }
    // Worked example: depth 2, path 42 gives groups 5 then 2, so k = {2, 1, 2} over 4 cells per
    // axis. The x centre is then lo + (hi - lo) * 2.5 / 4.
    const double cells = static_cast<double>(std::uint64_t{1} << cell.depth);
    std::array<float, 3> centre{};
    for (int a = 0; a < 3; ++a) {
        const double lo = bounds[a];
        const double hi = bounds[3 + a];
        centre[a] = static_cast<float>(lo + (hi - lo) * ((static_cast<double>(k[a]) + 0.5) / cells));
    }
    return centre;
}

std::array<float, 3> bin_probe_normal(std::uint32_t bin) {
    // The bits above the low three select a theta band a quarter of pi/2 wide, and the low three
    // bits select one of eight phi sectors. The probe sits at the band and sector centres. For
    // example, bin 10 gives theta = 1.5 * pi / 8 and phi = 2.5 * pi / 4.
    const double theta = ((bin >> 3) + 0.5) * (std::numbers::pi / 2.0) * 0.25;
    const double phi = ((bin & 7u) + 0.5) * 2.0 * std::numbers::pi * 0.125;
    return {static_cast<float>(std::sin(theta) * std::cos(phi)), static_cast<float>(std::sin(theta) * std::sin(phi)),
            static_cast<float>(std::cos(theta))};
}

}  // namespace

TurbidFieldSampleBinning bin_turbid_field_sample(const float normal[3], float weight,
                                                 const TurbidFieldStateValues& values, std::uint64_t sample) {
    TurbidFieldSampleBinning b;
    b.bin = turbid_field_orientation_bin(normal);
    const float p = values.p_sun[sample];
    // q is the shaded share, 1 - p. A p_sun of 0.25 gives three quarters of the weight to the
    // shaded value.
    const double q = 1.0 - static_cast<double>(p);
    const double w = weight;
    const auto channel = [&](TurbidStateField field) {
        return mix(p, q, values.sunlit.column(field)[sample], values.shaded.column(field)[sample]);
    };
    b.weight = w;
    b.source = w * channel(values.channels.source);
    b.direct = w * channel(values.channels.direct);
    b.diffuse = w * channel(values.channels.diffuse);
    const double s = values.sunlit.column(values.channels.source)[sample];
    const double h = values.shaded.column(values.channels.source)[sample];
    // This is the weighted second moment of the two branches, p * s^2 + q * h^2, not the square of
    // the mixed source. The two differ whenever sunlit and shaded values differ.
    b.source_square = w * (static_cast<double>(p) * s * s + q * h * h);
    return b;
}

void scan_turbid_field_leaves(TurbidFieldTopology& field, bool host_values) {
    for (const TurbidFieldCell& cell : field.cells) {
        if (cell.leaf == 0) {
            continue;
        }
        field.max_leaf_samples = std::max(field.max_leaf_samples, cell.sample_count);
        // Root leaves are skipped because they have no ancestor. Without host values every bin is
        // zero, so no fallback can exist.
        if (!host_values || is_root(cell)) {
            continue;
        }
        for (std::uint32_t b = 0; b < turbid_field_bins; ++b) {
            if (cell.bins[b].weight_sum > 0.0) {
                continue;
            }
            // For each empty bin the walk stops at the nearest ancestor with weight in that bin.
            // The count therefore rises at most once per empty leaf bin.
            for (std::uint32_t a = cell.parent_index; a != turbid_field_no_parent; a = field.cells[a].parent_index) {
                if (field.cells[a].bins[b].weight_sum > 0.0) {
                    field.ancestor_fallback_count += 1;
                    if (field.ancestor_fallback_count == 1) {
                        // Only the first fallback found is kept as a probe: the leaf's centre plus
                        // the centre normal of the empty bin.
                        field.fallback_probe_position = cell_centre(cell, field.owner_bounds.data() + 6 * cell.owner_index);
                        field.fallback_probe_normal = bin_probe_normal(b);
                    }
                    break;
                }
            }
        }
    }
    if (host_values) {
        // owner_cell_offsets[owner] is each owner's root, emitted first by assembly. Root bins
        // hold the sums of all that owner's samples, so adding the root bins gives the owner's
        // whole source.
        for (std::size_t owner = 0; owner + 1 < field.owner_cell_offsets.size(); ++owner) {
            for (const TurbidFieldBin& bin : field.cells[field.owner_cell_offsets[owner]].bins) {
                field.integrated_source += bin.source_sum;
            }
        }
    }
}

}  // namespace vora::backend
