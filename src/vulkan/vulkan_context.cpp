/*
 * Creates a Vulkan 1.2 instance, probes every physical device for the ray-query features the
 * backend needs, and ranks the devices. It then opens the chosen compatible device with one
 * compute queue. Device creation enables acceleration structures, ray query, buffer device address
 * and 64-bit floats, and enables compute shader objects when the device offers them. Extension
 * entry points are loaded after creation. A single command buffer and fence give immediate_submit
 * a synchronous, one-at-a-time submission path. release() undoes construction in reverse, and it
 * also runs when construction fails partway, so it tolerates null handles.
 */
#include "vulkan/vulkan_context.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include "vulkan/compute_pipeline.h"

namespace vora::vulkan {
namespace {

// VK_MAKE_API_VERSION packs variant, major, minor and patch into one integer, so versions compare
// numerically.
constexpr std::uint32_t vulkan_1_0 = VK_MAKE_API_VERSION(0, 1, 0, 0);
constexpr std::uint32_t vulkan_1_2 = VK_MAKE_API_VERSION(0, 1, 2, 0);

// Always enabled on the logical device. probe_device checks the same three names before marking a
// device compatible.
const char* const required_extensions[] = {
    VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME,
    VK_KHR_RAY_QUERY_EXTENSION_NAME,
    VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME,
};

VkInstance create_instance() {
    // lavapipe (Mesa's CPU driver) compiles the long walk kernels in under half the processor time at 2 lanes
    // as at its AVX2 default of 8 (0.7 of it at 4), and runs their divergent paths about as fast. It reads the
    // width once, when the driver first starts in the process; a width the user set is kept.
    setenv("LP_NATIVE_VECTOR_WIDTH", "64", 0);
    // The loader's version is checked first because the instance asks for API version 1.2 below.
    std::uint32_t version = vulkan_1_0;
    check_vk(vkEnumerateInstanceVersion(&version), "vkEnumerateInstanceVersion");
    if (version < vulkan_1_2) {
        throw std::runtime_error("Vulkan 1.2 or newer is required for the VORA Ray Query backend");
    }
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "VORAPRO";
    app.applicationVersion = 0x3002;
    app.pEngineName = "VORAPRO";
    app.engineVersion = 0x3002;
    app.apiVersion = vulkan_1_2;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    check_vk(vkCreateInstance(&info, nullptr, &instance), "vkCreateInstance");
    return instance;
}

// Uses the usual two-call pattern. The vector is resized again because the second call may report
// fewer devices than the first.
std::vector<VkPhysicalDevice> enumerate_physical_devices(VkInstance instance) {
    std::uint32_t count = 0;
    check_vk(vkEnumeratePhysicalDevices(instance, &count, nullptr), "vkEnumeratePhysicalDevices(count)");
    std::vector<VkPhysicalDevice> devices(count);
    if (count > 0) {
        check_vk(vkEnumeratePhysicalDevices(instance, &count, devices.data()), "vkEnumeratePhysicalDevices");
        devices.resize(count);
    }
    return devices;
}

// Same two-call pattern; this query returns no result code to check.
std::vector<VkQueueFamilyProperties> queue_families(VkPhysicalDevice device) {
    std::uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
    families.resize(count);
    return families;
}

// Collected into a set so later feature checks are simple membership tests.
std::set<std::string> extension_names(VkPhysicalDevice device) {
    std::uint32_t extension_count = 0;
    check_vk(vkEnumerateDeviceExtensionProperties(device, nullptr, &extension_count, nullptr),
             "vkEnumerateDeviceExtensionProperties(count)");
    std::vector<VkExtensionProperties> extensions(extension_count);
    if (extension_count > 0) {
        check_vk(vkEnumerateDeviceExtensionProperties(device, nullptr, &extension_count, extensions.data()),
                 "vkEnumerateDeviceExtensionProperties");
        extensions.resize(extension_count);
    }
    std::set<std::string> names;
    for (const VkExtensionProperties& extension : extensions) {
        names.insert(extension.extensionName);
    }
    return names;
}

// Whether the device has compute shader objects, with the extension they
// need on a Vulkan 1.2 instance.
bool has_shader_objects(VkPhysicalDevice device) {
    const std::set<std::string> names = extension_names(device);
    if (names.count(VK_EXT_SHADER_OBJECT_EXTENSION_NAME) == 0 ||
        names.count(VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME) == 0) {
        return false;
    }
    // The extension names alone are not enough; the device must also report the shaderObject
    // feature.
    VkPhysicalDeviceShaderObjectFeaturesEXT shader_object{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_FEATURES_EXT};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &shader_object;
    vkGetPhysicalDeviceFeatures2(device, &features);
    return shader_object.shaderObject == VK_TRUE;
}

// Device-local memory is summed over all heaps that carry the flag. A compute queue counts if any
// non-empty family supports compute. compatible is true exactly when unavailable_reason finds
// nothing missing.
DeviceInfo probe_device(VkPhysicalDevice device, std::uint32_t physical_index) {
    DeviceInfo info;
    info.physical_index = physical_index;
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(device, &properties);
    info.name = properties.deviceName;
    info.vendor_id = properties.vendorID;
    info.device_id = properties.deviceID;
    info.device_type = static_cast<std::uint32_t>(properties.deviceType);
    info.api_version = properties.apiVersion;

    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(device, &memory);
    for (std::uint32_t i = 0; i < memory.memoryHeapCount; ++i) {
        if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
            info.device_local_memory_bytes += memory.memoryHeaps[i].size;
        }
    }
    for (const VkQueueFamilyProperties& family : queue_families(device)) {
        if (family.queueCount > 0 && (family.queueFlags & VK_QUEUE_COMPUTE_BIT)) {
            info.has_compute_queue = true;
        }
    }

