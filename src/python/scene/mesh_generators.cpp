#include "python/scene/mesh_generators.h"

#include <math.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "core/number_text.h"
#include "physics/scene_records.h"
#include "physics/vector_math.h"
#include "platform/physical_memory.h"
#include "process/request_checks.h"
#include "python/module/numpy_helpers.h"

namespace py = pybind11;

namespace vora {
namespace {

// A mesh whose build and hand-over to NumPy needs more than the machine's
// memory fails as an allocation (MemoryError) before anything is built.
void refuse_beyond_memory(std::uint64_t vertex_count, std::uint64_t triangle_count, std::uint64_t working_bytes) {
    // Positions and normals (12 bytes each per vertex) and indices (12 bytes
    // per triangle), once in the mesh and once in the returned arrays.
    refuse_beyond_physical_memory(2.0L * (24.0L * vertex_count + 12.0L * triangle_count) + working_bytes);
}

// too_large: what to change, with the values given.
[[noreturn]] void refuse_vertex_count(const std::string& too_large) {
    throw std::invalid_argument("vertex count exceeds native device indexing: " + too_large);
}

void check_vertex_count(std::uint64_t count, const std::string& too_large) {
    if (count > native_index_limit) {
        refuse_vertex_count(too_large);
    }
}

// Triangles are counter-clockwise seen from the side their normals point to.
struct GeneratedMesh {
    std::vector<float> vertices;
    std::vector<float> normals;
    std::vector<std::int32_t> indices;

