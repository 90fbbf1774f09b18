// Building the acceleration structures of a VulkanSceneManager. Every build
// makes its new structures beside the old ones and swaps them in only when
// all of them exist, so a failed build leaves the previous scene intact.
//
// Triangles and instances reach the driver in the Morton order of their
// centres: a driver that splits its hierarchy in input order (lavapipe) then
// still gets compact boxes. The ids callers see do not change: an instance
// record carries its instance's index as custom index, and the primitive
// order buffer maps each built triangle back to its mesh triangle.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "physics/periodic_scene_check.h"
#include "physics/periodic_tile_copies.h"
#include "physics/instance_transform.h"
#include "physics/periodic_tile.h"
#include "physics/placed_box_meeting.h"
#include "physics/surface_hit.h"
#include "physics/traced_placement.h"
#include "physics/turbid_membership.h"
#include "physics/welded_placement.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

constexpr std::uint32_t build_input_usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                            VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                                            VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;

// Triangle sets: set k's vertices laid end to end from vertex_start[k] up to
// the next set's, and its triangle_count[k] triangles from index_start[k]
// (sets of one mesh may share their triangles).
struct TriangleSets {
    std::vector<float3> vertices;
    std::vector<int3> indices;
    std::vector<std::size_t> vertex_start{0};
    std::vector<std::size_t> index_start;
    std::vector<std::uint32_t> triangle_count;

    std::size_t size() const { return index_start.size(); }
    void close_set(std::size_t first_triangle, std::size_t triangles) {
        close_set(first_triangle, triangles, vertices.size());
    }
    // A set whose vertices end at vertex_end (the vertices are filled in later).
    void close_set(std::size_t first_triangle, std::size_t triangles, std::size_t vertex_end) {
        vertex_start.push_back(vertex_end);
        index_start.push_back(first_triangle);
        triangle_count.push_back(static_cast<std::uint32_t>(triangles));
    }
};

// A bottom level for each triangle set, over one vertex and one index buffer
// shared by all.
struct PooledTriangles {
    Buffer vertices;
    Buffer indices;
    PooledBottomLevels levels;
};

struct TopLevel {
    Buffer instance_buffer;
    AccelerationStructure tlas;
    // Without the lattice cells, for the turbid walks (none without a lattice).
    Buffer walk_instance_buffer;
    AccelerationStructure walk_tlas;
    Buffer primitive_order;
    PooledTriangles placed;  // bottom levels of instances placed in world coordinates
};

// The low 21 bits of v moved to every third bit.
std::uint64_t spread_bits(std::uint64_t v) {
    v &= 0x1fffff;
    v = (v | v << 32) & 0x1f00000000ffffULL;
    v = (v | v << 16) & 0x1f0000ff0000ffULL;
    v = (v | v << 8) & 0x100f00f00f00f00fULL;
    v = (v | v << 4) & 0x10c30c30c30c30c3ULL;
    v = (v | v << 2) & 0x1249249249249249ULL;
    return v;
}

// Indices of the points sorted by their 63-bit Morton codes on a grid of
// equal steps along all three axes over the points' box (a flat canopy is cut
// across before it is cut through); equal codes keep index order, and a
// non-finite coordinate counts as the box's low side.
std::vector<std::uint32_t> morton_order(const std::vector<float3>& points) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    float lo[3] = {inf, inf, inf};
    float hi[3] = {-inf, -inf, -inf};
    for (const float3& p : points) {
        const float c[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            if (!std::isfinite(c[a])) continue;
            lo[a] = std::min(lo[a], c[a]);
            hi[a] = std::max(hi[a], c[a]);
        }
    }
    double extent = 0.0;
    for (int a = 0; a < 3; ++a) extent = std::max(extent, static_cast<double>(hi[a]) - lo[a]);
    constexpr double last_cell = (1 << 21) - 1;
    const double scale = extent > 0.0 && std::isfinite(extent) ? last_cell / extent : 0.0;
    const auto cell = [&](float c, int a) -> std::uint64_t {
        const double q = (static_cast<double>(c) - lo[a]) * scale;
        return q > 0.0 ? static_cast<std::uint64_t>(std::min(q, last_cell)) : 0;
    };
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const float3& p = points[i];
        keyed[i] = {spread_bits(cell(p.x, 0)) << 2 | spread_bits(cell(p.y, 1)) << 1 | spread_bits(cell(p.z, 2)),
                    static_cast<std::uint32_t>(i)};
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::uint32_t> order(points.size());
    for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
    return order;
}

