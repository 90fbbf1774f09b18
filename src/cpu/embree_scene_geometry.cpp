/*
 * Builds and keeps up to date the Embree scenes traced for the meshes and instances this manager
 * holds. add_mesh and add_instance stage data under lock_for_change, and build runs build_scene.
 * build_scene releases old scenes, finds voxel lattices, and gives each instance not held in a
 * lattice a geometry attached under its own index: the mesh's triangles for identity placement,
 * welded world-placed triangles for turbid media held in world coordinates, or an Embree instance
 * of a per-mesh scene otherwise. compute_aabb_ then sets the bounds and rebuilds the tile-copy
 * scene. update_instance_transform only stages; refit_ias and build_reuse_gas either rebuild or
 * hand the staged transforms to Embree in place. Each build or refit renews trace_serial_, which
 * the ray queries' thread memos are keyed by.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "physics/periodic_scene_check.h"
#include "physics/periodic_tile_copies.h"
#include "physics/placed_box_meeting.h"
#include "cpu/embree_scene_manager.h"
#include "physics/instance_transform.h"
#include "physics/mesh_validation.h"
#include "physics/traced_placement.h"
#include "physics/welded_placement.h"
#include "physics/turbid_clear_exit.h"
#include "physics/turbid_membership.h"

namespace vora::embree {
namespace {

std::int32_t triangle_count(const EmbreeMesh& mesh) { return static_cast<std::int32_t>(mesh.triangles.size()); }

void check_mesh_id(std::int32_t mesh_id, std::size_t mesh_count) {
    // Example: mesh id 3 with 3 meshes throws "instance mesh id 3 is outside [0, 3)".
    if (mesh_id < 0 || static_cast<std::size_t>(mesh_id) >= mesh_count) {
        throw std::out_of_range("instance mesh id " + std::to_string(mesh_id) + " is outside [0, " +
                                std::to_string(mesh_count) + ")");
    }
}

std::array<float, 12> traced_transform(const float* xform) {
    // A copy of the twelve transform floats, compared later with the staged transform to tell
    // which instances moved.
    std::array<float, 12> copy{};
    std::copy_n(xform, 12, copy.begin());
    return copy;
}

std::int32_t checked_primitive_count(std::int64_t count) {
    // Counts are summed in 64 bits, so a total past the 32-bit range is caught here rather than
    // wrapping.
    if (count > std::numeric_limits<std::int32_t>::max()) {
        throw std::overflow_error("Embree primitive count exceeds int range");
    }
    return static_cast<std::int32_t>(count);
}

// Sets the transform of an instance geometry; an instance whose transform
// Embree cannot invert is left out of the traversal (it has no extent to hit).
// Takes effect with the next commit of the top scene.
void set_instance_transform(RTCGeometry geometry, const float* xform) {
    float matrix[16];
    // Expands the twelve-float transform to the 4x4 column-major matrix the Embree call takes.
    column_major_4x4(xform, matrix);
    rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, matrix);
    if (is_invertible(xform)) {
        rtcEnableGeometry(geometry);
    } else {
        rtcDisableGeometry(geometry);
    }
}

// A triangle geometry holding copies of the mesh's triangles and of its
// vertices, or of placed, its vertices placed in world coordinates and welded
// (WeldedPlacement).
RTCGeometry new_triangle_geometry(RTCDevice device, const EmbreeMesh& mesh, const float3* placed = nullptr) {
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    auto* vertices = static_cast<float3*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, sizeof(float3), mesh.vertices.size()));
    // placed, when given, must hold as many vertices as the mesh; the buffers belong to the
    // geometry, so later edits to the mesh's vectors do not reach Embree.
    std::copy_n(placed != nullptr ? placed : mesh.vertices.data(), mesh.vertices.size(), vertices);
    auto* indices = static_cast<std::uint32_t*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(std::uint32_t), mesh.triangles.size()));
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        indices[3 * t + 0] = static_cast<std::uint32_t>(mesh.triangles[t].x);
        indices[3 * t + 1] = static_cast<std::uint32_t>(mesh.triangles[t].y);
        indices[3 * t + 2] = static_cast<std::uint32_t>(mesh.triangles[t].z);
    }
    return geometry;
}

std::vector<float3> world_face_normals(const EmbreeMesh& mesh, const NormalTransform& transform) {
    // One world-space normal per triangle, indexed by primitive id as resolve_hit reads it.
    std::vector<float3> normals(mesh.triangles.size());
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        normals[t] = world_face_normal(transform, winding_normal(mesh.vertices.data(), mesh.triangles[t]));
    }
    return normals;
}

RTCGeometry new_instance_geometry(RTCDevice device, RTCScene mesh_scene, const float* xform) {
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
    // The instance refers to the mesh's scene, which must stay alive as long as the instance does.
    rtcSetGeometryInstancedScene(geometry, mesh_scene);
    set_instance_transform(geometry, xform);
    return geometry;
}

// An instance placed by the identity is traced as its mesh's triangles in the
// top-level scene: one traversal instead of two, with the same hits.
bool is_identity(const float* xform) {
    // Compared exactly: a transform with any entry even slightly off, such as 1.0000001, is traced
    // as an Embree instance.
    constexpr float identity[12] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    return std::equal(xform, xform + 12, identity);
}

}  // namespace

EmbreeSceneManager::EmbreeSceneManager() : device_(rtcNewDevice(nullptr)) {
    if (device_ == nullptr) {
        throw std::runtime_error("Failed to create Embree device");
    }
}

EmbreeSceneManager::~EmbreeSceneManager() {
    // Scenes are released before the device that created them.
    release_embree_scenes();
    rtcReleaseDevice(device_);
}

void EmbreeSceneManager::release_embree_scenes() {
    for (RTCScene scene : mesh_scenes_) {
        if (scene != nullptr) {
            rtcReleaseScene(scene);
        }
    }
    // Releasing only drops this manager's references; geometries were released after being
    // attached, so the scenes own them.
    mesh_scenes_.clear();
    if (top_scene_ != nullptr) {
        rtcReleaseScene(top_scene_);
        top_scene_ = nullptr;
    }
    axis_top_scene_.release();
    // With the top scene gone there is no watertight copy to use.
    watertight_copy_ = false;
    if (tile_copy_scene_ != nullptr) {
        rtcReleaseScene(tile_copy_scene_);
        tile_copy_scene_ = nullptr;
    }
    tile_copy_instances_.clear();
    tile_copy_transforms_.clear();
}

std::int32_t EmbreeSceneManager::add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                                          const std::vector<int3>& triangles, std::int32_t material_id) {
    // Validated before the lock is taken, so a bad mesh changes nothing.
    backend::validate_mesh(vertices, normals, triangles, meshes_.size());
    const auto guard = lock_for_change(__func__);
    meshes_.push_back(EmbreeMesh{vertices, normals, triangles, material_id});
    changes_.note_added();
    // Mesh ids are indices into meshes_, handed out in the order meshes are added.
    return static_cast<std::int32_t>(meshes_.size() - 1);
}

std::int32_t EmbreeSceneManager::add_instance(std::int32_t mesh_id, const float* xform) {
    check_mesh_id(mesh_id, meshes_.size());
    if (xform == nullptr) {
        throw std::invalid_argument("instance transform must not be null");
    }
    // Every check runs before the lock and the push, so a rejected transform adds nothing.
    check_new_instance_transform(xform, instances_.size());
    EmbreeInstance instance;
    instance.mesh_id = mesh_id;
    std::copy_n(xform, 12, instance.xform);
    const auto guard = lock_for_change(__func__);
    instances_.push_back(instance);
    changes_.note_added();
    return static_cast<std::int32_t>(instances_.size() - 1);
}

std::int32_t EmbreeSceneManager::add_instance(std::int32_t mesh_id, float x, float y, float z, float scale) {
    // Uniform scale and translation in the twelve-float layout: scale 2 at (1, 2, 3) gives
    // {2,0,0,1, 0,2,0,2, 0,0,2,3}.
    const float xform[12] = {scale, 0.0f, 0.0f, x, 0.0f, scale, 0.0f, y, 0.0f, 0.0f, scale, z};
    return add_instance(mesh_id, xform);
}

std::int32_t EmbreeSceneManager::add_instances_xform(std::int32_t mesh_id, const float* xforms, std::size_t count) {
    // An empty batch returns the index the next instance would get, with no checks and no change.
    if (count == 0) {
        return static_cast<std::int32_t>(instances_.size());
    }
    check_mesh_id(mesh_id, meshes_.size());
    if (xforms == nullptr) {
        throw std::invalid_argument("instance transforms must not be null");
    }
    // All transforms are checked before any instance is added, so one bad transform adds none of
    // the batch.
    for (std::size_t k = 0; k < count; ++k) {
        check_new_instance_transform(xforms + 12 * k, instances_.size() + k);
    }
    const auto guard = lock_for_change(__func__);
    const auto first = static_cast<std::int32_t>(instances_.size());
    instances_.reserve(instances_.size() + count);
    for (std::size_t k = 0; k < count; ++k) {
        EmbreeInstance instance;
        instance.mesh_id = mesh_id;
        std::copy_n(xforms + 12 * k, 12, instance.xform);
        instances_.push_back(instance);
    }
    changes_.note_added();
    // The batch's instances take consecutive ids starting at first.
    return first;
}

void EmbreeSceneManager::update_instance_transform(std::int32_t id, const float* xform) {
    if (id < 0 || id >= static_cast<std::int32_t>(instances_.size())) {
        throw std::runtime_error("update_instance_transform: id out of range");
    }
    if (xform == nullptr) {
        throw std::invalid_argument("instance transform must not be null");
    }
    check_new_instance_transform(xform, static_cast<std::size_t>(id));
    const auto guard = lock_for_change(__func__);
    // Staged: Embree reads an instance's transform while it traces, so the
    // traced scene takes the new one only at refit_ias or build.
    std::copy_n(xform, 12, instances_[id].xform);
    // The change is only noted; nothing traced changes until refit_ias, build_reuse_gas or build.
    changes_.note_moved();
}

void EmbreeSceneManager::build() {
    const auto guard = lock_for_change(__func__);
    // build_scene must come first: compute_aabb_ rebuilds the tile copies from the scenes it
    // makes.
    build_scene();
    compute_aabb_();
    ++geometry_build_revision_;
    changes_.note_rebuilt();
    // The turbid overlap check reads placement_check_, which compute_aabb_ has just set through
    // update_tile_copies.
    check_turbid_overlap(placement_check_);
}

void EmbreeSceneManager::build_scene() {
    release_embree_scenes();
    top_scene_ = rtcNewScene(device_);
    // Query-filter scene flag set on this and every other scene made here, so drop_skipped_faces
    // can be attached to queries.
    rtcSetSceneFlags(top_scene_, embree_api::query_filter_scene_flag);
    // Snapshot of the media setting the build used; refit_structures compares it with the current
    // one to decide whether to rebuild.
    traced_medium_ids_ = material_medium_ids_;
    // Also renews trace_serial_, so every thread's memos from the last build stop matching.
    find_lattices();
    instance_infos_.clear();
    // Per-mesh scenes start empty and are made by mesh_scene only when an instance needs one.
    mesh_scenes_.assign(meshes_.size(), nullptr);
    std::int64_t primitive_offset = 0;
    traced_xforms_.clear();
    normal_transforms_.clear();
    identity_face_normals_.assign(meshes_.size(), {});
    instance_outward_ = turbid_instance_outward(turbid_mesh_views(meshes_), turbid_instance_views(instances_),
                                                &instance_exit_boxes_);
    instance_slabs_ = turbid_instance_slabs(turbid_mesh_views(meshes_), turbid_instance_views(instances_));
    // Runs after instance_slabs_ is recomputed, since that would otherwise refill the lattice
    // instances' slabs.
    clear_lattice_slabs();
    meets_medium_ = media_meeting();
    // The placed boxes' vertices, welded within each set of boxes that touch.
    WeldedPlacement placement;
    constexpr std::size_t not_placed = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> placed_index(instances_.size(), not_placed);
    std::size_t placed_count = 0;
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const EmbreeInstance& instance = instances_[i];
        const EmbreeMesh& mesh = meshes_.at(static_cast<std::size_t>(instance.mesh_id));
        // Only instances held as world-placed triangles and not walked as lattice cells are
        // welded; an empty mesh has nothing to weld.
        if (!lattices_.holds(i) && held_in_world(i) && !mesh.vertices.empty()) {
            placed_index[i] = placed_count++;
            placement.add(instance.xform, mesh.vertices.data(), mesh.vertices.size());
        }
    }
    // Welding must finish before placement.vertices is read below or the face planes are taken.
    placement.weld();
    welded_face_planes_.clear();
    welded_face_planes_.add(placement.coordinates());
    welded_face_planes_.close();
    note_face_planes();
    traced_ids_.clear();
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        EmbreeInstance& instance = instances_[i];
        const EmbreeMesh& mesh = meshes_.at(static_cast<std::size_t>(instance.mesh_id));
        const bool flattened = is_identity(instance.xform);
        // Identity placement takes precedence: an identity-placed medium is flattened, not placed.
        const bool placed = !flattened && held_in_world(i);
        if (lattices_.holds(i)) {
            // Walked as a lattice cell: Embree holds none of its faces.
            instance.geom_id = -1;
        } else {
            // A placed instance with no welded vertices, an empty mesh, falls back to its mesh's
            // own vertices.
            RTCGeometry geometry =
                flattened ? new_triangle_geometry(device_, mesh)
                : placed  ? new_triangle_geometry(device_, mesh,
                                                  placed_index[i] != not_placed ? placement.vertices(placed_index[i])
                                                                                : nullptr)
                          : new_instance_geometry(device_, mesh_scene(static_cast<std::size_t>(instance.mesh_id)), instance.xform);
            rtcCommitGeometry(geometry);
            // The geometry identifier is the instance's index, which hits report.
            rtcAttachGeometryByID(top_scene_, geometry, static_cast<unsigned>(i));
            instance.geom_id = static_cast<std::int32_t>(i);
            rtcReleaseGeometry(geometry);
            traced_ids_.push_back(static_cast<unsigned>(i));
        }
        // Kept for every instance, lattice cells included, so traced_xforms_ and
        // normal_transforms_ stay indexed by instance.
        traced_xforms_.push_back(traced_transform(instance.xform));
        normal_transforms_.push_back(normal_transform_of(instance.xform));
        // Identity placement gives every instance of a mesh the same normals, so the table is
        // filled once per mesh.
        if (flattened && identity_face_normals_[instance.mesh_id].empty()) {
            identity_face_normals_[instance.mesh_id] = world_face_normals(mesh, normal_transforms_.back());
        }
        instance_infos_.push_back(
            InstanceInfo{instance.mesh_id, mesh.material_id, checked_primitive_count(primitive_offset), flattened, placed});
        primitive_offset += triangle_count(mesh);
    }
    // The top scene is committed only after every geometry is attached; the traced range then
    // follows from the transforms just recorded.
    note_pulse_watertight(meets_medium_);
    commit_top_scenes();
    update_traced_range();
    built_ = true;
}

// A mesh's own scene, built when an Embree instance first places it (a
// mesh whose instances are all held as triangles needs none).
RTCScene EmbreeSceneManager::mesh_scene(std::size_t m) {
    // Built once and cached; its geometry is owned by the scene after the release.
    if (mesh_scenes_[m] == nullptr) {
        RTCScene scene = rtcNewScene(device_);
        rtcSetSceneFlags(scene, embree_api::query_filter_scene_flag);
        RTCGeometry geometry = new_triangle_geometry(device_, meshes_[m]);
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(scene, geometry);
        rtcReleaseGeometry(geometry);
        rtcCommitScene(scene);
        mesh_scenes_[m] = scene;
    }
    return mesh_scenes_[m];
}

// Turbid media's triangles held in the top scene: rays that can lie in an
// axis-aligned face plane take a copy of it tested watertight (Embree's faster
// test misses rays along the faces and edges voxels share).
bool EmbreeSceneManager::holds_media_in_world() const {
    // Lattice cells are walked as their grid, not as triangles.
    for (std::size_t k = 0; k < instances_.size(); ++k) {
        // Stops at the first medium held as triangles in the top scene; one such instance is
        // enough to need the watertight copy.
        const EmbreeInstance& i = instances_[k];
        const std::int32_t material = meshes_.at(static_cast<std::size_t>(i.mesh_id)).material_id;
        if (!lattices_.holds(k) && (is_identity(i.xform) || held_in_world(k)) &&
            medium_of_material(material_medium_ids_, material) >= 0) {
            return true;
        }
    }
    return false;
}

void EmbreeSceneManager::note_face_planes() {
    // Face planes are kept only when the watertight copy is used.
    watertight_copy_ = holds_media_in_world();
    face_planes_.clear();
    if (!watertight_copy_) {
        return;
    }
    face_planes_ = welded_face_planes_;
    std::vector<bool> noted(meshes_.size(), false);
    for (const EmbreeInstance& instance : instances_) {
        const auto mesh = static_cast<std::size_t>(instance.mesh_id);
        // Identity-placed meshes add their own vertices, once per mesh, to the welded placed ones.
        if (is_identity(instance.xform) && !noted[mesh]) {
            noted[mesh] = true;
            face_planes_.add(meshes_[mesh].vertices);
        }
    }
    face_planes_.close();
}

void EmbreeSceneManager::commit_top_scenes() {
    rtcCommitScene(top_scene_);
    // Drops the old watertight copy; watertight_top_scene asks axis_top_scene_ for it again from
    // the newly committed top scene.
    axis_top_scene_.release();
}

void EmbreeSceneManager::renew_trace_serial() {
    // One counter shared by all managers, so a serial never repeats in the process and a memo kept
    // under another serial never matches.
    static std::atomic<std::uint64_t> serials{0};
    trace_serial_ = ++serials;
}

RTCScene EmbreeSceneManager::watertight_top_scene() const {
    // The copy is made from the geometries listed in traced_ids_, those build_scene attached.
    return axis_top_scene_.get(device_, top_scene_, traced_ids_.size(), [&](std::size_t i) { return traced_ids_[i]; });
}

void EmbreeSceneManager::find_lattices() {
    renew_trace_serial();
    const bool periodic = repetition_count_ > 0;
    // Tile sizes are passed only when the scene repeats; zero otherwise.
    lattices_ = find_scene_turbid_lattices(meshes_, instances_, material_medium_ids_, periodic ? tile_size_x_ : 0.0f,
                                           periodic ? tile_size_y_ : 0.0f);
}

void EmbreeSceneManager::clear_lattice_slabs() {
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        // Each instance holds turbid_slab_floats consecutive floats starting at turbid_slab_floats
        // * i; the size check skips instances past the end.
        if (lattices_.holds(i) && instance_slabs_.size() >= turbid_slab_floats * (i + 1)) {
            std::fill_n(instance_slabs_.begin() + static_cast<std::ptrdiff_t>(turbid_slab_floats * i), turbid_slab_floats, 0.0f);
        }
    }
}

void EmbreeSceneManager::update_traced_range() {
    // Starts at Embree's coordinate limit and only narrows: each invertible traced transform can
    // lower either limit.
    double origin = embree_coordinate_limit;
    double direction = embree_coordinate_limit;
    for (const std::array<float, 12>& xform : traced_xforms_) {
        if (is_invertible(xform.data())) {
            const TracedRange range = traced_range(xform.data());
            origin = std::fmin(origin, range.origin);
            direction = std::fmin(direction, range.direction);
        }
    }
    traced_origin_limit_ = static_cast<float>(origin);
    traced_direction_limit_ = static_cast<float>(direction);
}

void EmbreeSceneManager::compute_aabb_() {
    // Height bands are set even for an empty scene, before the early return.
    height_bands_ = scene_height_bands(meshes_, instances_);
    if (instances_.empty()) {
        bounds_ = SceneBounds{};
        update_tile_copies();
        return;
    }
    // Sentinels: if no instance is invertible, lo.x stays above hi.x and the bounds come out
    // empty.
    float3 lo{1e30f, 1e30f, 1e30f};
    float3 hi{-1e30f, -1e30f, -1e30f};
    PlacedBounds<EmbreeMesh> placed(meshes_);
    for (const EmbreeInstance& instance : instances_) {
        // Instances left out of the traversal have no extent.
        if (!is_invertible(instance.xform)) {
            continue;
        }
        const std::array<float3, 2> box = placed(instance.mesh_id, instance.xform);
        lo = {std::min(lo.x, box[0].x), std::min(lo.y, box[0].y), std::min(lo.z, box[0].z)};
        hi = {std::max(hi.x, box[1].x), std::max(hi.y, box[1].y), std::max(hi.z, box[1].z)};
    }
    // lo.x above hi.x happens only when no instance contributed, so the empty bounds are used.
    bounds_ = lo.x > hi.x ? SceneBounds{} : SceneBounds{hi.z, lo.z, lo.x, hi.x, lo.y, hi.y};
    update_tile_copies();
}

void EmbreeSceneManager::update_tile_copies() {
    if (tile_copy_scene_ != nullptr) {
        rtcReleaseScene(tile_copy_scene_);
        tile_copy_scene_ = nullptr;
    }
    tile_copy_instances_.clear();
    tile_copy_transforms_.clear();
    placement_check_ = PlacementCheck{};
    // No copies before a build, or after the scenes are released, when mesh_scenes_ no longer
    // matches meshes_.
    if (top_scene_ == nullptr || mesh_scenes_.size() != meshes_.size()) {
        return;
    }
    const TileCopyPlan plan = plan_tile_copies(
        meshes_, instances_, std::min(instances_.size(), instance_infos_.size()), repetition_count_, tile_size_x_,
        tile_size_y_, [this](std::size_t i) {
            return medium_of_material(material_medium_ids_, instance_infos_[i].material_id) >= 0;
        });
    placement_check_ = plan.check;
    mark_copies_held_apart(instance_slabs_, plan.copies);
    for (const TileCopy& copy : plan.copies) {
        // A lattice cell's copies are walked as copies of its lattice.
        if (lattices_.holds(static_cast<std::size_t>(copy.instance))) {
            continue;
        }
        const EmbreeInstance& instance = instances_[static_cast<std::size_t>(copy.instance)];
        const std::array<float, 12> xform = tile_copy_transform(instance.xform, copy);
        // The copy scene is made only when at least one copy needs Embree; otherwise it stays null
        // and trace_tiled skips it.
        if (tile_copy_scene_ == nullptr) {
            tile_copy_scene_ = rtcNewScene(device_);
            rtcSetSceneFlags(tile_copy_scene_, embree_api::query_filter_scene_flag);
        }
        RTCGeometry geometry =
            new_instance_geometry(device_, mesh_scene(static_cast<std::size_t>(instance.mesh_id)), xform.data());
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(tile_copy_scene_, geometry);
        rtcReleaseGeometry(geometry);
        // Pushed in the order geometries are attached, which trace_embree relies on when it
        // indexes these vectors by the hit's geometry identifier.
        tile_copy_instances_.push_back(copy.key);
        tile_copy_transforms_.push_back(xform);
    }
    if (tile_copy_scene_ != nullptr) {
        rtcCommitScene(tile_copy_scene_);
    }
}

void EmbreeSceneManager::check_periodic_geometry() const {
    vora::check_periodic_geometry(placement_check_);
}

void EmbreeSceneManager::refit_ias() {
    const auto guard = lock_for_change(__func__);
    // A refit needs the geometries a build attached.
    if (!built_) {
        throw std::runtime_error("refit_ias: scene not built. Call build() first.");
    }
    refit_structures();
}

std::vector<bool> EmbreeSceneManager::media_meeting() const {
    // Only invertible, non-empty medium instances get boxes; every other instance is marked as
    // meeting nothing.
    std::vector<std::size_t> media;
    std::vector<std::array<float3, 2>> boxes;
    PlacedBounds<EmbreeMesh> bounds(meshes_);
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const EmbreeInstance& instance = instances_[i];
        const EmbreeMesh& mesh = meshes_[static_cast<std::size_t>(instance.mesh_id)];
        if (is_invertible(instance.xform) && !mesh.vertices.empty() &&
            medium_of_material(material_medium_ids_, mesh.material_id) >= 0) {
            media.push_back(i);
            boxes.push_back(bounds(instance.mesh_id, instance.xform));
        }
    }
    // meets is indexed like boxes, so media maps each entry back to its instance.
    const std::vector<bool> meets = boxes_meeting(boxes);
    std::vector<bool> out(instances_.size(), false);
    for (std::size_t k = 0; k < media.size(); ++k) {
        out[media[k]] = meets[k];
    }
    return out;
}

// meets must have one entry per instance, as media_meeting returns.
void EmbreeSceneManager::note_pulse_watertight(const std::vector<bool>& meets) {
    pulse_watertight_ = false;
    for (std::size_t k = 0; k < instances_.size(); ++k) {
        const EmbreeInstance& i = instances_[k];
        if (meets[k] && !lattices_.holds(k) && (is_identity(i.xform) || held_in_world(k))) {
            pulse_watertight_ = true;
            return;
        }
    }
}

// Whether the tracer may hold the instance as its triangles placed in world
// coordinates: a turbid medium's instance placed by a scale (1 included) and a
// translation (held so where its box meets another medium's, held_in_world).
bool EmbreeSceneManager::is_placed_in_world(const float* xform, std::int32_t material_id) const {
    return (is_positive_scale_translate(xform) || is_translation(xform)) &&
           medium_of_material(material_medium_ids_, material_id) >= 0;
}

void EmbreeSceneManager::refit_structures() {
    const bool replaced = [&] {
        // A moved instance forces a rebuild when it is held in world coordinates, walked in a
        // lattice, or would now be held in world coordinates; plain Embree instances can be moved
        // in place.
        for (std::size_t i = 0; i < std::min(traced_xforms_.size(), instances_.size()); ++i) {
            const bool moved = traced_xforms_[i] != traced_transform(instances_[i].xform);
            if (moved && (instance_infos_[i].placed_in_world || lattices_.holds(i) ||
                          is_placed_in_world(instances_[i].xform, instance_infos_[i].material_id))) {
                return true;
            }
        }
        return false;
    }();
    // Added meshes or instances, such a move, or a change in which materials carry media all need
    // new geometries, so the scene is built again.
    if (changes_.added() || replaced || !same_turbid_materials(traced_medium_ids_, material_medium_ids_)) {
        // Added meshes and instances need their Embree scenes and geometries, a moved turbid instance
        // held in world coordinates its triangles placed again, and media set since on other materials
        // their instances held anew: build them all.
        build_scene();
    } else {
        // Hands the staged transforms of the traced instances to Embree.
        const std::size_t traced = std::min(traced_xforms_.size(), instances_.size());
        bool flattening_changed = false;
        for (std::size_t i = 0; i < traced; ++i) {
            const EmbreeInstance& instance = instances_[i];
            // Lattice cells have no geometry, and unmoved instances need nothing.
            if (instance.geom_id == -1 || traced_xforms_[i] == traced_transform(instance.xform)) {
                continue;
            }
            const auto geom_id = static_cast<unsigned>(instance.geom_id);
            RTCGeometry geometry = rtcGetGeometry(top_scene_, geom_id);
            if (geometry == nullptr) {
                throw std::runtime_error("refit_ias: rtcGetGeometry returned null");
            }
            InstanceInfo& info = instance_infos_[i];
            const bool flattened = is_identity(instance.xform);
            if (info.flattened || flattened) {
                // The mesh's own triangles stand for an instance placed by the identity, an Embree instance
                // for any other, as a build holds them: one takes the other's place.
                const auto mesh = static_cast<std::size_t>(instance.mesh_id);
                RTCGeometry placed = flattened ? new_triangle_geometry(device_, meshes_[mesh])
                                               : new_instance_geometry(device_, mesh_scene(mesh), instance.xform);
                rtcCommitGeometry(placed);
                // Detached and reattached under the same identifier, so hits still report the
                // instance's index.
                rtcDetachGeometry(top_scene_, geom_id);
                rtcAttachGeometryByID(top_scene_, placed, geom_id);
                rtcReleaseGeometry(placed);
                info.flattened = flattened;
                if (flattened && identity_face_normals_[mesh].empty()) {
                    identity_face_normals_[mesh] =
                        world_face_normals(meshes_[mesh], normal_transform_of(instance.xform));
                }
                flattening_changed = true;
            } else {
                // An Embree instance that stays one only needs its new transform committed.
                set_instance_transform(geometry, instance.xform);
                rtcCommitGeometry(geometry);
            }
            traced_xforms_[i] = traced_transform(instance.xform);
            normal_transforms_[i] = normal_transform_of(instance.xform);
        }
        if (flattening_changed) {
            // Flattening decides which meshes add face planes, so they are noted again.
            note_face_planes();
        }
        note_pulse_watertight(media_meeting());
        commit_top_scenes();
        // A new serial makes every thread's memos from before the move stop matching.
        renew_trace_serial();
        update_traced_range();
        // Exit boxes and slabs depend on the transforms, so they are recomputed, and lattice slabs
        // cleared as build_scene does.
        instance_outward_ = turbid_instance_outward(turbid_mesh_views(meshes_), turbid_instance_views(instances_),
                                                &instance_exit_boxes_);
        instance_slabs_ = turbid_instance_slabs(turbid_mesh_views(meshes_), turbid_instance_views(instances_));
        clear_lattice_slabs();
    }
    // Both branches end by recomputing the bounds and tile copies.
    compute_aabb_();
    ++geometry_build_revision_;
    changes_.note_rebuilt();
}

void EmbreeSceneManager::build_reuse_gas() {
    const auto guard = lock_for_change(__func__);
    // Reuse needs Embree scenes to reuse; without a build there is nothing to trace.
    if (top_scene_ == nullptr) {
        throw std::runtime_error("build_reuse_gas: scene not built. Call build() first.");
    }
    changes_.check_reusable();
    // The meshes are reused; moved instances, and those whose material a
    // medium now fills or no longer does, are placed anew.
    if (changes_.moved() || !same_turbid_materials(traced_medium_ids_, material_medium_ids_)) {
        // Otherwise the built scenes are used as they stand.
        refit_structures();
    }
    built_ = true;
}

void EmbreeSceneManager::clear_for_reuse() {
    const auto guard = lock_for_change(__func__);
    // Only material, spectral and mode settings are cleared; meshes, instances and built scenes
    // remain for build_reuse_gas.
    materials_.clear();
    spectral_params_.clear();
    optical_turbid_media_.clear();
    optical_turbid_majorant_ = OpticalTurbidMediumData{};
    material_medium_ids_.clear();
    sun_turbid_extinctions_.clear();
    // The copies are planned again with the medium ids now cleared.
    update_tile_copies();
    num_bands_ = 0;
    sky_offset_ = -1;
    directional_sky_offset_ = -1;
    hw_sky_offset_ = -1;
    hw_sky_sun_ = float3{0.0f, 0.0f, 1.0f};
    thermal_mode_ = false;
    render_mode_ = RenderMode::optical;
    sif_only_mode_ = false;
    emitter_ = EmitterData{};
    band_wavelengths_.clear();
    // As on the GPU backends: nothing renders until build or build_reuse_gas.
    built_ = false;
}

// Counts each mesh's triangles once, however many instances place it; n_primitives counts per
// instance.
std::int32_t EmbreeSceneManager::total_triangles() const {
    std::int64_t total = 0;
    for (const EmbreeMesh& mesh : meshes_) {
        total += triangle_count(mesh);
    }
    return checked_primitive_count(total);
}

std::int32_t EmbreeSceneManager::n_primitives() const {
    std::int64_t total = 0;
    for (const EmbreeInstance& instance : instances_) {
        total += triangle_count(meshes_.at(static_cast<std::size_t>(instance.mesh_id)));
    }
    return checked_primitive_count(total);
}

std::vector<std::int32_t> EmbreeSceneManager::instance_triangle_counts() const {
    std::vector<std::int32_t> counts;
    counts.reserve(instances_.size());
    for (const EmbreeInstance& instance : instances_) {
        counts.push_back(triangle_count(meshes_.at(static_cast<std::size_t>(instance.mesh_id))));
    }
    return counts;
}

std::vector<std::int32_t> EmbreeSceneManager::instance_primitive_offsets() const {
    std::vector<std::int32_t> offsets;
    offsets.reserve(instances_.size() + 1);
    std::int64_t running = 0;
    // Starts at 0 and has one more entry than there are instances; example: counts 10 and 4 give
    // 0, 10, 14.
    offsets.push_back(0);
    for (const EmbreeInstance& instance : instances_) {
        running += triangle_count(meshes_.at(static_cast<std::size_t>(instance.mesh_id)));
        offsets.push_back(checked_primitive_count(running));
    }
    return offsets;
}

}  // namespace vora::embree
