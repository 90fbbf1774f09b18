/*
 * Implements the OptiX host function table on the CPU, so that programs written against OptiX run
 * through Embree instead of a GPU. optixQueryFunctionTable hands out these functions. Contexts,
 * modules, program groups and pipelines are plain host objects: a module keeps only its PTX entry
 * names, and a program group binds each entry by name to a host-compiled program from the
 * registry. Acceleration builds copy the device buffers into Embree scenes owned by a map keyed on
 * the output buffer's address, and the handle returned is the Traversable's address. An SBT record
 * header holds its program group pointer, which launch reads back to find the raygen program, then
 * runs it row by row on worker threads.
 */
#include "platform/gpu_host/optix_host.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/worker_threads.h"
#include "physics/instance_transform.h"
#include "physics/placed_box_meeting.h"
#include "physics/traced_placement.h"
#include "platform/embree.h"
#include "platform/gpu_host/cuda_driver.h"
#include "platform/gpu_host/host_programs.h"
#include "platform/gpu_host/launch_state.h"
#include "platform/gpu_host/layer_internal.h"

// A zero-filled function table with external linkage; optixQueryFunctionTable below writes the
// caller's table, not this one.
OptixFunctionTable g_optixFunctionTable_118{};

// Holds only the options copied at creation, or value-initialized options when the caller passed
// none.
struct OptixDeviceContext_t {
    OptixDeviceContextOptions options;
};

// module_create fills only the entry set, which bind_entry checks before any host program is
// looked up.
struct OptixModule_t {
    std::string name;
    std::set<std::string> entries;  // the PTX text's .entry names
};

// The groups in the order given at creation, the settings reported by live_pipelines, and the key
// of this pipeline in live_pipeline_table.
struct OptixPipeline_t {
    std::vector<OptixProgramGroup> groups;
    vora::gpu_host::PipelineSettings settings;
    std::uint64_t serial = 0;
};

