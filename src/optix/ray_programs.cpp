/*
 * Registers the ray-generation, hit and miss entry points with the GPU host layer under their
 * entry names, but only when the build is not for the real GPU platform; there
 * register_ray_programs compiles to an empty function. The extern "C" declarations give the
 * functions unmangled names, and each one is spelled exactly as its string in the registration
 * table.
 */
#include "optix/ray_programs.h"

#if !VORA_REAL_GPU_PLATFORM
#include <mutex>

#include "platform/gpu_host/host_programs.h"

extern "C" {
void __raygen__backward();
void __raygen__backward_turbid();
void __raygen__forward();
void __raygen__forward_turbid();
void __raygen__flux();
void __closesthit__radiance();
void __closesthit__shadow();
void __anyhit__radiance();
void __miss__radiance();
void __miss__shadow();
// Microwave programs.
void __raygen__passive_mw();
void __raygen__active_mw();
void __closesthit__mw_radiance();
void __miss__mw_radiance();
void __raygen__lidar();
}
#endif

namespace vora {

void register_ray_programs() {
#if !VORA_REAL_GPU_PLATFORM
    // call_once makes repeated calls, including concurrent ones, run the registration exactly once
    // per process.
    static std::once_flag once;
    std::call_once(once, [] {
        const struct {
            const char* entry;
            gpu_host::HostProgram program;
        } programs[] = {
            {"__raygen__backward", &__raygen__backward},
            {"__raygen__backward_turbid", &__raygen__backward_turbid},
            {"__raygen__forward", &__raygen__forward},
            {"__raygen__forward_turbid", &__raygen__forward_turbid},
            {"__raygen__flux", &__raygen__flux},
            {"__closesthit__radiance", &__closesthit__radiance},
            {"__closesthit__shadow", &__closesthit__shadow},
            {"__anyhit__radiance", &__anyhit__radiance},
            {"__miss__radiance", &__miss__radiance},
            {"__miss__shadow", &__miss__shadow},
            {"__raygen__passive_mw", &__raygen__passive_mw},
            {"__raygen__active_mw", &__raygen__active_mw},
            {"__closesthit__mw_radiance", &__closesthit__mw_radiance},
            {"__miss__mw_radiance", &__miss__mw_radiance},
            {"__raygen__lidar", &__raygen__lidar},
        };
        // Each pair hands the entry string and its function pointer to the host layer, which keeps
        // them for later lookups.
        for (const auto& p : programs) {
            gpu_host::register_host_program(p.entry, p.program);
        }
    });
#endif
}

}  // namespace vora
