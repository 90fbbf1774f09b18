// Leaf processes of the Vulkan scene manager: the physiology solve, the static
// photosynthesis process, SIF finalisation and SIF source assembly. Each call
// validates its request with the shared validator, creates its pipeline on
// first use, and owns its buffers and descriptor pool for the call alone.

#include <cstring>
#include <stdexcept>
#include <vector>

#include "vulkan/leaf_process_pipelines.h"
#include "vulkan/physiology_workspace.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

using BufferList = std::vector<std::unique_ptr<Buffer>>;

// Buffers of one call with the given sizes in 32-bit words, in binding order.
BufferList make_call_buffers(VulkanContext& context, const std::vector<std::uint64_t>& words) {
    // Entries stay in binding order, because bind_call_buffers writes the handles in this same
    // order. A zero-word entry still becomes a one-word buffer.
    BufferList buffers;
    buffers.reserve(words.size());
    for (const std::uint64_t count : words) buffers.push_back(make_leaf_buffer(context, count));
    return buffers;
}

template <typename T>
void upload_span(Buffer& buffer, const RequestSpan<T>& span, std::uint64_t count) {
    // Only 4-byte element types are accepted, so count * 4 is the byte size of count elements.
    static_assert(sizeof(T) == 4);
    buffer.upload(span.data, count * 4, 0);
}

// Bytes widened to one 32-bit word each.
void upload_widened(Buffer& buffer, const RequestSpan<std::uint8_t>& span, std::uint64_t count) {
    // Each byte becomes one 32-bit word so the shader reads one word per flag. For example, bytes
    // {1, 0, 2} become words {1, 0, 2}.
    std::vector<std::uint32_t> words(span.data, span.data + count);
    buffer.upload(words.data(), count * 4, 0);
}

template <typename T>
void download_into(const Buffer& buffer, std::vector<T>& out, std::uint64_t count) {
    // The vector is resized first, so it holds exactly `count` elements to receive the bytes.
    out.resize(count);
    buffer.download(out.data(), count * sizeof(T), 0);
}

void download_flags(const Buffer& buffer, std::vector<std::uint8_t>& out, std::uint64_t count) {
    std::vector<std::uint32_t> words(count);
    buffer.download(words.data(), count * 4, 0);
    out.resize(count);
    // Any non-zero word becomes 1, so the returned flags are always 0 or 1.
    for (std::uint64_t i = 0; i < count; ++i) out[i] = words[i] != 0 ? 1 : 0;
}

VkDescriptorSet bind_call_buffers(VulkanContext& context, CallDescriptorPool& pool, const ComputePipeline& row,
                                  const BufferList& buffers, const char* label) {
    // The set comes from the call's own pool, so it lives only as long as that pool.
    const VkDescriptorSet set = pool.allocate(row.set_layout, label);
    std::vector<VkBuffer> handles;
    // Binding k receives buffers[k], in the order make_call_buffers produced them.
    for (const auto& buffer : buffers) handles.push_back(buffer->buffer);
    write_descriptor_set(context, set, nullptr, handles);
    return set;
}

}  // namespace

backend::PhysiologyResult VulkanSceneManager::solve_physiology(const backend::PhysiologyRequestView& view) {
    // Validation runs before the pipeline is built, so a rejected request never triggers pipeline
    // creation.
    backend::validate_physiology_request(view);
    if (leaf_pipelines_.physiology.pipeline == VK_NULL_HANDLE) create_physiology_pipeline();
    if (view.n_bands < 1) throw std::invalid_argument("n_bands must be positive");
    if (view.n_elements < 1) throw std::invalid_argument("n_elements must be positive");
    const std::uint64_t n = static_cast<std::uint64_t>(view.n_elements);
    // The APAR field holds one value per element per band, for example 100 elements × 50 bands =
    // 5000 words.
    const std::uint64_t apar = checked_product({n, static_cast<std::uint64_t>(view.n_bands)}, "APAR");
    // The workspace is built for the physiology row and these sizes, and execute returns the
    // result.
    PhysiologyVulkanWorkspace workspace(context_, leaf_pipelines_.physiology, n, apar);
    return workspace.execute(view);
}