std::vector<std::uint32_t> triangle_build_order(const VulkanSceneManager::Mesh& mesh) {
    std::vector<float3> centroids(mesh.indices.size());
    for (std::size_t t = 0; t < mesh.indices.size(); ++t) {
        const int3& i = mesh.indices[t];
        const float3& a = mesh.vertices[static_cast<std::size_t>(i.x)];
        const float3& b = mesh.vertices[static_cast<std::size_t>(i.y)];
        const float3& c = mesh.vertices[static_cast<std::size_t>(i.z)];
        centroids[t] = {(a.x + b.x + c.x) / 3.0f, (a.y + b.y + c.y) / 3.0f, (a.z + b.z + c.z) / 3.0f};
    }
    return morton_order(centroids);
}

// Centre of the mesh's box moved by each instance's transform: the centre of
// the instance's world box.
std::vector<std::uint32_t> instance_build_order(const std::vector<SceneInstance>& instances,
                                                const std::vector<std::unique_ptr<VulkanSceneManager::Mesh>>& meshes) {
    std::vector<float3> mesh_centres;
    for (const auto& mesh : meshes) {
        float3 lo = mesh->vertices.front();
        float3 hi = lo;
        for (const float3& v : mesh->vertices) {
            lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
            hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
        }
        mesh_centres.push_back({0.5f * (lo.x + hi.x), 0.5f * (lo.y + hi.y), 0.5f * (lo.z + hi.z)});
    }
    std::vector<float3> centres(instances.size());
    for (std::size_t k = 0; k < instances.size(); ++k) {
        centres[k] = transform_point(instances[k].transform,
                                     mesh_centres[static_cast<std::size_t>(instances[k].mesh_id)]);
    }
    return morton_order(centres);
}

