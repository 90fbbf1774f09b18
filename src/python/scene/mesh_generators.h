#pragma once

#include <pybind11/pybind11.h>

namespace vora {

// make_ground_plane, make_sphere and make_cylinder: simple meshes as dicts of
// "vertices", "normals" and "indices", in the layout add_mesh accepts.
void register_mesh_generators(pybind11::module_& m);

}  // namespace vora