namespace vora::gpu_host {
namespace {

// A function-local static, so registration running from static initializers in other files finds
// the mutex constructed whatever the initialization order.
std::mutex& programs_mutex() {
    static std::mutex m;
    return m;
}

// Maps a program's entry name to its host function; every read and write goes through
// programs_mutex.
std::map<std::string, HostProgram>& programs() {
    static std::map<std::string, HostProgram> table;
    return table;
}

// Live pipelines by creation serial.
std::mutex pipelines_mutex;
// Entries are added by pipeline_create and erased by pipeline_destroy before the pipeline is
// freed, so live_pipelines only reads pipelines that still exist.
std::map<std::uint64_t, OptixPipeline> live_pipeline_table;
// Incremented only under pipelines_mutex, so each pipeline gets a distinct key.
std::uint64_t next_pipeline_serial = 0;

// Zero means no failure is injected for this call name; OPTIX_SUCCESS is zero, so callers test the
// result as a boolean and return it unchanged.
OptixResult injected(const char* call) { return static_cast<OptixResult>(take_injected_failure(call)); }

// Created once on first use and shared by every scene built here; all geometry and scenes must
// come from this one device.
RTCDevice embree_device() {
    static RTCDevice device = rtcNewDevice(nullptr);
    return device;
}

// Acceleration structures live with the output buffer they were built into;
// their handle is the address of the Traversable record.
std::mutex traversables_mutex;
// Owns each Traversable; accel_build inserts or replaces at the output address and
// release_traversable_at removes it.
std::map<std::uintptr_t, std::unique_ptr<Traversable>> traversables;

// The requested count, resolved through resolve_worker_count at each launch and by launch_workers.
std::atomic<int> requested_workers{0};

// Writes nothing when there is no buffer or its size is zero. Otherwise the text is cut to fit
// with its terminator and *log_size becomes the bytes written: a 25-character text into a 10-byte
// log gives 9 characters, a NUL and a size of 10.
void write_log(char* log, std::size_t* log_size, const std::string& text) {
    if (log == nullptr || log_size == nullptr || *log_size == 0) {
        return;
    }
    const std::size_t n = std::min(text.size(), *log_size - 1);
    std::memcpy(log, text.data(), n);
    log[n] = '\0';
    *log_size = n + 1;
}

// Any code not listed, the ABI and table errors of optixQueryFunctionTable included, reads as
// OPTIX_ERROR_UNKNOWN.
const char* error_name(OptixResult r) {
    switch (r) {
    case OPTIX_SUCCESS:
        return "OPTIX_SUCCESS";
    case OPTIX_ERROR_INVALID_VALUE:
        return "OPTIX_ERROR_INVALID_VALUE";
    case OPTIX_ERROR_HOST_OUT_OF_MEMORY:
        return "OPTIX_ERROR_HOST_OUT_OF_MEMORY";
    case OPTIX_ERROR_INVALID_OPERATION:
        return "OPTIX_ERROR_INVALID_OPERATION";
    case OPTIX_ERROR_LAUNCH_FAILURE:
        return "OPTIX_ERROR_LAUNCH_FAILURE";
    case OPTIX_ERROR_INVALID_DEVICE_CONTEXT:
        return "OPTIX_ERROR_INVALID_DEVICE_CONTEXT";
    case OPTIX_ERROR_CUDA_NOT_INITIALIZED:
        return "OPTIX_ERROR_CUDA_NOT_INITIALIZED";
    case OPTIX_ERROR_INVALID_INPUT:
        return "OPTIX_ERROR_INVALID_INPUT";
    case OPTIX_ERROR_NOT_COMPATIBLE:
        return "OPTIX_ERROR_NOT_COMPATIBLE";
    case OPTIX_ERROR_CUDA_ERROR:
        return "OPTIX_ERROR_CUDA_ERROR";
    default:
        return "OPTIX_ERROR_UNKNOWN";
    }
}

// Same cases as error_name; anything else reads as "Unknown error".
const char* error_string(OptixResult r) {
    switch (r) {
    case OPTIX_SUCCESS:
        return "Success";
    case OPTIX_ERROR_INVALID_VALUE:
        return "Invalid value";
    case OPTIX_ERROR_HOST_OUT_OF_MEMORY:
        return "Host is out of memory";
    case OPTIX_ERROR_INVALID_OPERATION:
        return "Invalid operation";
    case OPTIX_ERROR_LAUNCH_FAILURE:
        return "Launch failure";
    case OPTIX_ERROR_INVALID_DEVICE_CONTEXT:
        return "Invalid device context";
    case OPTIX_ERROR_CUDA_NOT_INITIALIZED:
        return "CUDA is not initialized";
    case OPTIX_ERROR_INVALID_INPUT:
        return "Invalid input";
    case OPTIX_ERROR_NOT_COMPATIBLE:
        return "Not compatible";
    case OPTIX_ERROR_CUDA_ERROR:
        return "CUDA error";
    default:
        return "Unknown error";
    }
}

// The CUDA context is not used. The returned context is heap-allocated and freed by
// context_destroy.
OptixResult context_create(CUcontext, const OptixDeviceContextOptions* options, OptixDeviceContext* context) {
    if (const OptixResult e = injected("optixDeviceContextCreate")) {
        return e;
    }
    if (context == nullptr) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    *context = new OptixDeviceContext_t{options != nullptr ? *options : OptixDeviceContextOptions{}};
    return OPTIX_SUCCESS;
}

OptixResult context_destroy(OptixDeviceContext context) {
    delete context;
    return OPTIX_SUCCESS;
}

// The compile options are not read. The text is built from exactly size bytes, so the PTX needs no
// terminator, and it is accepted as long as it contains both directive strings anywhere.
OptixResult module_create(OptixDeviceContext context, const OptixModuleCompileOptions*,
                          const OptixPipelineCompileOptions*, const char* ptx, std::size_t size, char* log,
                          std::size_t* log_size, OptixModule* module) {
    if (const OptixResult e = injected("optixModuleCreate")) {
        write_log(log, log_size, "injected module failure");
        return e;
    }
    if (context == nullptr || ptx == nullptr || module == nullptr) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    const std::string text(ptx, size);
    if (text.find(".version") == std::string::npos || text.find(".target") == std::string::npos) {
        write_log(log, log_size, "input is not PTX text (no .version or .target directive)");
        return OPTIX_ERROR_INVALID_INPUT;
    }
    auto made = std::make_unique<OptixModule_t>();
    made->entries = vora::gpu_host::ptx_entry_names(text);
    *module = made.release();
    return OPTIX_SUCCESS;
}

// Deleting a null module does nothing.
OptixResult module_destroy(OptixModule module) {
    delete module;
    return OPTIX_SUCCESS;
}

// The host twin of `entry` in `module`; null with a log line when the PTX
// text has no such entry or no program of that name is compiled in.
HostProgram bind_entry(OptixModule module, const char* entry, std::string& problem) {
    if (module == nullptr || entry == nullptr) {
        problem = "program group without module or entry name";
        return nullptr;
    }
    // The module's entry set is checked first, so an entry that is registered as a host program
    // but absent from this PTX is still rejected.
    if (module->entries.count(entry) == 0) {
        problem = std::string("entry function '") + entry + "' not found in module";
        return nullptr;
    }
    HostProgram program = find_host_program(entry);
    if (program == nullptr) {
        problem = std::string("entry function '") + entry + "' has no host-compiled program";
    }
    return program;
}

// All or nothing: groups are built into owning pointers and handed to the caller only after every
// description binds. On the first failure the log gets the problem, the groups already made are
// freed, and the output array is left untouched.
OptixResult program_group_create(OptixDeviceContext context, const OptixProgramGroupDesc* descs, unsigned int count,
                                 const OptixProgramGroupOptions*, char* log, std::size_t* log_size,
                                 OptixProgramGroup* groups) {
    if (const OptixResult e = injected("optixProgramGroupCreate")) {
        return e;
    }
    if (context == nullptr || descs == nullptr || groups == nullptr) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    std::vector<std::unique_ptr<OptixProgramGroup_t>> made;
    for (unsigned int i = 0; i < count; ++i) {
        const OptixProgramGroupDesc& d = descs[i];
        auto group = std::make_unique<OptixProgramGroup_t>();
        group->kind = d.kind;
        std::string problem;
        switch (d.kind) {
        case OPTIX_PROGRAM_GROUP_KIND_RAYGEN:
            group->program = bind_entry(d.raygen.module, d.raygen.entryFunctionName, problem);
            // A null name is stored as empty; launch compares the raygen group's stored name to
            // choose watertight tracing.
            group->entry = d.raygen.entryFunctionName != nullptr ? d.raygen.entryFunctionName : "";
            break;
        case OPTIX_PROGRAM_GROUP_KIND_MISS:
            group->program = bind_entry(d.miss.module, d.miss.entryFunctionName, problem);
            group->entry = d.miss.entryFunctionName != nullptr ? d.miss.entryFunctionName : "";
            break;
        case OPTIX_PROGRAM_GROUP_KIND_HITGROUP:
            // A custom intersection module fails the group, so hit groups describe only triangle
            // hits.
            if (d.hitgroup.moduleIS != nullptr) {
                problem = "intersection programs are not supported";
                break;
            }
            // With no closest-hit module the group keeps a null program; the same holds for
            // any-hit below.
            if (d.hitgroup.moduleCH != nullptr) {
                group->program = bind_entry(d.hitgroup.moduleCH, d.hitgroup.entryFunctionNameCH, problem);
                group->entry = d.hitgroup.entryFunctionNameCH != nullptr ? d.hitgroup.entryFunctionNameCH : "";
            }
            // The any-hit entry is bound only when the closest-hit one bound without a problem, so
            // the log reports the first failure.
            if (problem.empty() && d.hitgroup.moduleAH != nullptr) {
                group->anyhit = bind_entry(d.hitgroup.moduleAH, d.hitgroup.entryFunctionNameAH, problem);
            }
            break;
        default:
            problem = "unsupported program group kind";
        }
        if (!problem.empty()) {
            write_log(log, log_size, problem);
            return OPTIX_ERROR_INVALID_VALUE;
        }
        made.push_back(std::move(group));
    }
    // Reached only when every description succeeded, so ownership passes to the caller for all of
    // them at once.
    for (unsigned int i = 0; i < count; ++i) {
        groups[i] = made[i].release();
    }
    return OPTIX_SUCCESS;
}

OptixResult program_group_destroy(OptixProgramGroup group) {
    delete group;
    return OPTIX_SUCCESS;
}

// Compile options and the log are not read. The settings record the link options' trace depth
// (zero when none are given) and each group's entry name, empty for a null group.
OptixResult pipeline_create(OptixDeviceContext context, const OptixPipelineCompileOptions*,
                            const OptixPipelineLinkOptions* link, const OptixProgramGroup* groups, unsigned int count,
                            char*, std::size_t*, OptixPipeline* pipeline) {
    if (const OptixResult e = injected("optixPipelineCreate")) {
        return e;
    }
    if (context == nullptr || pipeline == nullptr || (count > 0 && groups == nullptr)) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    auto made = std::make_unique<OptixPipeline_t>();
    made->groups.assign(groups, groups + count);
    made->settings.max_trace_depth = link != nullptr ? link->maxTraceDepth : 0;
    for (unsigned int i = 0; i < count; ++i) {
        made->settings.entries.push_back(groups[i] != nullptr ? groups[i]->entry : std::string());
    }
    // One lock covers both the serial and the insertion, so concurrent creates never share a key.
    std::lock_guard lock(pipelines_mutex);
    made->serial = next_pipeline_serial++;
    live_pipeline_table[made->serial] = made.get();
    *pipeline = made.release();
    return OPTIX_SUCCESS;
}

// The entry is erased under the lock before the delete, so live_pipelines never copies settings
// from a freed pipeline.
OptixResult pipeline_destroy(OptixPipeline pipeline) {
    if (pipeline != nullptr) {
        std::lock_guard lock(pipelines_mutex);
        live_pipeline_table.erase(pipeline->serial);
    }
    delete pipeline;
    return OPTIX_SUCCESS;
}

// The sizes are only stored, for live_pipelines to report; stack_set marks that this call was
// made.
OptixResult pipeline_set_stack_size(OptixPipeline pipeline, unsigned int from_traversal, unsigned int from_state,
                                    unsigned int continuation, unsigned int graph_depth) {
    if (const OptixResult e = injected("optixPipelineSetStackSize")) {
        return e;
    }
    if (pipeline == nullptr) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    // Taken because live_pipelines copies these settings under the same mutex.
    std::lock_guard lock(pipelines_mutex);
    PipelineSettings& s = pipeline->settings;
    s.stack_set = true;
    s.direct_callable_from_traversal = from_traversal;
    s.direct_callable_from_state = from_state;
    s.continuation = continuation;
    s.max_graph_depth = graph_depth;
    return OPTIX_SUCCESS;
}

// The header names the program group; the rest of its 32 bytes is zero.
OptixResult sbt_record_pack_header(OptixProgramGroup group, void* header) {
    if (group == nullptr || header == nullptr) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    std::memset(header, 0, OPTIX_SBT_RECORD_HEADER_SIZE);
    // record_group reads these leading bytes back as the group pointer when a launch reads the
    // record.
    std::memcpy(header, &group, sizeof group);
    return OPTIX_SUCCESS;
}

// Exactly one build input is accepted. The sizes are fixed: 256 output bytes and 64 temporary
// bytes, plus 64 update bytes only when ALLOW_UPDATE is requested.
OptixResult accel_compute_memory_usage(OptixDeviceContext context, const OptixAccelBuildOptions* options,
                                       const OptixBuildInput* inputs, unsigned int count,
                                       OptixAccelBufferSizes* sizes) {
    if (const OptixResult e = injected("optixAccelComputeMemoryUsage")) {
        return e;
    }
    if (context == nullptr || options == nullptr || inputs == nullptr || sizes == nullptr || count != 1) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    // The Embree scene lives in host memory; the output buffer only anchors it.
    *sizes = OptixAccelBufferSizes{};
    sizes->outputSizeInBytes = 256;
    sizes->tempSizeInBytes = 64;
    sizes->tempUpdateSizeInBytes = (options->buildFlags & OPTIX_BUILD_FLAG_ALLOW_UPDATE) != 0 ? 64 : 0;
    return OPTIX_SUCCESS;
}

// Triangle scenes of at most this many triangles (a box) keep their own copy
// of their vertices and triangles.
constexpr unsigned int small_triangle_count = 12;

// A new Embree scene of one triangle geometry, not committed.
RTCScene triangle_scene(const std::vector<float>& vertices, const std::vector<unsigned int>& triangles) {
    RTCDevice device = embree_device();
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    // The item counts are the float and index counts divided by three, one float3 vertex or uint3
    // triangle per item.
    auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                          3 * sizeof(float), vertices.size() / 3));
    std::copy(vertices.begin(), vertices.end(), v);
    auto* f = static_cast<unsigned int*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0,
                                                                 RTC_FORMAT_UINT3, 3 * sizeof(unsigned int),
                                                                 triangles.size() / 3));
    std::copy(triangles.begin(), triangles.end(), f);
    rtcCommitGeometry(geometry);
    RTCScene scene = rtcNewScene(device);
    // The same scene flag that build_instances sets on instance scenes.
    rtcSetSceneFlags(scene, vora::embree_api::query_filter_scene_flag);
    rtcAttachGeometryByID(scene, geometry, 0);
    // The scene keeps its own reference to the attached geometry, so this handle is released here.
    rtcReleaseGeometry(geometry);
    return scene;
}

