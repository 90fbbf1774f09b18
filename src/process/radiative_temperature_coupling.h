#pragma once

// Coupling of scene longwave radiation with element temperatures: longwave
// renders at the current temperatures alternate with element solves,
// and damped temperature updates are published on the scene until they
// settle. Element i is global scene primitive i; the scene keeps the final
// temperatures.

#include <cstdint>

#include "process/energy_balance_elements.h"
#include "process/energy_balance_process_request.h"
#include "process/physiology_request.h"
#include "process/radiative_temperature_coupling_result.h"
#include "process/request_checks.h"

namespace vora::physiology {

// Per-element arrays hold n_elements entries.
struct CouplingControls {
    RequestSpan<float> initial_temperature;
    RequestSpan<std::uint8_t> active;  // inactive elements keep their temperature
    RequestSpan<float> emissivity;
    RequestSpan<float> sidedness;  // above 1: the bottom face absorbs too
    std::int32_t n_elements = 0;
    float tolerance = 0.0f;  // K, on the largest damped change over active elements
    float damping = 1.0f;
    std::int32_t max_iterations = 0;
    std::int32_t n_samples = 0;  // per element of each longwave render
    float sky_lw_radiance = 0.0f;
};

}  // namespace vora::physiology
