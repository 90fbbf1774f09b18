/*
 * Turns a physiology request dict into the backend's request view and the solver's result back
 * into a payload dict. The constructor reads apar and the twelve element inputs, checks their
 * shapes, and points each view span into the arrays held in arrays_. The eight energy-balance
 * inputs are read only when dynamic_energy_balance is set. Any value check beyond shape and rank
 * is left to the backend validator, which runs on the finished view. The result function moves the
 * solver's vectors into arrays, adding the four energy-balance outputs only when the view asked
 * for them.
 */
#include "python/process/physiology_bindings.h"

#include <array>
#include <utility>

#include "python/module/execution_identity.h"
#include "python/module/numpy_helpers.h"

namespace py = pybind11;

namespace vora {
namespace {

// Kept in the same order as element_spans below, so index k names the input whose span lands in
// element_spans[k]; arrays_[1 + k] holds that input.
constexpr std::array<const char*, 12> element_keys = {
    "temperature", "co2",     "relative_humidity", "vpd",          "pressure",             "wind",
    "vcmax25",     "jmax25",  "rd25",              "ball_berry_slope", "ball_berry_intercept", "quantum_yield"};

// Read only under dynamic_energy_balance, appended after apar and the element inputs, and spanned
// in the order of energy_spans.
constexpr std::array<const char*, 8> energy_balance_keys = {
    "absorbed_shortwave", "absorbed_longwave", "air_temperature", "vapor_pressure",
    "emissivity",         "sidedness",         "leaf_width",      "stomata_sides"};

// The refusal names the input by its key, e.g. "wind: physiology element inputs must be rank one".
void check_rank_one(const RequestArray<float>& array) {
    if (array.ndim() != 1) {
        throw py::value_error(array.key() + ": physiology element inputs must be rank one");
    }
}

}  // namespace

// Shapes are checked before any value is converted; an element input of
// another length is left to the validator, unconverted.
ParsedPhysiologyRequest::ParsedPhysiologyRequest(const py::dict& request) {
    // Reserving room for apar and all twenty inputs means no later push_back reallocates, so the
    // apar and temperature references and the spans taken below keep pointing at the same
    // elements.
    arrays_.reserve(1 + element_keys.size() + energy_balance_keys.size());
    arrays_.push_back(request_array<float>(request, "apar"));
    for (const char* key : element_keys) {
        arrays_.push_back(request_array<float>(request, key));
    }
    RequestArray<float>& apar = arrays_[0];
    if (apar.ndim() != 2) {
        throw py::value_error("apar must have shape [element, band]");
    }
    // The element count is temperature's; apar is the one refused when it is
    // laid out [band, element] or the other element inputs agree with temperature.
    const RequestArray<float>& temperature = arrays_[1];
    // True only when temperature is rank one and every other element input (arrays_[2] through
    // arrays_[12]) has temperature's count.
    bool temperature_agrees = temperature.ndim() == 1;
    for (std::size_t k = 2; k < arrays_.size() && temperature_agrees; ++k) {
        temperature_agrees = arrays_[k].count() == temperature.count();
    }
    // Example: temperature of 100 with apar (5, 100) is refused as apar laid out [band, element].
    // With apar (100, 5), temperature of 50 and the other inputs of 100, apar is not blamed; the
    // temperature check below refuses with "(100,), not (50,)".
    if (temperature.ndim() == 1 && apar.shape(0) != temperature.shape(0) &&
        (temperature_agrees || holds_elements_in_columns(apar, temperature.shape(0)))) {
        throw py::value_error("apar must have shape [element, band]: " +
                              element_rows_text(apar, temperature.shape(0), "temperature"));
    }
    if (temperature.ndim() != 1 || temperature.shape(0) != apar.shape(0)) {
        throw py::value_error("temperature must have shape [element] matching apar: (" +
                              std::to_string(apar.shape(0)) + ",), not " + temperature.shape_text());
    }
    // Temperature is already known rank one here; this loop catches a higher-rank other element
    // input before its span is taken.
    for (std::size_t k = 0; k < element_keys.size(); ++k) {
        check_rank_one(arrays_[1 + k]);
    }
    // The element count every element and energy-balance span is held against.
    const std::uint64_t n = static_cast<std::uint64_t>(apar.shape(0));

    view_.solve_leaf_temperature = true;
    view_.download = true;
    // Extents keep only their low 32 bits, as request_extent stores them.
    view_.n_elements = request_extent(apar.shape(0));
    view_.n_bands = request_extent(apar.shape(1));
    view_.apar = span_of(apar);
    RequestSpan<float>* element_spans[] = {
        &view_.temperature, &view_.co2,     &view_.relative_humidity, &view_.vpd,
        &view_.pressure,    &view_.wind,    &view_.vcmax25,           &view_.jmax25,
        &view_.rd25,        &view_.ball_berry_slope, &view_.ball_berry_intercept, &view_.quantum_yield};
    // An input whose length differs from n and is not empty stays unconverted; its span carries
    // its length and no data, for the validator to refuse.
    for (std::size_t k = 0; k < element_keys.size(); ++k) {
        *element_spans[k] = span_of_length(arrays_[1 + k], n);
    }
    // Both scalars are required; a missing key raises the dict lookup's error.
    view_.max_iterations = request_scalar<std::int32_t>(request, "max_iterations");
    view_.tolerance = request_scalar<float>(request, "tolerance");
    // Optional: an absent key means a static leaf temperature with no energy-balance inputs.
    view_.dynamic_energy_balance =
        request_contains(request, "dynamic_energy_balance") && request_scalar<bool>(request, "dynamic_energy_balance");
    if (!view_.dynamic_energy_balance) {
        // Without the dynamic energy balance the eight energy-balance keys are never read, so they
        // may be absent from the request.
        return;
    }
    // Index of the first energy-balance array, 13 after apar and the twelve element inputs.
    const std::size_t first = arrays_.size();
    for (const char* key : energy_balance_keys) {
        arrays_.push_back(request_array<float>(request, key));
    }
    for (std::size_t k = 0; k < energy_balance_keys.size(); ++k) {
        check_rank_one(arrays_[first + k]);
    }
    RequestSpan<float>* energy_spans[] = {&view_.absorbed_shortwave, &view_.absorbed_longwave,
                                          &view_.air_temperature,    &view_.vapor_pressure,
                                          &view_.emissivity,         &view_.sidedness,
                                          &view_.leaf_width,         &view_.stomata_sides};
    for (std::size_t k = 0; k < energy_balance_keys.size(); ++k) {
        *energy_spans[k] = span_of_length(arrays_[first + k], n);
    }
}

// Each vector is moved into its array, so result is left without them after this call;
// result.identity is read only after the moves, which never touch it.
py::dict physiology_result_to_dict(const backend::PhysiologyRequestView& view, backend::PhysiologyResult&& result) {
    py::dict payload;
    payload["an"] = adopt_vector_as_array(std::move(result.an));
    payload["gs"] = adopt_vector_as_array(std::move(result.gs));
    payload["ci"] = adopt_vector_as_array(std::move(result.ci));
    payload["phi_f"] = adopt_vector_as_array(std::move(result.phi_f));
    payload["converged"] = adopt_vector_as_array(std::move(result.converged));
    // The energy-balance outputs are emitted only when the request solved them; otherwise those
    // keys are absent from the payload.
    if (view.dynamic_energy_balance) {
        payload["temperature"] = adopt_vector_as_array(std::move(result.temperature));
        payload["net_radiation"] = adopt_vector_as_array(std::move(result.net_radiation));
        payload["sensible_heat"] = adopt_vector_as_array(std::move(result.sensible_heat));
        payload["latent_heat"] = adopt_vector_as_array(std::move(result.latent_heat));
    }
    return wrap_execution_envelope(payload, result.identity);
}

}  // namespace vora
