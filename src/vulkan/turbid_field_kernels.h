/*
 * Declares the assembly result and the three device entry points. Callers keep ownership of every
 * device buffer they pass. Assembly returns host cell metadata with per-owner offsets and counters
 * read from the device status words. Lookup and source assembly only read from, or write into, the
 * buffers given.
 */
#pragma once

// Device kernels of turbid orientation fields: assembly of the cells and
// bins, one point-and-direction lookup, and the spectral observation sources
// of thermal and SIF source fields.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "turbid/state/turbid_field_lookup.h"
#include "turbid/state/turbid_field_storage.h"
#include "vulkan/vulkan_buffer.h"

namespace vora::vulkan {
class VulkanContext;
}

namespace vora::backend {

struct VulkanTurbidFieldAssemblyResult {
    std::vector<TurbidFieldCell> cells;  // bins left zero: the values stay on the device
    // Holds `owner_count` + 1 entries starting at 0; owner o's cells are `cells[offsets[o]]` up to
    // `cells[offsets[o+1]]`.
    std::vector<std::uint64_t> owner_cell_offsets;
    // Word 0 of each owner's device range. Host cell i of owner o sits at device index first + (i
    // − `offsets[o]`).
    std::vector<std::uint32_t> owner_first_cells;
    std::uint32_t cell_capacity = 0;
    // Set from the host leaf scan, as are `ancestor_fallback_count` and the two fallback probe
    // arrays. The probe defaults apply only while the scan has not set them.
    std::uint32_t max_leaf_samples = 0;
    std::uint32_t ancestor_fallback_count = 0;
    // Copied from device status words 1 to 3 after assembly.
    std::uint64_t classify_invocation_count = 0;
    std::uint64_t scan_invocation_count = 0;
    std::uint64_t fill_invocation_count = 0;
    std::array<float, 3> fallback_probe_position{0.0f, 0.0f, 0.0f};
    std::array<float, 3> fallback_probe_normal{0.0f, 0.0f, 1.0f};
    // One per bitonic compare pass. For example, 5 samples pad to 8 and give 6 passes.
    std::uint64_t sort_dispatch_count = 0;
};

// Throws `invalid_argument` on inconsistent owner offsets, an unsatisfiable leaf cap or an
// insufficient budget. Throws `overflow_error` when capacity is too large, and `runtime_error` on
// invalid device output.
VulkanTurbidFieldAssemblyResult assemble_turbid_field_vulkan(
    vulkan::VulkanContext& context, const std::string& shader_path, const vulkan::Buffer& samples,
    const vulkan::Buffer& state_values, const vulkan::Buffer& owner_offsets_buffer, vulkan::Buffer& cells,
    const vulkan::Buffer& bounds, vulkan::Buffer& bins, vulkan::Buffer& owner_ranges,
    const std::vector<std::uint64_t>& owner_offsets, std::uint32_t sample_count, std::uint32_t owner_count,
    std::uint32_t capacity, std::uint32_t leaf_sample_cap, TurbidFieldChannels channels);

// `position` and `direction` are each read as three floats. Throws `invalid_argument` when no
// populated ancestor is found.
TurbidFieldLookupResult lookup_turbid_field_vulkan(vulkan::VulkanContext& context, const std::string& shader_path,
                                                   const vulkan::Buffer& cells, const vulkan::Buffer& bounds,
                                                   const vulkan::Buffer& bins, std::uint32_t owner_count,
                                                   std::uint32_t cell_count, std::uint32_t owner_index,
                                                   const float* position, const float* direction,
                                                   TurbidFieldSourceKind kind);

// Fills `front` and `back` on the device and returns nothing. It accepts thermal emissivity (one
// value or one per band) or SIF forward and backward matrices (excitation count × bands each).
void assemble_turbid_observation_source_vulkan(
    vulkan::VulkanContext& context, const std::string& shader_path, const vulkan::Buffer& samples,
    const vulkan::Buffer& state_values, const vulkan::Buffer& direct_spectrum, const vulkan::Buffer& diffuse_spectrum,
    const vulkan::Buffer& owner_offsets, const vulkan::Buffer& cells, const vulkan::Buffer& bounds,
    const vulkan::Buffer& bins, vulkan::Buffer& front, vulkan::Buffer& back, std::uint32_t sample_count,
    std::uint32_t cell_count, TurbidObservationSourceKind kind, const std::vector<float>& wavelengths,
    const std::vector<float>& emissivity, const std::vector<float>& excitation_wavelengths,
    const std::vector<float>& forward_matrix, const std::vector<float>& backward_matrix);

}  // namespace vora::backend