// Copies the device vertex and index arrays into a new Embree triangle
// scene; false when a buffer lies outside device memory.
bool build_triangles(const OptixBuildInputTriangleArray& in, Traversable& t) {
    // A stride of zero means the elements are tightly packed: 12 bytes for three floats or three
    // 32-bit indices.
    const unsigned int vertex_stride = in.vertexStrideInBytes != 0 ? in.vertexStrideInBytes : 12;
    const unsigned int index_stride = in.indexStrideInBytes != 0 ? in.indexStrideInBytes : 12;
    // Only the first vertex buffer is read, and only float3 vertices with uint3 indices are
    // accepted.
    if (in.vertexBuffers == nullptr || in.vertexFormat != OPTIX_VERTEX_FORMAT_FLOAT3 ||
        in.indexFormat != OPTIX_INDICES_FORMAT_UNSIGNED_INT3 || in.numVertices == 0) {
        return false;
    }
    const auto* vertices = reinterpret_cast<const unsigned char*>(in.vertexBuffers[0]);
    const auto* indices = reinterpret_cast<const unsigned char*>(in.indexBuffer);
    // The span runs from the first element to the end of the last one: 4 vertices with a 16-byte
    // stride span 3 * 16 + 12 = 60 bytes.
    const std::size_t vertex_bytes = std::size_t(in.numVertices - 1) * vertex_stride + 12;
    // With no triangles the index buffer is never read or checked, and the scene has no triangles.
    const std::size_t index_bytes = in.numIndexTriplets == 0 ? 0 : std::size_t(in.numIndexTriplets - 1) * index_stride + 12;
    if (!is_device_range(vertices, vertex_bytes) || (index_bytes > 0 && !is_device_range(indices, index_bytes))) {
        return false;
    }
    // Vertices and indices are repacked tightly, whatever the source strides.
    std::vector<float> v(3 * std::size_t(in.numVertices));
    for (unsigned int i = 0; i < in.numVertices; ++i) {
        std::memcpy(v.data() + 3 * i, vertices + std::size_t(i) * vertex_stride, 12);
    }
    std::vector<unsigned int> f(3 * std::size_t(in.numIndexTriplets));
    for (unsigned int i = 0; i < in.numIndexTriplets; ++i) {
        std::memcpy(f.data() + 3 * i, indices + std::size_t(i) * index_stride, 12);
    }
    // Scenes of at most twelve triangles keep their data so that commit_scene can build them later
    // and build_instances can copy them straight into a top scene.
    if (in.numIndexTriplets <= small_triangle_count) {
        // Its Embree scene is made when first traced or instanced.
        t.small_vertices = std::move(v);
        t.small_triangles = std::move(f);
        t.scene_committed = false;
    } else {
        t.scene = triangle_scene(v, f);
        rtcCommitScene(t.scene);
    }
    return true;
}

