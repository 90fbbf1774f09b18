// Test hooks for the shared CPU math.

#include "cpu_math_hooks.h"

#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "cpu/grid_cells.h"
#include "cpu/planck.h"
#include "cpu/rng.h"
#include "cpu/sensor_model.h"
#include "cpu/shading_frame.h"
#include "cpu/vector_math.h"

namespace py = pybind11;
using namespace vora;

namespace {

py::tuple as_tuple(float3 v) { return py::make_tuple(v.x, v.y, v.z); }
float3 as_float3(const std::vector<float>& v) { return float3{v.at(0), v.at(1), v.at(2)}; }

py::tuple primary_ray(int type, int width, int height, const std::vector<float>& cam_xform, float fov,
                      float ortho_w, float ortho_h, int projection_type, int x, int y, float jx, float jy) {
    SensorData sensor;
    sensor.type = type;
    sensor.width = width;
    sensor.height = height;
    for (std::size_t i = 0; i < cam_xform.size() && i < 16; ++i) {
        sensor.cam_xform[i] = cam_xform[i];
    }
    sensor.fov = fov;
    sensor.ortho_w = ortho_w;
    sensor.ortho_h = ortho_h;
    sensor.projection_type = projection_type;
    float3 origin{1.0f, 1.0f, 1.0f};
    float3 direction{1.0f, 1.0f, 1.0f};
    const bool made = sensor::generate_primary_ray(sensor, x, y, jx, jy, origin, direction);
    return py::make_tuple(made, as_tuple(origin), as_tuple(direction));
}

}  // namespace

void register_cpu_math_hooks(py::module_& m) {
    m.def("pcg32_outputs", [](std::uint64_t initstate, std::uint64_t initseq, int count) {
        RNG rng;
        rng.seed(initstate, initseq);
        std::vector<std::uint32_t> outputs(count);
        for (auto& output : outputs) {
            output = rng.next();
        }
        return py::make_tuple(outputs, rng.state, rng.increment);
    });
    m.def("pcg32_uniforms", [](std::uint64_t initstate, std::uint64_t initseq, int count) {
        RNG rng;
        rng.seed(initstate, initseq);
        py::array_t<float> values(count);
        for (int i = 0; i < count; ++i) {
            values.mutable_data()[i] = rng.uniform();
        }
        return values;
    });

    m.def("primary_ray", &primary_ray, py::arg("type"), py::arg("width"), py::arg("height"), py::arg("cam_xform"),
          py::arg("fov") = 0.0f, py::arg("ortho_w") = 0.0f, py::arg("ortho_h") = 0.0f,
          py::arg("projection_type") = 0, py::arg("x") = 0, py::arg("y") = 0, py::arg("jx") = 0.0f,
          py::arg("jy") = 0.0f);
    m.def("coordinate_system", [](const std::vector<float>& n) {
        float3 t{};
        float3 b{};
        coordinate_system(as_float3(n), t, b);
        return py::make_tuple(as_tuple(t), as_tuple(b));
    });
    m.def("shading_frame_transforms", [](const std::vector<float>& n, const std::vector<float>& v) {
        embree::ShadingFrame frame{};
        frame.n = as_float3(n);
        coordinate_system(frame.n, frame.t, frame.b);
        return py::make_tuple(as_tuple(embree::to_world(frame, as_float3(v))),
                              as_tuple(embree::to_local(frame, as_float3(v))));
    });
    m.def("normalize", [](const std::vector<float>& v) { return as_tuple(normalize(as_float3(v))); });
    m.def("planck_radiance", &planck_radiance);
    m.def("world_to_cell", &grid::world_to_cell);
}
