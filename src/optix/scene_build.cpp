/*
 * Builds and maintains SceneManager's OptiX acceleration structures. Each mesh is uploaded and
 * given a triangle GAS; then one instance record per scene instance is made and an IAS is built
 * over them, plus a second instance structure over periodic tile copies. Small boxes placed only
 * by scale and offset get their own GAS in world coordinates with welded vertices and an identity
 * transform, while their original transforms are kept and uploaded separately. build runs the
 * whole path; refit_ias and build_reuse_gas keep the uploaded meshes and either update the IAS in
 * place or rebuild it when placed boxes or turbid lattices rule out an update. Each step frees the
 * device memory it replaces, and on a throw the placed-box buffers made so far are freed before
 * rethrowing.
 */
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "physics/periodic_scene_check.h"
#include "physics/periodic_tile_copies.h"
#include "optix/device_upload.h"
#include "optix/scene_manager.h"
#include "physics/instance_transform.h"
#include "physics/mesh_validation.h"
#include "physics/turbid_membership.h"
#include "physics/welded_placement.h"

namespace vora {
namespace {

// The instance build input and options of the IAS, for a build or a refit.
OptixBuildInput instance_input(OptixInstance* records, std::size_t count) {
    // Points the build at records already on the device; the count is narrowed to unsigned int.
    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_INSTANCES;
    input.instanceArray.instances = reinterpret_cast<CUdeviceptr>(records);
    input.instanceArray.numInstances = static_cast<unsigned int>(count);
    return input;
}

OptixAccelBuildOptions instance_options(OptixBuildOperation operation) {
    OptixAccelBuildOptions options{};
    // ALLOW_UPDATE on the original build is what permits the UPDATE operation that
    // refit_instance_structure later runs with these same flags.
    options.buildFlags = OPTIX_BUILD_FLAG_ALLOW_UPDATE | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    options.operation = operation;
    return options;
}

}  // namespace

// Replaces mesh i's device copies. The old vertices, normals and indices are freed first so a
// re-upload does not leak, then the host arrays are copied. Normals are copied only when the mesh
// has them; the GAS build reads only vertices and indices.
void SceneManager::upload_mesh(int i) {
    const backend::MeshGeometry& mesh = meshes_[static_cast<std::size_t>(i)];
    GPUMesh& gpu = gpu_meshes_[static_cast<std::size_t>(i)];
    free_device(gpu.vertices);
    free_device(gpu.normals);
    free_device(gpu.indices);
    gpu.vertex_count = static_cast<std::uint32_t>(mesh.vertices.size());
    gpu.triangle_count = static_cast<std::uint32_t>(mesh.triangles.size());
    gpu.material_id = mesh.material_id;
    gpu.vertices = device_copy_of(mesh.vertices, "mesh verts");
    gpu.indices = device_copy_of(mesh.triangles, "mesh idx");
    if (!mesh.normals.empty()) {
        gpu.normals = device_copy_of(mesh.normals, "mesh norms");
    }
}

void SceneManager::build_gas(int i) {
    GPUMesh& gpu = gpu_meshes_[static_cast<std::size_t>(i)];
    // Error labels for the four fallible steps of build_triangle_gas, in its order: memory query,
    // scratch allocation, output allocation, build.
    static const char* const labels[4] = {"gas mem", "gas temp", "gas out", "gas build"};
    build_triangle_gas(gpu.vertices, gpu.vertex_count, gpu.indices, gpu.triangle_count, gpu.gas_buffer,
                       gpu.gas_handle, labels);
}

// Builds one triangle GAS into buffer and handle. Scratch comes either from the caller, who keeps
// it across builds and frees it, or from the local `own`, which is released here before returning
// or throwing after the build.
void SceneManager::build_triangle_gas(const float3* vertices, std::uint32_t vertex_count, const int3* indices,
                                      std::uint32_t triangle_count, void*& buffer, OptixTraversableHandle& handle,
                                      const char* const labels[4], GasScratch* scratch) {
    const CUdeviceptr vertex_buffer = reinterpret_cast<CUdeviceptr>(vertices);
    const unsigned int geometry_flags = OPTIX_GEOMETRY_FLAG_NONE;
    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    // vertexBuffers takes an array of pointers; the local vertex_buffer stays alive until
    // optixAccelBuild returns.
    input.triangleArray.vertexBuffers = &vertex_buffer;
    input.triangleArray.numVertices = vertex_count;
    input.triangleArray.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    input.triangleArray.vertexStrideInBytes = sizeof(float3);
    input.triangleArray.indexBuffer = reinterpret_cast<CUdeviceptr>(indices);
    input.triangleArray.numIndexTriplets = triangle_count;
    input.triangleArray.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    input.triangleArray.indexStrideInBytes = sizeof(int3);
    input.triangleArray.flags = &geometry_flags;
    // One SBT record per GAS, so every triangle of the mesh uses the same hit group.
    input.triangleArray.numSbtRecords = 1;
    OptixAccelBuildOptions options{};
    options.buildFlags = OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
    options.operation = OPTIX_BUILD_OPERATION_BUILD;
    OptixAccelBufferSizes sizes{};
    check_optix_call(optixAccelComputeMemoryUsage(context_.optix_context(), &options, &input, 1, &sizes), labels[0]);
    GasScratch own;
    // A caller's scratch is reused when it is already big enough. For example, a 4 KB buffer
    // serves a build asking 3 KB, while a 5 KB request frees it and allocates 5 KB.
    GasScratch& temp = scratch != nullptr ? *scratch : own;
    if (temp.size < sizes.tempSizeInBytes || temp.buffer == nullptr) {
        free_device(temp.buffer);
        // The size is zeroed before allocating, so a failed cudaMalloc leaves the scratch recorded
        // as empty rather than keeping its old size.
        temp.size = 0;
        check_cuda_call(cudaMalloc(&temp.buffer, sizes.tempSizeInBytes), labels[1]);
        temp.size = sizes.tempSizeInBytes;
    }
    // The previous GAS in buffer is released before its replacement is allocated.
    free_device(buffer);
    const cudaError_t out = cudaMalloc(&buffer, sizes.outputSizeInBytes);
    // On failure, buffer is nulled and a locally owned scratch freed before the error is thrown; a
    // caller's scratch is left for the caller to free.
    if (out != cudaSuccess) {
        buffer = nullptr;
        free_device(own.buffer);
        check_cuda_call(out, labels[2]);
    }
    const OptixResult built = optixAccelBuild(context_.optix_context(), context_.stream(), &options, &input, 1,
                                              reinterpret_cast<CUdeviceptr>(temp.buffer), sizes.tempSizeInBytes,
                                              reinterpret_cast<CUdeviceptr>(buffer), sizes.outputSizeInBytes,
                                              &handle, nullptr, 0);
    // The local scratch is freed before the build result is checked, so it is released whether or
    // not the build succeeded.
    free_device(own.buffer);
    check_optix_call(built, labels[3]);
}

namespace {

// Meshes of at most this many triangles (a box) whose traced instances placed
// by positive scales and a translation, a translation alone or the identity
// are held as their triangles placed in world coordinates.
constexpr std::uint32_t placed_triangle_count = 12;

// Row-major 3x4 affine matrix with an identity linear part and zero translation, the layout
// OptixInstance::transform uses.
constexpr float identity_transform[12] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};

// The identity, positive scales and a translation, or a translation alone:
// the linear part diagonal and positive, a scale of 1 included.
bool placed_by_scale_and_offset(const float* m) {
    // The exact identity is tested separately, entry by entry with == over all twelve floats.
    return embree::is_positive_scale_translate(m) || embree::is_translation(m) ||
           std::equal(m, m + 12, identity_transform);
}

// Concatenates each record's twelve transform floats, so record k's transform starts at index 12k.
// It is taken before place_in_world rewrites placed records to the identity.
std::vector<float> transforms_of(const std::vector<OptixInstance>& records) {
    std::vector<float> transforms;
    transforms.reserve(12 * records.size());
    for (const OptixInstance& r : records) {
        transforms.insert(transforms.end(), r.transform, r.transform + 12);
    }
    return transforms;
}

}  // namespace

