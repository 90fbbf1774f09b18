/*
 * Validates the parts of a turbid state: its token, the two lighting branches and the radiation
 * spectrum. It also maps workflow stages and state fields to their names. The field enum indexes
 * two parallel name tables: one for lookups and messages, one for display. Each validator throws
 * on the first rule broken. Each checks counts before it scans values. The helpers at the end
 * compare token members and raise the stale-token error that state resolution reports.
 */
#include "turbid/state/turbid_state_token.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "turbid/domain/turbid_contract.h"

namespace vora {
namespace {

// The order must match TurbidStateField, because a field's enum value is used directly as its
// index here.
constexpr std::string_view field_names[backend::turbid_state_field_count] = {
    "absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar",          "absorbed_lw_top",
    "absorbed_lw_bottom", "temperature",     "an",                 "gs",            "ci",
    "phi_f",              "sensible_heat",   "latent_heat",        "emitted_longwave"};

// Parallel to field_names and differs only in capitalisation: an, ci and phi_f are shown as An, Ci
// and Phi_f.
constexpr std::string_view display_names[backend::turbid_state_field_count] = {
    "absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar",          "absorbed_lw_top",
    "absorbed_lw_bottom", "temperature",     "An",                 "gs",            "Ci",
    "Phi_f",              "sensible_heat",   "latent_heat",        "emitted_longwave"};

// Indexed by stage value, so the order follows TurbidWorkflowStage. There are four entries for
// stages 0 through turbid_last_workflow_stage.
constexpr std::string_view stage_names[] = {"generic", "radiation", "static_physiology", "energy_balance"};

[[noreturn]] void throw_reserved_stage() {
    throw std::invalid_argument("reserved Turbid workflow stage");
}

// NaN fails every comparison, so it is rejected. So is infinity or any magnitude above
// largest_finite_float.
bool finite_float(float value) {
    return std::fabs(value) <= largest_finite_float;
}

// Shared by both spectrum validators. It requires one width per wavelength and strictly rising
// wavelengths; for example, {400, 500, 500} fails at the third band. The negated comparison also
// rejects a NaN width.
void check_bands(const std::vector<float>& wavelengths, const std::vector<float>& band_widths) {
    if (wavelengths.size() != band_widths.size()) {
        throw std::invalid_argument("Turbid radiation wavelength/band-width count mismatch");
    }
    for (std::size_t b = 0; b < wavelengths.size(); ++b) {
        // The first band has no predecessor, so it always counts as increasing.
        const bool increasing = b == 0 || wavelengths[b] > wavelengths[b - 1];
        if (!finite_float(wavelengths[b]) || !increasing || !finite_float(band_widths[b]) || !(band_widths[b] > 0.0f)) {
            throw std::invalid_argument("Turbid radiation bands must be finite, increasing, and positive");
        }
    }
}

[[noreturn]] void throw_partial_spectrum() {
    throw std::invalid_argument("partial resident Turbid radiation spectrum");
}

}  // namespace

namespace turbid {

// A default-constructed token fails at its first member, because every identity and revision must
// be non-zero. Stage is the only member that may be zero, which means generic.
void TurbidStateToken::validate() const {
    check_non_zero(state_id, "state token id");
    check_non_zero(domain_id, "state token domain id");
    // Stages above the last named one are reserved and rejected before any revision is checked.
    if (stage > turbid_last_workflow_stage) {
        throw_reserved_stage();
    }
    check_non_zero(workflow_revision, "workflow revision");
    check_non_zero(domain_revision, "domain revision");
    check_non_zero(geometry_revision, "geometry revision");
    check_non_zero(transport_revision, "transport revision");
    check_non_zero(property_revision, "property revision");
    check_non_zero(illumination_revision, "illumination revision");
    check_non_zero(microclimate_revision, "microclimate revision");
    check_non_zero(sampling_revision, "sampling revision");
    check_non_zero(state_revision, "state revision");
}

std::string_view turbid_workflow_stage_name(std::uint8_t stage) {
    if (stage > turbid_last_workflow_stage) {
        throw_reserved_stage();
    }
    return stage_names[stage];
}

}  // namespace turbid

namespace backend {

// The range check keeps a cast from an out-of-range byte from reading past the 14-entry table.
std::string_view turbid_state_field_name(TurbidStateField field) {
    const auto index = static_cast<std::size_t>(field);
    if (index >= turbid_state_field_count) {
        throw std::invalid_argument("unknown Turbid state field");
    }
    return field_names[index];
}

std::string_view turbid_state_field_display_name(TurbidStateField field) {
    // Called only for its range check, which throws on an unknown field; the canonical name is
    // discarded.
    turbid_state_field_name(field);
    return display_names[static_cast<std::size_t>(field)];
}

// This is a linear search over the lookup spellings only, so a display spelling such as "An" does
// not match.
TurbidStateField turbid_state_field_from_name(std::string_view name) {
    for (std::size_t i = 0; i < turbid_state_field_count; ++i) {
        if (field_names[i] == name) {
            return static_cast<TurbidStateField>(i);
        }
    }
    throw std::invalid_argument("unknown Turbid state field: " + std::string(name));
}

// Sunlit and shaded branches are each checked against the same sample count. Every one of the 14
// columns and the converged flags need exactly that many entries.
void TurbidStateBranch::validate(std::uint64_t samples) const {
    if (converged.size() != samples) {
        throw std::invalid_argument("Turbid convergence count mismatch");
    }
    for (std::size_t f = 0; f < turbid_state_field_count; ++f) {
        const std::vector<float>& values = columns[f];
        if (values.size() != samples) {
            throw std::invalid_argument("Turbid state field count mismatch: " + std::string(field_names[f]));
        }
        for (const float value : values) {
            if (!finite_float(value)) {
                throw std::invalid_argument("non-finite Turbid state field: " + std::string(field_names[f]));
            }
        }
    }
    // Flags are checked only after all columns pass, so a count or finite-value error is reported
    // first.
    for (const std::uint8_t flag : converged) {
        if (flag > 1) {
            throw std::invalid_argument("Turbid convergence flag must be zero or one");
        }
    }
}

// This checks only the band axis, without the per-sample fluxes, for device-resident states. An
// empty wavelength list means no spectrum, and the band widths must then be empty too.
void TurbidRadiationSpectrum::validate_bands() const {
    if (wavelengths.empty()) {
        if (!band_widths.empty()) {
            throw_partial_spectrum();
        }
        return;
    }
    check_bands(wavelengths, band_widths);
}

// With no wavelengths, every spectral array must be empty. Otherwise both flux arrays hold one
// value per sample and band.
void TurbidRadiationSpectrum::validate(std::uint64_t samples) const {
    if (wavelengths.empty()) {
        if (!band_widths.empty() || !absorbed_sw_direct.empty() || !absorbed_sw_diffuse.empty()) {
            throw_partial_spectrum();
        }
        return;
    }
    check_bands(wavelengths, band_widths);
    // For example, 3 samples and 4 bands need 12 values in each flux array.
    const std::uint64_t count = checked_product({samples, wavelengths.size()}, "Turbid radiation spectrum");
    check_native_index(count, "Turbid radiation spectrum");
    if (absorbed_sw_direct.size() != count || absorbed_sw_diffuse.size() != count) {
        throw std::invalid_argument("Turbid radiation spectral sample count mismatch");
    }
    // Direct and diffuse fluxes follow the same rule, so one loop covers both arrays.
    for (const std::vector<float>* flux : {&absorbed_sw_direct, &absorbed_sw_diffuse}) {
        for (const float value : *flux) {
            if (!finite_float(value) || value < 0.0f) {
                throw std::invalid_argument("Turbid radiation branch flux must be finite and non-negative");
            }
        }
    }
}

}  // namespace backend

void check_turbid_match(std::uint64_t a, std::uint64_t b, std::string_view name) {
    if (a != b) {
        throw_invalid(name, " mismatch");
    }
}

// Widens both stages and reuses the integer comparison, so the mismatch message has the same form.
void check_turbid_match(turbid::TurbidWorkflowStage a, turbid::TurbidWorkflowStage b, std::string_view name) {
    check_turbid_match(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b), name);
}

void throw_stale_turbid_state_token() {
    throw std::invalid_argument(
        "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
}

}  // namespace vora
