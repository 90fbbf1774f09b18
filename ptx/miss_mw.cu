// Miss of the microwave rays.

#include "microwave_support.h"

using namespace vora;

extern "C" __global__ void __miss__mw() {
    const unsigned long long bits =
        (static_cast<unsigned long long>(optixGetPayload_0()) << 32) | static_cast<unsigned long long>(optixGetPayload_1());
    reinterpret_cast<backend::RayHit*>(bits)->hit = false;
}