// A traversal maps a ray into an instance by the transform's rounded inverse,
// each instance its own way, and a ray in the face touching boxes share
// slips between both; placed in world coordinates (physics/traced_placement.h)
// and welded, touching boxes share their faces exactly.
template <typename MeshOf>
SceneManager::PlacedBoxes SceneManager::place_in_world(std::vector<OptixInstance>& records, MeshOf mesh_of) {
    // A record is selected when it is traced (mask non-zero), its mesh has 1 to 12 triangles, and
    // it is placed by scale and offset. For example, a 12-triangle box scaled by 2 qualifies, but
    // a 13-triangle mesh or a rotated box does not. Selected boxes are added to the placement in
    // the order `placed` lists them, and p indexes both.
    embree::WeldedPlacement placement;
    std::vector<std::size_t> placed;
    for (std::size_t k = 0; k < records.size(); ++k) {
        const std::size_t mesh = static_cast<std::size_t>(mesh_of(k));
        const std::uint32_t triangles = gpu_meshes_[mesh].triangle_count;
        if (records[k].visibilityMask != 0 && triangles > 0 && triangles <= placed_triangle_count &&
            placed_by_scale_and_offset(records[k].transform)) {
            placement.add(records[k].transform, meshes_[mesh].vertices.data(), meshes_[mesh].vertices.size());
            placed.push_back(k);
        }
    }
    PlacedBoxes out;
    if (placed.empty()) {
        return out;
    }
    // Welding runs once, after every selected box is in, so faces from different boxes can be
    // matched.
    placement.weld();
    static const char* const labels[4] = {"placed gas mem", "placed gas temp", "placed gas out", "placed gas build"};
    // One scratch buffer for all their builds.
    GasScratch scratch;
    try {
        // All placed vertices go to one device array. Box p's GAS reads the slice starting at
        // first_vertex(p) and reuses its mesh's own index buffer, so those indices address the
        // slice directly.
        out.vertices = device_copy_of(placement.all_vertices(), "placed verts");
        out.buffers.reserve(placed.size());
        for (std::size_t p = 0; p < placed.size(); ++p) {
            OptixInstance& r = records[placed[p]];
            const GPUMesh& gpu = gpu_meshes_[static_cast<std::size_t>(mesh_of(placed[p]))];
            // A null is pushed before the build, so a buffer allocated by a build that then throws
            // is already in out.buffers and gets freed by free_placed.
            out.buffers.push_back(nullptr);
            build_triangle_gas(out.vertices + placement.first_vertex(p),
                               static_cast<std::uint32_t>(placement.vertex_count(p)), gpu.indices,
                               gpu.triangle_count, out.buffers.back(), r.traversableHandle, labels, &scratch);
            // The record's handle now names the world-space GAS, so its transform becomes the
            // identity. The original transform survives in the array transforms_of took before
            // this call.
            std::copy(identity_transform, identity_transform + 12, r.transform);
        }
    } catch (...) {
        // On any failure, the shared scratch and every GAS and vertex buffer built so far are
        // freed; the records passed in stay partly rewritten.
        free_device(scratch.buffer);
        free_placed(out);
        throw;
    }
    free_device(scratch.buffer);
    return out;
}

