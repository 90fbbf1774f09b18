// Test hooks of the OptiX backend: the scene record as bytes, the backward
// binding table of a simulator, and closest hits traced through a launch of
// the closest-hit and miss programs from the PTX files.

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "python/simulation/optical_product_conversion.h"
#include "hook_registry.h"
#include "optix/gpu_call_checks.h"
#include "optix/simulator.h"
#include "platform/gpu_host/host_programs.h"
#include "platform/gpu_host/optix_device.h"
#include "python/module/numpy_helpers.h"

namespace py = pybind11;
using namespace vora;

namespace {

// Probe launch: rays in `hits` (origin, direction as six floats), closest
// hits out through `rngs`, one RayHit per ray.
void trace_probe() {
    // The launch parameters are read through the host launch emulation rather than a device
    // constant.
    const auto& p = *static_cast<const LaunchParams*>(gpu_host::current_launch_params());
    const unsigned int i = optixGetLaunchIndex().x;
    // Ray i occupies floats 6i..6i+5: the origin first, then the direction.
    const float* ray = static_cast<const float*>(p.hits) + 6 * static_cast<std::size_t>(i);
    ClosestTrace query;
    // Starts at the far bound passed to optixTrace below, so a ray that hits nothing keeps t =
    // 1e30.
    query.hit.t = 1e30f;
    query.skip = nullptr;
    query.transforms = p.scene.given_transforms;
    // The address of query is split into two 32-bit payload words, high then low, matching
    // numPayloadValues = 2. Example: 0x00007f1234567890 gives p0 = 0x00007f12 and p1 = 0x34567890.
    const auto bits = reinterpret_cast<unsigned long long>(&query);
    unsigned int p0 = static_cast<unsigned int>(bits >> 32);
    unsigned int p1 = static_cast<unsigned int>(bits & 0xFFFFFFFFull);
    // Uses tmin 1e-4, tmax 1e30, visibility mask 255 and no any-hit. SBT offset 0 with stride 2
    // selects the radiance record of each mesh pair built below, and miss index 0 selects
    // __miss__radiance.
    optixTrace(p.scene.ias_handle, float3{ray[0], ray[1], ray[2]}, float3{ray[3], ray[4], ray[5]}, 1e-4f, 1e30f,
               0.0f, 255u, OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0, 2, 0, p0, p1);
    // The record is written whether or not the ray hit anything; the caller reads hit to tell the
    // cases apart.
    static_cast<backend::RayHit*>(p.rngs)[i] = query.hit;
}

std::string read_text(const std::string& path) {
    // The file is read in binary mode, so the PTX text is returned byte for byte.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Owns one device allocation holding a copy of a host vector, released when the buffer goes out of
// scope.
template <typename T>
struct DeviceBuffer {
    T* pointer = nullptr;
    explicit DeviceBuffer(const std::vector<T>& host) {
        void* allocated = nullptr;
        // At least one element is allocated, so an empty vector still yields a non-null pointer;
        // the upload that follows then copies zero bytes.
        check_cuda_call(cudaMalloc(&allocated, std::max<std::size_t>(1, host.size()) * sizeof(T)), "probe alloc");
        pointer = static_cast<T*>(allocated);
        check_cuda_call(cudaMemcpy(pointer, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice),
                        "probe upload");
    }
    // Frees the allocation when the buffer goes out of scope, including during stack unwinding
    // after a failed check.
    ~DeviceBuffer() { cudaFree(pointer); }
};

py::dict trace_closest(OptiXContext& context, SceneManager& scene, const std::string& ptx_dir,
                       const FloatArray& origins, const FloatArray& directions) {
    // Binds the probe function to the raygen entry name. Registering again on later calls replaces
    // the earlier binding.
    gpu_host::register_host_program("__raygen__trace_probe", &trace_probe);
    const auto n = static_cast<std::size_t>(origins.shape(0));
    // The probe's own module: PTX text that names its one entry.
    const std::string probe_ptx = ".version 8.0\n.target sm_80\n.address_size 64\n.visible .entry __raygen__trace_probe()\n{\nret;\n}\n";
    const std::string hit_ptx = read_text(ptx_dir + "/closesthit.ptx");
    const std::string miss_ptx = read_text(ptx_dir + "/miss.ptx");
    OptixPipelineCompileOptions compile{};
    // Two payload words carry the ClosestTrace address split in trace_probe.
    compile.numPayloadValues = 2;
    compile.numAttributeValues = 2;
    compile.pipelineLaunchParamsVariableName = "params";
    OptixModuleCompileOptions module_options{};
    const OptixDeviceContext ctx = context.optix_context();
    // Modules are created in the order of texts: probe, closest-hit, miss. The group descriptors
    // below index them by that order.
    OptixModule modules[3] = {};
    const std::string* texts[3] = {&probe_ptx, &hit_ptx, &miss_ptx};
    for (int k = 0; k < 3; ++k) {
        check_optix_call(optixModuleCreate(ctx, &module_options, &compile, texts[k]->c_str(), texts[k]->size(), nullptr,
                                           nullptr, &modules[k]),
                         "probe module");
    }
    // The group order sets each group's use below: 0 raygen, 1 and 2 the radiance and shadow
    // misses, 3 and 4 the radiance and shadow hit groups.
    OptixProgramGroupDesc descs[5];
    descs[0].kind = OPTIX_PROGRAM_GROUP_KIND_RAYGEN;
    descs[0].raygen = {modules[0], "__raygen__trace_probe"};
    descs[1].kind = OPTIX_PROGRAM_GROUP_KIND_MISS;
    descs[1].miss = {modules[2], "__miss__radiance"};
    descs[2].kind = OPTIX_PROGRAM_GROUP_KIND_MISS;
    descs[2].miss = {modules[2], "__miss__shadow"};
    descs[3].kind = OPTIX_PROGRAM_GROUP_KIND_HITGROUP;
    descs[3].hitgroup.moduleCH = modules[1];
    descs[3].hitgroup.entryFunctionNameCH = "__closesthit__radiance";
    descs[4].kind = OPTIX_PROGRAM_GROUP_KIND_HITGROUP;
    descs[4].hitgroup.moduleCH = modules[1];
    descs[4].hitgroup.entryFunctionNameCH = "__closesthit__shadow";
    OptixProgramGroupOptions group_options{};
    OptixProgramGroup groups[5] = {};
    check_optix_call(optixProgramGroupCreate(ctx, descs, 5, &group_options, nullptr, nullptr, groups), "probe groups");
    OptixPipelineLinkOptions link{};
    // Depth 2 matches the pipeline's two ray kinds.
    link.maxTraceDepth = 2;
    OptixPipeline pipeline = nullptr;
    check_optix_call(optixPipelineCreate(ctx, &compile, &link, groups, 5, nullptr, nullptr, &pipeline),
                     "probe pipeline");

    std::vector<RaygenRecord> raygen(1);
    std::vector<MissRecord> miss(2);
    optixSbtRecordPackHeader(groups[0], &raygen[0]);
    optixSbtRecordPackHeader(groups[1], &miss[0]);
    optixSbtRecordPackHeader(groups[2], &miss[1]);
    const std::vector<HitGroupData> meshes = scene.get_hitgroup_data();
    // Each mesh gets two consecutive records, radiance then shadow, with the same data. This
    // layout is what stride 2 and offset 0 in optixTrace rely on.
    std::vector<HitGroupRecord> hits(2 * meshes.size());
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        optixSbtRecordPackHeader(groups[3], &hits[2 * m]);
        optixSbtRecordPackHeader(groups[4], &hits[2 * m + 1]);
        hits[2 * m].data = hits[2 * m + 1].data = meshes[m];
    }
    // Packs each ray as six floats in the layout trace_probe reads.
    std::vector<float> rays(6 * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            rays[6 * i + c] = origins.at(i, c);
            rays[6 * i + 3 + c] = directions.at(i, c);
        }
    }
    DeviceBuffer<RaygenRecord> raygen_device(raygen);
    DeviceBuffer<MissRecord> miss_device(miss);
    DeviceBuffer<HitGroupRecord> hit_device(hits);
    DeviceBuffer<float> ray_device(rays);
    // One output RayHit per ray, uploaded from default values before the launch.
    DeviceBuffer<backend::RayHit> out_device{std::vector<backend::RayHit>(n)};
    LaunchParams params;
    // Zeroes every field, so parameters the probe does not set are zero or null.
    std::memset(static_cast<void*>(&params), 0, sizeof params);
    params.scene = scene.get_scene_data();
    // The ray input and hit output go through the hits and rngs fields.
    params.hits = ray_device.pointer;
    params.rngs = out_device.pointer;
    DeviceBuffer<LaunchParams> params_device(std::vector<LaunchParams>{params});
    OptixShaderBindingTable table{};
    table.raygenRecord = reinterpret_cast<CUdeviceptr>(raygen_device.pointer);
    table.missRecordBase = reinterpret_cast<CUdeviceptr>(miss_device.pointer);
    table.missRecordStrideInBytes = sizeof(MissRecord);
    table.missRecordCount = 2;
    table.hitgroupRecordBase = reinterpret_cast<CUdeviceptr>(hit_device.pointer);
    table.hitgroupRecordStrideInBytes = sizeof(HitGroupRecord);
    table.hitgroupRecordCount = static_cast<unsigned int>(hits.size());
    // A one-dimensional launch of n threads, one per ray.
    const OptixResult launched =
        optixLaunch(pipeline, context.stream(), reinterpret_cast<CUdeviceptr>(params_device.pointer),
                    sizeof(LaunchParams), &table, static_cast<unsigned int>(n), 1, 1);
    std::vector<backend::RayHit> results(n);
    // The results are copied back before the launch result is checked.
    cudaMemcpy(results.data(), out_device.pointer, n * sizeof(backend::RayHit), cudaMemcpyDeviceToHost);
    // The pipeline, groups and modules are destroyed before the check, so a failed launch still
    // releases them.
    optixPipelineDestroy(pipeline);
    for (OptixProgramGroup g : groups) {
        optixProgramGroupDestroy(g);
    }
    for (OptixModule module : modules) {
        optixModuleDestroy(module);
    }
    // A failed launch throws only after teardown. The device buffers are then freed by their
    // destructors.
    check_optix_call(launched, "probe launch");