    const std::set<std::string> names = extension_names(device);

    // The structs are chained features2 → address → acceleration → ray_query, so one query fills
    // all three.
    VkPhysicalDeviceRayQueryFeaturesKHR ray_query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
    VkPhysicalDeviceAccelerationStructureFeaturesKHR acceleration{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
    acceleration.pNext = &ray_query;
    VkPhysicalDeviceBufferDeviceAddressFeatures address{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES};
    address.pNext = &acceleration;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &address;
    vkGetPhysicalDeviceFeatures2(device, &features);

    // Acceleration structures count only when both extensions are listed and the feature bit is
    // set.
    info.has_acceleration_structure = names.count(VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME) > 0 &&
                                      names.count(VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME) > 0 &&
                                      acceleration.accelerationStructure == VK_TRUE;
    info.has_ray_query = names.count(VK_KHR_RAY_QUERY_EXTENSION_NAME) > 0 && ray_query.rayQuery == VK_TRUE;
    info.has_buffer_device_address = address.bufferDeviceAddress == VK_TRUE;
    info.unavailable_reason = unavailable_reason(info);
    info.compatible = info.unavailable_reason.empty();
    return info;
}

// Lower ranks sort first; unknown device types sort last.
int type_rank(std::uint32_t type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
    default: return 4;
    }
}

// Keeps each probed info together with its handle, so sorting moves them as a pair.
struct ProbedDevice {
    DeviceInfo info;
    VkPhysicalDevice handle = VK_NULL_HANDLE;
};

// physical_index records the enumeration order before sorting. device_rank_before ends on that
// index, so the order is fully determined.
std::vector<ProbedDevice> probe_ranked(VkInstance instance) {
    std::vector<ProbedDevice> probed;
    const std::vector<VkPhysicalDevice> devices = enumerate_physical_devices(instance);
    for (std::uint32_t i = 0; i < devices.size(); ++i) {
        probed.push_back({probe_device(devices[i], i), devices[i]});
    }
    std::stable_sort(probed.begin(), probed.end(), [](const ProbedDevice& a, const ProbedDevice& b) {
        return device_rank_before(a.info, b.info);
    });
    return probed;
}

// Entry points for extension functions are loaded per device. A missing one throws, and the
// constructor's catch then releases the device.
template <typename Function>
Function load_device_function(VkDevice device, const char* name) {
    auto function = reinterpret_cast<Function>(vkGetDeviceProcAddr(device, name));
    if (function == nullptr) {
        throw std::runtime_error(std::string("Vulkan: failed to load ") + name);
    }
    return function;
}

// Created already signalled so that the first immediate_submit's initial wait returns at once.
VkFence create_signalled_fence(VkDevice device) {
    VkFenceCreateInfo info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence fence = VK_NULL_HANDLE;
    check_vk(vkCreateFence(device, &info, nullptr, &fence), "vkCreateFence(immediate)");
    return fence;
}

}  // namespace