// Releases every per-box GAS and the shared vertex array, then clears the list so a later
// free_placed finds no buffers.
void SceneManager::free_placed(PlacedBoxes& placed) {
    for (void*& buffer : placed.buffers) {
        free_device(buffer);
    }
    placed.buffers.clear();
    free_device(placed.vertices);
}

// Uploads the main transforms followed by the tile copies' transforms as one array, so tile copy
// k's transform sits at 12 × (main record count + k). The old device copy is freed either way, and
// nothing new is uploaded when neither structure has placed boxes.
void SceneManager::upload_given_transforms() {
    free_device(given_transforms_device_);
    if (placed_boxes_.empty() && tile_copy_placed_boxes_.empty()) {
        return;
    }
    std::vector<float> both = given_transforms_;
    both.insert(both.end(), tile_copy_given_transforms_.begin(), tile_copy_given_transforms_.end());
    replace_device_copy(given_transforms_device_, both, "given transforms alloc", "given transforms upload");
}

OptixInstance SceneManager::instance_record(std::int32_t mesh_id, unsigned int instance_id,
                                            const float* xform) const {
    // Zeroed first, so fields not set below reach the device as zero.
    OptixInstance r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.transform, xform, sizeof r.transform);
    r.instanceId = instance_id;
    // Two hit-group records per mesh, so mesh 3's records start at index 6.
    r.sbtOffset = 2u * static_cast<unsigned int>(mesh_id);
    // 255 leaves the instance visible to any ray mask; callers set 0 to hide it.
    r.visibilityMask = 255;
    r.flags = OPTIX_INSTANCE_FLAG_NONE;
    // Takes the mesh's GAS handle, so build_gas must already have run for mesh_id.
    r.traversableHandle = gpu_meshes_[static_cast<std::size_t>(mesh_id)].gas_handle;
    return r;
}