    std::vector<float> t(n), plane_offset(n);
    std::vector<std::int32_t> instance(n), primitive(n), global(n), material(n);
    std::vector<float> normal(3 * n);
    py::array_t<bool> hit(static_cast<py::ssize_t>(n));
    py::array_t<bool> back(static_cast<py::ssize_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const backend::RayHit& r = results[i];
        t[i] = r.t;
        plane_offset[i] = r.plane_offset;
        // Rays that miss report -1 for the three identifiers. The material, t, plane offset and
        // normal are passed through as written.
        instance[i] = r.hit ? r.instance_id : -1;
        primitive[i] = r.hit ? r.primitive_id : -1;
        global[i] = r.hit ? r.global_primitive_id : -1;
        material[i] = r.material_id;
        hit.mutable_at(i) = r.hit;
        back.mutable_at(i) = r.is_back_face;
        normal[3 * i] = r.normal.x;
        normal[3 * i + 1] = r.normal.y;
        normal[3 * i + 2] = r.normal.z;
    }
    py::dict result;
    result["t"] = float_vector_to_array(t);
    result["instance_id"] = int32_vector_to_array(instance);
    result["primitive_id"] = int32_vector_to_array(primitive);
    result["global_primitive_id"] = int32_vector_to_array(global);
    result["hit"] = hit;
    result["is_back_face"] = back;
    result["normal"] = make_float_array({static_cast<py::ssize_t>(n), 3}, normal);
    result["material_id"] = int32_vector_to_array(material);
    result["plane_offset"] = float_vector_to_array(plane_offset);
    return result;
}

