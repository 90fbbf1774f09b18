/*
 * Turns the joint thermo-physiology request dict into an owned request. The length of stable_ids
 * fixes the element count. The six per-element columns are checked against that count and packed
 * into one descriptor per element. Then further per-element arrays, the terrain indices, the
 * scalar settings and the microclimate are read, and the finished request goes to
 * validate_joint_arrays. An array that is not one-dimensional, or not of its expected length,
 * raises ValueError naming its key. The typed array_to_*_vector wrappers expose the one private
 * copier to other files.
 */
#include "python/process/joint_thermo_physiology_dict.h"

#include <optional>
#include <string>

#include <pybind11/numpy.h>

#include "python/module/request_values.h"
#include "python/module/sequence_items.h"

namespace py = pybind11;

namespace vora::backend {
namespace {

using physiology::JointElementDescriptor;

// Copies one array after checking that it is rank one and, unless expected is 0, that it holds
// exactly expected values. Any input refused by request_array_if raises ValueError with the key.
template <typename T>
std::vector<T> array_to_vector(const py::handle& value, std::string_view key, std::uint64_t expected) {
    auto array = request_array_if<T>(value, key, [expected](const RequestArray<T>& a) {
        return a.ndim() == 1 && (expected == 0 || a.count() == expected);
    });
    if (!array) {
        throw py::value_error(std::string(key) + " must be a contiguous one-dimensional array");
    }
    return array->vector();
}

// The six per-element columns that per_element_vector compares when it explains a length mismatch.
constexpr const char* per_element_keys[] = {"representation_codes", "mode_codes", "local_indices",
                                            "farquhar_indices", "areas", "dynamic"};

// One value per stable id. When the per-element arrays all hold another, equal
// count, the stable ids are the odd ones out and are named.
template <typename T>
std::vector<T> per_element_vector(const py::dict& dict, const char* key, std::uint64_t elements) {
    // A column of the expected length is returned at once; everything below only chooses which
    // error to raise.
    auto array = request_array_if<T>(request_item(dict, key), key, [elements](const RequestArray<T>& a) {
        return a.ndim() == 1 && (elements == 0 || a.count() == elements);
    });
    if (array) {
        return array->vector();
    }
    // Every column, key included, must be rank one and share one length with the others; otherwise
    // the plain message for key is raised.
    std::optional<std::uint64_t> common;
    for (const char* other : per_element_keys) {
        const auto given = request_shape_if<float>(request_item(dict, other), other,
                                                   [](const RequestArray<float>& a) { return a.ndim() == 1; });
        if (!given || (common && *common != given->count())) {
            throw py::value_error(std::string(key) + " must be a contiguous one-dimensional array");
        }
        common = given->count();
    }
    // If the columns agree with stable_ids, key itself is at fault. Otherwise stable_ids is
    // blamed: with 5 stable ids and all six columns at 6, the message quotes 5 and 6.
    if (*common == elements) {
        throw py::value_error(std::string(key) + " must be a contiguous one-dimensional array");
    }
    throw py::value_error("stable_ids must hold one value per element: it holds " + std::to_string(elements) +
                          ", the per-element arrays hold " + std::to_string(*common));
}

}  // namespace

std::vector<std::uint64_t> array_to_u64_vector(const py::handle& value, std::string_view key, std::uint64_t expected) {
    return array_to_vector<std::uint64_t>(value, key, expected);
}
std::vector<std::uint8_t> array_to_u8_vector(const py::handle& value, std::string_view key, std::uint64_t expected) {
    return array_to_vector<std::uint8_t>(value, key, expected);
}
std::vector<std::uint32_t> array_to_u32_vector(const py::handle& value, std::string_view key, std::uint64_t expected) {
    return array_to_vector<std::uint32_t>(value, key, expected);
}
std::vector<float> array_to_float_vector(const py::handle& value, std::string_view key, std::uint64_t expected) {
    return array_to_vector<float>(value, key, expected);
}
std::vector<std::int32_t> array_to_i32_vector(const py::handle& value, std::string_view key, std::uint64_t expected) {
    return array_to_vector<std::int32_t>(value, key, expected);
}

void joint_request_from_dict(const py::dict& dict, OwnedJointThermoPhysiologyRequest& r) {
    const auto item = [](const py::dict& d, const char* key) -> py::object { return request_item(d, key); };
    // The element count is stable_ids' length; its values are converted once
    // the arrays of one value per element are checked against it.
    const char* const ids_refusal = "stable_ids must be a contiguous one-dimensional array";
    // Only the shape of stable_ids is read at first, so its length can serve as n before any
    // values are converted.
    const auto rank_one = [](const RequestArray<std::uint64_t>& a) { return a.ndim() == 1; };
    auto stable_ids = request_shape_if<std::uint64_t>(item(dict, "stable_ids"), "stable_ids", rank_one);
    if (!stable_ids) {
        throw py::value_error(ids_refusal);
    }
    const std::uint64_t n = stable_ids->count();
    const auto representation = per_element_vector<std::uint8_t>(dict, "representation_codes", n);
    const auto modes = per_element_vector<std::uint8_t>(dict, "mode_codes", n);
    const auto local = per_element_vector<std::uint32_t>(dict, "local_indices", n);
    const auto farquhar = per_element_vector<std::uint32_t>(dict, "farquhar_indices", n);
    const auto areas = per_element_vector<float>(dict, "areas", n);
    const auto dynamic = per_element_vector<std::uint8_t>(dict, "dynamic", n);
    // A failed conversion is refused with the same message as a wrong shape.
    if (!convert_request_array(*stable_ids)) {
        throw py::value_error(ids_refusal);
    }
    const std::uint64_t* ids = stable_ids->data();
    // Every descriptor is overwritten, so a reused request keeps no stale elements. With n of 0
    // the request has no elements, but every other key is still required.
    r.elements.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        JointElementDescriptor& e = r.elements[i];
        e.stable_id = ids[i];
        e.representation_code = representation[i];
        e.mode_code = modes[i];
        e.local_index = local[i];
        e.farquhar_index = farquhar[i];
        e.area = areas[i];
        // Any nonzero dynamic byte becomes 1.
        e.dynamic = dynamic[i] != 0 ? 1 : 0;
    }
    r.domain_ids = array_to_u64_vector(item(dict, "domain_ids"), "domain_ids", n);
    r.owner_ids = array_to_u64_vector(item(dict, "owner_ids"), "owner_ids", n);
    r.transport_medium_ids = array_to_i32_vector(item(dict, "transport_medium_ids"), "transport_medium_ids", n);
    r.transport_instance_ids = array_to_i32_vector(item(dict, "transport_instance_ids"), "transport_instance_ids", n);
    // Terrain indices are not per element; an expected count of 0 accepts any length.
    r.terrain_primitive_indices =
        array_to_u32_vector(item(dict, "terrain_primitive_indices"), "terrain_primitive_indices", 0);
    // Each entry of joint_float_arrays names a key and the request member it fills; each must hold
    // n values.
    for (const JointFloatArray& a : joint_float_arrays) {
        r.*a.member = array_to_float_vector(item(dict, a.key), a.key, n);
    }
    r.max_iterations = request_value<std::int32_t>(dict, "max_iterations");
    r.convergence_tolerance = request_value<float>(dict, "convergence_tolerance");
    r.energy_tolerance = request_value<float>(dict, "energy_tolerance");
    r.physiology_tolerance = request_value<float>(dict, "physiology_tolerance");
    r.damping = request_value<float>(dict, "damping");
    const py::dict climate = request_dict(item(dict, "microclimate"), "microclimate");
    r.air_temperature = request_value<float>(climate, "air_temperature");
    r.co2 = request_value<float>(climate, "co2");
    r.relative_humidity = request_value<float>(climate, "relative_humidity");
    r.pressure = request_value<float>(climate, "pressure");
    r.wind_speed = request_value<float>(climate, "wind_speed");
    r.vapor_pressure = request_value<float>(dict, "vapor_pressure");
    r.sky_lw_radiance = request_value<float>(dict, "sky_lw_radiance");
    r.rays_per_element = request_value<std::int32_t>(dict, "rays_per_element");
    r.max_depth = request_value<std::int32_t>(dict, "max_depth");
    // Taken only after r.elements has its final contents.
    r.element_span = span_of_vector(r.elements);
    // Runs last, so its checks see the whole request.
    validate_joint_arrays(r);
}

}  // namespace vora::backend
