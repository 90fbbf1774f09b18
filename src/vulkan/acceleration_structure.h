#pragma once

// Acceleration structures of the ray-query scene and the two small matrix
// routines shared with the simulations.

#include <array>
#include <cstdint>
#include <vector>

#include <vulkan/vulkan.h>

#include "physics/scene_records.h"
#include "vulkan/vulkan_buffer.h"

namespace vora::vulkan {

class AccelerationStructure {
public:
    AccelerationStructure() = default;
    ~AccelerationStructure() { release(); }
    AccelerationStructure(const AccelerationStructure&) = delete;
    AccelerationStructure& operator=(const AccelerationStructure&) = delete;
    AccelerationStructure(AccelerationStructure&& other) noexcept;
    AccelerationStructure& operator=(AccelerationStructure&& other) noexcept;

    void release();
    bool empty() const { return handle == VK_NULL_HANDLE; }

    VulkanContext* context = nullptr;
    Buffer buffer;
    VkAccelerationStructureKHR handle = VK_NULL_HANDLE;
    VkDeviceAddress device_address = 0;
};

// Builds one structure of the given type from one geometry description in a
// blocking submission; scratch memory lives for the build only.
AccelerationStructure build_acceleration_structure(VulkanContext& context, VkAccelerationStructureTypeKHR type,
                                                   const VkAccelerationStructureGeometryKHR& geometry,
                                                   std::uint32_t primitive_count, const char* label);

// Bottom levels of many small geometries: their structures share one storage
// buffer (each at a 256-byte aligned offset) and are built by batched build
// commands in one blocking submission, each build with its own range of one
// scratch buffer of at most 4 MiB (batches beyond it reuse it in turn).
struct PooledBottomLevels {
    Buffer storage;
    std::vector<AccelerationStructure> structures;  // handles in storage; their own buffers stay empty
};
PooledBottomLevels build_pooled_bottom_levels(VulkanContext& context,
                                              const std::vector<VkAccelerationStructureGeometryKHR>& geometries,
                                              const std::vector<std::uint32_t>& primitive_counts,
                                              const char* label);

// Inverse-transpose of the linear part of a row-major 3x4 transform, as a
// 3x4 with a zero fourth column; throws for a singular linear part.
std::array<float, 12> normal_matrix(const float* transform);

// Row i of the transform times (point, 1).
float3 transform_point(const float* transform, float3 point);

}  // namespace vora::vulkan
