// Miss programs of the radiance and shadow rays.

#include "program_support.h"

using namespace vora;

extern "C" __global__ void __miss__radiance() { programs::payload_pointer<backend::RayHit>()->hit = false; }

extern "C" __global__ void __miss__shadow() { optixSetPayload_0(0u); }
