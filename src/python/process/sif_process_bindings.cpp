/*
 * Turns a SIF finalisation request dict into the backend's request view and the result into a
 * payload dict. The constructor reads five required arrays and an optional per-element override,
 * checking shape and rank before any span is taken. Selected bands and the override may stay
 * unconverted, leaving their refusal to the validator. The result function copies phi_f and the
 * two absorbed arrays, shaping them from the view's element and selected-band counts.
 */
#include "python/process/sif_process_bindings.h"

#include "python/module/execution_identity.h"
#include "python/module/numpy_helpers.h"

namespace py = pybind11;

namespace vora {
namespace {

// A copy of the result vector shaped [rows, columns]; a vector of another
// length raises ValueError instead of being read past its end.
py::array shaped_copy(const std::vector<float>& values, py::ssize_t rows, py::ssize_t columns) {
    // Example: 4 elements and 2 selected bands need a vector of 8 values to reshape into (4, 2).
    return float_vector_to_array(values).reshape({rows, columns});
}

}  // namespace

ParsedSifProcessRequest::ParsedSifProcessRequest(const py::dict& request)
    : absorbed_top_(request_array<float>(request, "absorbed_top")),
      absorbed_bottom_(request_array<float>(request, "absorbed_bottom")),
      material_ids_(request_array<std::int32_t>(request, "material_ids")),
      material_phi_f_(request_array<float>(request, "material_phi_f")),
      selected_band_indices_(request_array<std::int32_t>(request, "selected_band_indices")) {
    // Both absorbed arrays must be rank two with the same [element, band] shape before
    // material_ids is compared with their rows.
    if (absorbed_top_.ndim() != 2 || absorbed_bottom_.ndim() != 2 ||
        absorbed_top_.shape(0) != absorbed_bottom_.shape(0) || absorbed_top_.shape(1) != absorbed_bottom_.shape(1)) {
        throw py::value_error("absorbed_top and absorbed_bottom must have matching shape [element, band]");
    }
    // With material_ids of 100 and absorbed_top (8, 100), the absorbed arrays are blamed as
    // transposed rather than material_ids as mismatched.
    if (material_ids_.ndim() == 1 && holds_elements_in_columns(absorbed_top_, material_ids_.shape(0))) {
        throw py::value_error("absorbed_top and absorbed_bottom must have matching shape [element, band]: " +
                              element_rows_text(absorbed_top_, material_ids_.shape(0), "material_ids"));
    }
    // material_ids must give one id per row of absorbed_top.
    if (material_ids_.ndim() != 1 || material_ids_.shape(0) != absorbed_top_.shape(0)) {
        throw py::value_error("material_ids must have shape [element]: (" + std::to_string(absorbed_top_.shape(0)) +
                              ",), one per row of absorbed_top, not " + material_ids_.shape_text());
    }
    // Their lengths set n_materials and n_selected_bands; their values are left to the validator.
    if (material_phi_f_.ndim() != 1 || selected_band_indices_.ndim() != 1) {
        throw py::value_error("material_phi_f and selected_band_indices must be rank one");
    }
    // An absent key and a None value both mean no override, leaving the view's element_phi_f span
    // at its default.
    if (request_contains(request, "element_phi_f") && !request_item(request, "element_phi_f").is_none()) {
        element_phi_f_ = request_array<float>(request, "element_phi_f");
        if (element_phi_f_->ndim() != 1) {
            throw py::value_error("element_phi_f must have shape [element]");
        }
    }
    // Shapes are checked before any value is converted; an override of another
    // length is left to the validator, unconverted.
    view_.n_elements = request_extent(absorbed_top_.shape(0));
    view_.n_bands = request_extent(absorbed_top_.shape(1));
    // The number of selected bands sets the second extent of both absorbed outputs.
    view_.n_selected_bands = request_extent(selected_band_indices_.size());
    view_.n_materials = request_extent(material_phi_f_.size());
    view_.absorbed_top = span_of(absorbed_top_);
    view_.absorbed_bottom = span_of(absorbed_bottom_);
    view_.material_ids = span_of(material_ids_);
    view_.material_phi_f = span_of(material_phi_f_);
    // More selected bands than bands are refused by their count alone.
    view_.selected_band_indices =
        span_of_at_most(selected_band_indices_, static_cast<std::uint64_t>(absorbed_top_.shape(1)));
    if (element_phi_f_) {
        // Held against the element count (rows of absorbed_top); an empty override keeps its
        // storage and is spanned as present but empty.
        view_.element_phi_f = span_of_length(*element_phi_f_, material_ids_.count());
    }
}

// phi_f is shaped [n_elements] and the absorbed arrays [n_elements, n_selected_bands], so each
// result vector must match those counts or reshape raises ValueError.
py::dict sif_process_result_to_dict(const backend::SifProcessRequestView& view, const backend::SifProcessResult& result) {
    py::dict payload;
    payload["phi_f"] = float_vector_to_array(result.phi_f).reshape({static_cast<py::ssize_t>(view.n_elements)});
    payload["absorbed_top"] = shaped_copy(result.absorbed_top, view.n_elements, view.n_selected_bands);
    payload["absorbed_bottom"] = shaped_copy(result.absorbed_bottom, view.n_elements, view.n_selected_bands);
    return wrap_execution_envelope(payload, result.identity);
}

}  // namespace vora