// Opaque triangles of vertex_count vertices at the vertex address, indexed
// from the index address.
VkAccelerationStructureGeometryKHR triangle_geometry(VkDeviceAddress vertices, std::size_t vertex_count,
                                                     VkDeviceAddress indices) {
    VkAccelerationStructureGeometryKHR geometry{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    geometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    auto& triangles = geometry.geometry.triangles;
    triangles.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
    triangles.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    triangles.vertexData.deviceAddress = vertices;
    triangles.vertexStride = sizeof(float3);
    triangles.maxVertex = static_cast<std::uint32_t>(vertex_count - 1);
    triangles.indexType = VK_INDEX_TYPE_UINT32;
    triangles.indexData.deviceAddress = indices;
    return geometry;
}

Buffer uploaded_build_input(VulkanContext& context, const void* data, std::uint64_t bytes) {
    Buffer out(context, bytes, build_input_usage, host_coherent_memory, 0);
    out.upload(data, bytes, 0);
    return out;
}

PooledTriangles build_pooled_triangles(VulkanContext& context, const TriangleSets& sets, const char* label) {
    PooledTriangles out;
    if (sets.size() == 0) return out;
    out.vertices = uploaded_build_input(context, sets.vertices.data(), sets.vertices.size() * sizeof(float3));
    out.indices = uploaded_build_input(context, sets.indices.data(), sets.indices.size() * sizeof(int3));
    const VkDeviceAddress vertex_address = out.vertices.device_address();
    const VkDeviceAddress index_address = out.indices.device_address();
    std::vector<VkAccelerationStructureGeometryKHR> geometries(sets.size());
    for (std::size_t k = 0; k < sets.size(); ++k) {
        geometries[k] = triangle_geometry(vertex_address + sets.vertex_start[k] * sizeof(float3),
                                          sets.vertex_start[k + 1] - sets.vertex_start[k],
                                          index_address + sets.index_start[k] * sizeof(int3));
    }
    out.levels = build_pooled_bottom_levels(context, geometries, sets.triangle_count, label);
    return out;
}

// The meshes' bottom levels, each mesh's triangles in Morton order; orders:
// each mesh's build order.
PooledTriangles build_mesh_levels(VulkanContext& context, const std::vector<const VulkanSceneManager::Mesh*>& meshes,
                                  std::vector<std::vector<std::uint32_t>>& orders) {
    TriangleSets sets;
    orders.clear();
    for (const VulkanSceneManager::Mesh* mesh : meshes) {
        orders.push_back(triangle_build_order(*mesh));
        sets.vertices.insert(sets.vertices.end(), mesh->vertices.begin(), mesh->vertices.end());
        const std::size_t first = sets.indices.size();
        for (const std::uint32_t t : orders.back()) sets.indices.push_back(mesh->indices[t]);
        sets.close_set(first, mesh->indices.size());
    }
    return build_pooled_triangles(context, sets, "vkCreateAccelerationStructureKHR(BLAS)");
}

std::size_t triangle_total(const std::vector<const VulkanSceneManager::Mesh*>& meshes) {
    std::size_t total = 0;
    for (const VulkanSceneManager::Mesh* mesh : meshes) total += mesh->indices.size();
    return total;
}

// Most pools of mesh bottom levels a refit keeps apart.
constexpr std::size_t max_mesh_pools = 8;

// Moves the pool's buffers into buffers.
void keep_pool_in(PooledTriangles& pool, std::vector<Buffer>& buffers) {
    buffers.push_back(std::move(pool.levels.storage));
    buffers.push_back(std::move(pool.vertices));
    buffers.push_back(std::move(pool.indices));
}

// The primitive order buffer: entry k below the instance count is where the
// block of instance k's mesh starts, and block entry b is the mesh triangle
// built b-th (hit_primitive in shaders/surface_hit.glsl reads it).
Buffer primitive_order_buffer(VulkanContext& context, const std::vector<SceneInstance>& instances,
                              const std::vector<const std::vector<std::uint32_t>*>& mesh_orders) {
    std::vector<std::uint32_t> table(instances.size());
    std::vector<std::uint32_t> block_start;
    for (const std::vector<std::uint32_t>* order : mesh_orders) {
        block_start.push_back(static_cast<std::uint32_t>(table.size()));
        table.insert(table.end(), order->begin(), order->end());
    }
    for (std::size_t k = 0; k < instances.size(); ++k) {
        table[k] = block_start[static_cast<std::size_t>(instances[k].mesh_id)];
    }
    Buffer out(context, table.size() * sizeof(std::uint32_t), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
               host_coherent_memory, 0);
    out.upload(table.data(), table.size() * sizeof(std::uint32_t), 0);
    return out;
}

// Meshes of at most this many triangles (a box) whose turbid instances are
// placed in world coordinates.
constexpr std::size_t placed_triangle_count = 12;

// The instances (mask bit 1) and their tile copies (mask bit 2), which report
// the instance they copy as their custom index and the shift of a copy held
// apart from it (turbid_copy_key) as their record offset. A turbid box placed by a scale
// and a translation gets a bottom level of its own holding its triangles
// placed in world coordinates and welded (physics/traced_placement.h): the
// driver maps a ray into an instance by the transform's rounded inverse, each
// instance its own way, and a ray in the face touching boxes share slips
// between both.
TopLevel build_top_level_device(VulkanContext& context, const std::vector<SceneInstance>& instances,
                                const std::vector<TileCopy>& copies,
                                const std::vector<std::unique_ptr<VulkanSceneManager::Mesh>>& meshes,
                                const std::vector<VkDeviceAddress>& mesh_addresses,
                                const std::vector<const std::vector<std::uint32_t>*>& mesh_orders,
                                const std::vector<std::int32_t>& material_medium_ids,
                                const embree::TurbidLattices& lattices) {
    if (instances.size() + copies.size() > max_instances) {
        throw std::length_error("Vulkan: a scene holds at most 16777216 instances (24-bit instance index)");
    }
    const std::vector<std::uint32_t> order = instance_build_order(instances, meshes);
    TopLevel out;
    // A translation (scale 1) as any other scale; a lattice cell walked as its
    // grid keeps its transform.
    const auto placed_in_world = [&](std::size_t i) {
        const SceneInstance& instance = instances[i];
        const VulkanSceneManager::Mesh& mesh = *meshes[static_cast<std::size_t>(instance.mesh_id)];
        return mesh.indices.size() <= placed_triangle_count &&
               (embree::is_positive_scale_translate(instance.transform) ||
                (embree::is_translation(instance.transform) && !lattices.holds(i))) &&
               embree::medium_of_material(material_medium_ids, mesh.material_id) >= 0;
    };
    // Each placed instance's welded world vertices, and its mesh's triangles
    // in the mesh's build order (one copy per mesh).
    std::vector<std::size_t> placed_instances;
    TriangleSets placed;
    embree::WeldedPlacement placement;
    constexpr std::size_t no_block = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> mesh_block(meshes.size(), no_block);
    std::size_t vertex_count = 0;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (!placed_in_world(i)) continue;
        const std::size_t mesh_id = static_cast<std::size_t>(instances[i].mesh_id);
        const VulkanSceneManager::Mesh& mesh = *meshes[mesh_id];
        placed_instances.push_back(i);
        placement.add(instances[i].transform, mesh.vertices.data(), mesh.vertices.size());
        if (mesh_block[mesh_id] == no_block) {
            mesh_block[mesh_id] = placed.indices.size();
            for (const std::uint32_t t : *mesh_orders[mesh_id]) placed.indices.push_back(mesh.indices[t]);
        }
        vertex_count += mesh.vertices.size();
        placed.close_set(mesh_block[mesh_id], mesh.indices.size(), vertex_count);
    }
    // Welded within each set of boxes that touch.
    placement.weld();
    placed.vertices = placement.take_vertices();
    out.placed = build_pooled_triangles(context, placed, "vkCreateAccelerationStructureKHR(placed BLAS)");
    std::vector<VkDeviceAddress> own_address(instances.size(), 0);
    for (std::size_t p = 0; p < placed_instances.size(); ++p) {
        own_address[placed_instances[p]] = out.placed.levels.structures[p].device_address;
    }
    constexpr float identity[12] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    std::vector<VkAccelerationStructureInstanceKHR> records(instances.size() + copies.size());
    const auto place = [&](VkAccelerationStructureInstanceKHR& r, std::uint32_t i, std::uint32_t mask) {
        std::memcpy(&r.transform, own_address[i] != 0 ? identity : instances[i].transform, sizeof(r.transform));
        r.instanceCustomIndex = i;
        r.mask = mask;
        r.instanceShaderBindingTableRecordOffset = 0;
        r.flags = VK_GEOMETRY_INSTANCE_TRIANGLE_FACING_CULL_DISABLE_BIT_KHR;
        r.accelerationStructureReference = own_address[i] != 0
                                               ? own_address[i]
                                               : mesh_addresses[static_cast<std::size_t>(instances[i].mesh_id)];
    };
    for (std::size_t b = 0; b < instances.size(); ++b) {
        place(records[b], order[b], 0x01);
    }
    for (std::size_t k = 0; k < copies.size(); ++k) {
        VkAccelerationStructureInstanceKHR& r = records[instances.size() + k];
        place(r, copies[k].instance, 0x02);
        // The shift a copy is keyed by (turbid_key_shift) rides in the record offset, which ray queries leave unread.
        r.instanceShaderBindingTableRecordOffset = static_cast<std::uint32_t>(embree::turbid_key_shift(copies[k].key));
        r.transform.matrix[0][3] += copies[k].shift_x;
        r.transform.matrix[1][3] += copies[k].shift_y;
    }
    out.primitive_order = primitive_order_buffer(context, instances, mesh_orders);
    const std::uint64_t bytes = records.size() * sizeof(VkAccelerationStructureInstanceKHR);
    out.instance_buffer = Buffer(context, bytes > 0 ? bytes : 64, build_input_usage, host_coherent_memory, 0);
    if (bytes > 0) out.instance_buffer.upload(records.data(), bytes, 0);

    VkAccelerationStructureGeometryKHR geometry{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    geometry.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
    geometry.geometry.instances.arrayOfPointers = VK_FALSE;
    geometry.geometry.instances.data.deviceAddress = out.instance_buffer.device_address();
    out.tlas = build_acceleration_structure(context, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, geometry,
                                            static_cast<std::uint32_t>(records.size()),
                                            "vkCreateAccelerationStructureKHR(TLAS)");
    if (lattices.empty()) return out;
    // The turbid walks meet the cells as lattice events: their queries skip the cells' boxes.
    std::vector<VkAccelerationStructureInstanceKHR> walked;
    for (std::size_t b = 0; b < instances.size(); ++b) {
        if (!lattices.holds(order[b])) walked.push_back(records[b]);
    }
    // A cell's tile copies are walked as copies of its lattice.
    for (std::size_t k = 0; k < copies.size(); ++k) {
        if (!lattices.holds(copies[k].instance)) walked.push_back(records[instances.size() + k]);
    }
    const std::uint64_t walked_bytes = walked.size() * sizeof(VkAccelerationStructureInstanceKHR);
    out.walk_instance_buffer =
        Buffer(context, walked_bytes > 0 ? walked_bytes : 64, build_input_usage, host_coherent_memory, 0);
    if (walked_bytes > 0) out.walk_instance_buffer.upload(walked.data(), walked_bytes, 0);
    geometry.geometry.instances.data.deviceAddress = out.walk_instance_buffer.device_address();
    out.walk_tlas = build_acceleration_structure(context, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, geometry,
                                                 static_cast<std::uint32_t>(walked.size()),
                                                 "vkCreateAccelerationStructureKHR(walk TLAS)");
    return out;
}

void keep_placed_in(TopLevel& top, std::vector<AccelerationStructure>& blas, std::vector<Buffer>& buffers) {
    blas.clear();
    buffers.clear();
    blas = std::move(top.placed.levels.structures);
    keep_pool_in(top.placed, buffers);
}

}  // namespace