embree::TurbidLattices SceneManager::scene_lattices() const {
    // Without repetitions, the tile size is passed as 0, so lattice finding sees no periodic
    // tiling.
    const bool periodic = repetitions_ > 0;
    return embree::find_scene_turbid_lattices(meshes_, instances_, material_medium_map_, periodic ? tile_x_ : 0.0f,
                                              periodic ? tile_y_ : 0.0f);
}

// Keeps the host lattices, whose holds() traced_records consults, and replaces the three device
// tables with their contents.
void SceneManager::upload_lattices(embree::TurbidLattices lattices) {
    lattices_ = std::move(lattices);
    replace_device_copy(lattices_device_, lattices_.lattices, "lattice alloc", "lattice upload");
    replace_device_copy(lattice_cells_device_, lattices_.cells, "lattice cell alloc", "lattice cell upload");
    replace_device_copy(instance_lattices_device_, lattices_.lattice_of, "instance lattice alloc",
                        "instance lattice upload");
}

std::vector<OptixInstance> SceneManager::traced_records() const {
    std::vector<OptixInstance> records;
    records.reserve(instances_.size());
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        // The instance id is the instance's index i in instances_.
        records.push_back(instance_record(instances_[i].mesh_id, static_cast<unsigned int>(i), instances_[i].xform));
        if (lattices_.holds(i)) {
            // Walked as a lattice cell: no ray meets its faces.
            records.back().visibilityMask = 0;
        }
    }
    return records;
}

// The order matters. Lattices come first because traced_records hides their cells. The transforms
// are taken before place_in_world rewrites placed records. The instance buffer is filled only
// after placement has swapped in the world-space handles.
void SceneManager::build_ias() {
    upload_lattices(scene_lattices());
    std::vector<OptixInstance> records = traced_records();
    given_transforms_ = transforms_of(records);
    PlacedBoxes placed = place_in_world(records, [this](std::size_t i) { return instances_[i].mesh_id; });
    try {
        // Only the new placed boxes are freed on failure; the old placed_boxes_ are released only
        // after the new IAS is built.
        free_device(instance_buffer_);
        instance_buffer_ = device_copy_of(records, "ias inst");
        instance_records_ = records.size();
        // The update scratch is sized again from this build's memory query, for later refits to
        // use.
        free_device(ias_update_buffer_);
        ias_update_buffer_size_ = 0;
        build_instance_structure(instance_buffer_, records.size(), ias_, &ias_update_buffer_,
                                 &ias_update_buffer_size_);
    } catch (...) {
        free_placed(placed);
        throw;
    }
    free_placed(placed_boxes_);
    placed_boxes_ = std::move(placed);
    // Tile copies are rebuilt after placed_boxes_ is set, because upload_given_transforms, called
    // at the end of build_tile_copies, checks placed_boxes_.
    build_tile_copies();
}

