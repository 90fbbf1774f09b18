// Closest hit of the microwave rays: distance, material and normals.

#include "microwave_support.h"
#include "physics/surface_hit.h"

using namespace vora;

extern "C" __global__ void __closesthit__mw_radiance() {
    const auto& mesh = *reinterpret_cast<const HitGroupData*>(optixGetSbtDataPointer());
    const unsigned long long bits =
        (static_cast<unsigned long long>(optixGetPayload_0()) << 32) | static_cast<unsigned long long>(optixGetPayload_1());
    backend::RayHit& hit = *reinterpret_cast<backend::RayHit*>(bits);
    const float3 o = optixGetWorldRayOrigin();
    const float3 d = optixGetWorldRayDirection();
    const auto primitive = static_cast<int32_t>(optixGetPrimitiveIndex());
    const float2 uv = optixGetTriangleBarycentrics();
    // The instance's transform as given (its linear part is a tile copy's too):
    // a box placed in world coordinates is traced through the identity.
    float xform[12];
    const float* given = mw_programs::launch_params().given_transforms;
    if (given != nullptr) {
        for (int k = 0; k < 12; ++k) {
            xform[k] = given[12 * static_cast<int64_t>(embree::turbid_key_instance(
                                      static_cast<int32_t>(optixGetInstanceId()))) + k];
        }
    } else {
        optixGetObjectToWorldTransformMatrix(xform);
    }
    hit.hit = true;
    hit.t = optixGetRayTmax();
    hit.position = o + hit.t * d;
    hit.material_id = mesh.material_id;
    hit.primitive_id = primitive;
    hit.instance_id = static_cast<int32_t>(optixGetInstanceIndex());
    embree::fill_surface_normals(hit, mesh.vertices, mesh.normals, mesh.indices[primitive], uv.x, uv.y, xform, d);
}