py::dict backward_table(Simulator& simulator, SceneManager& scene) {
    // init and build_sbt must both run before the backward table has contents to read.
    simulator.init();
    simulator.build_sbt(scene);
    const OptixShaderBindingTable& t = simulator.backward_table();
    py::list material_ids;
    py::list vertices;
    py::list normals;
    // The records are read through the table's base address on the host, so that address must be
    // host-readable here.
    const auto* records = reinterpret_cast<const HitGroupRecord*>(t.hitgroupRecordBase);
    for (unsigned int k = 0; k < t.hitgroupRecordCount; ++k) {
        material_ids.append(records[k].data.material_id);
        // Vertex and normal buffers are reported as integer addresses, so tests can compare them
        // but not read through them.
        vertices.append(reinterpret_cast<std::uintptr_t>(records[k].data.vertices));
        normals.append(reinterpret_cast<std::uintptr_t>(records[k].data.normals));
    }
    py::dict d;
    d["miss_count"] = t.missRecordCount;
    d["miss_stride"] = t.missRecordStrideInBytes;
    d["hit_count"] = t.hitgroupRecordCount;
    d["hit_stride"] = t.hitgroupRecordStrideInBytes;
    d["material_ids"] = material_ids;
    d["vertices"] = vertices;
    d["normals"] = normals;
    // True when the turbid backward table and the plain backward table use different raygen record
    // addresses.
    d["turbid_raygen_differs"] = simulator.backward_turbid_table().raygenRecord != t.raygenRecord;
    return d;
}

