#pragma once

// Identity of one version of a turbid state, its 14 value columns per
// lighting branch, and its spectral part.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vora {

namespace turbid {

enum class TurbidWorkflowStage : std::uint8_t { generic = 0, radiation = 1, static_physiology = 2, energy_balance = 3 };

inline constexpr std::uint8_t turbid_last_workflow_stage = 3;

struct TurbidStateToken {
    std::uint64_t state_id = 0;
    std::uint64_t domain_id = 0;
    std::uint8_t stage = 0;
    std::uint64_t workflow_revision = 0;
    std::uint64_t domain_revision = 0;
    std::uint64_t transport_revision = 0;
    std::uint64_t state_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t property_revision = 0;
    std::uint64_t illumination_revision = 0;
    std::uint64_t microclimate_revision = 0;
    std::uint64_t sampling_revision = 0;

    void validate() const;
    bool operator==(const TurbidStateToken&) const = default;
};

// Name of a stage as dicts spell it; throws for reserved stages.
std::string_view turbid_workflow_stage_name(std::uint8_t stage);

}  // namespace turbid

namespace backend {

enum class TurbidStateField : std::uint8_t {
    absorbed_sw_top = 0,
    absorbed_sw_bottom,
    absorbed_sw_direct,
    apar,
    absorbed_lw_top,
    absorbed_lw_bottom,
    temperature,
    an,
    gs,
    ci,
    phi_f,
    sensible_heat,
    latent_heat,
    emitted_longwave,
};

inline constexpr std::size_t turbid_state_field_count = 14;

std::string_view turbid_state_field_name(TurbidStateField field);
// The spelling of the view validation's non-finite messages.
std::string_view turbid_state_field_display_name(TurbidStateField field);
// The field of a name; throws "unknown Turbid state field: " + name.
TurbidStateField turbid_state_field_from_name(std::string_view name);

struct TurbidStateBranch {
    std::array<std::vector<float>, turbid_state_field_count> columns;
    std::vector<std::uint8_t> converged;

    const std::vector<float>& column(TurbidStateField field) const {
        return columns[static_cast<std::size_t>(field)];
    }
    void validate(std::uint64_t samples) const;
};

struct TurbidRadiationSpectrum {
    std::vector<float> wavelengths;
    std::vector<float> band_widths;
    std::vector<float> absorbed_sw_direct;   // [sample x band]
    std::vector<float> absorbed_sw_diffuse;  // [sample x band]

    void validate_bands() const;
    void validate(std::uint64_t samples) const;
};

}  // namespace backend

void check_turbid_match(std::uint64_t a, std::uint64_t b, std::string_view name);
void check_turbid_match(turbid::TurbidWorkflowStage a, turbid::TurbidWorkflowStage b, std::string_view name);

[[noreturn]] void throw_stale_turbid_state_token();

}  // namespace vora
