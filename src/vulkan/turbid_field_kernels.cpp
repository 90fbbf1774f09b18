/*
 * Runs the three turbid field compute kernels over device buffers the caller already holds.
 * Assembly records a fixed sequence of passes in one submission: bin clear, key build, bitonic
 * sort, ping-pong scan, then per-owner, per-sample and per-bin passes. After that it downloads the
 * status words, owner ranges, cells, bins and bounds, checks them, and turns them into host cells
 * whose parent indices refer to host positions. Leaf statistics and the fallback probe come from
 * the host rule applied to the device bin weights. Lookup and the observation source each build
 * their own kernel and descriptor set, then read their results back after `immediate_submit`
 * returns.
 */
#include "vulkan/turbid_field_kernels.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "vulkan/turbid_kernels.h"
#include "turbid/state/turbid_resident_tables.h"
#include "vulkan/turbid_shader_digests.h"

namespace vora::backend {
namespace {

using vulkan::Buffer;
using vulkan::TurbidKernelSet;
using vulkan::TurbidKernelShape;

// Each shape gives a binding count and a push-constant size. Assembly uses 11 buffers and 48
// bytes, which is the 12-word `push` array. Lookup uses 4 buffers and 48 bytes. The source kernel
// uses 13 buffers and 32 bytes, which is its 8-word `push` array.
constexpr const char* field_prefix = "Vulkan Turbid field: ";
const TurbidKernelShape assemble_kernel{"turbid_field_assemble", turbid_field_assemble_digest, 11, 48, field_prefix};
const TurbidKernelShape lookup_kernel{"turbid_field_lookup", turbid_field_lookup_digest, 4, 48, field_prefix};
const TurbidKernelShape source_kernel{"turbid_observation_source", turbid_observation_source_digest, 13, 32,
                                      field_prefix};

// One workgroup covers 128 invocations, rounded up. For example, n = 300 gives (300 + 127) / 128 =
// 3 groups. Zero still gets one group, so a dispatch is never empty.
std::uint64_t groups_over(std::uint64_t n) {
    return n == 0 ? 1 : (n + 127) / 128;
}

// Reads the whole buffer from offset 0. The element count is `buffer.size / sizeof(T)`, so any
// trailing partial element is dropped.
template <typename T>
std::vector<T> download_all(const Buffer& buffer) {
    std::vector<T> out(buffer.size / sizeof(T));
    buffer.download(out.data(), out.size() * sizeof(T), 0);
    return out;
}

// Host cells of the device ranges, owner by owner, parents translated.
void collect_cells(VulkanTurbidFieldAssemblyResult& result, const std::vector<DeviceTurbidFieldCell>& device,
                   const std::vector<std::uint32_t>& ranges, std::uint32_t owner_count) {
    // Maps a device cell index to that cell's position in `result.cells`. The second loop uses it
    // to rewrite parent links.
    std::unordered_map<std::uint32_t, std::uint32_t> host_index;
    // Starts with a single 0 and gets one entry per owner, so owner o's host cells are
    // `[offsets[o], offsets[o+1])`.
    result.owner_cell_offsets.assign(1, 0);
    for (std::uint32_t o = 0; o < owner_count; ++o) {
        // Each owner has four words in `ranges`. Word 0 is the first device cell and word 2 is the
        // used count; word 1 (reserved) is checked by the caller.
        const std::uint32_t first = ranges[4 * o];
        const std::uint32_t used = ranges[4 * o + 2];
        result.owner_first_cells.push_back(first);
        for (std::uint32_t d = first; d < first + used; ++d) {
            const DeviceTurbidFieldCell& c = device[d];
            // Rejects a cell stamped with another owner, a sample count of all ones, or a depth
            // past `turbid_field_max_depth`.
            if (c.owner != o || c.sample_count == 0xFFFFFFFFu || c.depth > turbid_field_max_depth) {
                throw std::runtime_error("Vulkan Turbid field produced invalid cell metadata");
            }
            TurbidFieldCell& cell = result.cells.emplace_back();
            cell.path = c.morton_path;
            cell.morton_code = turbid_field_morton_code(c.morton_path, c.depth);
            cell.parent_index = c.parent;
            cell.owner_index = o;
            cell.depth = c.depth;
            cell.sample_count = c.sample_count;
            // Every cell starts as a leaf. The parent pass clears `leaf` on each cell that some
            // other cell names as its parent.
            cell.leaf = 1;
            host_index[d] = static_cast<std::uint32_t>(result.cells.size() - 1);
        }
        result.owner_cell_offsets.push_back(result.cells.size());
    }
    // This runs only after every owner's cells are indexed, so a parent index can be resolved
    // wherever its cell was collected.
    for (TurbidFieldCell& cell : result.cells) {
        if (cell.parent_index == turbid_field_no_parent) continue;
        const auto parent = host_index.find(cell.parent_index);
        // A parent outside every owner's used range has no host slot.
        if (parent == host_index.end()) {
            throw std::runtime_error("Vulkan Turbid field produced an invalid parent index");
        }
        cell.parent_index = parent->second;
        result.cells[parent->second].leaf = 0;
    }
}

}  // namespace

VulkanTurbidFieldAssemblyResult assemble_turbid_field_vulkan(
    vulkan::VulkanContext& context, const std::string& shader_path, const Buffer& samples,
    const Buffer& state_values, const Buffer& owner_offsets_buffer, Buffer& cells, const Buffer& bounds, Buffer& bins,
    Buffer& owner_ranges, const std::vector<std::uint64_t>& owner_offsets, std::uint32_t sample_count,
    std::uint32_t owner_count, std::uint32_t capacity, std::uint32_t leaf_sample_cap, TurbidFieldChannels channels) {
    // `owner_offsets` must be a prefix sum with `owner_count` + 1 entries, starting at 0 and
    // ending at `sample_count`. For example, owners with 3 and 5 samples give {0, 3, 8} with
    // `sample_count` 8. Zero owners or zero samples are refused.
    if (owner_count == 0 || sample_count == 0 || owner_offsets.size() != std::size_t{owner_count} + 1 ||
        owner_offsets.front() != 0 || owner_offsets.back() != sample_count) {
        throw std::invalid_argument("Vulkan Turbid field owner topology contract is inconsistent");
    }
    // Keeps capacity below 2^27. With 32 bins per cell, the capacity-times-bins dispatch size used
    // for passes 0 and 7 then stays below 2^32.
    if (capacity > 0x7FFFFFFu) {
        throw std::overflow_error("Vulkan Turbid field reduction dispatch product overflow");
    }
    // Two scratch arrays of one word per sample, used by the scan passes (mode 4).
    Buffer scan_a = vulkan::make_turbid_call_buffer(context, std::uint64_t{sample_count} * 4);
    Buffer scan_b = vulkan::make_turbid_call_buffer(context, std::uint64_t{sample_count} * 4);
    // `owner_ranges` must hold exactly four 32-bit words per owner.
    if (owner_ranges.size != std::uint64_t{owner_count} * 16) {
        throw std::invalid_argument("Vulkan Turbid field owner-range buffer has the wrong size");
    }
    // Twelve bytes per sample hold the three-word sort keys.
    Buffer keys = vulkan::make_turbid_call_buffer(context, std::uint64_t{sample_count} * 12);
    // Five zeroed status words. Word 0 is read as an error code, words 1 to 3 as invocation
    // counters, and word 4 as the device cell count.
    const std::uint32_t zeros[5] = {0, 0, 0, 0, 0};
    Buffer status = vulkan::make_turbid_call_buffer(context, sizeof(zeros), zeros);

    const vulkan::TurbidCallKernel kernel(context, shader_path, assemble_kernel);
    // The list order is the binding index order the shader sees (0 to 10), so reordering it
    // rebinds the kernel's inputs.
    const TurbidKernelSet set(context, kernel.row, assemble_kernel,
                              {samples.buffer, state_values.buffer, owner_offsets_buffer.buffer, cells.buffer,
                               bounds.buffer, bins.buffer, scan_a.buffer, scan_b.buffer, owner_ranges.buffer,
                               status.buffer, keys.buffer});
    VulkanTurbidFieldAssemblyResult result;
    result.cell_capacity = capacity;
    // Word 0 is the pass mode, 1 to 3 are the sample count, owner count and capacity, 4 to 6 are
    // the channel flags, and 7 is the leaf sample cap. Words 8 to 11 carry per-pass parameters.
    std::uint32_t push[12] = {0,
                              sample_count,
                              owner_count,
                              capacity,
                              static_cast<std::uint32_t>(channels.source),
                              static_cast<std::uint32_t>(channels.direct),
                              static_cast<std::uint32_t>(channels.diffuse),
                              leaf_sample_cap,
                              0,
                              0,
                              0,
                              0};
    const std::uint64_t bin_count = std::uint64_t{capacity} * turbid_field_bins;
    context.immediate_submit([&](VkCommandBuffer cb) {
        set.bind(cb);
        // Every pass shares the same push block and changes only the mode and per-pass words.
        // `dispatch` records a barrier after each dispatch, so each pass sees the previous pass's
        // writes.
        const auto pass = [&](std::uint32_t mode, std::uint64_t invocations) {
            push[0] = mode;
            set.dispatch(cb, push, groups_over(invocations));
        };
        pass(0, bin_count);
        pass(1, sample_count);
        // Bitonic sort of the (owner, path, sample) keys: log2(N)(log2(N)+1)/2 passes.
        const std::uint64_t padded = std::bit_ceil(std::uint64_t{sample_count});
        // With `sample_count` 5, `padded` is 8. Stage k = 2 runs j = 1, k = 4 runs j = 2, 1, and k
        // = 8 runs j = 4, 2, 1: six passes, matching 3·4/2. Each pass uses `padded` / 2
        // invocations, one per compared pair. `push[10]` marks the first j of each k stage.
        for (std::uint64_t k = 2; k <= padded; k <<= 1) {
            for (std::uint64_t j = k / 2; j > 0; j >>= 1) {
                push[8] = static_cast<std::uint32_t>(k);
                push[9] = static_cast<std::uint32_t>(j);
                push[10] = j == k / 2 ? 1 : 0;
                pass(2, padded / 2);
                result.sort_dispatch_count += 1;
            }
        }
        pass(3, sample_count);
        std::uint32_t parity = 0;
        // Strides double while they stay below `sample_count`: 5 samples give strides 1, 2, 4, so
        // three passes. `parity` flips after each pass; its final value (1 in that example) is
        // handed to mode 5 in `push[8]`.
        for (std::uint64_t stride = 1; stride < sample_count; stride <<= 1) {
            push[8] = parity;
            push[9] = static_cast<std::uint32_t>(stride);
            pass(4, sample_count);
            parity ^= 1;
        }
        push[8] = parity;
        // Mode 5 runs once per owner, mode 6 once per sample and mode 7 once per bin.
        pass(5, owner_count);
        pass(6, sample_count);
        pass(7, bin_count);
    });

    std::uint32_t state[5];
    status.download(state, sizeof(state), 0);
    // Status code 1 means the depth limit cannot meet the leaf sample cap. Any other nonzero code
    // means the cell budget is too small.
    if (state[0] == 1) {
        throw std::invalid_argument("Vulkan Turbid field depth cannot satisfy its leaf sample cap");
    }
    if (state[0] != 0) {
        throw std::invalid_argument("Vulkan Turbid field hard budget cannot hold adaptive topology");
    }
    if (state[4] > capacity) {
        throw std::runtime_error("Vulkan Turbid field device count exceeded its shared capacity");
    }
    const auto ranges = download_all<std::uint32_t>(owner_ranges);
    // Ranges are checked before `collect_cells` indexes device cells with them. Writing the test
    // as `reserved > capacity - first` avoids overflowing `first + reserved`.
    for (std::uint32_t o = 0; o < owner_count; ++o) {
        const std::uint32_t first = ranges[4 * o], reserved = ranges[4 * o + 1], used = ranges[4 * o + 2];
        if (used > reserved || first > capacity || reserved > capacity - first) {
            throw std::runtime_error("Vulkan Turbid field produced an invalid owner cell range");
        }
    }
    const auto device_cells = download_all<DeviceTurbidFieldCell>(cells);
    const auto device_bins = download_all<DeviceTurbidFieldBin>(bins);
    const auto device_bounds = download_all<DeviceTurbidFieldBounds>(bounds);
    // Validates the cell metadata, fills `result.cells` and the owner offsets, and rewrites
    // parents to host indices.
    collect_cells(result, device_cells, ranges, owner_count);
    result.classify_invocation_count = state[1];
    result.scan_invocation_count = state[2];
    result.fill_invocation_count = state[3];

    // Leaf statistics and the fallback probe by the host rule, from the
    // device bin weights; the host cells keep zero bins.
    TurbidFieldTopology topology;
    // Each owner contributes six floats to `owner_bounds`: min x, y, z, then max x, y, z.
    for (const auto& b : device_bounds) {
        topology.owner_bounds.insert(topology.owner_bounds.end(), {b.min[0], b.min[1], b.min[2], b.max[0], b.max[1],
                                                                   b.max[2]});
    }
    topology.owner_cell_offsets = result.owner_cell_offsets;
    // The cells are moved into the topology for the leaf scan and moved back afterwards. The scan
    // statistics are read from `topology` after that move.
    topology.cells = std::move(result.cells);
    // `host` walks the owners and their used ranges in the same order as `collect_cells`, so
    // `topology.cells[host]` is the cell for device index d.
    std::size_t host = 0;
    for (std::uint32_t o = 0; o < owner_count; ++o) {
        for (std::uint32_t d = ranges[4 * o]; d < ranges[4 * o] + ranges[4 * o + 2]; ++d, ++host) {
            for (std::uint32_t b = 0; b < turbid_field_bins; ++b) {
                // Device bins are stored `turbid_field_bins` per cell, indexed by device cell
                // index. Only the weight is copied into `weight_sum`.
                topology.cells[host].bins[b].weight_sum = device_bins[std::size_t{d} * turbid_field_bins + b].weight;
            }
        }
    }
    scan_turbid_field_leaves(topology, true);
    // The bins were needed only for the scan and are cleared afterwards, so the result carries
    // cell metadata only.
    for (TurbidFieldCell& cell : topology.cells) cell.bins = {};
    result.cells = std::move(topology.cells);
    result.max_leaf_samples = topology.max_leaf_samples;
    result.ancestor_fallback_count = topology.ancestor_fallback_count;
    result.fallback_probe_position = topology.fallback_probe_position;
    result.fallback_probe_normal = topology.fallback_probe_normal;
    return result;
}

TurbidFieldLookupResult lookup_turbid_field_vulkan(vulkan::VulkanContext& context, const std::string& shader_path,
                                                   const Buffer& cells, const Buffer& bounds, const Buffer& bins,
                                                   std::uint32_t owner_count, std::uint32_t cell_count,
                                                   std::uint32_t owner_index, const float* position,
                                                   const float* direction, TurbidFieldSourceKind kind) {
    // The 16-byte answer holds one float value followed by the matched, fallback and found words,
    // as read back below.
    Buffer answer = vulkan::make_turbid_call_buffer(context, 16);
    const vulkan::TurbidCallKernel kernel(context, shader_path, lookup_kernel);
    const TurbidKernelSet set(context, kernel.row, lookup_kernel, {cells.buffer, bounds.buffer, bins.buffer, answer.buffer});
    // Position goes in words 0 to 2 and direction in words 4 to 6; words 3 and 7 stay zero. Each
    // `memcpy` copies 12 bytes, so `position` and `direction` must each point at three floats.
    std::uint32_t push[12] = {};
    std::memcpy(push, position, 12);
    std::memcpy(push + 4, direction, 12);
    push[8] = owner_count;
    push[9] = cell_count;
    push[10] = static_cast<std::uint32_t>(kind);
    push[11] = owner_index;
    context.immediate_submit([&](VkCommandBuffer cb) {
        set.bind(cb);
        // One workgroup is enough for a single query.
        set.dispatch(cb, push, 1);
    });
    struct {
        float value;
        std::uint32_t matched, fallback, found;
    } out{};
    answer.download(&out, sizeof(out), 0);
    // A zero `found` word means the kernel found no populated ancestor to answer from, and the
    // lookup throws instead of returning a value.
    if (out.found == 0) {
        throw std::invalid_argument("Turbid field lookup has no populated spatial/orientation ancestor");
    }
    return {out.value, out.matched, out.fallback};
}

void assemble_turbid_observation_source_vulkan(
    vulkan::VulkanContext& context, const std::string& shader_path, const Buffer& samples, const Buffer& state_values,
    const Buffer& direct_spectrum, const Buffer& diffuse_spectrum, const Buffer& owner_offsets, const Buffer& cells,
    const Buffer& bounds, const Buffer& bins, Buffer& front, Buffer& back, std::uint32_t sample_count,
    std::uint32_t cell_count, TurbidObservationSourceKind kind, const std::vector<float>& wavelengths,
    const std::vector<float>& emissivity, const std::vector<float>& excitation_wavelengths,
    const std::vector<float>& forward_matrix, const std::vector<float>& backward_matrix) {
    // A source kind of none, no wavelengths, no samples or no cells is refused before any buffer
    // is made.
    if (kind == TurbidObservationSourceKind::none || wavelengths.empty() || sample_count == 0 || cell_count == 0) {
        throw std::invalid_argument("invalid Vulkan Turbid observation source");
    }
    const std::size_t bands = wavelengths.size();
    std::vector<float> first;
    std::vector<float> second;
    // Emissivity is either one value copied to every band or exactly one value per band. For
    // example, one value with 4 bands becomes four copies. The second table gets a single 0 so its
    // buffer is not empty.
    if (kind == TurbidObservationSourceKind::thermal) {
        if (emissivity.size() != 1 && emissivity.size() != bands) {
            throw std::invalid_argument("invalid Vulkan thermal emissivity");
        }
        first = emissivity.size() == 1 ? std::vector<float>(bands, emissivity[0]) : emissivity;
        second.assign(1, 0.0f);
    } else {
        // Both SIF matrices must hold `excitation_wavelengths.size()` × `bands` entries. For
        // example, 2 excitation wavelengths and 4 bands require 8 floats in each.
        const std::size_t entries = excitation_wavelengths.size() * bands;
        if (excitation_wavelengths.empty() || forward_matrix.size() != entries || backward_matrix.size() != entries) {
            throw std::invalid_argument("invalid Vulkan SIF source matrices");
        }
        first = forward_matrix;
        second = backward_matrix;
    }
    // Each table becomes its own host-coherent buffer filled from the vector. The buffers live
    // until this function returns, after the submission.
    const auto table = [&](const std::vector<float>& values) {
        return vulkan::make_turbid_call_buffer(context, values.size() * sizeof(float), values.data());
    };
    const Buffer wavelength_table = table(wavelengths);
    const Buffer first_table = table(first);
    const Buffer second_table = table(second);
    const vulkan::TurbidCallKernel kernel(context, shader_path, source_kernel);
    const TurbidKernelSet set(context, kernel.row, source_kernel,
                              {samples.buffer, state_values.buffer, direct_spectrum.buffer, diffuse_spectrum.buffer,
                               owner_offsets.buffer, cells.buffer, bounds.buffer, bins.buffer, wavelength_table.buffer,
                               first_table.buffer, second_table.buffer, front.buffer, back.buffer});
    // There is one element per cell, bin and band. The product must fit the 32-bit range that the
    // group count is built from.
    const std::uint64_t elements = std::uint64_t{cell_count} * turbid_field_bins * bands;
    if (elements >= (std::uint64_t{1} << 32)) {
        throw std::overflow_error("Vulkan Turbid observation source dispatch overflow");
    }
    // Word 0 is the mode, 1 the source kind, 2 and 3 the sample and cell counts, 4 the band count
    // and 5 the excitation count. Word 6 is the level for mode 1, and word 7 stays zero.
    std::uint32_t push[8] = {0,
                             static_cast<std::uint32_t>(kind),
                             sample_count,
                             cell_count,
                             static_cast<std::uint32_t>(bands),
                             static_cast<std::uint32_t>(excitation_wavelengths.size()),
                             0,
                             0};
    context.immediate_submit([&](VkCommandBuffer cb) {
        set.bind(cb);
        // Mode 0 runs once over all elements. Then mode 1 runs once per level, counting down from
        // `turbid_field_max_depth` - 1 to 0; for example, a maximum depth of 3 gives levels 2, 1,
        // 0. A barrier separates every dispatch.
        set.dispatch(cb, push, groups_over(elements));
        push[0] = 1;
        for (int level = static_cast<int>(turbid_field_max_depth) - 1; level >= 0; --level) {
            push[6] = static_cast<std::uint32_t>(level);
            set.dispatch(cb, push, groups_over(elements));
        }
    });
}

}  // namespace vora::backend