void VulkanSceneManager::build() {
    if (meshes_.empty()) throw std::runtime_error("Vulkan: cannot build an empty scene");
    std::vector<SceneInstance> instances = instances_;
    if (instances.empty()) {
        for (std::size_t i = 0; i < meshes_.size(); ++i) {
            SceneInstance instance;
            instance.mesh_id = static_cast<std::int32_t>(i);
            instances.push_back(instance);
        }
    }
    std::vector<const Mesh*> all;
    for (const auto& mesh : meshes_) all.push_back(mesh.get());
    std::vector<std::vector<std::uint32_t>> built_orders;
    PooledTriangles built = build_mesh_levels(context_, all, built_orders);
    std::vector<VkDeviceAddress> addresses;
    std::vector<const std::vector<std::uint32_t>*> orders;
    for (std::size_t i = 0; i < meshes_.size(); ++i) {
        addresses.push_back(built.levels.structures[i].device_address);
        orders.push_back(&built_orders[i]);
    }
    std::vector<TileCopy> copies = select_tile_copies(instances);
    embree::TurbidLattices lattices = find_lattices(instances);
    TopLevel top = build_top_level_device(context_, instances, copies, meshes_, addresses, orders,
                                          material_medium_ids_, lattices);
    if (trace_pipeline_.pipeline == VK_NULL_HANDLE) create_trace_pipeline();

    // Everything exists: swap it in.
    for (std::size_t i = 0; i < meshes_.size(); ++i) {
        meshes_[i]->blas = std::move(built.levels.structures[i]);
        meshes_[i]->build_order = std::move(built_orders[i]);
    }
    mesh_buffers_.clear();
    keep_pool_in(built, mesh_buffers_);
    mesh_pools_.assign(1, MeshPool{0, triangle_total(all)});
    tlas_ = std::move(top.tlas);
    instance_buffer_ = std::move(top.instance_buffer);
    walk_tlas_ = std::move(top.walk_tlas);
    walk_instance_buffer_ = std::move(top.walk_instance_buffer);
    primitive_order_ = std::move(top.primitive_order);
    keep_placed_in(top, placed_blas_, placed_buffers_);
    instances_ = std::move(instances);
    lattices_ = std::move(lattices);
    tile_copies_ = std::move(copies);
    traced_medium_ids_ = material_medium_ids_;
    compute_bounds();
    compute_instance_outward();
    ++geometry_build_revision_;
    built_ = true;
    changes_.note_rebuilt();
    check_turbid_overlap(placement_check_);
}

