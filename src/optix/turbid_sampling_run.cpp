/*
 * Loads the caller's PTX file into a CUDA module and runs its turbidSamplingCandidates kernel for
 * each candidate batch the shared sampling executor requests. The module holder and the per-batch
 * buffers release their driver resources in their destructors, so an exception at any step frees
 * what was already created. Each batch uploads the owner's closed triangles and launches one
 * thread per candidate in blocks of 128. It then downloads four result arrays on the context
 * stream, synchronizes, and unpacks them into the caller's candidate records.
 */
#include "optix/turbid_sampling_run.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "platform/gpu_platform.h"
#include "turbid/domain/turbid_sampling_execution.h"

#if !VORA_REAL_GPU_PLATFORM
namespace vora::cuda {
// Declared only in builds without the real GPU platform, where the module loader registers the
// kernel before loading.
void register_turbid_sampling_kernel();
}
#endif

namespace vora::backend {
namespace {

constexpr unsigned int candidate_block = 128;

// Turns a failed driver result into an exception carrying label plus the driver's error name and
// text; a lookup that fails or returns null reads unknown.
void check_cu_call(CUresult result, const std::string& label) {
    if (result == CUDA_SUCCESS) {
        return;
    }
    const char* name = nullptr;
    const char* text = nullptr;
    if (cuGetErrorName(result, &name) != CUDA_SUCCESS || name == nullptr) {
        name = "unknown";
    }
    if (cuGetErrorString(result, &text) != CUDA_SUCCESS || text == nullptr) {
        text = "unknown";
    }
    throw std::runtime_error("OptiX CUDA Turbid sampling: " + label + " failed (" + name + ": " + text + ")");
}

// The loaded sampling module of one run; unloaded when the run ends.
struct TurbidSamplingModule {
    CUstream stream = nullptr;
    CUmodule module = nullptr;
    CUfunction function = nullptr;

