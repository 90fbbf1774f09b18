/*
 * Turns a SIF source assembly request dict into the backend's request view and the assembled
 * fields into a payload dict. The constructor reads eight arrays and checks every shape against
 * two counts: samples, from the rows of positions, and instances, from the rows of grid_dims.
 * Three binning scalars are then read, and each array is spanned whole, since no length is
 * deferred to the validator. The result function copies the seven flat outputs, four float fields
 * and three uint32 counts, into the envelope.
 */
#include "python/process/sif_source_assembly_bindings.h"

#include <string>

#include "python/module/execution_identity.h"
#include "python/module/numpy_helpers.h"

namespace py = pybind11;

namespace vora {
namespace {

// True for a rank-two array with exactly `rows` rows of three columns.
bool is_xyz_table(const RequestArray<float>& array, py::ssize_t rows) {
    return array.ndim() == 2 && array.shape(0) == rows && array.shape(1) == 3;
}

// Example: rows_text(5, "3") gives "(5, 3)".
std::string rows_text(py::ssize_t rows, const char* columns) {
    return "(" + std::to_string(rows) + ", " + columns + ")";
}

}  // namespace

ParsedSifSourceAssemblyRequest::ParsedSifSourceAssemblyRequest(const py::dict& request)
    : positions_(request_array<float>(request, "positions")),
      normals_(request_array<float>(request, "normals")),
      instance_ids_(request_array<std::int32_t>(request, "instance_ids")),
      grid_dims_(request_array<std::int32_t>(request, "grid_dims")),
      source_(request_array<float>(request, "source")),
      direct_source_(request_array<float>(request, "direct_source")),
      bounds_min_(request_array<float>(request, "bounds_min")),
      bounds_max_(request_array<float>(request, "bounds_max")) {
    // The sample count comes from positions, so normals must match its row count exactly.
    if (positions_.ndim() != 2 || positions_.shape(1) != 3 || !is_xyz_table(normals_, positions_.shape(0))) {
        throw py::value_error("positions and normals must have matching shape [sample, 3]");
    }
    const py::ssize_t samples = positions_.shape(0);
    if (instance_ids_.ndim() != 1 || instance_ids_.shape(0) != samples) {
        throw py::value_error("instance_ids must have shape [sample]");
    }
    // The rows of grid_dims set the instance count that both bounds arrays are held to.
    if (grid_dims_.ndim() != 2 || grid_dims_.shape(1) != 3) {
        throw py::value_error("grid_dims must have shape [instance, 3]");
    }
    const py::ssize_t instances = grid_dims_.shape(0);
    // Each bounds array is refused by its own key, e.g. "bounds_max must have shape (4, 3), not
    // (4, 2)".
    for (const RequestArray<float>* bounds : {&bounds_min_, &bounds_max_}) {
        if (!is_xyz_table(*bounds, instances)) {
            throw py::value_error("bounds arrays must have shape [instance, 3]: " + bounds->key() +
                                  " must have shape " + rows_text(instances, "3") + ", not " + bounds->shape_text());
        }
    }
    // Source is band-major: its columns must equal the sample count, while its row count sets
    // n_bands.
    if (source_.ndim() != 2 || source_.shape(1) != samples) {
        throw py::value_error("source arrays must have matching shape [band, sample]: source must have shape (band, " +
                              std::to_string(samples) + "), not " + source_.shape_text());
    }
    // direct_source must repeat source's [band, sample] shape exactly.
    if (direct_source_.ndim() != 2 || direct_source_.shape(0) != source_.shape(0) ||
        direct_source_.shape(1) != source_.shape(1)) {
        throw py::value_error("source arrays must have matching shape [band, sample]: direct_source must have shape " +
                              source_.shape_text() + ", not " + direct_source_.shape_text());
    }
    view_.n_instances = request_extent(instances);
    view_.n_samples = request_extent(samples);
    view_.n_bands = request_extent(source_.shape(0));
    // All three scalars are required; a missing key raises the dict lookup's error.
    view_.cell_stride = request_scalar<std::int32_t>(request, "cell_stride");
    view_.theta_bins = request_scalar<std::int32_t>(request, "theta_bins");
    view_.phi_bins = request_scalar<std::int32_t>(request, "phi_bins");
    // Every shape is already checked above, so each array is spanned in full with no deferred
    // length.
    view_.positions = span_of(positions_);
    view_.normals = span_of(normals_);
    view_.instance_ids = span_of(instance_ids_);
    view_.grid_dims = span_of(grid_dims_);
    view_.source_band_major = span_of(source_);
    view_.direct_source_band_major = span_of(direct_source_);
    view_.bounds_min = span_of(bounds_min_);
    view_.bounds_max = span_of(bounds_max_);
}

// Fields are copied flat in the result's own layouts; the three count vectors become uint32
// arrays.
py::dict sif_source_assembly_result_to_dict(const backend::SifSourceAssemblyResult& result) {
    py::dict payload;
    payload["spatial_field"] = float_vector_to_array(result.spatial_field);
    payload["orientation_field"] = float_vector_to_array(result.orientation_field);
    payload["joint_field"] = float_vector_to_array(result.joint_field);
    payload["direct_joint_field"] = float_vector_to_array(result.direct_joint_field);
    payload["spatial_counts"] = uint32_vector_to_array(result.spatial_counts);
    payload["orientation_counts"] = uint32_vector_to_array(result.orientation_counts);
    payload["joint_counts"] = uint32_vector_to_array(result.joint_counts);
    return wrap_execution_envelope(payload, result.identity);
}

}  // namespace vora