// Example: vkCreateBuffer returning VK_ERROR_OUT_OF_HOST_MEMORY (-1) throws "Vulkan:
// vkCreateBuffer failed (-1)".
void check_vk(VkResult result, const char* label) {
    if (result != VK_SUCCESS) {
        throw std::runtime_error(std::string("Vulkan: ") + label + " failed (" +
                                 std::to_string(static_cast<int>(result)) + ")");
    }
}

// Checks run in this order, and only the first gap is reported. A Vulkan 1.1 device without ray
// query reports "requires Vulkan 1.2". An empty string means the device is compatible.
std::string unavailable_reason(const DeviceInfo& info) {
    if (info.api_version < vulkan_1_2) return "requires Vulkan 1.2";
    if (!info.has_compute_queue) return "no compute queue";
    if (!info.has_acceleration_structure) return "acceleration structures unavailable";
    if (!info.has_ray_query) return "ray query unavailable";
    if (!info.has_buffer_device_address) return "buffer device address unavailable";
    return {};
}

// Order of keys: compatibility, device type rank, larger device-local memory, then vendor, device
// id, name and enumeration index. A discrete GPU with 8 GiB precedes an integrated one with 16
// GiB, because type rank decides first.
bool device_rank_before(const DeviceInfo& a, const DeviceInfo& b) {
    if (a.compatible != b.compatible) return a.compatible;
    if (type_rank(a.device_type) != type_rank(b.device_type)) {
        return type_rank(a.device_type) < type_rank(b.device_type);
    }
    if (a.device_local_memory_bytes != b.device_local_memory_bytes) {
        return a.device_local_memory_bytes > b.device_local_memory_bytes;
    }
    if (a.vendor_id != b.vendor_id) return a.vendor_id < b.vendor_id;
    if (a.device_id != b.device_id) return a.device_id < b.device_id;
    if (a.name != b.name) return a.name < b.name;
    return a.physical_index < b.physical_index;
}

// Prefers the first compute family without graphics, and otherwise takes the first compute family;
// it returns -1 when there is none. Example: families [graphics+compute, compute-only] return 1.
std::int64_t choose_compute_family(const std::vector<VkQueueFamilyProperties>& families) {
    std::int64_t first_compute = -1;
    for (std::size_t i = 0; i < families.size(); ++i) {
        if (families[i].queueCount == 0 || !(families[i].queueFlags & VK_QUEUE_COMPUTE_BIT)) continue;
        if (!(families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)) return static_cast<std::int64_t>(i);
        if (first_compute < 0) first_compute = static_cast<std::int64_t>(i);
    }
    return first_compute;
}

// Uses a throwaway instance, destroyed on both the success and the error path. The ranked list
// includes incompatible devices with their reasons.
std::vector<DeviceInfo> VulkanContext::enumerate_devices() {
    VkInstance instance = create_instance();
    std::vector<DeviceInfo> infos;
    try {
        for (ProbedDevice& device : probe_ranked(instance)) {
            infos.push_back(std::move(device.info));
        }
    } catch (...) {
        vkDestroyInstance(instance, nullptr);
        throw;
    }
    vkDestroyInstance(instance, nullptr);
    return infos;
}