// Guards captured, since capture_params may run on several launch workers at once.
std::mutex captured_mutex;
// Points at the caller's block list only while backward_launch_blocks is rendering; capture_params
// writes through it.
std::vector<std::string>* captured = nullptr;

// Stands in for the backward program: keeps the block of every launch once
// (on a launch worker, so without Python objects).
void capture_params() {
    const uint3 index = optixGetLaunchIndex();
    // Only the thread at launch index (0, 0) records, so each launch contributes one block. The z
    // index is not checked.
    if (index.x != 0 || index.y != 0) {
        return;
    }
    std::lock_guard lock(captured_mutex);
    // Copies the raw bytes of the current launch-parameter block, pointers included.
    captured->emplace_back(static_cast<const char*>(gpu_host::current_launch_params()), sizeof(LaunchParams));
}

// The launch-parameter blocks of one backward render, with the backward
// program replaced by capture_params for a new simulator.
py::list backward_launch_blocks(OptiXContext& context, SceneManager& scene, const std::string& ptx_dir, int spp,
                                py::iterable outputs, int max_output_order) {
    // Saved so the real backward program can be put back after the render.
    const gpu_host::HostProgram original = gpu_host::find_host_program("__raygen__backward");
    std::vector<std::string> blocks;
    captured = &blocks;
    gpu_host::register_host_program("__raygen__backward", &capture_params);
    // The original program is restored on both the exception path and the normal path.
    try {
        Simulator simulator(context, ptx_dir);
        simulator.simulate(scene, spp, 5, {}, parse_optical_product_request(outputs, max_output_order));
    } catch (...) {
        gpu_host::register_host_program("__raygen__backward", original);
        throw;
    }
    gpu_host::register_host_program("__raygen__backward", original);
    py::list result;
    for (const std::string& block : blocks) {
        // Each captured block reaches Python as bytes of size sizeof(LaunchParams), in the order
        // the launches recorded them.
        result.append(py::bytes(block));
    }
    return result;
}

void register_optix_hooks(py::module_& m) {
    m.def("optix_backward_launch_blocks", &backward_launch_blocks);
    m.def("optix_scene_data", [](const SceneManager& scene) {
        const SceneData d = scene.get_scene_data();
        // The raw bytes of the scene record, with its device pointers as plain addresses.
        return py::bytes(reinterpret_cast<const char*>(&d), sizeof d);
    });
    // The device material-to-medium map as the programs read it: one entry
    // per material of the scene record.
    m.def("optix_material_medium_map", [](const SceneManager& scene) {
        const SceneData d = scene.get_scene_data();
        // A null map gives zero entries. Otherwise there is one entry per material of the scene
        // record.
        std::vector<std::int32_t> map(d.material_medium_map != nullptr ? d.material_count : 0);
        check_cuda_call(cudaMemcpy(map.data(), d.material_medium_map, map.size() * sizeof(std::int32_t),
                                   cudaMemcpyDeviceToHost),
                        "material medium map download");
        // The array is built from map.data() while map is still in scope.
        return py::array_t<std::int32_t>(static_cast<py::ssize_t>(map.size()), map.data());
    });
    m.def("optix_trace_closest", &trace_closest);
    m.def("optix_backward_table", &backward_table);
    // Sets how many workers the host launch emulation uses.
    m.def("gpu_launch_workers", [](int workers) { gpu_host::set_launch_workers(workers); });
    // Live pipelines: entry names in link order, trace depth and the stack sizes set.
    m.def("optix_live_pipelines", [] {
        py::list out;
        for (const gpu_host::PipelineSettings& s : gpu_host::live_pipelines()) {
            py::dict d;
            py::list entries;
            for (const std::string& entry : s.entries) {
                entries.append(entry);
            }
            d["entries"] = entries;
            d["max_trace_depth"] = s.max_trace_depth;
            // None when no stack sizes were set. Otherwise a tuple of the two direct-callable
            // sizes, the continuation size and the graph depth.
            d["stack"] = s.stack_set ? py::object(py::make_tuple(s.direct_callable_from_traversal,
                                                                  s.direct_callable_from_state, s.continuation,
                                                                  s.max_graph_depth))
                                     : py::object(py::none());
            out.append(d);
        }
        return out;
    });
}

const bool registered = vora::testing::add_hook_registration(&register_optix_hooks);

}  // namespace
