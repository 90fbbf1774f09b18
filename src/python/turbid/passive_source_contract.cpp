/*
 * Builds the Python result of one passive-source evaluation: it checks the mode and all three
 * source values, picks or converts the radiance for that mode, and returns it in a dict along with
 * the caller's backend and executor labels.
 */
#include "python/turbid/passive_source_contract.h"

#include <stdexcept>
#include <string>

#include "process/request_checks.h"

namespace vora {

pybind11::dict evaluate_passive_source_contract(std::uint32_t mode, std::string_view backend,
                                                std::string_view executor, float reflected, float thermal_exitance,
                                                float sif) {
    static constexpr const char* names[] = {"reflected_solar", "thermal", "sif"};
    // Mode 0 is reflected, 1 is thermal and 2 is SIF; rejecting anything above 2 first also keeps
    // names[mode] in bounds.
    if (mode > 2) {
        throw std::invalid_argument("reserved passive source mode");
    }
    // All three values are checked whatever the mode, so a negative sif fails even in mode 0.
    for (const float v : {reflected, thermal_exitance, sif}) {
        if (!is_finite_float(v) || v < 0.0f) {
            throw std::invalid_argument("passive source values must be finite and non-negative");
        }
    }
    // Thermal exitance is scaled, so 10.0 gives radiance of about 3.183; the other modes pass
    // their value through unchanged.
    const float radiance = mode == 0 ? reflected : mode == 1 ? thermal_exitance * 0.31830987f : sif;
    pybind11::dict d;
    d["backend"] = std::string(backend);
    d["workflow"] = "passive_source_evaluation";
    d["executor"] = std::string(executor);
    d["native"] = true;
    d["source_mode"] = names[mode];
    d["radiance"] = static_cast<double>(radiance);
    return d;
}

}  // namespace vora