// Builds an IAS over count device records into out, with a temporary scratch freed on every path.
// When update_buffer is given, it also allocates the refit scratch of tempUpdateSizeInBytes; the
// tile-copy structure passes null and receives none.
void SceneManager::build_instance_structure(OptixInstance* records, std::size_t count, InstanceStructure& out,
                                            void** update_buffer, std::size_t* update_size) {
    const OptixBuildInput input = instance_input(records, count);
    const OptixAccelBuildOptions options = instance_options(OPTIX_BUILD_OPERATION_BUILD);
    OptixAccelBufferSizes sizes{};
    check_optix_call(optixAccelComputeMemoryUsage(context_.optix_context(), &options, &input, 1, &sizes), "ias mem");
    void* temp = nullptr;
    check_cuda_call(cudaMalloc(&temp, sizes.tempSizeInBytes), "ias temp");
    try {
        // out is reset before allocating, so a failure leaves it with no buffer, size 0 and handle
        // 0 rather than pointing at freed memory.
        free_device(out.buffer);
        out.size = 0;
        out.handle = 0;
        check_cuda_call(cudaMalloc(&out.buffer, sizes.outputSizeInBytes), "ias out");
        out.size = sizes.outputSizeInBytes;
        if (update_buffer != nullptr) {
            check_cuda_call(cudaMalloc(update_buffer, sizes.tempUpdateSizeInBytes), "ias update buf");
            *update_size = sizes.tempUpdateSizeInBytes;
        }
        check_optix_call(optixAccelBuild(context_.optix_context(), context_.stream(), &options, &input, 1,
                                         reinterpret_cast<CUdeviceptr>(temp), sizes.tempSizeInBytes,
                                         reinterpret_cast<CUdeviceptr>(out.buffer), out.size, &out.handle, nullptr,
                                         0),
                         "ias build");
    } catch (...) {
        cudaFree(temp);
        throw;
    }
    cudaFree(temp);
}

// Discards the previous tile-copy structure, records and placed boxes, then plans copies for the
// current repetitions and tile size. The predicate tells whether an instance's mesh material maps
// to a turbid medium (medium id ≥ 0).
void SceneManager::build_tile_copies() {
    free_device(tile_copy_records_);
    free_device(tile_copies_.buffer);
    tile_copies_ = InstanceStructure{};
    free_placed(tile_copy_placed_boxes_);
    tile_copy_given_transforms_.clear();
    const TileCopyPlan plan =
        plan_tile_copies(meshes_, instances_, instances_.size(), repetitions_, tile_x_, tile_y_, [this](std::size_t i) {
            const auto mesh = static_cast<std::size_t>(instances_[i].mesh_id);
            return embree::medium_of_material(material_medium_map_, meshes_[mesh].material_id) >= 0;
        });
    // Kept for check_periodic_geometry and for check_turbid_overlap at the end of build.
    placement_check_ = plan.check;
    if (!instance_slabs_.empty()) {
        // Slabs are re-uploaded here only when there are any, after the copies mark them.
        mark_copies_held_apart(instance_slabs_, plan.copies);
        replace_device_copy(instance_slabs_device_, instance_slabs_, "instance slabs alloc", "instance slabs upload");
    }
    // With no copies, or with meshes added since the last GAS upload (whose ids fall past
    // gpu_meshes_ and so have no GAS handle), no structure is built. The given transforms of the
    // main placed boxes are still uploaded.
    if (plan.copies.empty() || gpu_meshes_.size() != meshes_.size()) {
        upload_given_transforms();
        return;
    }
    // Each copy reports the instance the walks take it for (TileCopy::key).
    std::vector<OptixInstance> records;
    records.reserve(plan.copies.size());
    for (const TileCopy& copy : plan.copies) {
        const backend::SceneInstance& instance = instances_[static_cast<std::size_t>(copy.instance)];
        records.push_back(instance_record(instance.mesh_id, static_cast<unsigned int>(copy.key),
                                          tile_copy_transform(instance.xform, copy).data()));
        if (lattices_.holds(static_cast<std::size_t>(copy.instance))) {
            // Walked as a copy of its lattice.
            records.back().visibilityMask = 0;
        }
    }
    tile_copy_given_transforms_ = transforms_of(records);
    // Placement follows transforms_of, so the stored given transforms are the ones from before the
    // identity rewrite.
    tile_copy_placed_boxes_ = place_in_world(records, [&](std::size_t k) {
        return instances_[static_cast<std::size_t>(plan.copies[k].instance)].mesh_id;
    });
    tile_copy_records_ = device_copy_of(records, "tile copy inst");
    // Built with no update buffer: refit_ias refreshes this structure by calling build_tile_copies
    // again rather than updating it.
    build_instance_structure(tile_copy_records_, records.size(), tile_copies_, nullptr, nullptr);
    upload_given_transforms();
}

