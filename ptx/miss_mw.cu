// Miss of the microwave rays: no surface; the record's cosmic background
// (H, V) is handed back in the position of the hit.

#include "microwave_support.h"

using namespace vora;

extern "C" __global__ void __miss__mw_radiance() {
    const auto& sky = *reinterpret_cast<const mw::MwMissData*>(optixGetSbtDataPointer());
    const unsigned long long bits =
        (static_cast<unsigned long long>(optixGetPayload_0()) << 32) | static_cast<unsigned long long>(optixGetPayload_1());
    backend::RayHit& hit = *reinterpret_cast<backend::RayHit*>(bits);
    hit.hit = false;
    hit.position = float3{sky.background[0], sky.background[1], sky.background[2]};
}