// device_index counts positions among compatible devices in ranked order, not raw physical
// indices. create_instance runs outside the try, so its failure leaves nothing to release.
VulkanContext::VulkanContext(int device_index)
    : device_index_(device_index), pipeline_store_(std::make_unique<PipelineStore>()) {
    if (device_index < 0) {
        throw std::out_of_range("Vulkan device index must be non-negative");
    }
    instance = create_instance();
    try {
        std::vector<ProbedDevice> probed = probe_ranked(instance);
        if (probed.empty()) {
            throw std::runtime_error("Vulkan: no physical devices were found");
        }
        std::vector<ProbedDevice> compatible;
        for (ProbedDevice& device : probed) {
            if (device.info.compatible) compatible.push_back(device);
        }
        if (compatible.empty()) {
            throw std::runtime_error("Vulkan: no device supports acceleration structures and ray query");
        }
        // Example: with two compatible devices, index 2 throws "outside [0, 2)".
        if (static_cast<std::size_t>(device_index) >= compatible.size()) {
            throw std::out_of_range("Vulkan compatible device index " + std::to_string(device_index) +
                                    " is outside [0, " + std::to_string(compatible.size()) + ")");
        }
        physical_device = compatible[static_cast<std::size_t>(device_index)].handle;
        selected = compatible[static_cast<std::size_t>(device_index)].info;

        const std::int64_t family = choose_compute_family(queue_families(physical_device));
        if (family < 0) {
            throw std::runtime_error("Vulkan: selected device has no compute queue");
        }
        queue_family_index_ = static_cast<std::uint32_t>(family);

        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queue_info.queueFamilyIndex = queue_family_index_;
        queue_info.queueCount = 1;
        queue_info.pQueuePriorities = &priority;
        // Each requested feature is set in the same chain shape that probe_device queried:
        // features → address → acceleration → ray_query.
        VkPhysicalDeviceRayQueryFeaturesKHR ray_query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
        ray_query.rayQuery = VK_TRUE;
        VkPhysicalDeviceAccelerationStructureFeaturesKHR acceleration{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
        acceleration.accelerationStructure = VK_TRUE;
        acceleration.pNext = &ray_query;
        VkPhysicalDeviceBufferDeviceAddressFeatures address{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES};
        address.bufferDeviceAddress = VK_TRUE;
        address.pNext = &acceleration;
        // The turbid walks take a voxel lattice's coordinates in double.
        VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        features.features.shaderFloat64 = VK_TRUE;
        features.pNext = &address;
        // Compute programs as shader objects, which a later process creates from their stored binaries.
        std::vector<const char*> extensions(std::begin(required_extensions), std::end(required_extensions));
        VkPhysicalDeviceShaderObjectFeaturesEXT shader_object{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_FEATURES_EXT};
        VkPhysicalDeviceDynamicRenderingFeatures dynamic_rendering{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES};
        // Both structs are declared outside the if so they still exist at vkCreateDevice. When
        // enabled, they are spliced in front, giving features → shader_object → dynamic_rendering
        // → address → ….
        shader_objects.enabled = has_shader_objects(physical_device);
        if (shader_objects.enabled) {
            extensions.push_back(VK_EXT_SHADER_OBJECT_EXTENSION_NAME);
            extensions.push_back(VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME);
            shader_object.shaderObject = VK_TRUE;
            dynamic_rendering.dynamicRendering = VK_TRUE;
            shader_object.pNext = &dynamic_rendering;
            dynamic_rendering.pNext = features.pNext;
            features.pNext = &shader_object;
        }
        VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        device_info.pNext = &features;
        device_info.queueCreateInfoCount = 1;
        device_info.pQueueCreateInfos = &queue_info;
        device_info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
        device_info.ppEnabledExtensionNames = extensions.data();
        check_vk(vkCreateDevice(physical_device, &device_info, nullptr, &device), "vkCreateDevice");
        // The shader binary UUID and version are read only after the device exists. Vulkan accepts
        // a stored shader binary only when both of these match.
        if (shader_objects.enabled) {
            VkPhysicalDeviceShaderObjectPropertiesEXT identity{
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_OBJECT_PROPERTIES_EXT};
            VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
            properties.pNext = &identity;
            vkGetPhysicalDeviceProperties2(physical_device, &properties);
            std::memcpy(shader_objects.binary_uuid, identity.shaderBinaryUUID, VK_UUID_SIZE);
            shader_objects.binary_version = identity.shaderBinaryVersion;
            shader_objects.create = load_device_function<PFN_vkCreateShadersEXT>(device, "vkCreateShadersEXT");
            shader_objects.destroy = load_device_function<PFN_vkDestroyShaderEXT>(device, "vkDestroyShaderEXT");
            shader_objects.binary =
                load_device_function<PFN_vkGetShaderBinaryDataEXT>(device, "vkGetShaderBinaryDataEXT");
            shader_objects.bind = load_device_function<PFN_vkCmdBindShadersEXT>(device, "vkCmdBindShadersEXT");
        }
        // Queue index 0 is the only queue requested above.
        vkGetDeviceQueue(device, queue_family_index_, 0, &queue);

        vkCreateAccelerationStructureKHR =
            load_device_function<PFN_vkCreateAccelerationStructureKHR>(device, "vkCreateAccelerationStructureKHR");
        vkDestroyAccelerationStructureKHR =
            load_device_function<PFN_vkDestroyAccelerationStructureKHR>(device, "vkDestroyAccelerationStructureKHR");
        vkGetAccelerationStructureBuildSizesKHR = load_device_function<PFN_vkGetAccelerationStructureBuildSizesKHR>(
            device, "vkGetAccelerationStructureBuildSizesKHR");
        vkCmdBuildAccelerationStructuresKHR = load_device_function<PFN_vkCmdBuildAccelerationStructuresKHR>(
            device, "vkCmdBuildAccelerationStructuresKHR");
        vkGetAccelerationStructureDeviceAddressKHR =
            load_device_function<PFN_vkGetAccelerationStructureDeviceAddressKHR>(
                device, "vkGetAccelerationStructureDeviceAddressKHR");

        // RESET_COMMAND_BUFFER allows the per-call vkResetCommandBuffer in immediate_submit. Only
        // one primary command buffer is allocated, and it is freed with the pool.
        VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool_info.queueFamilyIndex = queue_family_index_;
        check_vk(vkCreateCommandPool(device, &pool_info, nullptr, &command_pool), "vkCreateCommandPool");
        VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocate.commandPool = command_pool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        check_vk(vkAllocateCommandBuffers(device, &allocate, &command_buffer), "vkAllocateCommandBuffers(immediate)");
        fence = create_signalled_fence(device);
    } catch (...) {
        release();
        throw;
    }
}

VulkanContext::~VulkanContext() { release(); }

// Waits for the device to go idle so nothing in flight is destroyed. The pipeline store is
// released while its device still exists, and the device is destroyed before the instance. Handles
// are nulled, so a second call does nothing.
void VulkanContext::release() {
    if (device != VK_NULL_HANDLE) {
        vkDeviceWaitIdle(device);
        pipeline_store_->release(device);
        if (fence != VK_NULL_HANDLE) vkDestroyFence(device, fence, nullptr);
        if (command_pool != VK_NULL_HANDLE) vkDestroyCommandPool(device, command_pool, nullptr);
        vkDestroyDevice(device, nullptr);
    }
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
    fence = VK_NULL_HANDLE;
    command_pool = VK_NULL_HANDLE;
    command_buffer = VK_NULL_HANDLE;
    device = VK_NULL_HANDLE;
    instance = VK_NULL_HANDLE;
}

// Returns the first type allowed by type_bits whose flags include every bit of `properties`.
// Example: type_bits 0b0110 checks only types 1 and 2. A `properties` of 0 matches the first
// allowed type.
std::uint32_t VulkanContext::find_memory_type(std::uint32_t type_bits, std::uint32_t properties) const {
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(physical_device, &memory);
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & properties) == properties) {
            return i;
        }
    }
    throw std::runtime_error("Vulkan: no compatible memory type");
}

