// Test hooks for the shared CPU math: each hook applies one native routine
// to NumPy inputs, row by row.


#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "physics/bsdf.h"
#include "physics/grid_cells.h"
#include "physics/hemisphere_sampling.h"
#include "physics/optical_products.h"
#include "physics/periodic_tile.h"
#include "physics/planck.h"
#include "physics/ray_offset.h"
#include "physics/rng.h"
#include "physics/sensor_model.h"
#include "physics/shading_frame.h"
#include "physics/sky_radiance.h"
#include "physics/vector_math.h"
#include "hook_registry.h"

namespace py = pybind11;
using namespace vora;

namespace {

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

py::tuple as_tuple(float3 v) { return py::make_tuple(v.x, v.y, v.z); }
float3 as_float3(const std::vector<float>& v) { return float3{v.at(0), v.at(1), v.at(2)}; }

// Rows of an [n, 3] array as float3.
std::vector<float3> rows_of(const Floats& array) {
    if (array.ndim() != 2 || array.shape(1) != 3) {
        throw std::invalid_argument("expected an [n, 3] array");
    }
    std::vector<float3> rows(static_cast<std::size_t>(array.shape(0)));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i] = float3{array.data()[3 * i], array.data()[3 * i + 1], array.data()[3 * i + 2]};
    }
    return rows;
}

py::array_t<float> rows_to_array(const std::vector<float3>& rows) {
    py::array_t<float> array({static_cast<py::ssize_t>(rows.size()), py::ssize_t{3}});
    float* out = array.mutable_data();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out[3 * i] = rows[i].x;
        out[3 * i + 1] = rows[i].y;
        out[3 * i + 2] = rows[i].z;
    }
    return array;
}

MaterialData material_of(int type, const std::vector<float>& scalar_params) {
    MaterialData material;
    material.type = static_cast<MaterialType>(type);
    for (std::size_t i = 0; i < scalar_params.size() && i < 8; ++i) {
        material.scalar_params[i] = scalar_params[i];
    }
    return material;
}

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

py::array_t<float> evaluate_bsdf_rows(int type, const std::vector<float>& params, int param_offset, int bands,
                                      int band, const Floats& wo, const Floats& wi, bool back_face, bool thermal) {
    const std::vector<float3> out_dirs = rows_of(wo);
    const std::vector<float3> in_dirs = rows_of(wi);
    if (out_dirs.size() != in_dirs.size()) {
        throw std::invalid_argument("wo and wi differ in length");
    }
    py::array_t<float> values(static_cast<py::ssize_t>(out_dirs.size()));
    for (std::size_t i = 0; i < out_dirs.size(); ++i) {
        values.mutable_data()[i] = embree::evaluate_bsdf(static_cast<MaterialType>(type), param_offset, band,
                                                         out_dirs[i], in_dirs[i], params.data(), bands, back_face,
                                                         thermal);
    }
    return values;
}

// u rows are (u0, u1, u2); averaged sampling when params are given.
py::tuple sample_bsdf_rows(int type, const std::vector<float>& scalar_params, const Floats& u,
                           const std::vector<float>& params, int bands, bool back_face, bool band_averaged) {
    const MaterialData material = material_of(type, scalar_params);
    const std::vector<float3> draws = rows_of(u);
    std::vector<float3> directions(draws.size());
    py::array_t<float> pdfs(static_cast<py::ssize_t>(draws.size()));
    for (std::size_t i = 0; i < draws.size(); ++i) {
        float pdf = -1.0f;
        if (band_averaged) {
            embree::sample_bsdf_band_averaged(material, params.data(), bands, back_face, draws[i], directions[i],
                                              pdf);
        } else {
            embree::sample_bsdf(material, draws[i], directions[i], pdf);
        }
        pdfs.mutable_data()[i] = pdf;
    }
    return py::make_tuple(rows_to_array(directions), pdfs);
}

py::array_t<float> cosine_hemisphere_rows(const Floats& u1, const Floats& u2) {
    std::vector<float3> directions(static_cast<std::size_t>(u1.size()));
    for (std::size_t i = 0; i < directions.size(); ++i) {
        directions[i] = embree::sample_cosine_hemisphere(u1.data()[i], u2.data()[i]);
    }
    return rows_to_array(directions);
}