// Null when the records do not lie in device memory. With no instances the pointer comes back
// unchecked, and a null one then fails build_instances like a bad range.
const OptixInstance* instance_records(const OptixBuildInputInstanceArray& in) {
    const auto* records = reinterpret_cast<const OptixInstance*>(in.instances);
    if (in.numInstances == 0) {
        return records;
    }
    return is_device_range(records, std::size_t(in.numInstances) * sizeof(OptixInstance)) ? records : nullptr;
}

// Instances whose transform Embree cannot invert within its ray range take no
// part in the traversal (the CPU scene leaves them out the same way); the
// others bound the world rays that are traced at all.
void apply_traced_ranges(Traversable& t) {
    // Both limits start at the Embree coordinate limit and shrink to the smallest range of any
    // invertible instance record, hidden ones included.
    double origin = vora::embree::embree_coordinate_limit;
    double direction = vora::embree::embree_coordinate_limit;
    for (unsigned int i = 0; i < t.instances.size(); ++i) {
        if (vora::embree::is_invertible(t.instances[i].transform)) {
            const vora::embree::TracedRange range = vora::embree::traced_range(t.instances[i].transform);
            origin = std::fmin(origin, range.origin);
            direction = std::fmin(direction, range.direction);
        }
    }
    // Only geometries attached to the scene are toggled, so a transform that becomes singular
    // after a refit drops that instance from traversal.
    for (const unsigned int i : t.traced_ids) {
        RTCGeometry geometry = rtcGetGeometry(t.scene, i);
        if (vora::embree::is_invertible(t.instances[i].transform)) {
            rtcEnableGeometry(geometry);
        } else {
            rtcDisableGeometry(geometry);
        }
    }
    // Stored as floats from the double minima, for use on the world rays that are traced.
    t.origin_limit = static_cast<float>(origin);
    t.direction_limit = static_cast<float>(direction);
}

// Whether the instance of the child is held as the child's own triangles in
// the top scene: a small triangle scene (a box) placed by the identity, which
// a ray meets at the same points either way (one traversal instead of two).
bool flattened(const Traversable& child, const float* transform) {
    // The test is exact equality, so a transform that differs from the identity by any rounding is
    // instanced rather than flattened.
    constexpr float identity[12] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    // Only children that kept their small copies, of at most twelve triangles, qualify.
    return !child.small_triangles.empty() && std::equal(transform, transform + 12, identity);
}

