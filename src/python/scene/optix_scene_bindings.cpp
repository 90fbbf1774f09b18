/*
 * Wraps the OptiX SceneManager and Simulator for Python. Each function converts or checks its
 * Python inputs, calls one manager method, and converts the result to a NumPy array, tuple or
 * dict. The setters convert and check the whole input before they call the scene, so a refused
 * value leaves the scene as it was. simulate builds its progress callback once and lets
 * render_optical_products call the simulator with each request it derives from outputs.
 */
#include "python/scene/optix_scene_bindings.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include "python/module/progress.h"
#include "python/scene/scene_binding_bodies.h"
#include "python/scene/scene_value_checks.h"
#include "python/simulation/optical_product_conversion.h"

namespace py = pybind11;

namespace vora {

std::int32_t bind_optix_add_material(SceneManager& scene, std::int32_t type, std::int32_t offset,
                                     const py::list& scalar_params) {
    // Every scalar is converted before the material is appended, as on the
    // other scene classes, so a value that does not convert changes nothing.
    std::array<float, 8> scalars{};
    // At most eight items are read and extra list items are ignored. check_material_scalars sees
    // all eight slots, with unread ones left at 0. Only the first count values are written to the
    // material, so later slots keep what add_material set; a list of 3 fills slots 0 to 2.
    const std::size_t count = std::min(scalars.size(), py::len(scalar_params));
    for (std::size_t i = 0; i < count; ++i) {
        scalars[i] = scalar_params[i].cast<float>();
    }
    check_material_scalars(static_cast<MaterialType>(type), scalars);
    const int index = scene.add_material(static_cast<MaterialType>(type), offset);
    for (std::size_t i = 0; i < count; ++i) {
        scene.material(index).scalar_params[i] = scalars[i];
    }
    return index;
}

void bind_optix_update_spectral_params(SceneManager& scene, std::int32_t offset, const FloatArray& parameters) {
    scene.update_spectral_params(offset, scene_bodies::one_dimensional_values(parameters));
}

void bind_optix_set_primitive_temperatures(SceneManager& scene, const ArrayArgument<float>& temperatures) {
    // The argument becomes a flat vector for the temperature table, and every value is checked
    // before anything reaches the scene.
    std::vector<float> values = scene_bodies::primitive_table_values(scene, PrimitiveTable::temperatures, temperatures,
                                                                     "temperatures must be 1D");
    check_primitive_temperatures(values);
    scene.set_primitive_temperatures(values);
}

void bind_optix_set_primitive_emissivities(SceneManager& scene, const ArrayArgument<float>& emissivities) {
    std::vector<float> values = scene_bodies::primitive_table_values(scene, PrimitiveTable::emissivities, emissivities,
                                                                     "emissivities must be 1D");
    check_primitive_emissivities(values);
    scene.set_primitive_emissivities(values);
}

py::tuple bind_optix_aabb(const SceneManager& scene) {
    const auto b = scene.aabb();
    // The six values of aabb() come back as two 3-tuples: indices 0 to 2 first, then indices 3 to
    // 5.
    return py::make_tuple(py::make_tuple(b[0], b[1], b[2]), py::make_tuple(b[3], b[4], b[5]));
}

py::array bind_optix_get_instance_primitive_offsets(const SceneManager& scene) {
    return int32_vector_to_array(scene.instance_primitive_offsets());
}

py::array bind_optix_get_primitive_areas(const SceneManager& scene) {
    return float_vector_to_array(scene.primitive_areas());
}

py::array bind_optix_get_primitive_normals(const SceneManager& scene) {
    // Flattens the normals into x, y, z triples in a row-major (N, 3) float array. A scene with no
    // primitives gives shape (0, 3).
    const std::vector<float3>& normals = scene.primitive_normals();
    std::vector<float> values;
    values.reserve(3 * normals.size());
    for (const float3& n : normals) {
        values.insert(values.end(), {n.x, n.y, n.z});
    }
    return make_float_array({static_cast<py::ssize_t>(normals.size()), 3}, values);
}

py::array bind_optix_get_primitive_mat_ids(const SceneManager& scene) {
    return int32_vector_to_array(scene.materialize_primitive_mat_ids());
}

py::array bind_optix_get_primitive_temperatures(const SceneManager& scene) {
    return float_vector_to_array(scene.primitive_temperatures());
}

py::dict bind_optix_simulate(Simulator& simulator, SceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                             py::object progress, const py::iterable& outputs, std::int32_t max_output_order) {
    // The callback is built once, outside the lambda, so every product request reports through the
    // same progress object.
    ProgressCallback callback = bind_optix_simulate_progress(progress);
    return render_optical_products(outputs, max_output_order, [&](const OpticalProductRequest& request) {
        return simulator.simulate(scene, spp, max_depth, callback, request);
    });
}

}  // namespace vora
