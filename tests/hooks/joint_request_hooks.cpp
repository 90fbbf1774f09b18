// Test hook of the joint thermo-physiology request: parses a dict and returns
// what the record holds.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "hook_registry.h"
#include "process/joint_thermo_physiology_request.h"
#include "python/process/joint_thermo_physiology_dict.h"

namespace py = pybind11;
using namespace vora;

namespace {

py::dict parse_joint_request(const py::dict& request) {
    backend::OwnedJointThermoPhysiologyRequest r;
    backend::joint_request_from_dict(request, r);
    py::list elements;
    for (const auto& e : r.elements) {
        py::dict d;
        d["stable_id"] = e.stable_id;
        d["representation_code"] = e.representation_code;
        d["mode_code"] = e.mode_code;
        d["local_index"] = e.local_index;
        d["farquhar_index"] = e.farquhar_index;
        d["area"] = e.area;
        d["dynamic"] = e.dynamic;
        elements.append(d);
    }
    py::dict out;
    out["elements"] = elements;
    out["terrain_primitive_indices"] = r.terrain_primitive_indices;
    for (const auto& a : backend::joint_float_arrays) {
        out[a.key] = r.*a.member;
    }
    out["microclimate"] = py::make_tuple(r.air_temperature, r.co2, r.relative_humidity, r.vapor_pressure, r.pressure,
                                         r.wind_speed, r.sky_lw_radiance);
    out["controls"] = py::make_tuple(r.max_iterations, r.convergence_tolerance, r.energy_tolerance,
                                     r.physiology_tolerance, r.damping, r.rays_per_element, r.max_depth);
    return out;
}

void register_joint_request_hooks(py::module_& m) { m.def("parse_joint_request", &parse_joint_request); }

const bool registered = vora::testing::add_hook_registration(&register_joint_request_hooks);

}  // namespace