py::array_t<float> hw_sky_rows(const std::vector<float>& params, int offset, const Floats& dirs, int band,
                               const std::vector<float>& sun) {
    const std::vector<float3> rows = rows_of(dirs);
    py::array_t<float> values(static_cast<py::ssize_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        values.mutable_data()[i] = embree::hw_sky_radiance(params.data(), offset, rows[i], band, as_float3(sun));
    }
    return values;
}

py::array_t<double> directional_sky_rows(const std::vector<float>& params, int offset, const Floats& dirs,
                                         int band) {
    const std::vector<float3> rows = rows_of(dirs);
    py::array_t<double> values(static_cast<py::ssize_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        values.mutable_data()[i] = embree::directional_sky_radiance(params.data(), offset, rows[i], band);
    }
    return values;
}

// Applies (order, value, band, component) events to zeroed path tallies.
py::tuple accumulate_events(bool event_aov, bool scattering_order, int max_output_order, int bands,
                            const std::vector<std::tuple<int, double, int, int>>& events) {
    const OpticalProductRequest request{false, event_aov, scattering_order, max_output_order};
    std::vector<double> radiance(bands, 0.0);
    std::vector<double> components(event_aov ? 4 * bands : 0, 0.0);
    std::vector<double> orders(scattering_order ? (max_output_order + 2) * bands : 0, 0.0);
    for (const auto& [order, value, band, component] : events) {
        embree::accumulate_optical_product(radiance.data(), request, components.data(), bands, order,
                                           orders.data(), value, band,
                                           static_cast<OpticalEventComponent>(component));
    }
    return py::make_tuple(radiance, components, orders);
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

    m.def("evaluate_bsdf", &evaluate_bsdf_rows, py::arg("type"), py::arg("params"), py::arg("param_offset"),
          py::arg("bands"), py::arg("band"), py::arg("wo"), py::arg("wi"), py::arg("back_face") = false,
          py::arg("thermal") = false);
    m.def("sample_bsdf", &sample_bsdf_rows, py::arg("type"), py::arg("scalar_params"), py::arg("u"),
          py::arg("params") = std::vector<float>{}, py::arg("bands") = 0, py::arg("back_face") = false,
          py::arg("band_averaged") = false);
    m.def("sample_cosine_hemisphere", &cosine_hemisphere_rows);
    m.def("hw_sky_radiance", &hw_sky_rows);
    m.def("directional_sky_radiance", &directional_sky_rows);

    m.def("offset_ray_origin", [](const std::vector<float>& p, const std::vector<float>& ng,
                                  const std::vector<float>& dir) {
        return as_tuple(embree::offset_ray_origin(as_float3(p), as_float3(ng), as_float3(dir)));
    });
    m.def("periodic_tile_exit_distance", [](const std::vector<float>& origin, const std::vector<float>& dir,
                                            float tile_x, float tile_y) {
        const embree::TileExit exit =
            embree::periodic_tile_exit_distance(as_float3(origin), as_float3(dir), tile_x, tile_y);
        return py::make_tuple(exit.distance, exit.axis);
    });
    // Walks the stretch of each ray (rows of origins and directions) across `crossings` tile faces: for every
    // face, whether the plain-float test says the ray leaves the heights there, and whether the exact point does.
    m.def("stretch_leaves_height_range", [](const Floats& origins, const Floats& directions, float tile_x,
                                            float tile_y, float z_min, float z_max, std::int32_t crossings) {
        const std::vector<float3> o = rows_of(origins);
        const std::vector<float3> d = rows_of(directions);
        std::vector<std::vector<bool>> quick(o.size());
        std::vector<std::vector<bool>> exact(o.size());
        for (std::size_t i = 0; i < o.size() && i < d.size(); ++i) {
            embree::TileStretch stretch(o[i], d[i]);
            for (std::int32_t k = 0; k < crossings; ++k) {
                quick[i].push_back(embree::stretch_leaves_height_range(stretch, tile_x, tile_y, z_min, z_max));
                const float3 p = stretch.next_tile(tile_x, tile_y);
                exact[i].push_back(embree::ray_leaves_height_range(p, d[i], z_min, z_max));
            }
        }
        return py::make_tuple(quick, exact);
    });
    m.def("accumulate_optical_product", &accumulate_events);
}

namespace {
const bool registered = vora::testing::add_hook_registration(&register_cpu_math_hooks);
}  // namespace