backend::PhotosynthesisProcessResult VulkanSceneManager::execute_photosynthesis_process_static(
    const backend::PhotosynthesisProcessRequestView& view) {
    backend::validate_photosynthesis_static_request(view);
    if (leaf_pipelines_.photosynthesis.pipeline == VK_NULL_HANDLE) create_photosynthesis_process_pipeline();
    if (view.n_elements < 1) throw std::invalid_argument("photosynthesis n_elements must be positive");
    if (view.n_bands < 1) throw std::invalid_argument("photosynthesis n_bands must be positive");
    if (view.n_materials < 1) throw std::invalid_argument("photosynthesis n_materials must be positive");
    const std::uint64_t n = static_cast<std::uint64_t>(view.n_elements);
    const std::uint64_t b = static_cast<std::uint64_t>(view.n_bands);
    const std::uint64_t m = static_cast<std::uint64_t>(view.n_materials);
    const std::uint64_t spectrum = checked_product({n, b}, "photosynthesis spectrum");

    // The first 15 bindings are three n×b spectra, b wavelengths, per-element inputs n and
    // per-material inputs m. The list is then padded to 30 entries of n, for the 14 outputs and
    // the shaded temperature. For example, n = 100, b = 50, m = 4 gives 5000, 5000, 5000, 50, 100,
    // 100, 4, ….
    std::vector<std::uint64_t> words = {spectrum, spectrum, spectrum, b, n, n, m, m, n, m, m, m, m, m, m};
    words.resize(30, n);
    const BufferList buffers = make_call_buffers(context_, words);
    upload_span(*buffers[0], view.absorbed_top, spectrum);
    upload_span(*buffers[1], view.absorbed_bottom, spectrum);
    upload_span(*buffers[2], view.absorbed_direct, spectrum);
    upload_span(*buffers[3], view.wavelengths, b);
    upload_span(*buffers[4], view.sunlit_fraction, n);
    upload_span(*buffers[5], view.material_ids, n);
    // Material flags arrive as bytes and are widened to words.
    upload_widened(*buffers[6], view.material_active, m);
    upload_widened(*buffers[7], view.material_fluorescent, m);
    upload_span(*buffers[8], view.element_temperature, n);
    const RequestSpan<float>* parameters[] = {&view.vcmax25,          &view.jmax25,
                                              &view.rd25,             &view.ball_berry_slope,
                                              &view.ball_berry_intercept, &view.quantum_yield};
    // The six material parameters fill bindings 9 to 14 in array order, so their order must match
    // the shader's bindings.
    for (std::size_t k = 0; k < 6; ++k) upload_span(*buffers[9 + k], *parameters[k], m);
    // Bindings 15 to 28 are outputs, zeroed so they never start from earlier memory contents.
    for (std::size_t k = 15; k <= 28; ++k) clear_leaf_buffer(*buffers[k], n);
    // Binding 29 is an input even though it sits after the output bindings.
    upload_span(*buffers[29], view.element_temperature_shaded, n);

    // The pool is sized for 30 bindings, matching the photosynthesis shape.
    CallDescriptorPool pool(context_, {false, 30, 0}, "photosynthesis process");
    const VkDescriptorSet set =
        bind_call_buffers(context_, pool, leaf_pipelines_.photosynthesis, buffers, "photosynthesis process");
    struct {
        std::int32_t n_elements, n_bands, max_iterations;
        float tolerance, co2, relative_humidity;
    } push{view.n_elements, view.n_bands, view.max_iterations, view.tolerance, view.co2, view.relative_humidity};
    // Three int32 values and three floats make 24 bytes, which must equal the push size the
    // photosynthesis pipeline layout was created with.
    static_assert(sizeof(push) == 24);
    // One invocation runs per element.
    submit_element_dispatch(context_, leaf_pipelines_.photosynthesis, set, &push, sizeof(push), n);

    backend::PhotosynthesisProcessResult result;
    download_into(*buffers[15], result.temperature, n);
    download_into(*buffers[16], result.an, n);
    download_into(*buffers[17], result.gs, n);
    download_into(*buffers[18], result.phi_f, n);
    download_into(*buffers[19], result.apar, n);
    // The mask and convergence flags come back as words and are reduced to 0 or 1 bytes.
    download_flags(*buffers[20], result.active_mask, n);
    download_flags(*buffers[21], result.converged, n);
    download_into(*buffers[22], result.temperature_sunlit, n);
    download_into(*buffers[23], result.temperature_shaded, n);
    download_into(*buffers[24], result.sunlit_fraction, n);
    download_into(*buffers[25], result.apar_sunlit, n);
    download_into(*buffers[26], result.apar_shaded, n);
    download_into(*buffers[27], result.an_sunlit, n);
    download_into(*buffers[28], result.an_shaded, n);
    result.identity = make_identity(NativeBackend::vulkan, NativeWorkflow::photosynthesis_process_static,
                                    executors::vulkan_photosynthesis_process_static);
    return result;
}

