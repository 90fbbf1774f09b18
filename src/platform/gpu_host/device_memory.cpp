/*
 * Emulates the CUDA runtime's device, memory, stream and error calls on the host, with one device
 * (index 0) whose memory is aligned heap memory. A single locked registry holds each live
 * allocation by base address, the total of live bytes, the created streams and the failures
 * injected per call name. Copies and memsets check their device side against it, so a pointer
 * counts as device memory only between its cudaMalloc and cudaFree. Many entry points first
 * consume an injected failure for their own name. Error state is kept per thread: a failing call
 * sets the last error, and a kernel execution failure waits for the next cudaDeviceSynchronize.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/gpu_host/cuda_runtime.h"
#include "platform/gpu_host/layer_internal.h"

// Each cudaStreamCreate allocates one of these so that every live stream has its own address; the
// member carries no meaning.
struct CUstream_st {
    int unused = 0;
};

namespace vora::gpu_host {
namespace {

// cudaMalloc rounds every request up to a multiple of this and aligns the block to it.
constexpr std::size_t allocation_alignment = 256;

// One live device allocation.
struct Allocation {
    std::uintptr_t base = 0;
    // The size the caller asked for, not the rounded size; live_bytes and the range checks both
    // use it.
    std::size_t bytes = 0;
};

// All shared state sits behind one mutex, and every accessor below holds it for the whole read or
// update.
struct Registry {
    std::mutex mutex;
    // Keyed by base address, so an ordered lookup finds the one allocation an address may fall in.
    std::map<std::uintptr_t, Allocation> allocations;
    std::size_t live_bytes = 0;
    std::set<cudaStream_t> streams;
    // A skip of N lets N calls pass; the next call gets the code once, and the entry is then
    // removed.
    std::map<std::string, std::pair<int, int>> failures;  // call -> (code, calls to skip)
};

Registry& registry() {
    // A function-local static is built on first use, so calls made during static initialisation
    // still find it.
    static Registry instance;
    return instance;
}

// Per host thread, like the runtime's current device and error state.
thread_local int current_device = 0;
thread_local cudaError_t last_error = cudaSuccess;
// A kernel that failed while running, reported by the next synchronisation.
thread_local cudaError_t pending_execution_error = cudaSuccess;

// Only a failure overwrites last_error, so a later successful call does not hide an earlier error;
// only cudaGetLastError clears it.
cudaError_t record(cudaError_t error) {
    if (error != cudaSuccess) {
        last_error = error;
    }
    return error;
}

// Whether [address, address + bytes) lies inside one live allocation; the
// caller holds the registry lock.
bool inside_allocation(const Registry& r, std::uintptr_t address, std::size_t bytes) {
    // upper_bound finds the first base above address; the entry before it has the largest base not
    // above address, which is the only allocation that can contain it.
    auto it = r.allocations.upper_bound(address);
    if (it == r.allocations.begin()) {
        return false;
    }
    --it;
    const Allocation& a = it->second;
    // Comparing the offset with a.bytes - bytes, after checking bytes <= a.bytes, avoids
    // overflowing address + bytes. Example: for a 100-byte allocation at 0x1000, address 0x1050
    // (offset 80) passes with 20 bytes because 80 <= 80, and fails with 21. The alignment padding
    // is outside every range.
    return address >= a.base && bytes <= a.bytes && address - a.base <= a.bytes - bytes;
}

std::size_t host_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    // Zero when sysconf fails for either value.
    return pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : 0;
}

// Memory the host can still hand out without swapping (MemAvailable); the
// whole physical memory when the kernel does not say.
std::size_t available_memory_bytes() {
    if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kib = 0;
        bool found = false;
        // Stops at the first line that parses as MemAvailable; every other line fails the sscanf.
        while (!found && std::fgets(line, sizeof line, meminfo) != nullptr) {
            found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
        }
        std::fclose(meminfo);
        if (found) {
            // A kB in /proc/meminfo is 1024 bytes.
            return static_cast<std::size_t>(kib) * 1024;
        }
    }
    // Also reached when the file cannot be opened.
    return host_memory_bytes();
}

// Requests up to this size are never checked against the free memory.
constexpr std::size_t unchecked_allocation_bytes = std::size_t(64) << 20;

}  // namespace

std::size_t live_allocation_count() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.allocations.size();
}

std::size_t live_allocation_bytes() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.live_bytes;
}

bool is_device_range(const void* pointer, std::size_t bytes) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return inside_allocation(r, reinterpret_cast<std::uintptr_t>(pointer), bytes);
}

// Replaces any earlier injection for the same call name.
void inject_failure(const std::string& call, int code, int skip) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.failures[call] = {code, skip};
}

void clear_injected_failures() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.failures.clear();
}

// Returns 0 (no failure) and decrements the skip count while it lasts, then returns the code once
// and erases the entry. Example: inject_failure("cudaMalloc", 2, 1) lets the first cudaMalloc
// through and fails the second with code 2. An injected code of 0 reads as no failure.
int take_injected_failure(const char* call) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.failures.find(call);
    if (it == r.failures.end()) {
        return 0;
    }
    if (it->second.second > 0) {
        it->second.second -= 1;
        return 0;
    }
    const int code = it->second.first;
    r.failures.erase(it);
    return code;
}

cudaError_t record_error(cudaError_t error) { return record(error); }

// Overwrites any earlier pending error; cudaDeviceSynchronize reports it.
void record_execution_error(cudaError_t error) { pending_execution_error = error; }

std::size_t live_stream_count() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.streams.size();
}

}  // namespace vora::gpu_host

using vora::gpu_host::registry;

namespace {

cudaError_t injected(const char* call) {
    return static_cast<cudaError_t>(vora::gpu_host::take_injected_failure(call));
}

}  // namespace

cudaError_t cudaSetDevice(int device) {
    if (const cudaError_t e = injected("cudaSetDevice")) {
        return vora::gpu_host::record(e);
    }
    // Only device 0 exists; any other index fails without changing the current device.
    if (device != 0) {
        return vora::gpu_host::record(cudaErrorInvalidDevice);
    }
    vora::gpu_host::current_device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    *device = vora::gpu_host::current_device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (device != 0) {
        return vora::gpu_host::record(cudaErrorInvalidDevice);
    }
    *prop = cudaDeviceProp{};
    // Copying at most size - 1 bytes keeps the final zero of the value-initialised struct, so the
    // name is always terminated.
    std::strncpy(prop->name, vora::gpu_host::host_device_name, sizeof(prop->name) - 1);
    prop->totalGlobalMem = vora::gpu_host::host_memory_bytes();
    prop->major = 0;
    prop->minor = 0;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // The number of online processors, at least 1, stands in as the multiprocessor count.
    prop->multiProcessorCount = cores > 0 ? static_cast<int>(cores) : 1;
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
    if (const cudaError_t e = injected("cudaMemGetInfo")) {
        return vora::gpu_host::record(e);
    }
    const std::size_t all = vora::gpu_host::host_memory_bytes();
    // Free is the host's physical memory less the bytes of live allocations, clamped at zero; this
    // does not read MemAvailable.
    const std::size_t used = vora::gpu_host::live_allocation_bytes();
    *total = all;
    *free = used < all ? all - used : 0;
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** pointer, std::size_t bytes) {
    if (const cudaError_t e = injected("cudaMalloc")) {
        return vora::gpu_host::record(e);
    }
    // A zero-byte request still yields a distinct allocation, as on a device.
    const std::size_t rounded = ((bytes == 0 ? 1 : bytes) + vora::gpu_host::allocation_alignment - 1) /
                                vora::gpu_host::allocation_alignment * vora::gpu_host::allocation_alignment;
    // The sum wraps for requests within alignment - 1 of the size_t maximum and comes out smaller,
    // so those requests fail. Example: 1000 bytes rounds to 1024, and 0 rounds to 256.
    if (rounded < bytes) {
        return vora::gpu_host::record(cudaErrorMemoryAllocation);
    }
    // A device refuses more than its free memory at once; the host's free
    // memory stands for it, so an oversized request fails here rather than
    // when its pages are first written, where the process would be killed.
    if (rounded > vora::gpu_host::unchecked_allocation_bytes &&
        rounded > vora::gpu_host::available_memory_bytes()) {
        return vora::gpu_host::record(cudaErrorMemoryAllocation);
    }
    // aligned_alloc needs a size that is a multiple of the alignment, which the rounding gives.
    void* memory = std::aligned_alloc(vora::gpu_host::allocation_alignment, rounded);
    if (memory == nullptr) {
        return vora::gpu_host::record(cudaErrorMemoryAllocation);
    }
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto base = reinterpret_cast<std::uintptr_t>(memory);
    // Records the requested bytes, so the padding is neither counted in live_bytes nor accepted as
    // a device range.
    r.allocations[base] = vora::gpu_host::Allocation{base, bytes};
    r.live_bytes += bytes;
    *pointer = memory;
    return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
    // Freeing null succeeds and does nothing.
    if (pointer == nullptr) {
        return cudaSuccess;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(pointer);
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        const auto it = r.allocations.find(base);
        // A pointer that is not an allocation's base, whether it lies inside one or was already
        // freed, fails and frees nothing.
        if (it == r.allocations.end()) {
            return vora::gpu_host::record(cudaErrorInvalidValue);
        }
        r.live_bytes -= it->second.bytes;
        r.allocations.erase(it);
    }
    // Runs after the registry lock is released, and before the memory goes back to the heap.
    vora::gpu_host::release_traversable_at(base);
    std::free(pointer);
    return cudaSuccess;
}

namespace {

// Checks both ends of a copy against the registry: a device side must lie
// inside one live allocation; with cudaMemcpyDefault either side may be host.
cudaError_t check_copy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind) {
    // A zero-byte copy succeeds before any pointer check, even with null pointers.
    if (bytes == 0) {
        return cudaSuccess;
    }
    if (dst == nullptr || src == nullptr) {
        return cudaErrorInvalidValue;
    }
    // For HostToHost and Default neither flag is set, so no range is checked.
    const bool device_dst = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool device_src = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) {
        return cudaErrorInvalidValue;
    }
    if ((device_dst && !vora::gpu_host::is_device_range(dst, bytes)) ||
        (device_src && !vora::gpu_host::is_device_range(src, bytes))) {
        return cudaErrorInvalidValue;
    }
    return cudaSuccess;
}

}  // namespace

namespace {

cudaError_t checked_copy(const char* call, void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind) {
    if (const cudaError_t e = injected(call)) {
        return vora::gpu_host::record(e);
    }
    if (const cudaError_t e = check_copy(dst, src, bytes, kind)) {
        return vora::gpu_host::record(e);
    }
    if (bytes != 0) {
        // memmove allows overlapping ranges, as in a device-to-device copy within one allocation.
        std::memmove(dst, src, bytes);
    }
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind) {
    return checked_copy("cudaMemcpy", dst, src, bytes, kind);
}

// Copies synchronously and ignores the stream, so the data is in place when the call returns.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind, cudaStream_t) {
    return checked_copy("cudaMemcpyAsync", dst, src, bytes, kind);
}

cudaError_t cudaMemset(void* pointer, int value, std::size_t bytes) {
    if (const cudaError_t e = injected("cudaMemset")) {
        return vora::gpu_host::record(e);
    }
    if (bytes == 0) {
        return cudaSuccess;
    }
    if (!vora::gpu_host::is_device_range(pointer, bytes)) {
        return vora::gpu_host::record(cudaErrorInvalidValue);
    }
    // memset stores value converted to unsigned char in each byte.
    std::memset(pointer, value, bytes);
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* pointer, int value, std::size_t bytes, cudaStream_t) {
    return cudaMemset(pointer, value, bytes);
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    if (const cudaError_t e = injected("cudaStreamCreate")) {
        return vora::gpu_host::record(e);
    }
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    *stream = new CUstream_st{};
    r.streams.insert(*stream);
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Only live handles from cudaStreamCreate are deleted; destroying the same handle twice fails
    // the second time.
    if (r.streams.erase(stream) == 0) {
        return vora::gpu_host::record(cudaErrorInvalidResourceHandle);
    }
    delete stream;
    return cudaSuccess;
}

// Work on the layer's streams completes before the call that issued it returns.
cudaError_t cudaStreamSynchronize(cudaStream_t) {
    if (const cudaError_t e = injected("cudaStreamSynchronize")) {
        return vora::gpu_host::record(e);
    }
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
    if (const cudaError_t e = injected("cudaDeviceSynchronize")) {
        return vora::gpu_host::record(e);
    }
    // Returns and clears the pending kernel failure, and also makes it the last error if it is
    // one, so a second call returns success.
    return vora::gpu_host::record(std::exchange(vora::gpu_host::pending_execution_error, cudaSuccess));
}

// Reading the last error resets it to success.
cudaError_t cudaGetLastError() { return std::exchange(vora::gpu_host::last_error, cudaSuccess); }

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
    case cudaSuccess:
        return "no error";
    case cudaErrorInvalidValue:
        return "invalid argument";
    case cudaErrorMemoryAllocation:
        return "out of memory";
    case cudaErrorInitializationError:
        return "initialization error";
    case cudaErrorInvalidDevice:
        return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle:
        return "invalid resource handle";
    case cudaErrorLaunchFailure:
        return "unspecified launch failure";
    default:
        // Any code without its own case here, including injected ones, reads as unknown error.
        return "unknown error";
    }
}
