/*
 * Reduces a resident turbid state to per-owner moments on the GPU and provides two related manager
 * paths. aggregate_turbid_state_vulkan uploads the requested field codes, dispatches the state
 * kernel over owner-by-field records and unpacks the 32-byte records into aggregates. The pipeline
 * is created lazily into the caller's ComputePipeline. The manager's aggregate_turbid_state
 * gathers the resident buffers for a token and counts each reduction. Diagnostic sampling reads
 * single floats back from the state buffer, and the weighted test builds a one-owner table in host
 * memory and runs it through the same kernel.
 */
#include "vulkan/turbid_state_reduction.h"

#include <cstring>
#include <stdexcept>

#include "turbid/state/resident_turbid_domains.h"
#include "turbid/state/turbid_resident_commits.h"
#include "turbid/state/turbid_state_aggregation.h"
#include "vulkan/turbid_shader_digests.h"
#include "vulkan/turbid_kernels.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::backend {
namespace {

using vulkan::Buffer;
using vulkan::ComputePipeline;
using vulkan::VulkanContext;

constexpr std::uint32_t workgroup_size = 128;

// Mirrors the kernel's output record: eight 4-byte members, and the assert below keeps the host
// stride at 32 bytes.
struct DeviceStateRecord {
    float leaf_area;
    float mean;
    float sunlit_mean;
    float shaded_mean;
    float second_moment;
    std::uint32_t support;
    std::uint32_t converged;
    float p_sun;
};
static_assert(sizeof(DeviceStateRecord) == 32);

const vulkan::TurbidKernelShape state_kernel{"turbid_state", turbid_state_digest, 5, 16, "Vulkan Turbid state: "};

}  // namespace

std::vector<TurbidComponentAggregate> aggregate_turbid_state_vulkan(
    VulkanContext& context, const std::string& shader_path, const Buffer& values, const Buffer& flags,
    const Buffer& owner_offsets, std::uint32_t sample_count, std::uint32_t owner_count,
    const std::vector<TurbidStateField>& fields, ComputePipeline& kernel) {
    // The codes are the enum values in request order, so record k of an owner answers fields[k].
    std::vector<std::uint32_t> codes;
    codes.reserve(fields.size());
    for (const TurbidStateField field : fields) codes.push_back(static_cast<std::uint32_t>(field));
    const std::uint64_t record_count = std::uint64_t{owner_count} * codes.size();
    Buffer code_buffer(context, codes.size() * sizeof(std::uint32_t), vulkan::staging_usage,
                       vulkan::host_coherent_memory, vulkan::host_coherent_memory);
    Buffer output(context, record_count * sizeof(DeviceStateRecord), vulkan::staging_usage,
                  vulkan::host_coherent_memory, vulkan::host_coherent_memory);
    code_buffer.upload(codes.data(), code_buffer.size, 0);
    // Creates the pipeline only on first use; later calls reuse the one stored in kernel.
    if (kernel.pipeline == VK_NULL_HANDLE) {
        vulkan::create_turbid_kernel(context, shader_path, state_kernel, kernel);
    }
    const vulkan::TurbidKernelSet set(
        context, kernel, state_kernel,
        {values.buffer, flags.buffer, owner_offsets.buffer, code_buffer.buffer, output.buffer});
    // Push values are the sample count, owner count, field count and a zero fourth word.
    const std::uint32_t push[4] = {sample_count, owner_count, static_cast<std::uint32_t>(codes.size()), 0};
    context.immediate_submit([&](VkCommandBuffer cb) {
        set.bind(cb);
        // One thread per record, rounded up to whole groups of 128: 3 owners with 2 fields give 6
        // records and 1 group, and 300 records give 3 groups.
        set.dispatch(cb, push, (record_count + workgroup_size - 1) / workgroup_size);
    });
    std::vector<DeviceStateRecord> records(record_count);
    output.download(records.data(), output.size, 0);
    std::vector<TurbidComponentAggregate> aggregates(owner_count);
    for (std::uint32_t g = 0; g < owner_count; ++g) {
        // Owner-level values come from the owner's first record; records are laid out owner-major
        // at g*field_count+k.
        const DeviceStateRecord& first = records[std::uint64_t{g} * codes.size()];
        TurbidComponentAggregate& aggregate = aggregates[g];
        aggregate.leaf_area = first.leaf_area;
        aggregate.support = first.support;
        aggregate.converged = first.converged;
        aggregate.p_sun = first.p_sun;
        for (std::size_t k = 0; k < codes.size(); ++k) {
            const DeviceStateRecord& r = records[std::uint64_t{g} * codes.size() + k];
            TurbidFieldMoments moments;
            moments.field = fields[k];
            moments.moments.mean = r.mean;
            moments.moments.sunlit_mean = r.sunlit_mean;
            moments.moments.shaded_mean = r.shaded_mean;
            moments.moments.second_moment = r.second_moment;
            // Variance is derived on the host from the second moment and the mean.
            moments.moments.variance = turbid_variance(moments.moments.second_moment, moments.moments.mean);
            aggregate.fields.push_back(moments);
        }
    }
    return aggregates;
}

}  // namespace vora::backend

