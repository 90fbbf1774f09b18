/*
 * Runs the physiology compute shader over one fixed element count, with buffers and a descriptor
 * set made once in the constructor. execute checks the request's shape against that count and
 * uploads apar and temperature on every call. The parameter spans, plus the microclimate spans
 * when the energy balance is on, are uploaded only when they differ from a host copy of the last
 * upload. The shader is then dispatched and its outputs are read back. The first upload fixes the
 * energy-balance mode, and a later request in the other mode is refused.
 */
#include "vulkan/physiology_workspace.h"

#include <cstring>
#include <stdexcept>

#include "vulkan/leaf_process_pipelines.h"
#include "vulkan/vulkan_context.h"

namespace vora::vulkan {
namespace {

constexpr std::uint32_t binding_apar = 0;
constexpr std::uint32_t binding_temperature = 1;
// Span k of static_spans (k below 8) goes to binding first_parameter + k, so co2 lands on 2 and
// quantum_yield on 9; bindings 10-13 are outputs read back in execute.
constexpr std::uint32_t first_parameter = 2;        // co2 .. quantum_yield: 2-9
constexpr std::uint32_t binding_converged = 14;
constexpr std::uint32_t binding_shortwave = 15;
constexpr std::uint32_t binding_longwave = 16;
// Span k of 8 and above goes to first_microclimate + (k - 8): for example span 10, pressure, lands
// on binding 19.
constexpr std::uint32_t first_microclimate = 17;    // air_temperature .. stomata_sides: 17-24
constexpr std::uint32_t binding_leaf_temperature = 25;

// Copied as raw bytes into the push range, so the field order and the 24-byte size are exactly
// what the shader receives.
struct PhysiologyPush {
    std::int32_t n_elements;
    std::int32_t n_bands;
    std::int32_t max_iterations;
    float tolerance;
    std::uint32_t dynamic_energy_balance;
    std::uint32_t solve_temperature;
};
static_assert(sizeof(PhysiologyPush) == 24);

// Bindings 2-9, then 17-24 (the energy-balance spans, null without it).
std::array<const RequestSpan<float>*, 16> static_spans(const backend::PhysiologyRequestView& v) {
    // The order is the binding map: upload_static_inputs sends entry k to a binding by its index,
    // so reordering these moves data to the wrong binding.
    return {&v.co2,        &v.relative_humidity, &v.vcmax25,  &v.jmax25,         &v.rd25,
            &v.ball_berry_slope, &v.ball_berry_intercept, &v.quantum_yield, &v.air_temperature,
            &v.vapor_pressure,   &v.pressure,   &v.wind,     &v.emissivity,       &v.sidedness,
            &v.leaf_width,       &v.stomata_sides};
}

}  // namespace

PhysiologyVulkanWorkspace::PhysiologyVulkanWorkspace(VulkanContext& context, const ComputePipeline& pipeline,
                                                     std::uint64_t elements, std::uint64_t apar_values)
    : context_(context), pipeline_(pipeline), elements_(elements), apar_values_(apar_values) {
    // Every binding holds `elements` values except apar, which holds apar_values (elements times
    // bands).
    for (std::size_t b = 0; b < binding_count; ++b) {
        buffers_[b] = make_leaf_buffer(context, b == binding_apar ? apar_values : elements);
    }
    pool_ = std::make_unique<CallDescriptorPool>(context, PipelineLayoutShape{false, binding_count, 0},
                                                 "physiology workspace");
    set_ = pool_->allocate(pipeline.set_layout, "physiology workspace");
    std::vector<VkBuffer> handles;
    for (const auto& buffer : buffers_) handles.push_back(buffer->buffer);
    // Handles are listed in binding order, so buffers_[b] becomes binding b of the set.
    write_descriptor_set(context, set_, nullptr, handles);
}

PhysiologyVulkanWorkspace::~PhysiologyVulkanWorkspace() = default;

void PhysiologyVulkanWorkspace::upload_static_inputs(const backend::PhysiologyRequestView& view) {
    const std::uint64_t n = elements_;
    const bool energy = view.dynamic_energy_balance;
    // The microclimate spans are read only with the leaf energy balance.
    const std::size_t used = energy ? 16 : 8;
    const auto spans = static_spans(view);
    // A stored copy of a different length (8n against 16n) never matches and forces a full upload.
    if (static_inputs_uploaded_ && uploaded_static_.size() == used * n) {
        bool same = true;
        for (std::size_t k = 0; k < used && same; ++k) {
            // Compares bit patterns: an identical NaN counts as unchanged, while 0.0 against -0.0
            // triggers a re-upload.
            same = std::memcmp(spans[k]->data, uploaded_static_.data() + k * n, n * sizeof(float)) == 0;
        }
        if (same) return;
    }
    std::vector<float> values(used * n);
    for (std::size_t k = 0; k < used; ++k) {
        std::memcpy(values.data() + k * n, spans[k]->data, n * sizeof(float));
        // Example: k = 3 (jmax25) goes to binding 5, and k = 15 (stomata_sides) goes to binding
        // 24.
        const std::uint32_t binding = k < 8 ? first_parameter + k : first_microclimate + (k - 8);
        buffers_[binding]->upload(spans[k]->data, n * sizeof(float), 0);
    }
    uploaded_static_ = std::move(values);
    static_inputs_uploaded_ = true;
    energy_balance_mode_ = energy;
    // Counts only real uploads; an execute with unchanged spans returns early above without
    // counting.
    ++static_uploads_;
}

backend::PhysiologyResult PhysiologyVulkanWorkspace::execute(const backend::PhysiologyRequestView& view) {
    backend::validate_physiology_request(view);
    // Checked before the cast so that a negative count cannot wrap to a huge unsigned value.
    if (view.n_elements < 1) throw std::invalid_argument("n_elements must be positive");
    const std::uint64_t n = static_cast<std::uint64_t>(view.n_elements);
    if (n != elements_) throw std::invalid_argument("physiology workspace shape does not match request");
    if (view.n_bands < 1) throw std::invalid_argument("n_bands must be positive");
    // The APAR buffer must hold exactly n times n_bands values: 100 elements with 3 bands need a
    // workspace built with 300.
    if (checked_product({n, static_cast<std::uint64_t>(view.n_bands)}, "APAR") != apar_values_) {
        throw std::invalid_argument("physiology workspace shape does not match request");
    }
    // After the first upload the microclimate bindings and the stored copy reflect one mode, so
    // switching modes is refused rather than mixed.
    if (static_inputs_uploaded_ && view.dynamic_energy_balance != energy_balance_mode_) {
        throw std::invalid_argument("physiology workspace cannot change energy-balance mode");
    }
    buffers_[binding_apar]->upload(view.apar.data, apar_values_ * sizeof(float), 0);
    buffers_[binding_temperature]->upload(view.temperature.data, n * sizeof(float), 0);
    upload_static_inputs(view);
    // Without the leaf energy balance the shader reads neither absorbed term.
    if (view.dynamic_energy_balance) {
        buffers_[binding_shortwave]->upload(view.absorbed_shortwave.data, n * sizeof(float), 0);
        buffers_[binding_longwave]->upload(view.absorbed_longwave.data, n * sizeof(float), 0);
    }
    // Every invocation writes each output read back below, so none is cleared.

    const PhysiologyPush push{view.n_elements,  view.n_bands, view.max_iterations, view.tolerance,
                              view.dynamic_energy_balance ? 1u : 0u, view.solve_leaf_temperature ? 1u : 0u};
    submit_element_dispatch(context_, pipeline_, set_, &push, sizeof(push), n);

    backend::PhysiologyResult result;
    std::vector<std::uint32_t> flags(n);
    // Convergence flags are 4-byte words on the device and are narrowed to 0 or 1 on the host.
    buffers_[binding_converged]->download(flags.data(), n * 4, 0);
    result.converged.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) result.converged[i] = flags[i] != 0 ? 1 : 0;
    const auto read = [&](std::uint32_t binding, ElementVector<float>& out) {
        out.resize(n);
        buffers_[binding]->download(out.data(), n * sizeof(float), 0);
    };
    // Leaf temperature is read with the energy balance even when view.download is off.
    if (view.dynamic_energy_balance) read(binding_leaf_temperature, result.temperature);
    if (view.download) {
        read(10, result.an);
        read(11, result.gs);
        read(12, result.ci);
        read(13, result.phi_f);
        if (view.dynamic_energy_balance) {
            // Bindings 26-28 hold the energy-balance terms and are read only in that mode.
            read(26, result.net_radiation);
            read(27, result.sensible_heat);
            read(28, result.latent_heat);
        }
    }
    result.identity =
        make_identity(NativeBackend::vulkan, NativeWorkflow::physiology_solver, executors::vulkan_physiology_solver);
    return result;
}

}  // namespace vora::vulkan