    // working_bytes: what the generator holds beside the mesh while it builds it;
    // too_large: what to change when the mesh has too many vertices.
    void reserve(std::int64_t vertex_count, std::int64_t triangle_count, const std::string& too_large,
                 std::uint64_t working_bytes = 0) {
        // Indices are int32: a larger mesh could not be addressed.
        check_vertex_count(static_cast<std::uint64_t>(vertex_count), too_large);
        refuse_beyond_memory(static_cast<std::uint64_t>(vertex_count), static_cast<std::uint64_t>(triangle_count),
                             working_bytes);
        vertices.reserve(static_cast<std::size_t>(vertex_count) * 3);
        normals.reserve(static_cast<std::size_t>(vertex_count) * 3);
        indices.reserve(static_cast<std::size_t>(triangle_count) * 3);
    }
    void add_vertex(float3 position, float3 normal) {
        vertices.insert(vertices.end(), {position.x, position.y, position.z});
        normals.insert(normals.end(), {normal.x, normal.y, normal.z});
    }
    void add_triangle(std::int64_t a, std::int64_t b, std::int64_t c) {
        indices.insert(indices.end(), {static_cast<std::int32_t>(a), static_cast<std::int32_t>(b),
                                       static_cast<std::int32_t>(c)});
    }
};

py::dict mesh_to_dict(const GeneratedMesh& mesh) {
    const auto vertex_count = static_cast<py::ssize_t>(mesh.vertices.size() / 3);
    const auto triangle_count = static_cast<py::ssize_t>(mesh.indices.size() / 3);
    py::array_t<std::int32_t> indices({triangle_count, py::ssize_t{3}});
    if (!mesh.indices.empty()) {
        std::memcpy(indices.mutable_data(), mesh.indices.data(), mesh.indices.size() * sizeof(std::int32_t));
    }
    py::dict result;
    result["vertices"] = float_array_from_data({vertex_count, 3}, mesh.vertices.data());
    result["normals"] = float_array_from_data({vertex_count, 3}, mesh.normals.data());
    result["indices"] = indices;
    return result;
}

// Cells along one axis: no cell wider than max_edge, at least one. An edge that
// is not positive and finite sets no limit: one cell. A positive edge whose
// quotient passes the float range asks for more cells than the mesh indices can
// address, as larger finite counts do: refused.
std::int64_t cells_along(float half_extent, float max_edge, const std::string& too_large) {
    const float cells = ceilf(2.0f * half_extent / max_edge);
    if (max_edge > 0.0f && (!std::isfinite(cells) || cells >= 2147483648.0f)) {
        refuse_vertex_count(too_large);
    }
    return cells >= 1.0f && std::isfinite(cells) ? static_cast<std::int64_t>(cells) : 1;
}

// A half size from 0 up to half the float range: the plane's width must be finite too.
void check_half_size(float half, const char* name) {
    if (half < 0.0f) {
        throw std::invalid_argument(std::string(name) + " must not be negative");
    }
    if (!is_finite_float(2.0f * half)) {
        throw std::invalid_argument(std::string(name) + " must be at most 1.7014117e38, half the float range");
    }
}

GeneratedMesh ground_plane(float half_w, float half_h, float max_tri_edge) {
    if (!is_finite_float(half_w) || !is_finite_float(half_h)) {
        throw std::invalid_argument("half_w and half_h must be finite");
    }
    check_half_size(half_w, "half_w");
    check_half_size(half_h, "half_h");
    const std::string too_large = "raise max_tri_edge or reduce half_w and half_h (got half_w=" +
                                  number_text(half_w) + ", half_h=" + number_text(half_h) +
                                  ", max_tri_edge=" + number_text(max_tri_edge) + ")";
    const std::int64_t nx = cells_along(half_w, max_tri_edge, too_large);
    const std::int64_t ny = cells_along(half_h, max_tri_edge, too_large);
    GeneratedMesh mesh;
    mesh.reserve((nx + 1) * (ny + 1), 2 * nx * ny, too_large);
    const float width = 2.0f * half_w;
    const float height = 2.0f * half_h;
    for (std::int64_t i = 0; i <= ny; ++i) {
        const float y = static_cast<float>(i) / static_cast<float>(ny) * height - half_h;
        for (std::int64_t j = 0; j <= nx; ++j) {
            const float x = static_cast<float>(j) / static_cast<float>(nx) * width - half_w;
            mesh.add_vertex(float3{x, y, 0.0f}, float3{0.0f, 0.0f, 1.0f});
        }
    }
    for (std::int64_t r = 0; r < ny; ++r) {
        for (std::int64_t c = 0; c < nx; ++c) {
            const std::int64_t a = r * (nx + 1) + c;
            const std::int64_t d = a + nx + 1;
            mesh.add_triangle(a, a + 1, d);
            mesh.add_triangle(a + 1, d + 1, d);
        }
    }
    return mesh;
}

float3 unit_midpoint(float3 p, float3 q) {
    const float3 m = (p + q) * 0.5f;
    const float length = sqrtf(dot(m, m));
    return float3{m.x / length, m.y / length, m.z / length};
}

// Icosahedron subdivided by midpoints; each face adds its own three midpoints,
// so midpoints on shared edges appear twice.
GeneratedMesh sphere(float radius, float3 center, std::int32_t subdivisions) {
    const float phi = 1.618034f;
    const float scale = sqrtf(3.618034f);
    std::vector<float3> unit = {
        {-1, phi, 0}, {1, phi, 0}, {-1, -phi, 0}, {1, -phi, 0}, {0, -1, phi}, {0, 1, phi},
        {0, -1, -phi}, {0, 1, -phi}, {phi, 0, -1}, {phi, 0, 1}, {-phi, 0, -1}, {-phi, 0, 1},
    };
    for (float3& v : unit) {
        v = float3{v.x / scale, v.y / scale, v.z / scale};
    }
    std::vector<int3> faces = {
        {0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
        {11, 10, 2}, {10, 7, 6}, {7, 1, 8}, {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8},
        {3, 8, 9}, {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1},
    };

    // Final sizes first, so an unaddressable mesh is refused before it is built.
    std::int64_t vertex_count = 12;
    std::int64_t triangle_count = 20;
    for (std::int32_t s = 0; s < subdivisions && vertex_count <= static_cast<std::int64_t>(native_index_limit); ++s) {
        vertex_count += 3 * triangle_count;
        triangle_count *= 4;
    }
    GeneratedMesh mesh;
    // The unit vertices, and the face lists before and after the last subdivision.
    mesh.reserve(vertex_count, triangle_count, "reduce subdivisions (got " + std::to_string(subdivisions) + ")",
                 sizeof(float3) * static_cast<std::uint64_t>(vertex_count) +
                     sizeof(int3) * static_cast<std::uint64_t>(triangle_count) * 5 / 4);
    unit.reserve(static_cast<std::size_t>(vertex_count));

    for (std::int32_t s = 0; s < subdivisions; ++s) {
        std::vector<int3> finer;
        finer.reserve(faces.size() * 4);
        for (const int3& f : faces) {
            const auto ab = static_cast<std::int32_t>(unit.size());
            const std::int32_t bc = ab + 1;
            const std::int32_t ca = ab + 2;
            const float3 pa = unit[f.x];
            const float3 pb = unit[f.y];
            const float3 pc = unit[f.z];
            unit.push_back(unit_midpoint(pa, pb));
            unit.push_back(unit_midpoint(pb, pc));
            unit.push_back(unit_midpoint(pc, pa));
            finer.push_back({f.x, ab, ca});
            finer.push_back({f.y, bc, ab});
            finer.push_back({f.z, ca, bc});
            finer.push_back({ab, bc, ca});
        }
        faces.swap(finer);
    }
    for (const float3& u : unit) {
        const float3 position = u * radius + center;
        if (!is_finite_float(position.x) || !is_finite_float(position.y) || !is_finite_float(position.z)) {
            throw std::invalid_argument("radius and center place vertices beyond the float range");
        }
        mesh.add_vertex(position, u);
    }
    for (const int3& f : faces) {
        mesh.add_triangle(f.x, f.y, f.z);
    }
    return mesh;
}

// Open cylinder on z = 0 around the z axis; the seam's vertex pair is repeated.
GeneratedMesh cylinder(float radius, float height, std::int32_t segments) {
    GeneratedMesh mesh;
    mesh.reserve(2 * (std::int64_t{segments} + 1), 2 * std::int64_t{segments},
                 "reduce segments (got " + std::to_string(segments) + ")");
    for (std::int32_t i = 0; i <= segments; ++i) {
        const float angle = static_cast<float>(i) * 6.2831855f / static_cast<float>(segments);
        const float c = cosf(angle);
        const float s = sinf(angle);
        const float3 normal{c, s, 0.0f};
        mesh.add_vertex(float3{radius * c, radius * s, 0.0f}, normal);
        mesh.add_vertex(float3{radius * c, radius * s, height}, normal);
    }
    for (std::int64_t k = 0; k < segments; ++k) {
        const std::int64_t n = 2 * k;
        mesh.add_triangle(n, n + 2, n + 1);
        mesh.add_triangle(n + 1, n + 2, n + 3);
    }
    return mesh;
}

py::dict bind_make_ground_plane(float half_w, float half_h, int /*material_id*/, float max_tri_edge) {
    return mesh_to_dict(ground_plane(half_w, half_h, max_tri_edge));
}

py::dict bind_make_sphere(float radius, py::array_t<float, py::array::forcecast> center, int subdivisions) {
    const auto values = center.unchecked<1>();
    if (values.shape(0) < 3) {
        throw std::invalid_argument("center must have at least 3 values");
    }
    if (values.shape(0) != 3) {
        throw std::invalid_argument("center must hold three values (x, y, z in m), not " +
                                    std::to_string(values.shape(0)));
    }
    if (!is_finite_float(radius)) {
        throw std::invalid_argument("radius must be finite");
    }
    if (!is_finite_float(values(0)) || !is_finite_float(values(1)) || !is_finite_float(values(2))) {
        throw std::invalid_argument("center must be finite");
    }
    return mesh_to_dict(sphere(radius, float3{values(0), values(1), values(2)}, subdivisions));
}

py::dict bind_make_cylinder(float radius, float height, int segments) {
    if (!is_finite_float(radius)) {
        throw std::invalid_argument("radius must be finite");
    }
    if (!is_finite_float(height)) {
        throw std::invalid_argument("height must be finite");
    }
    // A negative count gives no vertices and no triangles; 0, 1 and 2
    // segments enclose no area (0 would divide by zero in the angle).
    if (segments < 0) {
        return mesh_to_dict(GeneratedMesh{});
    }
    if (segments < 3) {
        throw std::invalid_argument("segments must be at least 3");
    }
    return mesh_to_dict(cylinder(radius, height, segments));
}

}  // namespace

void register_mesh_generators(py::module_& m) {
    m.def("make_ground_plane", &bind_make_ground_plane, py::arg("half_w") = 50.0f, py::arg("half_h") = 50.0f,
          py::arg("material_id") = 0, py::arg("max_tri_edge") = 100.0f);
    m.def("make_sphere", &bind_make_sphere, py::arg("radius"), py::arg("center"), py::arg("subdivisions") = 2);
    m.def("make_cylinder", &bind_make_cylinder, py::arg("radius"), py::arg("height"), py::arg("segments") = 8);
}

}  // namespace vora
