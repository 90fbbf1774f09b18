#pragma once

// Result of a coupling loop that alternates longwave renders of a scene with
// element solves until the element temperatures settle.

#include <cstdint>
#include <vector>

namespace vora::physiology {

// The one test of a temperature change against the coupling tolerance, used by
// the loop's early stop and by its final converged flag alike, so that a loop
// that stops early on a change never reports that same change as unconverged.
// A change within resolution, the float32 resolution of the temperatures it
// was taken from, is rounding and settles whatever the tolerance.
inline bool coupling_change_settled(float change, float tolerance, float resolution) {
    return change < tolerance || change <= resolution;
}

// ElementResult is backend::PhysiologyResult or EnergyBalanceElementResult.
template <typename ElementResult>
struct RadiativeTemperatureCouplingResult {
    std::vector<float> temperature;  // initial, then coupled temperatures
    std::vector<float> absorbed_longwave_top;
    std::vector<float> absorbed_longwave_bottom;  // 0 for one-sided elements
    std::vector<float> absorbed_longwave;
    std::vector<float> history;  // one change per pass; the last is final_max_temperature_change
    std::vector<std::uint8_t> element_converged;
    ElementResult element;  // final evaluation at the coupled temperatures
    std::int32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0.0f;
};

}  // namespace vora::physiology
