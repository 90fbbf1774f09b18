/*
 * Turns Python arguments into the plain vectors and float3 values the scene managers take, and
 * turns medium records back into dicts of Python values. Each wrapper is a template over the
 * manager, so any scene class with optical_turbid_media() and the named setters can share it.
 * register_optical_turbid_medium_methods attaches the wrappers, and binds two accessors straight
 * to the manager through self_ref. The sampling and hotspot wrappers check array shapes and medium
 * ids before they pass raw pointers and three-value directions to the physics routines.
 */
#pragma once

// The four optical turbid-medium methods shared by every scene class: one
// template per method over the manager whose medium table it reads.

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "physics/optical_turbid_medium.h"
#include "python/module/numpy_helpers.h"
#include "python/module/self_reference.h"

namespace vora {

// Accepts any array of one or more dimensions holding exactly three elements in total, so shapes
// (3,), (1, 3) and (3, 1) all pass.
inline bool holds_three_values(const pybind11::array& array) { return array.ndim() >= 1 && array.size() == 3; }

// Reads the first three floats through the data pointer with no size test of its own; both callers
// here run holds_three_values first, so the reads stay inside the buffer.
inline float3 three_values(const FloatArray& array) {
    const float* values = array.data();
    return float3{values[0], values[1], values[2]};
}

// Flattens each array to a plain vector and hands all five to the manager in a single call, so the
// whole medium table is replaced at once. The wrapper itself compares no lengths.
template <typename Manager>
void py_set_optical_turbid_media(Manager& scene, const FloatArray& leaf_area_density,
                                 const Int32Array& leaf_angle_types, const Int32Array& orientations,
                                 const FloatArray& leaf_characteristic_lengths,
                                 const Int32Array& material_medium_ids) {
    scene.set_optical_turbid_media(flatten_float_array(leaf_area_density), flatten_int32_array(leaf_angle_types),
                                   flatten_int32_array(orientations), flatten_float_array(leaf_characteristic_lengths),
                                   flatten_int32_array(material_medium_ids));
}

// Uses at(), so a bad id raises std::out_of_range, which pybind11 turns into IndexError. A
// negative id also fails, because the cast wraps it to a huge size_t (for example, -1 becomes
// SIZE_MAX).
template <typename Manager>
pybind11::dict py_optical_turbid_medium(const Manager& scene, std::int32_t medium_id) {
    // A copy: building the dict can run Python code (a collection's finalizers) that replaces the media.
    const OpticalTurbidMediumData record = scene.optical_turbid_media().at(static_cast<std::size_t>(medium_id));
    pybind11::list projection;
    for (const float g : record.projection_g) {
        projection.append(g);
    }
    pybind11::dict result;
    result["leaf_area_density"] = record.leaf_area_density;
    result["leaf_characteristic_length"] = record.leaf_characteristic_length;
    result["leaf_angle_type"] = record.leaf_angle_type;
    result["orientation"] = record.orientation;
    result["material_id"] = record.material_id;
    result["projection_g"] = projection;
    return result;
}

// Validation happens before any sampling: the ids must form a 1D array no longer than
// max_active_turbid_media, the direction must hold three values, and every id must index the
// current table. After these checks the sampler only receives ids below media.size().
template <typename Manager>
pybind11::dict py_sample_combined_free_path(const Manager& scene, const Int32Array& active_medium_ids,
                                            const FloatArray& direction, float distance_sample,
                                            float selection_sample) {
    if (active_medium_ids.ndim() != 1) {
        throw pybind11::value_error("active medium ids must be one-dimensional");
    }
    if (active_medium_ids.size() > max_active_turbid_media) {
        throw pybind11::value_error("At most 8 overlapping active turbid media are supported.");
    }
    if (!holds_three_values(direction)) {
        throw pybind11::value_error("direction must contain three values");
    }
    const std::vector<OpticalTurbidMediumData>& media = scene.optical_turbid_media();
    const auto count = static_cast<std::int32_t>(active_medium_ids.size());
    const std::int32_t* ids = active_medium_ids.data();
    for (std::int32_t i = 0; i < count; ++i) {
        // Negative ids are refused first, so the size_t cast only ever sees non-negative values.
        // An id equal to media.size() is refused as well; with 5 media, only ids 0 to 4 pass.
        if (ids[i] < 0 || static_cast<std::size_t>(ids[i]) >= media.size()) {
            throw pybind11::value_error("active medium ids contains an invalid id");
        }
    }
    // distance_sample and selection_sample are passed through unchecked. The four fields of the
    // sample are copied into a dict under the same names.
    const TurbidFreePathSample sample =
        sample_overlapping_turbid_media(media.data(), static_cast<std::int32_t>(media.size()), ids, count,
                                        three_values(direction), distance_sample, selection_sample);
    pybind11::dict result;
    result["distance"] = sample.distance;
    result["sigma_total"] = sample.sigma_total;
    result["selected_slot"] = sample.selected_slot;
    result["medium_id"] = sample.medium_id;
    return result;
}

template <typename Manager>
float py_conditional_hotspot_transmittance(const Manager& scene, std::int32_t medium_id, float optical_depth,
                                           float initial_medium_distance, float observation_distance,
                                           const FloatArray& source_direction,
                                           const FloatArray& observation_direction) {
    if (!holds_three_values(source_direction) || !holds_three_values(observation_direction)) {
        throw pybind11::value_error("source and observation directions need 3 values");
    }
    // A reference is enough here, unlike the copy in py_optical_turbid_medium, because only native
    // calls follow before the record is read. at() again turns a bad id into an index error.
    const OpticalTurbidMediumData& record = scene.optical_turbid_media().at(static_cast<std::size_t>(medium_id));
    return conditional_hotspot_transmittance(record, optical_depth, initial_medium_distance, observation_distance,
                                             three_values(source_direction), three_values(observation_direction));
}

// Registers the medium methods on a scene class, in their documented order.
template <typename Scene>
void register_optical_turbid_medium_methods(pybind11::class_<Scene>& cls) {
    namespace py = pybind11;
    // The keyword names match the wrapper parameters, so Python callers can pass any argument by
    // name.
    cls.def("set_optical_turbid_media", &py_set_optical_turbid_media<Scene>, py::arg("leaf_area_density"),
            py::arg("leaf_angle_types"), py::arg("orientations"), py::arg("leaf_characteristic_lengths"),
            py::arg("material_medium_ids"));
    // These two accessors need no argument conversion, so they are bound directly to the manager's
    // members.
    cls.def("num_optical_turbid_media", self_ref<Scene>(&Scene::num_optical_turbid_media));
    cls.def("material_medium_ids", self_ref<Scene>(&Scene::material_medium_ids));
    cls.def("optical_turbid_medium", &py_optical_turbid_medium<Scene>, py::arg("medium_id"));
    cls.def("sample_combined_free_path", &py_sample_combined_free_path<Scene>, py::arg("active_medium_ids"),
            py::arg("direction"), py::arg("distance_sample"), py::arg("selection_sample"));
    cls.def("conditional_hotspot_transmittance", &py_conditional_hotspot_transmittance<Scene>,
            py::arg("medium_id"), py::arg("optical_depth"), py::arg("initial_medium_distance"),
            py::arg("observation_distance"), py::arg("source_direction"), py::arg("observation_direction"));
}

}  // namespace vora
