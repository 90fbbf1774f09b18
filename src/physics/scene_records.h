#pragma once

// Plain scene records shared by the CPU scene, its renderers and the GPU scene
// managers. MaterialData, the emitter block and SensorData are also the layout
// handed to GPU programs, so their sizes and offsets are fixed.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// nvcc, and the CUDA runtime headers of a build on the real GPU platform,
// bring their own float3 and int3 with the same layout.
#if VORA_REAL_GPU_PLATFORM && !defined(__CUDACC__)
#include <vector_types.h>
#elif !defined(__CUDACC__)
struct float3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

struct int3 {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;
};
#endif
static_assert(sizeof(float3) == 12 && sizeof(int3) == 12);

namespace vora {

enum class MaterialType : std::int32_t {
    Diffuse = 0,
    RPV = 1,
    DiffuseTransmitting = 13,
};

struct MaterialData {
    MaterialType type = MaterialType::Diffuse;
    std::int32_t param_offset = 0;
    std::int32_t reserved0 = 0;
    float scalar_params[8] = {};
    std::int32_t reserved1[11] = {};
};
static_assert(sizeof(MaterialData) == 88);
static_assert(offsetof(MaterialData, scalar_params) == 12);
static_assert(offsetof(MaterialData, reserved1) == 44);

using EmitterType = std::int32_t;

struct EmitterData {
    EmitterType type = 0;
    float3 direction{};
    std::int32_t reserved0[3] = {};
    std::int32_t spectral_offset = 0;
    std::int32_t reserved1[12] = {};
};
static_assert(sizeof(EmitterData) == 80);
static_assert(offsetof(EmitterData, direction) == 4);
static_assert(offsetof(EmitterData, spectral_offset) == 28);

struct SensorData {
    std::int32_t type = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    float cam_xform[16] = {};
    float fov = 0.0f;
    float reserved0[3] = {};
    float ortho_w = 0.0f;
    float ortho_h = 0.0f;
    std::int32_t reserved1[7] = {};
    std::int32_t projection_type = 0;
    std::int32_t reserved2 = 0;
};
static_assert(sizeof(SensorData) == 136);
static_assert(offsetof(SensorData, cam_xform) == 12);
static_assert(offsetof(SensorData, fov) == 76);
static_assert(offsetof(SensorData, ortho_w) == 92);
static_assert(offsetof(SensorData, ortho_h) == 96);
static_assert(offsetof(SensorData, projection_type) == 128);

namespace backend {

struct Ray {
    float3 origin{};
    float t_min = 1e-4f;
    float3 direction{0.0f, 0.0f, 1.0f};
    float t_max = std::numeric_limits<float>::max();
    // Visibility mask of the GPU ray queries; the CPU queries trace every geometry.
    std::uint32_t mask = 255;
};

struct RayHit {
    float t = std::numeric_limits<float>::max();
    float3 position{};
    float3 normal{0.0f, 0.0f, 1.0f};
    float3 geometric_normal{0.0f, 0.0f, 1.0f};
    std::int32_t material_id = -1;
    std::int32_t primitive_id = -1;
    std::int32_t global_primitive_id = -1;
    std::int32_t instance_id = -1;
    bool hit = false;
    bool is_back_face = false;
    // The surface's plane, geometric_normal . x = plane_offset, through its
    // placed vertices (free of the rounding of t), and how far the offset may
    // lie off where the placement puts the surface.
    float plane_offset = 0.0f;
    float plane_rounding = 0.0f;
};

struct PrimitiveGeometry {
    float3 vertex0{};
    float3 vertex1{};
    float3 vertex2{};
    float3 normal{0.0f, 0.0f, 1.0f};
    float area = 0.0f;
    std::int32_t material_id = 0;
    std::int32_t instance_id = 0;
    std::int32_t primitive_id = 0;
};
static_assert(sizeof(PrimitiveGeometry) == 64);

}  // namespace backend

namespace embree {

struct EmbreeMesh {
    std::vector<float3> vertices;
    std::vector<float3> normals;
    std::vector<int3> triangles;
    std::int32_t material_id = 0;
};

struct EmbreeInstance {
    std::int32_t mesh_id = 0;
    float xform[12] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    std::int32_t geom_id = -1;
};

}  // namespace embree
}  // namespace vora