backend::SifProcessResult VulkanSceneManager::finalize_sif_process(const backend::SifProcessRequestView& view) {
    backend::validate_sif_process_request(view);
    if (leaf_pipelines_.sif_process.pipeline == VK_NULL_HANDLE) create_sif_process_pipeline();
    if (view.n_elements < 1) throw std::invalid_argument("SIF n_elements must be positive");
    if (view.n_bands < 1) throw std::invalid_argument("SIF n_bands must be positive");
    const std::uint64_t n = static_cast<std::uint64_t>(view.n_elements);
    const std::uint64_t spectrum =
        checked_product({n, static_cast<std::uint64_t>(view.n_bands)}, "SIF process spectrum");
    // The selected bands must be a non-empty subset count, from 1 up to n_bands.
    if (view.n_selected_bands < 1 || view.n_selected_bands > view.n_bands) {
        throw std::invalid_argument("SIF selected-band count must be in [1, n_bands]");
    }
    const std::uint64_t k = static_cast<std::uint64_t>(view.n_selected_bands);
    const std::uint64_t selected = checked_product({n, k}, "SIF selected spectrum");
    if (view.n_materials < 1) throw std::invalid_argument("SIF n_materials must be positive");
    const std::uint64_t m = static_cast<std::uint64_t>(view.n_materials);
    // The same flag chooses between uploading per-element yields and zeroing binding 5, and it is
    // passed to the shader as the fourth push word.
    const bool element_yields = backend::has_element_phi_f(view);

    // The bindings are two n×b spectra, material ids n, material yields m, k band indices, element
    // yields n, the output yield n and two n×k selected spectra. For example, n = 10, b = 20, k =
    // 3 gives 200, 200, 10, m, 3, 10, 10, 30, 30.
    const BufferList buffers = make_call_buffers(context_, {spectrum, spectrum, n, m, k, n, n, selected, selected});
    upload_span(*buffers[0], view.absorbed_top, spectrum);
    upload_span(*buffers[1], view.absorbed_bottom, spectrum);
    upload_span(*buffers[2], view.material_ids, n);
    upload_span(*buffers[3], view.material_phi_f, m);
    upload_span(*buffers[4], view.selected_band_indices, k);
    if (element_yields) {
        upload_span(*buffers[5], view.element_phi_f, n);
    } else {
        // Without element yields the buffer is zeroed, and push word 3 is 0.
        clear_leaf_buffer(*buffers[5], n);
    }
    // The three output bindings start at zero.
    clear_leaf_buffer(*buffers[6], n);
    clear_leaf_buffer(*buffers[7], selected);
    clear_leaf_buffer(*buffers[8], selected);

    CallDescriptorPool pool(context_, {false, 9, 0}, "SIF process");
    const VkDescriptorSet set = bind_call_buffers(context_, pool, leaf_pipelines_.sif_process, buffers, "SIF process");
    // Four int32 values make 16 bytes, matching the SIF process push size.
    const std::int32_t push[4] = {view.n_elements, view.n_bands, view.n_selected_bands, element_yields ? 1 : 0};
    submit_element_dispatch(context_, leaf_pipelines_.sif_process, set, push, sizeof(push), n);

    backend::SifProcessResult result;
    download_into(*buffers[6], result.phi_f, n);
    download_into(*buffers[7], result.absorbed_top, selected);
    download_into(*buffers[8], result.absorbed_bottom, selected);
    result.identity = make_identity(NativeBackend::vulkan, NativeWorkflow::sif_process_finalization,
                                    executors::vulkan_sif_process_finalization);
    return result;
}