// The k-th vertex of the child's flat float copy, three floats per vertex.
float3 small_vertex(const Traversable& child, unsigned int k) {
    return float3{child.small_vertices[3 * k], child.small_vertices[3 * k + 1], child.small_vertices[3 * k + 2]};
}

// The coordinates of the placed triangles' vertices, which the choice of the
// watertight copy per ray reads.
void note_face_planes(const std::vector<float3>& vertices, Traversable& t) {
    // Cleared on every build, and filled and closed only when some geometry is placed.
    t.face_planes.clear();
    if (t.has_placed) {
        t.face_planes.add(vertices);
        t.face_planes.close();
    }
}

using Box = std::array<float3, 2>;

// Inverted infinite bounds, so the first extend sets both corners; a low x above the high x marks
// a box as empty.
Box empty_box() { return {float3{INFINITY, INFINITY, INFINITY}, float3{-INFINITY, -INFINITY, -INFINITY}}; }

// Grows the box per axis to take in the point.
void extend(Box& box, float3 p) {
    box[0] = float3{std::fmin(box[0].x, p.x), std::fmin(box[0].y, p.y), std::fmin(box[0].z, p.z)};
    box[1] = float3{std::fmax(box[1].x, p.x), std::fmax(box[1].y, p.y), std::fmax(box[1].z, p.z)};
}

// The world bounds of an instance held through its transform: its child's
// bounds' corners placed (empty for an empty child).
Box instanced_box(const Traversable& child, const float* m) {
    // Bounds of the child's committed scene, which commit_scene may first build from the small
    // copies.
    RTCBounds b{};
    rtcGetSceneBounds(child.committed_scene(), &b);
    Box box = empty_box();
    // Written as a negation so that bounds with NaN are treated as empty as well as inverted ones.
    if (!(b.lower_x <= b.upper_x)) {
        return box;
    }
    // The bits of c pick each corner's coordinates: c = 5 (binary 101) takes upper x, lower y and
    // upper z.
    for (int c = 0; c < 8; ++c) {
        const float3 p{c & 1 ? b.upper_x : b.lower_x, c & 2 ? b.upper_y : b.lower_y, c & 4 ? b.upper_z : b.lower_z};
        // Each corner goes through the row-major 3x4 transform; because the map is affine, the box
        // around the eight images encloses the whole placed child.
        extend(box, float3{m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                           m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]});
    }
    return box;
}

// Whether no two boxes meet, touching included: a ray then meets no two of
// them at one point, so which it reports does not hang on the order in which
// a hierarchy visits them.
bool none_meet(const std::vector<Box>& boxes) {
    // One flag per box, true when it meets some other box, as the placed-box check below indexes
    // it; an empty list gives true.
    const std::vector<bool> meets = vora::embree::boxes_meeting(boxes);
    return std::find(meets.begin(), meets.end(), true) == meets.end();
}