    TurbidSamplingModule() = default;
    // Copying is deleted so one module is never unloaded by two holders.
    TurbidSamplingModule(const TurbidSamplingModule&) = delete;
    TurbidSamplingModule& operator=(const TurbidSamplingModule&) = delete;
    ~TurbidSamplingModule() { unload(); }
    // Resets both handles, so the destructor after an explicit unload does nothing; the stream is
    // not owned and is left set.
    void unload() {
        if (module != nullptr) {
            cuModuleUnload(module);
        }
        module = nullptr;
        function = nullptr;
    }
};

void load_turbid_sampling_module(TurbidSamplingModule& holder, CUstream stream, const std::string& path) {
    holder.stream = stream;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("OptiX Turbid sampling PTX is missing: " + path + ". No fallback was performed.");
    }
    // The whole file is read into one string, and c_str() supplies the terminating NUL that a PTX
    // image passed to cuModuleLoadDataEx needs.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
#if !VORA_REAL_GPU_PLATFORM
    cuda::register_turbid_sampling_kernel();
#endif
    const std::string feature = "Backend 'optix' private feature '_turbid_sampling_debug' ";
    try {
        check_cu_call(cuModuleLoadDataEx(&holder.module, text.c_str(), 0, nullptr, nullptr),
                      "cuModuleLoadDataEx(turbid_sampling.ptx)");
    } catch (const std::runtime_error& e) {
        // Cleared so the destructor does not unload whatever a failed load left in the handle.
        holder.module = nullptr;
        throw std::runtime_error(feature + "could not load artifact '" + path + "': " + e.what() +
                                 ". No fallback was performed.");
    }
    try {
        check_cu_call(cuModuleGetFunction(&holder.function, holder.module, "turbidSamplingCandidates"),
                      "cuModuleGetFunction(turbidSamplingCandidates)");
    } catch (const std::runtime_error& e) {
        // The module did load, so it is unloaded at once rather than kept without its kernel.
        holder.unload();
        throw std::runtime_error(feature + "artifact '" + path + "' is missing symbol 'turbidSamplingCandidates': " +
                                 e.what() + ". No fallback was performed.");
    }
}

// A device buffer of one candidate batch, freed when the batch ends.
struct BatchBuffer {
    CUdeviceptr pointer = 0;
    // A failed allocation throws from the constructor, so no object exists for the destructor to
    // free.
    BatchBuffer(std::size_t bytes) { check_cu_call(cuMemAlloc(&pointer, bytes), "cuMemAlloc"); }
    BatchBuffer(const BatchBuffer&) = delete;
    BatchBuffer& operator=(const BatchBuffer&) = delete;
    ~BatchBuffer() {
        if (pointer != 0) {
            cuMemFree(pointer);
        }
    }
};

template <typename T>
void download(std::vector<T>& host, const BatchBuffer& device, CUstream stream, const char* label) {
    // Asynchronous copy of the whole host vector on the stream; the vector must stay alive until
    // the stream is synchronized.
    check_cu_call(cuMemcpyDtoHAsync(host.data(), device.pointer, host.size() * sizeof(T), stream), label);
}

void launch_candidates(const TurbidSamplingModule& holder, const PreparedTurbidSamplingOwner& owner,
                       std::uint32_t first, std::vector<TurbidSamplingCandidate>& candidates) {
    // n is the batch size the executor prepared: positions and normals take 16 bytes (four floats)
    // per candidate, and ids and statuses take 4 bytes each.
    std::uint32_t n = static_cast<std::uint32_t>(candidates.size());
    const std::size_t triangle_bytes = owner.boundary_vertices.size() * sizeof(TurbidSamplingFloat4);
    BatchBuffer triangles(triangle_bytes);
    BatchBuffer positions(std::size_t(n) * 16);
    BatchBuffer normals(std::size_t(n) * 16);
    BatchBuffer ids(std::size_t(n) * 4);
    BatchBuffer statuses(std::size_t(n) * 4);
    check_cu_call(cuMemcpyHtoDAsync(triangles.pointer, owner.boundary_vertices.data(), triangle_bytes, holder.stream),
                  "upload closed triangles");

    const TurbidComponent& c = owner.component;
    // Counted at 48 bytes per triangle, so 432 bytes of boundary vertices give 3 triangles.
    std::uint32_t triangle_count = static_cast<std::uint32_t>(triangle_bytes / 48);
    float bounds[6] = {c.bounds_min[0], c.bounds_min[1], c.bounds_min[2],
                       c.bounds_max[0], c.bounds_max[1], c.bounds_max[2]};
    std::uint32_t stream_key = owner.stream_key;
    std::uint32_t distribution = c.leaf_angle_distribution;
    std::int32_t orientation = c.closed_orientation;
    // Pointers to the kernel's 17 parameters, which must follow its parameter order; the locals
    // they point to stay in scope past the launch.
    void* arguments[17] = {&triangles.pointer, &triangle_count, &bounds[0],      &bounds[1],     &bounds[2],
                           &bounds[3],         &bounds[4],      &bounds[5],      &stream_key,    &distribution,
                           &orientation,       &first,          &n,              &positions.pointer,
                           &normals.pointer,   &ids.pointer,    &statuses.pointer};
    // One thread per candidate, rounded up to whole blocks: n = 300 gives 3 blocks of 128 threads,
    // and the kernel receives n along with first.
    check_cu_call(cuLaunchKernel(holder.function, (n + candidate_block - 1) / candidate_block, 1, 1,
                                 candidate_block, 1, 1, 0, holder.stream, arguments, nullptr),
                  "cuLaunchKernel(turbidSamplingCandidates)");

    std::vector<float> position_values(std::size_t(n) * 4), normal_values(std::size_t(n) * 4);
    std::vector<std::uint32_t> id_values(n), status_values(n);
    download(position_values, positions, holder.stream, "download Turbid candidate positions");
    download(normal_values, normals, holder.stream, "download Turbid candidate normals");
    download(id_values, ids, holder.stream, "download Turbid candidate ids");
    download(status_values, statuses, holder.stream, "download Turbid candidate status");
    // Waits for the launch and all four downloads before the host vectors are read; the batch
    // buffers are freed only after this, when the function returns.
    check_cu_call(cuStreamSynchronize(holder.stream), "synchronize Turbid sampling");
    for (std::uint32_t i = 0; i < n; ++i) {
        TurbidSamplingCandidate& record = candidates[i];
        // Reset first so every field the kernel does not report keeps its default; the fourth
        // float of each position and normal is dropped.
        record = TurbidSamplingCandidate{};
        for (int a = 0; a < 3; ++a) {
            record.position[a] = position_values[4 * std::size_t(i) + a];
            record.normal[a] = normal_values[4 * std::size_t(i) + a];
        }
        record.index = id_values[i];
        record.status = status_values[i];
    }
}

}  // namespace

// holder lives for the whole executor call, and the batch callback borrows it by reference; the
// boundary index argument is ignored here.
TurbidSamplingDebugResult debug_turbid_samples_optix(OptiXContext& context, const std::string& ptx_path,
                                                     const TurbidSamplingDebugRequest& request) {
    TurbidSamplingModule holder;
    load_turbid_sampling_module(holder, context.stream(), ptx_path);
    const TurbidSamplingDebugResult::PrivateExecutionIdentity identity{
        static_cast<std::uint8_t>(NativeBackend::optix), "optix.cuda.turbid_sampling", true};
    return execute_turbid_sampling_debug(
        request, identity,
        [&holder](const PreparedTurbidSamplingOwner& owner, const TurbidBoundaryIndex&, std::uint32_t first,
                  std::vector<TurbidSamplingCandidate>& candidates) {
            launch_candidates(holder, owner, first, candidates);
        });
}

}  // namespace vora::backend