backend::SifSourceAssemblyResult VulkanSceneManager::assemble_sif_source(
    const backend::SifSourceAssemblyRequestView& view) {
    backend::validate_sif_source_assembly_request(view);
    if (leaf_pipelines_.sif_assembly.pipeline == VK_NULL_HANDLE) create_sif_source_assembly_pipeline();
    if (view.n_instances < 1) throw std::invalid_argument("n_instances must be positive");
    if (view.cell_stride < 1) throw std::invalid_argument("SIF cell_stride must be positive");
    if (view.theta_bins < 1 || view.phi_bins < 1) {
        throw std::invalid_argument("SIF orientation dimensions must be positive");
    }
    const std::uint64_t o = checked_product(
        {static_cast<std::uint64_t>(view.theta_bins), static_cast<std::uint64_t>(view.phi_bins)}, "SIF orientation");
    if (view.n_bands < 1) throw std::invalid_argument("n_bands must be positive");
    const std::uint64_t i = static_cast<std::uint64_t>(view.n_instances);
    const std::uint64_t c = static_cast<std::uint64_t>(view.cell_stride);
    const std::uint64_t b = static_cast<std::uint64_t>(view.n_bands);
    const std::uint64_t s = static_cast<std::uint64_t>(view.n_samples);
    // The joint field is instances × cells × orientations × bands. For example, i = 2, c = 8, o =
    // 2×3 = 6, b = 4 gives 384 words.
    const std::uint64_t joint = checked_product({i, c, o, b}, "SIF joint field");
    // The shader indexes every field with 32-bit words.
    check_native_index(joint, "SIF joint field");
    // The spatial and orientation sizes leave out a factor of at least 1 from the joint product,
    // so they never exceed the joint size just checked. In the example they are 64 and 48.
    const std::uint64_t spatial = i * c * b;
    const std::uint64_t orientation = i * o * b;

    // Bindings 0 to 7 are inputs sized from samples s and instances i. Bindings 8 to 17 are fields
    // and counts that the passes accumulate into.
    const BufferList buffers = make_call_buffers(
        context_, {3 * s, 3 * s, s, 3 * i, b * s, b * s, 3 * i, 3 * i, spatial, orientation, joint, joint, i * b,
                   i * b, i * c, i * o, i * c * o, i});
    upload_span(*buffers[0], view.positions, 3 * s);
    upload_span(*buffers[1], view.normals, 3 * s);
    upload_span(*buffers[2], view.instance_ids, s);
    upload_span(*buffers[3], view.grid_dims, 3 * i);
    upload_span(*buffers[4], view.source_band_major, b * s);
    upload_span(*buffers[5], view.direct_source_band_major, b * s);
    upload_span(*buffers[6], view.bounds_min, 3 * i);
    upload_span(*buffers[7], view.bounds_max, 3 * i);
    // Clearing uses the buffer's real size, so a zero-word entry such as s = 0 still has its
    // single word zeroed.
    for (std::size_t k = 8; k < 18; ++k) clear_leaf_buffer(*buffers[k], buffers[k]->size / 4);

    // The pool is sized for 18 bindings, matching the assembly shape.
    CallDescriptorPool pool(context_, {false, 18, 0}, "SIF assembly");
    const VkDescriptorSet set = bind_call_buffers(context_, pool, leaf_pipelines_.sif_assembly, buffers, "SIF assembly");
    const ComputePipeline& row = leaf_pipelines_.sif_assembly;
    // Accumulation, instance totals, then the three means.
    const std::uint32_t passes[5] = {0, 4, 1, 2, 3};
    const std::uint64_t counts[5] = {s, i * b, spatial, orientation, joint};
    context_.immediate_submit([&](VkCommandBuffer command_buffer) {
        bind_compute(context_, command_buffer, row.pipeline);
        vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, row.pipeline_layout, 0, 1, &set, 0,
                                nullptr);
        for (std::uint32_t k = 0; k < 5; ++k) {
            // The pass id leads the block, followed by six sizes: 7 × 4 = 28 bytes, the assembly
            // push size.
            const std::int32_t push[7] = {static_cast<std::int32_t>(passes[k]), view.n_instances, view.n_samples,
                                          view.n_bands, view.cell_stride, view.theta_bins, view.phi_bins};
            vkCmdPushConstants(command_buffer, row.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push),
                               push);
            const DispatchGrid grid = dispatch_grid((counts[k] + 127) / 128);
            // The dispatch is skipped when the grid comes out empty, as for a pass whose count is
            // 0.
            if (grid.x > 0) vkCmdDispatch(command_buffer, grid.x, grid.y, 1);
            // A barrier between passes lets each pass read what the previous one wrote. After the
            // last pass only the host-read barrier follows.
            if (k < 4) record_compute_barrier(command_buffer);
        }
        record_host_read_barrier(command_buffer);
    });

    backend::SifSourceAssemblyResult result;
    download_into(*buffers[8], result.spatial_field, spatial);
    download_into(*buffers[9], result.orientation_field, orientation);
    download_into(*buffers[10], result.joint_field, joint);
    download_into(*buffers[11], result.direct_joint_field, joint);
    // Bindings 14 to 16 hold the per-cell sample counts of the three fields.
    download_into(*buffers[14], result.spatial_counts, i * c);
    download_into(*buffers[15], result.orientation_counts, i * o);
    download_into(*buffers[16], result.joint_counts, i * c * o);
    result.identity = make_identity(NativeBackend::vulkan, NativeWorkflow::sif_source_assembly,
                                    executors::vulkan_sif_source_assembly);
    return result;
}

}  // namespace vora::vulkan
