#include "vulkan/acceleration_structure.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "physics/surface_hit.h"
#include "vulkan/vulkan_context.h"

namespace vora::vulkan {

AccelerationStructure::AccelerationStructure(AccelerationStructure&& other) noexcept
    : context(std::exchange(other.context, nullptr)),
      buffer(std::move(other.buffer)),
      handle(std::exchange(other.handle, VK_NULL_HANDLE)),
      device_address(std::exchange(other.device_address, 0)) {}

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

void AccelerationStructure::release() {
    if (context != nullptr && handle != VK_NULL_HANDLE) {
        context->vkDestroyAccelerationStructureKHR(context->device, handle, nullptr);
    }
    handle = VK_NULL_HANDLE;
    device_address = 0;
    buffer.release();
    context = nullptr;
}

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

    Buffer scratch(context, sizes.buildScratchSize > 0 ? sizes.buildScratchSize : 256,
                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                   VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    build.dstAccelerationStructure = structure.handle;
    build.scratchData.deviceAddress = scratch.device_address();
    VkAccelerationStructureBuildRangeInfoKHR range{};
    range.primitiveCount = primitive_count;
    const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
    context.immediate_submit([&](VkCommandBuffer command_buffer) {
        context.vkCmdBuildAccelerationStructuresKHR(command_buffer, 1, &build, &ranges);
    });
    VkAccelerationStructureDeviceAddressInfoKHR address{
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
    address.accelerationStructure = structure.handle;
    structure.device_address = context.vkGetAccelerationStructureDeviceAddressKHR(context.device, &address);
    return structure;
}

std::array<float, 12> normal_matrix(const float* t) {
    if (!(std::fabs(embree::linear_determinant(t)) > std::ldexp(1.0, -23))) {
        throw std::invalid_argument("Vulkan: instance transform has a singular linear component");
    }
    // The shared normal rule: cofactor rows over the determinant.
    const embree::NormalTransform n = embree::normal_transform_of(t);
    std::array<float, 12> rows{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) rows[4 * i + j] = static_cast<float>(n.cofactors[i][j] * n.inverse_determinant);
    }
    return rows;
}

float3 transform_point(const float* t, float3 p) {
    return {t[0] * p.x + t[1] * p.y + t[2] * p.z + t[3], t[4] * p.x + t[5] * p.y + t[6] * p.z + t[7],
            t[8] * p.x + t[9] * p.y + t[10] * p.z + t[11]};
}

}  // namespace vora::vulkan
