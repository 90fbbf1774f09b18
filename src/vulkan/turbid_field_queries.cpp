// Device reads of the Vulkan manager's resident turbid fields.

#include <stdexcept>

#include "turbid/state/resident_turbid_domains.h"
#include "vulkan/turbid_field_kernels.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

// Accepts a field only when it has both cells and bins buffers. The bounds buffer is not checked
// here.
const TurbidFieldBuffers& resident_field(const TurbidResidentTables& tables, std::uint64_t field_id) {
    const auto entry = tables.turbid_field_buffers.find(field_id);
    if (entry == tables.turbid_field_buffers.end() || !entry->second.cells || !entry->second.bins) {
        throw std::runtime_error("Resident Vulkan TurbidField has no device buffers. No fallback was performed.");
    }
    return entry->second;
}

}  // namespace

backend::TurbidFieldLookupResult VulkanSceneManager::lookup_turbid_field(const backend::TurbidFieldToken& token,
                                                                         std::uint32_t owner_index,
                                                                         const float* position,
                                                                         const float* direction,
                                                                         backend::TurbidFieldSourceKind kind) {
    // The token is resolved against the current domains and states before the resident table is
    // read.
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    turbid_fields_.resolve(token, domains, turbid_states_);
    const TurbidFieldBuffers& entry = resident_field(turbid_tables_, token.field_id);
    const backend::TurbidFieldLookupResult result = backend::lookup_turbid_field_vulkan(
        context_, shader_path("turbid_field_lookup.spv"), *entry.cells, *entry.bounds, *entry.bins, entry.owner_count,
        entry.cell_count, owner_index, position, direction, kind);
    // The counter is incremented only after the device lookup returns, so a throwing lookup is not
    // counted.
    turbid_tables_.field_counters.device_lookup_count += 1;
    return result;
}

TurbidFieldSpectra VulkanSceneManager::diagnostic_turbid_field_spectra(
    const backend::TurbidFieldToken& token) const {
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    turbid_fields_.resolve(token, domains, turbid_states_);
    const auto found = turbid_tables_.turbid_field_buffers.find(token.field_id);
    if (found == turbid_tables_.turbid_field_buffers.end() || !found->second.front_source ||
        !found->second.back_source || found->second.band_count == 0) {
        throw std::runtime_error(
            "Resident Vulkan TurbidField has no spectral source buffers. No fallback was performed.");
    }
    const TurbidFieldBuffers& entry = found->second;
    // Each side holds bands × cells × 32 floats. For example, 4 bands and 10 cells give 1280
    // floats per side.
    const std::uint64_t count = std::uint64_t{entry.band_count} * entry.cell_count * 32;
    TurbidFieldSpectra spectra{std::vector<float>(count), std::vector<float>(count)};
    entry.front_source->download(spectra.front.data(), count * sizeof(float), 0);
    entry.back_source->download(spectra.back.data(), count * sizeof(float), 0);
    return spectra;
}

double VulkanSceneManager::turbid_field_integrated_source(const backend::TurbidFieldToken& token) const {
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    turbid_fields_.resolve(token, domains, turbid_states_);
    const TurbidFieldBuffers& entry = resident_field(turbid_tables_, token.field_id);
    double sum = 0.0;
    // Each owner adds the 32 bins of its root cell; `at()` throws if `owner_root_cells` is shorter
    // than `owner_count`.
    for (std::uint32_t o = 0; o < entry.owner_count; ++o) {
        DeviceTurbidFieldBin bins[32];
        // The byte offset is the root cell index times the size of 32 bins, so bins are stored 32
        // per cell in cell order.
        entry.bins->download(bins, sizeof(bins), std::uint64_t{entry.owner_root_cells.at(o)} * sizeof(bins));
        for (const DeviceTurbidFieldBin& bin : bins) {
            // Weight times source mean is summed in double precision across every owner's root
            // bins.
            sum += static_cast<double>(bin.weight) * static_cast<double>(bin.source_mean);
        }
    }
    return sum;
}

}  // namespace vora::vulkan