// Rebuilds the instance scene from the device instance records.
bool build_instances(const OptixBuildInputInstanceArray& in, Traversable& t) {
    // Validated before any scene is made; a null result fails the build.
    const OptixInstance* records = instance_records(in);
    if (records == nullptr) {
        return false;
    }
    RTCDevice device = embree_device();
    // The previous scene must already be released, as update_instances does before calling this.
    t.scene = rtcNewScene(device);
    rtcSetSceneFlags(t.scene, vora::embree_api::query_filter_scene_flag);
    t.is_instance_scene = true;
    t.instances.resize(in.numInstances);
    // The placed geometries' world bounds, and those of all the traced instances (placed first).
    std::vector<Box> placed_boxes;
    std::vector<Box> instance_boxes;
    // The placed geometries' vertices, which the choice of the watertight copy per ray reads.
    std::vector<float3> placed_vertices;
    // Every child is checked before anything is attached: a null handle or a nested instance scene
    // fails the build, so instancing is one level deep. On failure the Traversable's destructor
    // releases the scene made above.
    for (unsigned int i = 0; i < in.numInstances; ++i) {
        const auto* child = reinterpret_cast<const Traversable*>(records[i].traversableHandle);
        if (child == nullptr || child->is_instance_scene) {
            return false;
        }
    }
    for (unsigned int i = 0; i < in.numInstances; ++i) {
        const OptixInstance& r = records[i];
        const auto* child = reinterpret_cast<const Traversable*>(r.traversableHandle);
        InstanceRecord& own = t.instances[i];
        // Every record is stored, hidden ones too, so a refit can compare masks and children and
        // apply_traced_ranges sees every transform.
        std::memcpy(own.transform, r.transform, sizeof own.transform);
        own.instance_id = r.instanceId;
        own.sbt_offset = r.sbtOffset;
        own.visibility_mask = r.visibilityMask;
        own.child = r.traversableHandle;
        // A zero mask is never attached and never traced; a later refit that changes the mask
        // rebuilds the scene.
        if (own.visibility_mask == 0) {
            continue;
        }
        RTCGeometry geometry = nullptr;
        // A small child under the identity is copied into the top scene as triangles, and its
        // vertices and box feed the placed-geometry data.
        if (flattened(*child, own.transform)) {
            t.has_placed = true;
            geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
            const std::size_t count = child->small_vertices.size() / 3;
            auto* v = static_cast<float3*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0,
                                                                   RTC_FORMAT_FLOAT3, sizeof(float3), count));
            Box box = empty_box();
            for (std::size_t k = 0; k < count; ++k) {
                v[k] = small_vertex(*child, static_cast<unsigned int>(k));
                extend(box, v[k]);
                placed_vertices.push_back(v[k]);
            }
            placed_boxes.push_back(box);
            auto* f = static_cast<unsigned int*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0,
                                                                         RTC_FORMAT_UINT3, 3 * sizeof(unsigned int),
                                                                         child->small_triangles.size() / 3));
            std::copy(child->small_triangles.begin(), child->small_triangles.end(), f);
        } else {
            // Any other child is referenced through an Embree instance of its committed scene with
            // the record's transform.
            geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
            rtcSetGeometryInstancedScene(geometry, child->committed_scene());
            rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT3X4_ROW_MAJOR, own.transform);
            // Only invertible transforms with a non-empty child contribute a box to the overlap
            // test.
            if (vora::embree::is_invertible(own.transform)) {
                if (const Box box = instanced_box(*child, own.transform); box[0].x <= box[1].x) {
                    instance_boxes.push_back(box);
                }
            }
        }
        rtcCommitGeometry(geometry);
        // The geometry ID is the instance index, so rtcGetGeometry(t.scene, i) finds it later and
        // a hit's geometry ID indexes t.instances.
        rtcAttachGeometryByID(t.scene, geometry, i);
        rtcReleaseGeometry(geometry);
        // Only attached instances are listed; refits and ranges walk this list.
        t.traced_ids.push_back(i);
    }
    apply_traced_ranges(t);
    note_face_planes(placed_vertices, t);
    // A few placed geometries alone: their widened boxes, which a ray that
    // meets none of them passes without a traversal.
    constexpr std::size_t sparse_box_limit = 8;
    // Boxes are kept only when every traced instance is a placed geometry, and there are at most
    // eight of them.
    if (t.has_placed && placed_boxes.size() == t.traced_ids.size() && placed_boxes.size() <= sparse_box_limit) {
        for (const Box& box : placed_boxes) {
            const float3 lo = box[0];
            const float3 hi = box[1];
            // Each box is widened on every side by the margin box_hit_margin gives for its
            // corners.
            const double margin = vora::embree::box_hit_margin(lo, hi);
            t.sparse_boxes.push_back(Traversable::SparseBox{{lo.x - margin, lo.y - margin, lo.z - margin},
                                                            {hi.x + margin, hi.y + margin, hi.z + margin}});
        }
    }
    // Apart, the placed geometries take a hierarchy each under a top one in
    // the watertight copy, so a ray passes small pieces (a ground and a plate
    // far above it) by their boxes instead of testing all their triangles,
    // which share one leaf; each triangle's test is the same. The scene itself
    // keeps one hierarchy: its faster box test misses the flat box of a
    // geometry lying level far from the origin (a ground 10^5 m up).
    t.placed_apart = t.has_placed && none_meet(placed_boxes);
    // A lidar pulse takes the watertight copy whatever its direction where a
    // placed geometry meets another instance (which may fill another medium).
    instance_boxes.insert(instance_boxes.begin(), placed_boxes.begin(), placed_boxes.end());
    // The placed boxes now come first, so the first placed_boxes.size() flags belong to the placed
    // geometries.
    const std::vector<bool> meets = vora::embree::boxes_meeting(instance_boxes);
    // True when any placed box meets any other box. With two placed boxes and one instance box,
    // only flags 0 and 1 are checked.
    t.placed_meet = std::find(meets.begin(), meets.begin() + std::ptrdiff_t(placed_boxes.size()), true) !=
                    meets.begin() + std::ptrdiff_t(placed_boxes.size());
    // The scene is committed only after every geometry is attached and enabled or disabled.
    rtcCommitScene(t.scene);
    return true;
}

// Refit: the instance records' transforms are read again; the structure,
// instance count and children stay.
bool update_instances(const OptixBuildInputInstanceArray& in, Traversable& t) {
    const OptixInstance* records = instance_records(in);
    // A refit needs an existing instance scene with the same instance count; anything else fails
    // the update.
    if (records == nullptr || !t.is_instance_scene || in.numInstances != t.instances.size()) {
        return false;
    }
    bool records_changed = false;
    // Any change of visibility mask or child handle makes the stored structure stale.
    for (unsigned int i = 0; i < in.numInstances; ++i) {
        records_changed = records_changed || records[i].visibilityMask != t.instances[i].visibility_mask ||
                          records[i].traversableHandle != t.instances[i].child;
    }
    // Placed geometries hold copied vertices and were chosen for an identity transform, so a
    // transform change cannot be applied in place and the scene is built again.
    if (t.has_placed || records_changed) {
        // Placed triangles are read again, instances seen or hidden anew held or left out, and new
        // children instanced.
        rtcReleaseScene(t.scene);
        // The cached watertight copy is dropped along with the scene it was made from.
        t.axis_scene.release();
        t.scene = nullptr;
        // Reset because build_instances only ever sets these and appends to these lists.
        t.has_placed = false;
        t.traced_ids.clear();
        t.sparse_boxes.clear();
        return build_instances(in, t);
    }
    // All transforms are copied, hidden ones too, so later comparisons and the range limits see
    // current values.
    for (unsigned int i = 0; i < in.numInstances; ++i) {
        std::memcpy(t.instances[i].transform, records[i].transform, sizeof t.instances[i].transform);
    }
    // Only attached geometries get the new transform and must be committed again before the scene
    // commit.
    for (const unsigned int i : t.traced_ids) {
        RTCGeometry geometry = rtcGetGeometry(t.scene, i);
        rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT3X4_ROW_MAJOR, t.instances[i].transform);
        rtcCommitGeometry(geometry);
    }
    // The new transforms can change invertibility and the ray limits, so both are recomputed.
    apply_traced_ranges(t);
    rtcCommitScene(t.scene);
    return true;
}

