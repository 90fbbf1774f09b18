#include "bindings/embree_scene_bindings.h"
#include "bindings/scene_binding_bodies.h"

namespace vora {

void bind_embree_set_emitter(EmbreeSceneManager& scene, std::int32_t type, const FloatArray& direction,
                             std::int32_t spectral_offset) {
    scene_bodies::set_emitter(scene, type, direction, spectral_offset);
}

void bind_embree_update_emitter_direction(EmbreeSceneManager& scene, const FloatArray& direction) {
    scene_bodies::update_emitter_direction(scene, direction);
}

void bind_embree_set_sensor(EmbreeSceneManager& scene, std::int32_t type, std::int32_t width, std::int32_t height,
                            float ortho_w, float ortho_h, const FloatArray& cam_xform, float fov,
                            std::int32_t projection_type, bool terrain_following) {
    scene_bodies::set_sensor(scene, type, width, height, ortho_w, ortho_h, cam_xform, fov, projection_type,
                             terrain_following);
}

void bind_embree_set_hw_sky(EmbreeSceneManager& scene, std::int32_t spectral_offset, float sun_x, float sun_y,
                            float sun_z) {
    scene_bodies::set_hw_sky(scene, spectral_offset, sun_x, sun_y, sun_z);
}

}  // namespace vora
