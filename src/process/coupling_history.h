#pragma once

// Per-iteration bookkeeping of a radiative-temperature coupling loop, shared by
// the coupled drivers of every backend.

#include <cstdint>
#include <vector>

namespace vora::physiology {

// What one loop pass reports. The closure flag is set when the pass checked
// that every active element's solve converged at the updated temperatures.
struct CouplingIterationRecord {
    float max_temperature_change = 0.0f;
    bool closure = false;
    float max_energy_residual = 0.0f;
    float max_physiology_change = 0.0f;
    std::uint64_t temperature_element = 0;
    std::uint64_t residual_element = 0;
    std::uint64_t physiology_element = 0;
};

struct CouplingHistory {
    std::vector<float> max_temperature_change;  // one entry per iteration
    std::vector<float> max_energy_residual;
    std::vector<float> max_physiology_change;
    std::int32_t iterations = 0;
    // The last iteration's maxima and the elements holding them.
    float last_max_temperature_change = 0.0f;
    float last_max_energy_residual = 0.0f;
    float last_max_physiology_change = 0.0f;
    std::uint64_t temperature_element = 0;
    std::uint64_t residual_element = 0;
    std::uint64_t physiology_element = 0;
    bool converged = false;  // the loop stopped early
    std::vector<float> diagnostics;
};

inline void append_iteration(CouplingHistory& history, const CouplingIterationRecord& record,
                             std::int32_t iteration) {
    history.max_temperature_change.push_back(record.max_temperature_change);
    history.max_energy_residual.push_back(record.max_energy_residual);
    history.max_physiology_change.push_back(record.max_physiology_change);
    history.iterations = iteration;
    history.last_max_temperature_change = record.max_temperature_change;
    history.last_max_energy_residual = record.max_energy_residual;
    history.last_max_physiology_change = record.max_physiology_change;
    history.temperature_element = record.temperature_element;
    history.residual_element = record.residual_element;
    history.physiology_element = record.physiology_element;
}

}  // namespace vora::physiology