OptixResult accel_build(OptixDeviceContext context, cudaStream_t, const OptixAccelBuildOptions* options,
                        const OptixBuildInput* inputs, unsigned int count, CUdeviceptr temp, std::size_t temp_size,
                        CUdeviceptr output, std::size_t output_size, OptixTraversableHandle* handle,
                        const OptixAccelEmitDesc*, unsigned int) {
    if (const OptixResult e = injected("optixAccelBuild")) {
        return e;
    }
    // The output buffer must lie in device memory; the temporary buffer is checked only when it
    // has a size.
    if (context == nullptr || options == nullptr || inputs == nullptr || handle == nullptr || count != 1 ||
        !is_device_range(reinterpret_cast<void*>(output), output_size) ||
        (temp_size > 0 && !is_device_range(reinterpret_cast<void*>(temp), temp_size))) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    const OptixBuildInput& in = inputs[0];
    // Held for the whole build, so the map, and a Traversable being updated, change under one
    // lock.
    std::lock_guard lock(traversables_mutex);
    // An update finds its structure by the output address and accepts only instance input; the
    // handle stays the same object.
    if (options->operation == OPTIX_BUILD_OPERATION_UPDATE) {
        const auto it = traversables.find(output);
        if (it == traversables.end() || in.type != OPTIX_BUILD_INPUT_TYPE_INSTANCES ||
            !update_instances(in.instanceArray, *it->second)) {
            return OPTIX_ERROR_INVALID_VALUE;
        }
        *handle = reinterpret_cast<OptixTraversableHandle>(it->second.get());
        return OPTIX_SUCCESS;
    }
    auto t = std::make_unique<Traversable>();
    // Only triangle and instance inputs build; any other type fails.
    const bool built = in.type == OPTIX_BUILD_INPUT_TYPE_TRIANGLES ? build_triangles(in.triangleArray, *t)
                       : in.type == OPTIX_BUILD_INPUT_TYPE_INSTANCES ? build_instances(in.instanceArray, *t)
                                                                      : false;
    if (!built) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    *handle = reinterpret_cast<OptixTraversableHandle>(t.get());
    // Replaces, and so destroys, any Traversable built into the same output buffer earlier.
    traversables[output] = std::move(t);
    return OPTIX_SUCCESS;
}

OptixResult launch(OptixPipeline pipeline, cudaStream_t, CUdeviceptr params, std::size_t params_size,
                   const OptixShaderBindingTable* sbt, unsigned int width, unsigned int height, unsigned int depth) {
    if (const OptixResult e = injected("optixLaunch")) {
        return e;
    }
    // Every record the traversal may read lies in device memory.
    const auto table_in_memory = [](CUdeviceptr base, unsigned int stride, unsigned int count) {
        return count == 0 || (stride >= OPTIX_SBT_RECORD_HEADER_SIZE &&
                              is_device_range(reinterpret_cast<void*>(base), std::size_t(stride) * count));
    };
    // The raygen record is required and must hold at least a header.
    if (pipeline == nullptr || sbt == nullptr || sbt->raygenRecord == 0 ||
        (params_size > 0 && !is_device_range(reinterpret_cast<void*>(params), params_size)) ||
        !is_device_range(reinterpret_cast<void*>(sbt->raygenRecord), OPTIX_SBT_RECORD_HEADER_SIZE) ||
        !table_in_memory(sbt->missRecordBase, sbt->missRecordStrideInBytes, sbt->missRecordCount) ||
        !table_in_memory(sbt->hitgroupRecordBase, sbt->hitgroupRecordStrideInBytes, sbt->hitgroupRecordCount)) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    LaunchState state;
    // The block is read as it was when the launch was issued.
    state.params.assign(reinterpret_cast<const unsigned char*>(params),
                        reinterpret_cast<const unsigned char*>(params) + params_size);
    state.sbt = *sbt;
    state.dimensions = uint3{width, height, depth};
    // The group pointer comes from the record header that sbt_record_pack_header wrote.
    const OptixProgramGroup_t* raygen = record_group(sbt->raygenRecord);
    // The group must be a raygen group with a bound program and must belong to this pipeline; the
    // search is linear over its groups.
    if (raygen == nullptr || raygen->kind != OPTIX_PROGRAM_GROUP_KIND_RAYGEN || raygen->program == nullptr ||
        std::find(pipeline->groups.begin(), pipeline->groups.end(), raygen) == pipeline->groups.end()) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    state.raygen = raygen->program;
    // Watertight tracing is chosen only for a raygen entry named exactly "__raygen__lidar".
    state.watertight = raygen->entry == "__raygen__lidar";
    // Computed in 64 bits so height * depth cannot wrap; rows number the (y, z) pairs.
    const std::int64_t rows = std::int64_t(height) * depth;
    // A launch with no work succeeds after validation without running any program.
    if (width == 0 || rows == 0) {
        return OPTIX_SUCCESS;
    }
    // Capped at the row count so no worker starts without a row.
    const std::int32_t workers =
        static_cast<std::int32_t>(std::min<std::int64_t>(embree::resolve_worker_count(requested_workers), rows));
    // Rows are handed out from a shared counter, one at a time to whichever worker asks. With
    // height 4, row 7 runs as (7 % 4, 7 / 4) = (3, 1).
    embree::WorkItems items(rows);
    try {
        embree::run_worker_threads(workers, [&](std::int32_t) {
            std::int64_t row = 0;
            while (items.next(row)) {
                run_raygen_row(state, static_cast<unsigned int>(row % height),
                               static_cast<unsigned int>(row / height));
            }
        });
    } catch (const InterruptedCall&) {
        // The caller stopped the launch (its host threads ask for it): its results are not read.
        throw;
    } catch (...) {
        // Any other exception from a worker becomes a launch failure.
        return OPTIX_ERROR_LAUNCH_FAILURE;
    }
    // A program can also report failure through the launch state's flag during the run.
    return state.failed.load() ? OPTIX_ERROR_LAUNCH_FAILURE : OPTIX_SUCCESS;
}

}  // namespace