void VulkanSceneManager::refit_ias() {
    if (meshes_.empty() || meshes_.front()->blas.empty()) {
        throw std::runtime_error("Vulkan: build the scene before updating instance transforms");
    }
    // Meshes added since the last build get their bottom level first, so no
    // instance record points at a missing structure. They go into a new pool
    // with the meshes of the last pools holding no more triangles than it
    // (built anew) and of any pool beyond max_mesh_pools: like the digits of
    // a binary count, the pools stay few and a mesh is built anew only a few
    // times, whatever the number of edits.
    std::size_t first = 0;
    while (first < meshes_.size() && !meshes_[first]->blas.empty()) ++first;
    std::size_t triangles = 0;
    for (std::size_t i = first; i < meshes_.size(); ++i) triangles += meshes_[i]->indices.size();
    std::size_t merged = 0;
    while (first < meshes_.size() && merged < mesh_pools_.size()) {
        const MeshPool& last = mesh_pools_[mesh_pools_.size() - 1 - merged];
        if (last.triangles > triangles && mesh_pools_.size() - merged < max_mesh_pools) break;
        first = last.first_mesh;
        triangles += last.triangles;
        ++merged;
    }
    std::vector<std::size_t> added_index;
    std::vector<const Mesh*> added;
    for (std::size_t i = first; i < meshes_.size(); ++i) {
        added_index.push_back(i);
        added.push_back(meshes_[i].get());
    }
    std::vector<std::vector<std::uint32_t>> added_orders;
    PooledTriangles built = build_mesh_levels(context_, added, added_orders);
    std::vector<VkDeviceAddress> addresses;
    std::vector<const std::vector<std::uint32_t>*> orders;
    for (const auto& mesh : meshes_) {
        addresses.push_back(mesh->blas.device_address);
        orders.push_back(&mesh->build_order);
    }
    for (std::size_t k = 0; k < added.size(); ++k) {
        addresses[added_index[k]] = built.levels.structures[k].device_address;
        orders[added_index[k]] = &added_orders[k];
    }
    std::vector<TileCopy> copies = select_tile_copies(instances_);
    embree::TurbidLattices lattices = find_lattices(instances_);
    TopLevel top = build_top_level_device(context_, instances_, copies, meshes_, addresses, orders,
                                          material_medium_ids_, lattices);
    for (std::size_t k = 0; k < added.size(); ++k) {
        meshes_[added_index[k]]->blas = std::move(built.levels.structures[k]);
        meshes_[added_index[k]]->build_order = std::move(added_orders[k]);
    }
    if (!added.empty()) {
        mesh_buffers_.resize(mesh_buffers_.size() - 3 * merged);
        mesh_pools_.resize(mesh_pools_.size() - merged);
        keep_pool_in(built, mesh_buffers_);
        mesh_pools_.push_back(MeshPool{first, triangles});
    }
    tile_copies_ = std::move(copies);
    lattices_ = std::move(lattices);
    traced_medium_ids_ = material_medium_ids_;
    tlas_ = std::move(top.tlas);
    instance_buffer_ = std::move(top.instance_buffer);
    walk_tlas_ = std::move(top.walk_tlas);
    walk_instance_buffer_ = std::move(top.walk_instance_buffer);
    primitive_order_ = std::move(top.primitive_order);
    keep_placed_in(top, placed_blas_, placed_buffers_);
    compute_bounds();
    compute_instance_outward();
    ++geometry_build_revision_;
    built_ = true;
    changes_.note_rebuilt();
}

