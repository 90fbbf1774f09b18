#include "vulkan/packed_scene_arrays.h"

#include <stdexcept>

#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {

PackedSceneArrays pack_scene_arrays(const VulkanSceneManager& scene, const char* normals_message,
                                    MeshCheck check_mesh) {
    PackedSceneArrays packed;
    const auto& meshes = scene.meshes();
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        const VulkanSceneManager::Mesh& mesh = *meshes[i];
        if (mesh.normals.empty() && normals_message != nullptr) throw std::runtime_error(normals_message);
        if (check_mesh != nullptr) check_mesh(scene, i);
        packed.meshes.push_back({static_cast<std::uint32_t>(packed.vertices.size() / 4),
                                 static_cast<std::uint32_t>(packed.normals.size() / 4),
                                 static_cast<std::uint32_t>(packed.triangles.size() / 4), mesh.material_id});
        for (const float3& v : mesh.vertices) packed.vertices.insert(packed.vertices.end(), {v.x, v.y, v.z, 1.0f});
        for (const float3& n : mesh.normals) packed.normals.insert(packed.normals.end(), {n.x, n.y, n.z, 0.0f});
        for (const int3& t : mesh.indices) {
            packed.triangles.insert(packed.triangles.end(), {static_cast<std::uint32_t>(t.x),
                                                             static_cast<std::uint32_t>(t.y),
                                                             static_cast<std::uint32_t>(t.z), 0u});
        }
    }
    std::uint32_t running = 0;
    for (const SceneInstance& instance : scene.instances()) {
        DeviceInstanceRecord record;
        const std::array<float, 12> m = normal_matrix(instance.transform);
        std::copy(m.begin(), m.end(), record.normal_matrix);
        record.mesh_id = static_cast<std::uint32_t>(instance.mesh_id);
        packed.instances.push_back(record);
        packed.instance_primitive_offsets.push_back(running);
        running += static_cast<std::uint32_t>(meshes[static_cast<std::size_t>(instance.mesh_id)]->indices.size());
    }
    packed.primitive_count = running;
    for (const MaterialData& material : scene.materials()) {
        DeviceMaterialRecord record;
        record.type = static_cast<std::uint32_t>(material.type);
        record.spectral_offset = material.param_offset;
        record.reserved = static_cast<std::uint32_t>(material.reserved0);
        std::copy(material.scalar_params, material.scalar_params + 8, record.scalars);
        packed.materials.push_back(record);
    }
    packed.spectral_params = scene.spectral_params();
    packed.media = scene.optical_turbid_media();
    packed.material_medium_ids = scene.material_medium_ids();
    return packed;
}

}  // namespace vora::vulkan
