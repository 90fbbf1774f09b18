/*
 * Builds Vulkan ray-tracing acceleration structures and owns their handles. One path makes a
 * single structure from one geometry. The other packs many bottom levels into one shared storage
 * buffer and builds them in scratch-limited batches with one command submission. Sizes come from
 * the driver, buffers are created next, then handles, then the build commands, and only after that
 * submission are device addresses queried. Two helpers apply a row-major 3x4 instance transform to
 * points and derive the matching normal matrix.
 */
#include "vulkan/acceleration_structure.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "physics/instance_transform.h"
#include "physics/surface_hit.h"
#include "vulkan/vulkan_context.h"

namespace vora::vulkan {

// Exchanging with nulls leaves the source unable to destroy the handle it gave away.
AccelerationStructure::AccelerationStructure(AccelerationStructure&& other) noexcept
    : context(std::exchange(other.context, nullptr)),
      buffer(std::move(other.buffer)),
      handle(std::exchange(other.handle, VK_NULL_HANDLE)),
      device_address(std::exchange(other.device_address, 0)) {}

// The self-check matters: without it, release would destroy the very handle about to be taken
// over.
AccelerationStructure& AccelerationStructure::operator=(AccelerationStructure&& other) noexcept {
    if (this != &other) {
        release();
        context = std::exchange(other.context, nullptr);
        buffer = std::move(other.buffer);
        handle = std::exchange(other.handle, VK_NULL_HANDLE);
        device_address = std::exchange(other.device_address, 0);
    }
    return *this;
}

// A structure without a context, or a pooled one never created, destroys nothing. Resetting every
// member makes a second call a no-op.
void AccelerationStructure::release() {
    if (context != nullptr && handle != VK_NULL_HANDLE) {
        context->vkDestroyAccelerationStructureKHR(context->device, handle, nullptr);
    }
    handle = VK_NULL_HANDLE;
    device_address = 0;
    // The handle is destroyed first because the structure lives in this buffer's memory.
    buffer.release();
    context = nullptr;
}

// The geometry is referenced by pointer from the build info, so the caller's object must stay
// valid for the whole call.
AccelerationStructure build_acceleration_structure(VulkanContext& context, VkAccelerationStructureTypeKHR type,
                                                   const VkAccelerationStructureGeometryKHR& geometry,
                                                   std::uint32_t primitive_count, const char* label) {
    VkAccelerationStructureBuildGeometryInfoKHR build{
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    build.type = type;
    build.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    build.geometryCount = 1;
    build.pGeometries = &geometry;
    VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    // primitive_count acts as the maximum the sizes must hold. The later build uses the same
    // count.
    context.vkGetAccelerationStructureBuildSizesKHR(context.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR,
                                                    &build, &primitive_count, &sizes);

    AccelerationStructure structure;
    structure.context = &context;
    structure.buffer = Buffer(context, sizes.accelerationStructureSize,
                              VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR |
                                  VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    VkAccelerationStructureCreateInfoKHR create{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
    create.buffer = structure.buffer.buffer;
    create.size = sizes.accelerationStructureSize;
    create.type = type;
    check_vk(context.vkCreateAccelerationStructureKHR(context.device, &create, nullptr, &structure.handle), label);

    // A zero scratch size becomes 256 bytes, so the buffer is never created empty.
    Buffer scratch(context, sizes.buildScratchSize > 0 ? sizes.buildScratchSize : 256,
                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                   VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    build.dstAccelerationStructure = structure.handle;
    build.scratchData.deviceAddress = scratch.device_address();
    VkAccelerationStructureBuildRangeInfoKHR range{};
    range.primitiveCount = primitive_count;
    const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
    // The range's offsets stay zero from value-initialisation, so the build starts at the first
    // vertex and primitive.
    context.immediate_submit([&](VkCommandBuffer command_buffer) {
        context.vkCmdBuildAccelerationStructuresKHR(command_buffer, 1, &build, &ranges);
    });
    VkAccelerationStructureDeviceAddressInfoKHR address{
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
    address.accelerationStructure = structure.handle;
    // The address is queried only after the submitted build, so it refers to a built structure.
    structure.device_address = context.vkGetAccelerationStructureDeviceAddressKHR(context.device, &address);
    return structure;
}

namespace {

// Whether two geometries differ only in their data addresses.
bool same_build_shape(const VkAccelerationStructureGeometryKHR& a, const VkAccelerationStructureGeometryKHR& b) {
    // Only triangle geometries without extension chains can share a size query. Anything else
    // always gets its own query.
    if (a.geometryType != b.geometryType || a.flags != b.flags || a.pNext != nullptr || b.pNext != nullptr ||
        a.geometryType != VK_GEOMETRY_TYPE_TRIANGLES_KHR) {
        return false;
    }
    const VkAccelerationStructureGeometryTrianglesDataKHR& s = a.geometry.triangles;
    const VkAccelerationStructureGeometryTrianglesDataKHR& t = b.geometry.triangles;
    // Vertex and index data addresses are deliberately left out. Whether a transform is present
    // still counts, but not where it is.
    return s.pNext == nullptr && t.pNext == nullptr && s.vertexFormat == t.vertexFormat &&
           s.vertexStride == t.vertexStride && s.maxVertex == t.maxVertex && s.indexType == t.indexType &&
           (s.transformData.deviceAddress == 0) == (t.transformData.deviceAddress == 0);
}

}  // namespace

// Pooled structures leave their own buffer members empty. All their storage belongs to
// out.storage, which must outlive them.
PooledBottomLevels build_pooled_bottom_levels(VulkanContext& context,
                                              const std::vector<VkAccelerationStructureGeometryKHR>& geometries,
                                              const std::vector<std::uint32_t>& primitive_counts,
                                              const char* label) {
    PooledBottomLevels out;
    const std::size_t n = geometries.size();
    // No geometries means no buffers, no submission and an empty result.
    if (n == 0) return out;
    VkPhysicalDeviceAccelerationStructurePropertiesKHR properties{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR};
    VkPhysicalDeviceProperties2 device_properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    device_properties.pNext = &properties;
    vkGetPhysicalDeviceProperties2(context.physical_device, &device_properties);
    // The alignment is clamped to at least 1 so that align never divides by zero.
    const std::uint64_t scratch_alignment =
        std::max<std::uint64_t>(1, properties.minAccelerationStructureScratchOffsetAlignment);
    // This rounds up to a multiple: align(300, 256) gives 512.
    const auto align = [](std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; };

    std::vector<VkAccelerationStructureBuildGeometryInfoKHR> builds(n);
    std::vector<std::uint64_t> storage_offset(n);
    std::vector<std::uint64_t> storage_size(n);
    std::vector<std::uint64_t> scratch_size(n);
    std::uint64_t storage_bytes = 0;
    // Geometries alike but for their addresses ask the driver once.
    const VkAccelerationStructureGeometryKHR* sized = nullptr;
    std::uint32_t sized_count = 0;
    VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    for (std::size_t k = 0; k < n; ++k) {
        VkAccelerationStructureBuildGeometryInfoKHR& build = builds[k];
        build = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
        build.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
        build.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
        build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
        build.geometryCount = 1;
        build.pGeometries = &geometries[k];
        // The cache compares only against the last queried geometry. Alternating shapes therefore
        // query every time, while runs of alike geometries with equal counts reuse sizes.
        if (sized == nullptr || !same_build_shape(*sized, geometries[k]) || primitive_counts[k] != sized_count) {
            sizes = {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
            context.vkGetAccelerationStructureBuildSizesKHR(
                context.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &build, &primitive_counts[k], &sizes);
            sized = &geometries[k];
            sized_count = primitive_counts[k];
        }
        storage_offset[k] = storage_bytes;
        storage_size[k] = sizes.accelerationStructureSize;
        // Each structure's offset into the shared storage is a multiple of 256, as Vulkan requires
        // of acceleration structure offsets.
        storage_bytes += align(sizes.accelerationStructureSize, 256);
        // A zero scratch need still takes one aligned slot, so every build in a batch gets a
        // distinct scratch address.
        scratch_size[k] = align(std::max<std::uint64_t>(sizes.buildScratchSize, 1), scratch_alignment);
    }

    // Batches of consecutive builds whose scratch ranges fit the cap.
    constexpr std::uint64_t scratch_cap = std::uint64_t{4} << 20;
    std::vector<std::size_t> batch_start{0};
    std::vector<std::uint64_t> scratch_offset(n);
    std::uint64_t batch_bytes = 0;
    std::uint64_t scratch_bytes = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // For example, with scratch needs of 3, 2 and 1 MiB and a 4 MiB cap: the first batch holds
        // build 0, and builds 1 and 2 share a second batch at offsets 0 and 2 MiB. The batch_bytes
        // > 0 guard puts a build larger than the cap alone in its own batch.
        if (batch_bytes > 0 && batch_bytes + scratch_size[k] > scratch_cap) {
            batch_start.push_back(k);
            batch_bytes = 0;
        }
        scratch_offset[k] = batch_bytes;
        batch_bytes += scratch_size[k];
        // The scratch buffer is sized for the largest batch, not the sum of all batches, since
        // batches reuse the same range. This can exceed the cap when a single build does.
        scratch_bytes = std::max(scratch_bytes, batch_bytes);
    }
    // This closing sentinel lets batch b span batch_start[b] up to but not including batch_start[b
    // + 1].
    batch_start.push_back(n);

    out.storage = Buffer(context, storage_bytes,
                         VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR |
                             VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                         VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    Buffer scratch(context, scratch_bytes,
                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                   VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    const VkDeviceAddress scratch_address = scratch.device_address();
    out.structures.resize(n);
    // Both vectors are sized before any pointer is taken and never grow, so the range pointers
    // stay valid until the submission.
    std::vector<VkAccelerationStructureBuildRangeInfoKHR> ranges(n);
    std::vector<const VkAccelerationStructureBuildRangeInfoKHR*> range_pointers(n);
    for (std::size_t k = 0; k < n; ++k) {
        AccelerationStructure& structure = out.structures[k];
        structure.context = &context;
        VkAccelerationStructureCreateInfoKHR create{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
        create.buffer = out.storage.buffer;
        create.offset = storage_offset[k];
        create.size = storage_size[k];
        create.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
        check_vk(context.vkCreateAccelerationStructureKHR(context.device, &create, nullptr, &structure.handle), label);
        builds[k].dstAccelerationStructure = structure.handle;
        builds[k].scratchData.deviceAddress = scratch_address + scratch_offset[k];
        ranges[k] = {};
        ranges[k].primitiveCount = primitive_counts[k];
        range_pointers[k] = &ranges[k];
    }
    // Builds within a batch use disjoint scratch ranges and are recorded in one command.
    context.immediate_submit([&](VkCommandBuffer command_buffer) {
        for (std::size_t b = 0; b + 1 < batch_start.size(); ++b) {
            if (b > 0) {
                // The next batch reuses the scratch the last one wrote.
                VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
                barrier.srcAccessMask = VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
                barrier.dstAccessMask =
                    VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR | VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
                vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                                     VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR, 0, 1, &barrier, 0,
                                     nullptr, 0, nullptr);
            }
            const std::size_t first = batch_start[b];
            context.vkCmdBuildAccelerationStructuresKHR(command_buffer,
                                                        static_cast<std::uint32_t>(batch_start[b + 1] - first),
                                                        &builds[first], &range_pointers[first]);
        }
    });
    // Addresses are read only after every batch has been submitted.
    for (AccelerationStructure& structure : out.structures) {
        VkAccelerationStructureDeviceAddressInfoKHR address{
            VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
        address.accelerationStructure = structure.handle;
        structure.device_address = context.vkGetAccelerationStructureDeviceAddressKHR(context.device, &address);
    }
    return out;
}

// t is a row-major 3x4 transform. The result has three rows of four floats, each with a zero
// fourth entry.
std::array<float, 12> normal_matrix(const float* t) {
    // Relative to the rows' lengths, so that an instance scaled to millimetres is not singular.
    if (embree::has_singular_linear_part(t)) {
        throw std::invalid_argument("Vulkan: instance transform has a singular linear component");
    }
    // The shared normal rule: cofactor rows over the determinant.
    const embree::NormalTransform n = embree::normal_transform_of(t);
    // Cofactors times the inverse determinant form the inverse transpose of the linear part, which
    // keeps normals perpendicular under non-uniform scale.
    std::array<float, 12> rows{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) rows[4 * i + j] = static_cast<float>(n.cofactors[i][j] * n.inverse_determinant);
    }
    return rows;
}

// The fourth entry of each row is the translation. For example, with an identity linear part and
// t[3] = 5, the point (1, 2, 3) maps to (6, 2, 3).
float3 transform_point(const float* t, float3 p) {
    return {t[0] * p.x + t[1] * p.y + t[2] * p.z + t[3], t[4] * p.x + t[5] * p.y + t[6] * p.z + t[7],
            t[8] * p.x + t[9] * p.y + t[10] * p.z + t[11]};
}

}  // namespace vora::vulkan
