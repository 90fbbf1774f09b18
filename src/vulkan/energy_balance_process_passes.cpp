/*
 * Runs a per-element energy-balance compute pass for a fixed number of elements, one leaf buffer
 * per storage binding. The constructor uploads the active flags and five coefficient arrays once,
 * clears the output bindings 9 to 14 and writes one descriptor set, which the object keeps
 * together with its pool. Each run then uploads the per-call temperatures and absorbed fluxes into
 * bindings 1 to 3, dispatches once and reads the outputs back. Because the set and the constant
 * inputs persist, run can be called repeatedly on the same object.
 */
#include "vulkan/energy_balance_process_passes.h"

#include <stdexcept>

#include "vulkan/leaf_process_pipelines.h"
#include "vulkan/vulkan_context.h"

namespace vora::vulkan {

// buffers_[k] is bound at binding k: 0 holds the active flags, 1 to 3 the per-call inputs, 4 to 8
// the coefficients and 9 to 14 the outputs. The view's spans must each hold at least n_elements
// values.
EnergyBalanceProcessPasses::EnergyBalanceProcessPasses(VulkanContext& context, const ComputePipeline& pipeline,
                                                       const backend::EnergyBalanceProcessRequestView& view)
    : context_(context), pipeline_(pipeline), view_(view) {
    if (view.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    n_ = static_cast<std::uint64_t>(view.n_elements);
    for (auto& buffer : buffers_) buffer = make_leaf_buffer(context, n_);
    // The flags are copied into a uint32 vector so that the upload below reads exactly n 4-byte
    // words.
    const std::vector<std::uint32_t> active(view.active.data, view.active.data + n_);
    buffers_[0]->upload(active.data(), n_ * 4, 0);
    const RequestSpan<float>* coefficients[] = {&view.emissivity, &view.sidedness, &view.sensible_derivative,
                                                &view.latent_coefficient, &view.ground_heat};
    // Coefficient k goes to binding 4 + k, following the array's order: emissivity at binding 4 up
    // to ground_heat at binding 8.
    for (std::size_t k = 0; k < 5; ++k) buffers_[4 + k]->upload(coefficients[k]->data, n_ * 4, 0);
    for (std::size_t k = 9; k < 15; ++k) clear_leaf_buffer(*buffers_[k], n_);
    pool_ = std::make_unique<CallDescriptorPool>(context, PipelineLayoutShape{false, 15, 0}, "energy balance process");
    set_ = pool_->allocate(pipeline.set_layout, "energy balance process");
    std::vector<VkBuffer> handles;
    for (const auto& buffer : buffers_) handles.push_back(buffer->buffer);
    write_descriptor_set(context, set_, nullptr, handles);
}

physiology::EnergyBalanceElementResult EnergyBalanceProcessPasses::run(const std::vector<float>& temperatures,
                                                                       const std::vector<float>& absorbed_shortwave,
                                                                       const std::vector<float>& absorbed_longwave,
                                                                       bool solve) {
    if (temperatures.size() != n_ || absorbed_shortwave.size() != n_ || absorbed_longwave.size() != n_) {
        throw std::invalid_argument("energy balance element inputs must have n_elements entries");
    }
    buffers_[1]->upload(temperatures.data(), n_ * 4, 0);
    // Absorbed shortwave is uploaded only when it differs from the last upload. The comparison
    // costs one host pass over n values, which saves a buffer write when only temperatures or
    // longwave change between runs.
    if (absorbed_shortwave != uploaded_shortwave_) {
        buffers_[2]->upload(absorbed_shortwave.data(), n_ * 4, 0);
        uploaded_shortwave_ = absorbed_shortwave;
    }
    buffers_[3]->upload(absorbed_longwave.data(), n_ * 4, 0);
    struct {
        std::int32_t n_elements, newton_max_iterations;
        float newton_tolerance, air_temperature, vapor_pressure;
    } push{view_.n_elements, solve ? view_.newton_max_iterations : 0, view_.newton_tolerance, view_.air_temperature,
           view_.vapor_pressure};
    static_assert(sizeof(push) == 20);
    submit_element_dispatch(context_, pipeline_, set_, &push, sizeof(push), n_);

    physiology::EnergyBalanceElementResult result;
    const auto read = [&](std::size_t binding, ElementVector<float>& out) {
        out.resize(n_);
        buffers_[binding]->download(out.data(), n_ * 4, 0);
    };
    read(9, result.temperature);
    if (!solve) {
        read(10, result.net_radiation);
        read(11, result.sensible_heat);
        read(12, result.latent_heat);
        read(13, result.emitted_longwave);
    }
    std::vector<std::uint32_t> flags(n_);
    buffers_[14]->download(flags.data(), n_ * 4, 0);
    result.converged.resize(n_);
    // Flags are normalised to 0 or 1, whatever nonzero value the shader stored.
    for (std::uint64_t i = 0; i < n_; ++i) result.converged[i] = flags[i] != 0 ? 1 : 0;
    return result;
}

}  // namespace vora::vulkan