std::vector<TileCopy> VulkanSceneManager::select_tile_copies(const std::vector<SceneInstance>& instances) {
    const TileCopyPlan plan = plan_tile_copies(
        meshes_, instances, instances.size(), repetitive_count_, repetitive_scene_x_size_, repetitive_scene_y_size_,
        [&](std::size_t i) {
            const Mesh& mesh = *meshes_[static_cast<std::size_t>(instances[i].mesh_id)];
            return embree::medium_of_material(material_medium_ids_, mesh.material_id) >= 0;
        });
    placement_check_ = plan.check;
    std::vector<TileCopy> copies;
    for (const vora::TileCopy& copy : plan.copies) {
        copies.push_back(TileCopy{static_cast<std::uint32_t>(copy.instance), copy.shift.x, copy.shift.y, copy.key});
    }
    return copies;
}

embree::TurbidLattices VulkanSceneManager::find_lattices(const std::vector<SceneInstance>& instances) const {
    std::vector<embree::TurbidMeshView> meshes;
    for (const auto& mesh : meshes_) meshes.push_back(embree::turbid_mesh_view(mesh->vertices, mesh->indices));
    std::vector<embree::TurbidInstanceView> views;
    std::vector<std::int32_t> materials(instances.size(), -1);
    std::vector<bool> turbid(instances.size(), false);
    for (std::size_t i = 0; i < instances.size(); ++i) {
        views.push_back({instances[i].mesh_id, instances[i].transform});
        materials[i] = meshes_[static_cast<std::size_t>(instances[i].mesh_id)]->material_id;
        turbid[i] = embree::medium_of_material(material_medium_ids_, materials[i]) >= 0 &&
                    embree::is_invertible(instances[i].transform);
    }
    const bool periodic = repetitive_count_ > 0;
    return embree::find_turbid_lattices(meshes, views, materials, turbid,
                                        periodic ? repetitive_scene_x_size_ : 0.0f,
                                        periodic ? repetitive_scene_y_size_ : 0.0f);
}

void VulkanSceneManager::update_tile_copies() {
    // A changed tile changes the copies, of instances and of lattices.
    if (is_built() && (select_tile_copies(instances_) != tile_copies_ || !lattices_.empty())) {
        refit_ias();
    }
}

void VulkanSceneManager::check_periodic_geometry() const {
    vora::check_periodic_geometry(placement_check_);
}

void VulkanSceneManager::destroy_acceleration_structures() {
    tlas_.release();
    walk_tlas_.release();
    walk_instance_buffer_.release();
    placed_blas_.clear();
    placed_buffers_.clear();
    instance_buffer_.release();
    primitive_order_.release();
    for (auto& mesh : meshes_) {
        mesh->blas.release();
        mesh->build_order.clear();
    }
    mesh_buffers_.clear();
    mesh_pools_.clear();
}

}  // namespace vora::vulkan
