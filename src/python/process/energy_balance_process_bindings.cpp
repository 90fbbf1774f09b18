/*
 * Parses an energy-balance request dict into per-element arrays and a backend view, and turns the
 * backend result back into a dict. The constructor reads the primitive material ids and the
 * material tables, checks their shapes and a common table length, then looks up each element's
 * material row to fill owned vectors that the view spans. Shortwave arrays and scalars are read
 * straight into the view. energy_balance_result_to_dict copies each result vector into an array,
 * numbers the history from one and wraps the payload with the execution identity.
 */
#include "python/process/energy_balance_process_bindings.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "python/module/execution_identity.h"
#include "python/process/request_arrays.h"

namespace py = pybind11;

namespace vora {
namespace {

// Order matters: entry t fills the t-th vector of element_vectors in the constructor, so a new
// table needs the same position in both lists.
constexpr std::array<const char*, 7> float_table_keys = {
    "material_initial_temperature", "material_emissivity",         "material_sidedness",
    "material_sensible_derivative", "material_latent_coefficient", "material_ground_heat",
    "material_sw_albedo"};

template <typename T>
void check_rank_one(const RequestArray<T>& array, const char* start, bool nonempty) {
    // nonempty also refuses length zero as well as any rank other than one. With an empty start
    // only the key is named; otherwise the message adds the required form and the actual shape.
    if (array.ndim() != 1 || (nonempty && array.size() < 1)) {
        if (*start == '\0') {
            throw py::value_error(array.key() + " must be rank one");
        }
        throw py::value_error(start + array.key() + " must be " + (nonempty ? "a nonempty " : "a ") +
                              "rank one array, not of shape " + array.shape_text());
    }
}

}  // namespace

// Shapes and lengths are checked before any value is converted.
ParsedEnergyBalanceRequest::ParsedEnergyBalanceRequest(const py::dict& request, std::int64_t primitives) {
    RequestArray<std::int32_t> material_ids = request_array<std::int32_t>(request, "primitive_material_ids");
    check_one_per_triangle(material_ids, primitives, "energy balance element count must match the scene");
    RequestArray<std::uint8_t> material_active = request_array<std::uint8_t>(request, "material_active");
    const char* const tables_start = "energy-balance material tables must be nonempty rank one arrays: ";
    check_rank_one(material_ids, tables_start, false);
    // Only material_active must be nonempty here. Empty float tables against a nonempty
    // material_active are then refused by the equal-length check below.
    check_rank_one(material_active, tables_start, true);
    std::vector<RequestArray<float>> tables;
    tables.reserve(float_table_keys.size());
    for (const char* key : float_table_keys) {
        tables.push_back(request_array<float>(request, key));
        check_rank_one(tables.back(), "", false);
    }
    // The length most tables share; the first table of another is named.
    std::vector<std::pair<std::string, py::ssize_t>> lengths{{material_active.key(), material_active.size()}};
    for (const RequestArray<float>& table : tables) {
        lengths.emplace_back(table.key(), table.size());
    }
    // This initial value is always replaced on the first pass, because each length counts at least
    // itself. A later length replaces the chosen one only with a strictly larger count, so ties
    // keep the earliest. E.g. active 5 followed by tables 4, 4, 4, 5, 5, 5, 5 gives 5 five times,
    // so material_initial_temperature is named as needing 5 values, not 4.
    py::ssize_t materials = lengths[1].second;
    std::size_t most = 0;
    for (const auto& [key, length] : lengths) {
        const auto same = static_cast<std::size_t>(std::count_if(
            lengths.begin(), lengths.end(), [length = length](const auto& other) { return other.second == length; }));
        if (same > most) {
            most = same;
            materials = length;
        }
    }
    for (const auto& [key, length] : lengths) {
        if (length != materials) {
            throw py::value_error("energy-balance material tables must have equal length: " + key + " must hold " +
                                  std::to_string(materials) + " values, not " + std::to_string(length));
        }
    }

    // Each element takes its material's row from every table, through the id at its index.
    const std::size_t n = static_cast<std::size_t>(material_ids.size());
    std::vector<float>* element_vectors[] = {&initial_temperature_, &emissivity_, &sidedness_, &sensible_derivative_,
                                             &latent_coefficient_,  &ground_heat_, &sw_albedo_};
    const std::int32_t* ids = material_ids.data();
    const std::uint8_t* active = material_active.data();
    std::vector<const float*> table_values;
    for (RequestArray<float>& table : tables) {
        table_values.push_back(table.data());
    }
    // Every vector gets the final size n before any lookup.
    active_.assign(n, 0);
    for (std::vector<float>* values : element_vectors) {
        values->assign(n, 0.0f);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t id = ids[i];
        // An id must lie in [0, materials); with 5 materials, ids 5 and -1 are refused. This check
        // guards the reads from active and from every table that follow it.
        if (id < 0 || id >= materials) {
            throw py::value_error("primitive material id is outside material tables");
        }
        active_[i] = active[id];
        // t walks tables and element_vectors in the same order, which float_table_keys sets.
        for (std::size_t t = 0; t < tables.size(); ++t) {
            (*element_vectors[t])[i] = table_values[t][id];
        }
    }

    // These arrays are kept as members because the view spans their data directly.
    absorbed_shortwave_top_ = request_array<float>(request, "absorbed_shortwave_top");
    check_rank_one(absorbed_shortwave_top_, "", false);
    absorbed_shortwave_bottom_ = request_array<float>(request, "absorbed_shortwave_bottom");
    check_rank_one(absorbed_shortwave_bottom_, "", false);
    // This flag is read before the two spans below because it decides which span helper applies.
    view_.precomputed_shortwave = request_scalar<bool>(request, "precomputed_shortwave");
    // Their lengths are checked, and their values read, with precomputed shortwave alone.
    view_.absorbed_shortwave_top = view_.precomputed_shortwave ? span_of_length(absorbed_shortwave_top_, n)
                                                               : span_of(absorbed_shortwave_top_);
    view_.absorbed_shortwave_bottom = view_.precomputed_shortwave ? span_of_length(absorbed_shortwave_bottom_, n)
                                                                  : span_of(absorbed_shortwave_bottom_);

    view_.air_temperature = request_scalar<float>(request, "air_temperature");
    view_.vapor_pressure = request_scalar<float>(request, "vapor_pressure");
    view_.sky_lw_radiance = request_scalar<float>(request, "sky_lw_radiance");
    view_.sw_direct = request_scalar<float>(request, "sw_direct");
    view_.sw_diffuse_radiance = request_scalar<float>(request, "sw_diffuse_radiance");
    view_.sun_dir_x = request_scalar<float>(request, "sun_dir_x");
    view_.sun_dir_y = request_scalar<float>(request, "sun_dir_y");
    view_.sun_dir_z = request_scalar<float>(request, "sun_dir_z");
    view_.n_samples = request_scalar<std::int32_t>(request, "n_samples");
    view_.max_iterations = request_scalar<std::int32_t>(request, "max_iterations");
    view_.convergence_tolerance = request_scalar<float>(request, "convergence_tolerance");
    view_.damping = request_scalar<float>(request, "damping");
    view_.newton_max_iterations = request_scalar<std::int32_t>(request, "newton_max_iterations");
    view_.newton_tolerance = request_scalar<float>(request, "newton_tolerance");

    view_.n_elements = request_extent(static_cast<py::ssize_t>(n));
    // The spans are set only after every vector has reached its final size, since resizing a
    // vector afterwards could move its storage and leave a span dangling.
    view_.active = span_of_vector(active_);
    view_.initial_temperature = span_of_vector(initial_temperature_);
    view_.emissivity = span_of_vector(emissivity_);
    view_.sidedness = span_of_vector(sidedness_);
    view_.sensible_derivative = span_of_vector(sensible_derivative_);
    view_.latent_coefficient = span_of_vector(latent_coefficient_);
    view_.ground_heat = span_of_vector(ground_heat_);
    view_.sw_albedo = span_of_vector(sw_albedo_);
}

py::dict energy_balance_result_to_dict(const backend::EnergyBalanceProcessResult& result) {
    py::dict payload;
    payload["temperature"] = float_vector_to_array(result.temperature);
    payload["absorbed_shortwave_top"] = float_vector_to_array(result.absorbed_shortwave_top);
    payload["absorbed_shortwave_bottom"] = float_vector_to_array(result.absorbed_shortwave_bottom);
    payload["absorbed_shortwave"] = float_vector_to_array(result.absorbed_shortwave);
    payload["absorbed_longwave_top"] = float_vector_to_array(result.absorbed_longwave_top);
    payload["absorbed_longwave_bottom"] = float_vector_to_array(result.absorbed_longwave_bottom);
    payload["absorbed_longwave"] = float_vector_to_array(result.absorbed_longwave);
    payload["emitted_longwave"] = float_vector_to_array(result.emitted_longwave);
    payload["net_radiation"] = float_vector_to_array(result.net_radiation);
    payload["sensible_heat"] = float_vector_to_array(result.sensible_heat);
    payload["latent_heat"] = float_vector_to_array(result.latent_heat);
    payload["ground_heat"] = float_vector_to_array(result.ground_heat);
    payload["active_mask"] = uint8_vector_to_array(result.active_mask);
    payload["element_converged"] = uint8_vector_to_array(result.element_converged);
    payload["iterations"] = py::int_(result.iterations);
    payload["converged"] = py::bool_(result.converged);
    payload["final_max_temperature_change"] = py::float_(result.final_max_temperature_change);
    py::list history;
    // History is numbered from one: history[0] becomes iteration 1 with its max_dT, so the list
    // length equals the number of recorded iterations.
    for (std::size_t k = 0; k < result.history.size(); ++k) {
        py::dict entry;
        entry["iteration"] = py::int_(k + 1);
        entry["max_dT"] = py::float_(result.history[k]);
        history.append(entry);
    }
    payload["history"] = history;
    return wrap_execution_envelope(payload, result.identity);
}

}  // namespace vora