void SceneManager::check_periodic_geometry() const { vora::check_periodic_geometry(placement_check_); }

// Same as build_ias, but also bumps geometry_build_revision_.
void SceneManager::rebuild_ias() {
    build_ias();
    geometry_build_revision_ += 1;
}

void SceneManager::refit_ias() {
    if (!built_ || instance_buffer_ == nullptr || ias_update_buffer_ == nullptr) {
        throw std::runtime_error("refit_ias: scene not built or update buffer not allocated. Call build() first.");
    }
    if (changes_.added()) {
        // Added meshes need their GAS and added instances their records: build them all.
        build();
        return;
    }
    refit_instance_structure();
    // Also copies media set since the build (and the instances' outward records).
    upload_optical_turbid_media();
    // Tile copies follow moved instances only by being rebuilt.
    build_tile_copies();
}

void SceneManager::refit_instance_structure() {
    // scene_lattices() recomputes lattices from the current instances, so this rebuilds when
    // lattices existed before or would exist now. For example, a scene whose only lattice was just
    // broken still rebuilds, so that its cells' records become visible again.
    if (!lattices_.empty() || !scene_lattices().empty()) {
        // Moved instances or media set since may make or break lattices: their cells' records change.
        build_ias();
        compute_bounds();
        geometry_build_revision_ += 1;
        changes_.note_rebuilt();
        return;
    }
    // The boxes placed in world coordinates are placed again from the instances' transforms.
    std::vector<OptixInstance> records = traced_records();
    given_transforms_ = transforms_of(records);
    PlacedBoxes placed = place_in_world(records, [this](std::size_t i) { return instances_[i].mesh_id; });
    try {
        // Overwrites the existing instance buffer in place with the fresh records.
        check_cuda_call(cudaMemcpy(instance_buffer_, records.data(), records.size() * sizeof(OptixInstance),
                                   cudaMemcpyHostToDevice),
                        "update inst xform");
        if (!placed.empty() || !placed_boxes_.empty()) {
            // Their GASes are new: the structure is built over them.
            build_instance_structure(instance_buffer_, records.size(), ias_, nullptr, nullptr);
        } else {
            // UPDATE keeps the IAS tree and refits its bounds using the update scratch from the
            // build. This path runs only when no record had or has a placed box, so no GAS handle
            // changed and only transforms moved.
            const OptixBuildInput input = instance_input(instance_buffer_, instances_.size());
            const OptixAccelBuildOptions options = instance_options(OPTIX_BUILD_OPERATION_UPDATE);
            check_optix_call(optixAccelBuild(context_.optix_context(), context_.stream(), &options, &input, 1,
                                             reinterpret_cast<CUdeviceptr>(ias_update_buffer_),
                                             ias_update_buffer_size_, reinterpret_cast<CUdeviceptr>(ias_.buffer),
                                             ias_.size, &ias_.handle, nullptr, 0),
                             "ias refit");
        }
    } catch (...) {
        free_placed(placed);
        throw;
    }
    // Waits for the build or refit on the stream before freeing the old placed GASes, which the
    // previous structure referenced.
    cudaStreamSynchronize(context_.stream());
    free_placed(placed_boxes_);
    placed_boxes_ = std::move(placed);
    upload_given_transforms();
    // Moved instances move the scene's bounds, where photons start and paths end.
    compute_bounds();
    geometry_build_revision_ += 1;
    changes_.note_rebuilt();
}