// After a failure between the fence reset and the completion wait the fence
// would stay unsignalled: wait for the device, then put a fresh signalled
// fence and an idle command buffer in place.
void VulkanContext::restore_submission_state() {
    vkDeviceWaitIdle(device);
    vkResetCommandBuffer(command_buffer, 0);
    // The replacement fence is made before the old one is destroyed, so a failed creation still
    // leaves a valid handle.
    VkFence replacement = create_signalled_fence(device);
    vkDestroyFence(device, fence, nullptr);
    fence = replacement;
}

// The single fence and command buffer make calls strictly one at a time. The first wait covers the
// previous submission, and the final wait means this call returns only after the GPU has finished.
// Exceptions from `record` also reach the catch.
void VulkanContext::immediate_submit(const std::function<void(VkCommandBuffer)>& record) {
    check_vk(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX), "vkWaitForFences(immediate)");
    check_vk(vkResetFences(device, 1, &fence), "vkResetFences(immediate)");
    try {
        check_vk(vkResetCommandBuffer(command_buffer, 0), "vkResetCommandBuffer(immediate)");
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        check_vk(vkBeginCommandBuffer(command_buffer, &begin), "vkBeginCommandBuffer");
        record(command_buffer);
        check_vk(vkEndCommandBuffer(command_buffer), "vkEndCommandBuffer");
        VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &command_buffer;
        // injected_submit_failure is consumed once: a non-success value skips vkQueueSubmit and
        // fails this call, and the field is reset to VK_SUCCESS either way.
        VkResult submitted = injected_submit_failure;
        injected_submit_failure = VK_SUCCESS;
        if (submitted == VK_SUCCESS) submitted = vkQueueSubmit(queue, 1, &submit, fence);
        check_vk(submitted, "vkQueueSubmit");
        check_vk(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX), "vkWaitForFences(immediate completion)");
    } catch (...) {
        // Restores a signalled fence and an idle command buffer, so the next immediate_submit can
        // wait and reset normally.
        restore_submission_state();
        throw;
    }
}

}  // namespace vora::vulkan