// A later registration of the same entry name replaces the earlier one.
void register_host_program(const std::string& entry, HostProgram program) {
    std::lock_guard lock(programs_mutex());
    programs()[entry] = program;
}

// Null when no program is registered under the name.
HostProgram find_host_program(const std::string& entry) {
    std::lock_guard lock(programs_mutex());
    const auto it = programs().find(entry);
    return it == programs().end() ? nullptr : it->second;
}

void release_traversable_at(std::uintptr_t base) {
    // Declared before the lock guard, so the Traversable, and its Embree scene release, are
    // destroyed only after the lock is dropped.
    std::unique_ptr<Traversable> released;
    std::lock_guard lock(traversables_mutex);
    const auto it = traversables.find(base);
    if (it != traversables.end()) {
        released = std::move(it->second);
        traversables.erase(it);
    }
}

// Unbuilt small triangle scenes have no Embree scene to release.
Traversable::~Traversable() {
    if (scene != nullptr) {
        rtcReleaseScene(scene);
    }
}

RTCScene Traversable::build_watertight_scene() const {
    // Handed the scene, the traced count and a map from position to geometry ID; quality is LOW
    // when the placed geometries lie apart and MEDIUM otherwise.
    return axis_scene.get(embree_device(), scene, traced_ids.size(), [this](std::size_t i) { return traced_ids[i]; },
                          placed_apart ? RTC_BUILD_QUALITY_LOW : RTC_BUILD_QUALITY_MEDIUM);
}

RTCScene Traversable::commit_scene() const {
    // Serializes the lazy build, so concurrent first traces build and commit the scene only once.
    const std::lock_guard lock(lazy_build_guard);
    if (!scene_committed.load(std::memory_order_relaxed)) {
        if (scene == nullptr) {
            // Small triangle scenes get their Embree scene here on first use, from the kept
            // copies.
            scene = triangle_scene(small_vertices, small_triangles);
        }
        rtcCommitScene(scene);
        // Stored with release order, so a thread that reads the flag true with acquire order also
        // sees the committed scene.
        scene_committed.store(true, std::memory_order_release);
    }
    return scene;
}

// Reads the group pointer from the first bytes of the record without checking it; launch checks
// the kind and pipeline membership before use.
const OptixProgramGroup_t* record_group(CUdeviceptr record) {
    OptixProgramGroup group = nullptr;
    std::memcpy(&group, reinterpret_cast<const void*>(record), sizeof group);
    return group;
}

namespace {
// Only the address serves as the library handle; the value is never read.
int driver_library_token = 0;
}

void* open_driver_library(const char* name) {
    // Only the exact name "libnvoptix.so.1" opens, unless a "dlopen" failure is injected.
    if (take_injected_failure("dlopen") != 0 || name == nullptr || std::strcmp(name, "libnvoptix.so.1") != 0) {
        return nullptr;
    }
    return &driver_library_token;
}

void* find_driver_symbol(void* library, const char* name) {
    // Resolves only optixQueryFunctionTable, and only through the token handle from
    // open_driver_library.
    if (take_injected_failure("dlsym") != 0 || library != &driver_library_token || name == nullptr ||
        std::strcmp(name, "optixQueryFunctionTable") != 0) {
        return nullptr;
    }
    return reinterpret_cast<void*>(&optixQueryFunctionTable);
}

void set_launch_workers(int workers) { requested_workers = workers; }

// The count a launch would use now, resolved from the last requested value.
int launch_workers() { return embree::resolve_worker_count(requested_workers); }

// Copies of each live pipeline's settings, in serial order, which is creation order; the lock
// keeps destroy and set-stack-size calls out while they are copied.
std::vector<PipelineSettings> live_pipelines() {
    std::lock_guard lock(pipelines_mutex);
    std::vector<PipelineSettings> settings;
    for (const auto& [serial, pipeline] : live_pipeline_table) {
        settings.push_back(pipeline->settings);
    }
    return settings;
}

}  // namespace vora::gpu_host

// The checks run in order: injected failure, ABI version, table size, then options and
// destination. Table entries not set below stay null, and the whole table is copied to the caller.
extern "C" OptixResult optixQueryFunctionTable(int abiId, unsigned int numOptions, int*, const void**,
                                               void* functionTable, std::size_t sizeOfTable) {
    using namespace vora::gpu_host;
    if (const OptixResult e = injected("optixQueryFunctionTable")) {
        return e;
    }
    if (abiId != OPTIX_ABI_VERSION) {
        return OPTIX_ERROR_UNSUPPORTED_ABI_VERSION;
    }
    if (sizeOfTable != sizeof(OptixFunctionTable)) {
        return OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH;
    }
    if (numOptions != 0 || functionTable == nullptr) {
        return OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS;
    }
    OptixFunctionTable table{};
    table.optixGetErrorName = &error_name;
    table.optixGetErrorString = &error_string;
    table.optixDeviceContextCreate = &context_create;
    table.optixDeviceContextDestroy = &context_destroy;
    table.optixModuleCreate = &module_create;
    table.optixModuleDestroy = &module_destroy;
    table.optixProgramGroupCreate = &program_group_create;
    table.optixProgramGroupDestroy = &program_group_destroy;
    table.optixPipelineCreate = &pipeline_create;
    table.optixPipelineDestroy = &pipeline_destroy;
    table.optixPipelineSetStackSize = &pipeline_set_stack_size;
    table.optixSbtRecordPackHeader = &sbt_record_pack_header;
    table.optixAccelComputeMemoryUsage = &accel_compute_memory_usage;
    table.optixAccelBuild = &accel_build;
    table.optixLaunch = &launch;
    std::memcpy(functionTable, &table, sizeof table);
    return OPTIX_SUCCESS;
}