// Changes only the host transform and, when the instance has a record, that record's leading 12
// transform floats on the device (instance_buffer_ + id steps by whole OptixInstance records). The
// IAS itself is not rebuilt here; note_moved flags it for the next refit or reuse build.
void SceneManager::update_instance_transform(int id, const float* xform) {
    if (id < 0 || static_cast<std::size_t>(id) >= instances_.size()) {
        throw std::runtime_error("update_instance_transform: id " + std::to_string(id) + " out of range [0, " +
                                 std::to_string(instances_.size()) + ")");
    }
    if (xform == nullptr) {
        throw std::invalid_argument("instance transform must not be null");
    }
    embree::check_new_instance_transform(xform, static_cast<std::size_t>(id));
    std::copy(xform, xform + 12, instances_[static_cast<std::size_t>(id)].xform);
    primitive_tables_dirty_ = true;
    changes_.note_moved();
    // An instance added since the build has no record yet: the next build places it.
    if (instance_buffer_ != nullptr && static_cast<std::size_t>(id) < instance_records_) {
        check_cuda_call(cudaMemcpyAsync(instance_buffer_ + id, xform, 12 * sizeof(float), cudaMemcpyHostToDevice,
                                        context_.stream()),
                        "update inst xform");
    }
}

// Min starts at 1e30 and max at −1e30, so the first box replaces both. If no instance is
// invertible, min stays above max and the bounds collapse to zero, as with no instances.
void SceneManager::compute_bounds() {
    replace_device_copy(height_bands_device_, std::vector<embree::HeightBands>{scene_height_bands(meshes_, instances_)},
                        "height bands alloc", "height bands upload");
    min_x_ = min_y_ = min_z_ = 1e30f;
    max_x_ = max_y_ = max_z_ = -1e30f;
    if (instances_.empty()) {
        min_x_ = min_y_ = min_z_ = max_x_ = max_y_ = max_z_ = 0.0f;
        return;
    }
    // Gives a mesh's world-space box under a transform as {min, max}, read here as box[0] and
    // box[1].
    PlacedBounds<backend::MeshGeometry> placed(meshes_);
    for (const backend::SceneInstance& instance : instances_) {
        // Instances left out of the traversal have no extent.
        if (!embree::is_invertible(instance.xform)) {
            continue;
        }
        const std::array<float3, 2> box = placed(instance.mesh_id, instance.xform);
        min_x_ = std::min(min_x_, box[0].x);
        max_x_ = std::max(max_x_, box[1].x);
        min_y_ = std::min(min_y_, box[0].y);
        max_y_ = std::max(max_y_, box[1].y);
        min_z_ = std::min(min_z_, box[0].z);
        max_z_ = std::max(max_z_, box[1].z);
    }
    if (min_x_ > max_x_) {
        min_x_ = min_y_ = min_z_ = max_x_ = max_y_ = max_z_ = 0.0f;
    }
}

// With no materials, any earlier device table is left as it is.
void SceneManager::upload_materials() {
    if (materials_.empty()) {
        return;
    }
    replace_device_copy(materials_device_, materials_, "mat", "mat");
}