namespace vora::vulkan {

std::vector<backend::TurbidComponentAggregate> VulkanSceneManager::aggregate_turbid_state(
    const turbid::TurbidStateToken& token, const std::vector<backend::TurbidStateField>& fields) {
    // Fields are validated before any buffer lookup; a missing state or owner buffer throws with
    // the messages given here.
    backend::check_turbid_aggregation_fields(fields);
    const auto in = turbid_aggregation_inputs(
        turbid_domains_, turbid_states_, turbid_tables_, token,
        "Resident Vulkan TurbidState has no device buffers. No fallback was performed.",
        "Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    auto aggregates = backend::aggregate_turbid_state_vulkan(
        context_, shader_path("turbid_state.spv"), *in.state.state_values, *in.state.convergence,
        *in.domain.owner_offsets, static_cast<std::uint32_t>(in.resident.sampling.samples.size()),
        static_cast<std::uint32_t>(in.resident.sampling.owners.size()), fields, turbid_state_kernel_);
    // The device records carry no identifiers, so names are filled in from the resident domain
    // afterwards.
    name_turbid_groups(aggregates, in.resident);
    // Counted only after a reduction has succeeded.
    turbid_tables_.state_counters.device_reduction_count += 1;
    return aggregates;
}

TurbidStateSampleDiagnostics VulkanSceneManager::diagnostic_turbid_state_samples(
    const turbid::TurbidStateToken& token, const std::vector<std::uint64_t>& sample_indices,
    const std::vector<backend::TurbidStateField>& fields) const {
    const backend::ResidentTurbidDomains domains(turbid_domains_);
    const backend::OwnedTurbidState& state = turbid_states_.resolve(token, domains);
    const auto entry = turbid_tables_.turbid_state_buffers.find(token.state_id);
    if (entry == turbid_tables_.turbid_state_buffers.end() || !entry->second.state_values) {
        throw std::runtime_error("Resident Vulkan TurbidState has no device buffer. No fallback was performed.");
    }
    const Buffer& table = *entry->second.state_values;
    const std::uint64_t n = state.sample_ids.size();
    // Each element read downloads one float at byte offset index*4, so every requested value costs
    // a separate transfer.
    const auto element = [&table](std::uint64_t index) {
        float value = 0.0f;
        table.download(&value, sizeof(float), index * sizeof(float));
        return value;
    };
    return pick_turbid_state_samples(n, sample_indices, fields, element);
}

// Builds a table of 30 rows of n floats with one owner spanning all n samples. Row 0 is set to
// 0.5, rows 1+temperature and 15+temperature hold the values, row 29 holds the weights, and every
// flag is 3. With n = 4 the table has 120 floats and the weights sit at indices 116 to 119.
backend::TurbidMoments VulkanSceneManager::test_turbid_weighted_reduction(const std::vector<float>& values,
                                                                          const std::vector<float>& weights) {
    backend::check_weighted_turbid_input(values, weights);
    const std::size_t n = values.size();
    std::vector<float> table(30 * n, 0.0f);
    const std::size_t temperature = static_cast<std::size_t>(backend::TurbidStateField::temperature);
    for (std::size_t i = 0; i < n; ++i) {
        table[i] = 0.5f;
        table[(1 + temperature) * n + i] = values[i];
        table[(15 + temperature) * n + i] = values[i];
        table[29 * n + i] = weights[i];
    }
    const std::vector<std::uint32_t> flags(n, 3u);
    const std::uint64_t offsets[2] = {0, n};
    // Each input goes into its own host-coherent buffer of exactly its byte size.
    const auto uploaded = [this](const void* data, std::uint64_t bytes) {
        Buffer buffer(context_, bytes, staging_usage, host_coherent_memory, host_coherent_memory);
        buffer.upload(data, bytes, 0);
        return buffer;
    };
    const Buffer value_buffer = uploaded(table.data(), table.size() * sizeof(float));
    const Buffer flag_buffer = uploaded(flags.data(), flags.size() * sizeof(std::uint32_t));
    const Buffer offset_buffer = uploaded(offsets, sizeof(offsets));
    const auto aggregates = backend::aggregate_turbid_state_vulkan(
        context_, shader_path("turbid_state.spv"), value_buffer, flag_buffer, offset_buffer,
        static_cast<std::uint32_t>(n), 1, {backend::TurbidStateField::temperature}, turbid_state_kernel_);
    // One owner and one field were requested, so the result is that single moment set.
    return aggregates.front().fields.front().moments;
}

}  // namespace vora::vulkan
