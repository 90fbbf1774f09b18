#include <algorithm>

#include "bindings/embree_scene_bindings.h"

namespace py = pybind11;

namespace vora {
namespace {

// The first three values of a one-dimensional direction array.
float3 direction_of(const FloatArray& direction) {
    const auto values = direction.unchecked<1>();
    if (values.shape(0) < 3) {
        throw py::value_error("direction must contain at least three values");
    }
    return float3{values(0), values(1), values(2)};
}

}  // namespace

template <typename Scene>
void bind_scene_set_emitter(Scene& scene, std::int32_t type, const FloatArray& direction,
                             std::int32_t spectral_offset) {
    scene.set_emitter(type, direction_of(direction), spectral_offset);
}

template <typename Scene>
void bind_scene_update_emitter_direction(Scene& scene, const FloatArray& direction) {
    scene.update_emitter_direction(direction_of(direction));
}

template <typename Scene>
void bind_scene_set_sensor(Scene& scene, std::int32_t type, std::int32_t width, std::int32_t height,
                            float ortho_w, float ortho_h, const FloatArray& cam_xform, float fov,
                            std::int32_t projection_type, bool terrain_following) {
    // The renderers read the first three rows; a fourth row is optional and
    // values past 16 are ignored.
    const auto matrix = cam_xform.unchecked<1>();
    if (matrix.shape(0) < 12) {
        throw py::value_error("cam_xform must contain at least 12 values");
    }
    SensorData sensor{};
    sensor.type = type;
    sensor.width = width;
    sensor.height = height;
    const auto count = std::min<py::ssize_t>(matrix.shape(0), 16);
    for (py::ssize_t i = 0; i < count; ++i) {
        sensor.cam_xform[i] = matrix(i);
    }
    sensor.fov = fov * 3.1415927f / 180.0f;
    sensor.ortho_w = ortho_w;
    sensor.ortho_h = ortho_h;
    sensor.projection_type = projection_type;
    scene.set_sensor(sensor);
    scene.set_terrain_following(terrain_following);
}

template <typename Scene>
void bind_scene_set_hw_sky(Scene& scene, std::int32_t spectral_offset, float sun_x, float sun_y,
                            float sun_z) {
    scene.set_hw_sky(spectral_offset, float3{sun_x, sun_y, sun_z});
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
