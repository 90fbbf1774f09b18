#pragma once

// Thermal and SIF source fields: the orientation field of a state with fixed
// channels and the emitted spectra of every cell and orientation bin.

#include <cstdint>
#include <span>
#include <vector>

#include "turbid/state/turbid_field_storage.h"

namespace vora::backend {

// Views of the caller's values; the field keeps copies.
struct TurbidThermalSourceInputs {
    std::span<const float> wavelengths;  // nm
    std::span<const float> emissivity;   // one value, or one per wavelength
};

struct TurbidSifSourceInputs {
    std::span<const float> emission_wavelengths;
    std::span<const float> excitation_wavelengths;
    std::span<const float> first;   // row-major [emission x excitation], front
    std::span<const float> second;  // back
};

inline constexpr TurbidFieldChannels turbid_thermal_channels{TurbidStateField::temperature,
                                                             TurbidStateField::temperature,
                                                             TurbidStateField::temperature};
inline constexpr TurbidFieldChannels turbid_sif_channels{TurbidStateField::phi_f, TurbidStateField::apar,
                                                         TurbidStateField::apar};

// Builds (or reuses) the state's field in fields and attaches the source.
// Spectra are computed here when the state's values are on the host, else
// left to the device commit. device_pending marks a Vulkan build. Host
// spectra count against the field's memory budget, tested before anything
// is allocated by the band count.
TurbidFieldToken build_turbid_thermal_source(TurbidFieldStorage& fields, const TurbidDomainSource& source,
                                             const TurbidStateStorage& states,
                                             const turbid::TurbidStateToken& state_token,
                                             TurbidThermalSourceInputs inputs, std::uint64_t memory_budget,
                                             bool device_pending);
TurbidFieldToken build_turbid_sif_source(TurbidFieldStorage& fields, const TurbidDomainSource& source,
                                         const TurbidStateStorage& states, const turbid::TurbidStateToken& state_token,
                                         TurbidSifSourceInputs inputs, std::uint64_t memory_budget,
                                         bool device_pending);

}  // namespace vora::backend