// Full build: every mesh is re-uploaded and its GAS rebuilt. A scene with meshes but no instances
// gets one instance per mesh at the origin with scale 1, so each mesh enters the IAS.
void SceneManager::build() {
    if (meshes_.empty() && instances_.empty()) {
        throw std::runtime_error("Scene is empty, nothing to build");
    }
    gpu_meshes_.resize(meshes_.size());
    for (std::size_t i = 0; i < meshes_.size(); ++i) {
        upload_mesh(static_cast<int>(i));
        build_gas(static_cast<int>(i));
    }
    if (!meshes_.empty() && instances_.empty()) {
        for (std::size_t i = 0; i < meshes_.size(); ++i) {
            add_instance(static_cast<int>(i), 0.0f, 0.0f, 0.0f, 1.0f);
        }
    }
    build_ias();
    compute_bounds();
    upload_materials();
    upload_emitter();
    upload_optical_turbid_media();
    build_primitive_tables();
    geometry_build_revision_ += 1;
    built_ = true;
    changes_.note_rebuilt();
    // Uses the placement check that build_tile_copies stored during build_ias.
    check_turbid_overlap(placement_check_);
}

// Keeps the existing GASes. It throws when there are none, and check_reusable vets the recorded
// changes before anything is rebuilt.
void SceneManager::build_reuse_gas() {
    if (gpu_meshes_.empty()) {
        throw std::runtime_error("No GPU meshes to reuse. Call build() first.");
    }
    changes_.check_reusable();
    // The meshes are reused; moved instances are placed anew, and lattices found anew.
    if (changes_.moved() || !lattices_.empty() || !scene_lattices().empty()) {
        refit_instance_structure();
    }
    upload_materials();
    upload_emitter();
    upload_optical_turbid_media();
    build_tile_copies();
    build_primitive_tables();
    built_ = true;
}

// One record per mesh, indexed by mesh id, each zeroed so fields not set here reach the device as
// zero.
std::vector<HitGroupData> SceneManager::get_hitgroup_data() const {
    std::vector<HitGroupData> records(gpu_meshes_.size());
    for (std::size_t m = 0; m < gpu_meshes_.size(); ++m) {
        HitGroupData& r = records[m];
        std::memset(&r, 0, sizeof r);
        r.vertices = gpu_meshes_[m].vertices;
        r.normals = gpu_meshes_[m].normals;
        r.indices = gpu_meshes_[m].indices;
        r.material_id = gpu_meshes_[m].material_id;
    }
    return records;
}

// Releases every device allocation and resets handles, sizes and host lattices. Host meshes,
// instances and materials stay, so build can run again; the destructor calls this too.
void SceneManager::free_gpu() {
    for (GPUMesh& gpu : gpu_meshes_) {
        free_device(gpu.vertices);
        free_device(gpu.normals);
        free_device(gpu.indices);
        free_device(gpu.gas_buffer);
    }
    gpu_meshes_.clear();
    free_device(ias_.buffer);
    ias_ = InstanceStructure{};
    free_placed(placed_boxes_);
    free_placed(tile_copy_placed_boxes_);
    free_device(given_transforms_device_);
    free_device(instance_buffer_);
    instance_records_ = 0;
    free_device(ias_update_buffer_);
    free_device(lattices_device_);
    free_device(lattice_cells_device_);
    free_device(instance_lattices_device_);
    lattices_ = embree::TurbidLattices{};
    free_device(tile_copies_.buffer);
    tile_copies_ = InstanceStructure{};
    free_device(tile_copy_records_);
    free_device(height_bands_device_);
    ias_update_buffer_size_ = 0;
    free_device(materials_device_);
    free_device(spectral_device_);
    free_device(emitter_device_);
    free_device(thermal_wavelengths_device_);
    clear_optical_turbid_media();
    clear_primitive_buffers();
    clear_primitive_temperatures();
    clear_primitive_emissivities();
    clear_instance_turbid_thermal_state();
    clear_primitive_sif_spectra();
    clear_instance_sif_spectra();
    clear_instance_sif_source_fields();
    clear_instance_lookup_tables();
    release_observation_tables();
    release_turbid_tables();
    built_ = false;
}

}  // namespace vora
