#include "bindings/embree_scene_bindings.h"
#include "bindings/scene_binding_bodies.h"

namespace vora {

template <typename Scene>
void bind_scene_set_emitter(Scene& scene, std::int32_t type, const FloatArray& direction,
                             std::int32_t spectral_offset) {
    scene_bodies::set_emitter(scene, type, direction, spectral_offset);
}

template <typename Scene>
void bind_scene_update_emitter_direction(Scene& scene, const FloatArray& direction) {
    scene_bodies::update_emitter_direction(scene, direction);
}

template <typename Scene>
void bind_scene_set_sensor(Scene& scene, std::int32_t type, std::int32_t width, std::int32_t height,
                            float ortho_w, float ortho_h, const FloatArray& cam_xform, float fov,
                            std::int32_t projection_type, bool terrain_following) {
    scene_bodies::set_sensor(scene, type, width, height, ortho_w, ortho_h, cam_xform, fov, projection_type,
                             terrain_following);
}

template <typename Scene>
void bind_scene_set_hw_sky(Scene& scene, std::int32_t spectral_offset, float sun_x, float sun_y,
                            float sun_z) {
    scene_bodies::set_hw_sky(scene, spectral_offset, sun_x, sun_y, sun_z);
}

template void bind_scene_set_emitter<EmbreeSceneManager>(EmbreeSceneManager& scene, std::int32_t type, const FloatArray& direction,
                             std::int32_t spectral_offset);
template void bind_scene_set_emitter<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, std::int32_t type, const FloatArray& direction,
                             std::int32_t spectral_offset);
template void bind_scene_update_emitter_direction<EmbreeSceneManager>(EmbreeSceneManager& scene, const FloatArray& direction);
template void bind_scene_update_emitter_direction<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, const FloatArray& direction);
template void bind_scene_set_sensor<EmbreeSceneManager>(EmbreeSceneManager& scene, std::int32_t type, std::int32_t width, std::int32_t height,
                            float ortho_w, float ortho_h, const FloatArray& cam_xform, float fov,
                            std::int32_t projection_type, bool terrain_following);
template void bind_scene_set_sensor<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, std::int32_t type, std::int32_t width, std::int32_t height,
                            float ortho_w, float ortho_h, const FloatArray& cam_xform, float fov,
                            std::int32_t projection_type, bool terrain_following);
template void bind_scene_set_hw_sky<EmbreeSceneManager>(EmbreeSceneManager& scene, std::int32_t spectral_offset, float sun_x, float sun_y,
                            float sun_z);
template void bind_scene_set_hw_sky<vulkan::VulkanSceneManager>(vulkan::VulkanSceneManager& scene, std::int32_t spectral_offset, float sun_x, float sun_y,
                            float sun_z);

}  // namespace vora
