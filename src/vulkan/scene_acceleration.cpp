// Building the acceleration structures of a VulkanSceneManager. Every build
// makes its new structures beside the old ones and swaps them in only when
// all of them exist, so a failed build leaves the previous scene intact.

#include <cstring>
#include <stdexcept>

#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

constexpr std::uint32_t build_input_usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                            VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                                            VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;

struct MeshDevice {
    Buffer vertex_buffer;
    Buffer index_buffer;
    AccelerationStructure blas;
};

struct TopLevel {
    Buffer instance_buffer;
    AccelerationStructure tlas;
};

MeshDevice build_mesh_device(VulkanContext& context, const VulkanSceneManager::Mesh& mesh) {
    MeshDevice out;
    out.vertex_buffer = Buffer(context, mesh.vertices.size() * sizeof(float3), build_input_usage,
                               host_coherent_memory, 0);
    out.vertex_buffer.upload(mesh.vertices.data(), mesh.vertices.size() * sizeof(float3), 0);
    out.index_buffer = Buffer(context, mesh.indices.size() * sizeof(int3), build_input_usage, host_coherent_memory, 0);
    out.index_buffer.upload(mesh.indices.data(), mesh.indices.size() * sizeof(int3), 0);

    VkAccelerationStructureGeometryKHR geometry{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    geometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    auto& triangles = geometry.geometry.triangles;
    triangles.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
    triangles.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    triangles.vertexData.deviceAddress = out.vertex_buffer.device_address();
    triangles.vertexStride = sizeof(float3);
    triangles.maxVertex = static_cast<std::uint32_t>(mesh.vertices.size() - 1);
    triangles.indexType = VK_INDEX_TYPE_UINT32;
    triangles.indexData.deviceAddress = out.index_buffer.device_address();
    out.blas = build_acceleration_structure(context, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, geometry,
                                            static_cast<std::uint32_t>(mesh.indices.size()),
                                            "vkCreateAccelerationStructureKHR(BLAS)");
    return out;
}

TopLevel build_top_level_device(VulkanContext& context, const std::vector<SceneInstance>& instances,
                                const std::vector<VkDeviceAddress>& mesh_addresses) {
    if (instances.size() > max_instances) {
        throw std::length_error("Vulkan: a scene holds at most 16777216 instances (24-bit instance index)");
    }
    std::vector<VkAccelerationStructureInstanceKHR> records(instances.size());
    for (std::size_t i = 0; i < instances.size(); ++i) {
        VkAccelerationStructureInstanceKHR& r = records[i];
        std::memcpy(&r.transform, instances[i].transform, sizeof(r.transform));
        r.instanceCustomIndex = static_cast<std::uint32_t>(i);
        r.mask = 0xFF;
        r.instanceShaderBindingTableRecordOffset = 0;
        r.flags = VK_GEOMETRY_INSTANCE_TRIANGLE_FACING_CULL_DISABLE_BIT_KHR;
        r.accelerationStructureReference = mesh_addresses[static_cast<std::size_t>(instances[i].mesh_id)];
    }
    TopLevel out;
    const std::uint64_t bytes = records.size() * sizeof(VkAccelerationStructureInstanceKHR);
    out.instance_buffer = Buffer(context, bytes > 0 ? bytes : 64, build_input_usage, host_coherent_memory, 0);
    if (bytes > 0) out.instance_buffer.upload(records.data(), bytes, 0);

    VkAccelerationStructureGeometryKHR geometry{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    geometry.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
    geometry.geometry.instances.arrayOfPointers = VK_FALSE;
    geometry.geometry.instances.data.deviceAddress = out.instance_buffer.device_address();
    out.tlas = build_acceleration_structure(context, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, geometry,
                                            static_cast<std::uint32_t>(records.size()),
                                            "vkCreateAccelerationStructureKHR(TLAS)");
    return out;
}

}  // namespace

void VulkanSceneManager::build() {
    if (meshes_.empty()) throw std::runtime_error("Vulkan: cannot build an empty scene");
    std::vector<SceneInstance> instances = instances_;
    if (instances.empty()) {
        for (std::size_t i = 0; i < meshes_.size(); ++i) {
            SceneInstance instance;
            instance.mesh_id = static_cast<std::int32_t>(i);
            instances.push_back(instance);
        }
    }
    std::vector<MeshDevice> built_meshes;
    std::vector<VkDeviceAddress> addresses;
    for (const auto& mesh : meshes_) {
        built_meshes.push_back(build_mesh_device(context_, *mesh));
        addresses.push_back(built_meshes.back().blas.device_address);
    }
    TopLevel top = build_top_level_device(context_, instances, addresses);
    if (trace_pipeline_.pipeline == VK_NULL_HANDLE) create_trace_pipeline();

    // Everything exists: swap it in.
    for (std::size_t i = 0; i < meshes_.size(); ++i) {
        meshes_[i]->vertex_buffer = std::move(built_meshes[i].vertex_buffer);
        meshes_[i]->index_buffer = std::move(built_meshes[i].index_buffer);
        meshes_[i]->blas = std::move(built_meshes[i].blas);
    }
    tlas_ = std::move(top.tlas);
    instance_buffer_ = std::move(top.instance_buffer);
    instances_ = std::move(instances);
    traced_instance_count_ = instances_.size();
    compute_bounds();
    ++geometry_build_revision_;
    built_ = true;
}

void VulkanSceneManager::refit_ias() {
    if (meshes_.empty() || meshes_.front()->blas.empty()) {
        throw std::runtime_error("Vulkan: build the scene before updating instance transforms");
    }
    // Meshes added since the last build get their bottom level first, so no
    // instance record points at a missing structure.
    std::vector<std::pair<std::size_t, MeshDevice>> added;
    std::vector<VkDeviceAddress> addresses;
    for (std::size_t i = 0; i < meshes_.size(); ++i) {
        if (meshes_[i]->blas.empty()) {
            added.emplace_back(i, build_mesh_device(context_, *meshes_[i]));
            addresses.push_back(added.back().second.blas.device_address);
        } else {
            addresses.push_back(meshes_[i]->blas.device_address);
        }
    }
    TopLevel top = build_top_level_device(context_, instances_, addresses);
    for (auto& [index, device] : added) {
        meshes_[index]->vertex_buffer = std::move(device.vertex_buffer);
        meshes_[index]->index_buffer = std::move(device.index_buffer);
        meshes_[index]->blas = std::move(device.blas);
    }
    tlas_ = std::move(top.tlas);
    instance_buffer_ = std::move(top.instance_buffer);
    traced_instance_count_ = instances_.size();
    compute_bounds();
    ++geometry_build_revision_;
    built_ = true;
}

void VulkanSceneManager::destroy_acceleration_structures() {
    tlas_.release();
    instance_buffer_.release();
    for (auto& mesh : meshes_) {
        mesh->blas.release();
        mesh->index_buffer.release();
        mesh->vertex_buffer.release();
    }
}

}  // namespace vora::vulkan
