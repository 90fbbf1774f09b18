/*
 * Builds compute programs, their descriptor-set and pipeline layouts, and one-set descriptor
 * pools, and caches them in a PipelineStore owned by the context. layout() caches layouts by
 * shape, which is the acceleration-structure flag, the storage-buffer count and the push-constant
 * size. pipeline() caches programs by layout, SPIR-V, entry point and specialization bytes. When
 * the context enables shader objects, pipeline() makes a VkShaderEXT, reusing a driver binary
 * stored on disk under a digest name when possible, and otherwise makes a compute pipeline. Every
 * handle the store makes is recorded, so the destroy_pipeline functions skip it and only release()
 * frees it. layout() and write_descriptor_ranges share one binding scheme: the acceleration
 * structure at binding 0 when present, then the storage buffers in order.
 */
#include "vulkan/compute_pipeline.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include "vulkan/turbid_verified_spirv.h"
#include "vulkan/vulkan_context.h"

namespace vora::vulkan {

// Opens at the end so tellg gives the byte size. Empty files and sizes that are not a multiple of
// 4 are rejected, and the bytes are read straight into 32-bit words in host byte order.
std::vector<std::uint32_t> read_spirv(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        throw std::runtime_error("Vulkan shader not found: " + path);
    }
    const std::streamoff size = file.tellg();
    if (size < 1 || size % 4 != 0) {
        throw std::runtime_error("Invalid SPIR-V shader: " + path);
    }
    std::vector<std::uint32_t> words(static_cast<std::size_t>(size / 4));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(words.data()), size)) {
        throw std::runtime_error("Failed to read SPIR-V shader: " + path);
    }
    return words;
}

// Error labels name the Vulkan call and, when given, the row: "vkCreateShaderModule" with row
// "trace" gives "vkCreateShaderModule(trace)".
std::string pipeline_label(const char* call, const std::string& row) {
    return row.empty() ? std::string(call) : std::string(call) + "(" + row + ")";
}

namespace {

// Handles become 64-bit integers so pipelines, shader objects and layouts can share the store's
// integer sets.
template <typename Handle>
std::uint64_t handle_bits(Handle handle) {
    return reinterpret_cast<std::uint64_t>(handle);
}

// A zero size skips memcpy, so a null or empty source is accepted.
void append_bytes(std::vector<std::uint8_t>& out, const void* bytes, std::size_t size) {
    const std::size_t start = out.size();
    out.resize(start + size);
    if (size > 0) std::memcpy(out.data() + start, bytes, size);
}

// The stored binary's file: named by a digest of everything the binary depends on.
std::filesystem::path binary_path(const std::string& folder, const ShaderObjects& device,
                                  const std::tuple<bool, std::uint32_t, std::uint32_t>& shape,
                                  const std::vector<std::uint32_t>& words, const char* entry_point,
                                  const std::vector<std::uint8_t>& constants) {
    // The key holds, in order: a fixed tag with its NUL, the driver's binary UUID and version, an
    // environment value, the layout shape, the entry name with its NUL, the constant length, the
    // constant bytes, and the SPIR-V. The NULs and the length prefix keep neighbouring fields from
    // running into each other. An unset variable and an empty one both add a single NUL, so they
    // give the same key.
    std::vector<std::uint8_t> key;
    static constexpr char kind[] = "vora compute shader binary 1";
    append_bytes(key, kind, sizeof(kind));
    append_bytes(key, device.binary_uuid, sizeof(device.binary_uuid));
    append_bytes(key, &device.binary_version, sizeof(device.binary_version));
    // lavapipe's lane count, which its binary UUID does not tell.
    const char* width = std::getenv("LP_NATIVE_VECTOR_WIDTH");
    append_bytes(key, width != nullptr ? width : "", width != nullptr ? std::strlen(width) + 1 : 1);
    // The flag becomes 0 or 1, so the shape is hashed as three 32-bit words.
    const std::uint32_t layout[3] = {std::get<0>(shape) ? 1u : 0u, std::get<1>(shape), std::get<2>(shape)};
    append_bytes(key, layout, sizeof(layout));
    append_bytes(key, entry_point, std::strlen(entry_point) + 1);
    const std::uint64_t constant_bytes = constants.size();
    append_bytes(key, &constant_bytes, sizeof(constant_bytes));
    append_bytes(key, constants.data(), constants.size());
    append_bytes(key, words.data(), words.size() * sizeof(std::uint32_t));
    return std::filesystem::path(folder) / (backend::turbid_sha256(key) + ".bin");
}

// A missing or unreadable file yields an empty vector, which the caller treats as having no stored
// binary.
std::vector<std::uint8_t> read_binary(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Writes the binary whole or not at all (a file of its own, renamed into place), so that processes writing one
// program at once leave one of their files; a folder that cannot be written only stores nothing.
void store_binary(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes, const void* writer) {
    // If the folder cannot be created, nothing is written and no error is raised.
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return;
    std::ostringstream suffix;
    // The process id and the writer's address make the temporary name unique across processes and
    // across stores within one process.
    suffix << ".tmp." << ::getpid() << "." << writer;
    std::filesystem::path partial = path;
    partial += suffix.str();
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        if (!file) return;
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!file) {
            file.close();
            std::filesystem::remove(partial, error);
            return;
        }
    }
    // If the rename fails, the temporary file is removed so that no partial files are left behind.
    std::filesystem::rename(partial, path, error);
    if (error) std::filesystem::remove(partial, error);
}

// Case-insensitive: "TRUE", "Yes" and "y" count as turned off, while unset, "0" and "" do not.
bool turned_off(const char* value) {
    if (value == nullptr) return false;
    std::string text(value);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text == "1" || text == "true" || text == "yes" || text == "y";
}

}  // namespace

// Checked in order: caching disabled gives no folder, then MESA_SHADER_CACHE_DIR, XDG_CACHE_HOME
// and HOME/.cache. A variable set to an empty string is skipped, and an empty result means
// binaries are neither read nor stored.
std::string shader_binary_folder() {
    if (turned_off(std::getenv("MESA_SHADER_CACHE_DISABLE"))) return {};
    if (const char* mesa = std::getenv("MESA_SHADER_CACHE_DIR"); mesa != nullptr && *mesa != '\0') {
        return (std::filesystem::path(mesa) / "vora_gpu_shaders").string();
    }
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache != '\0') {
        return (std::filesystem::path(cache) / "vora_gpu_shaders").string();
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return (std::filesystem::path(home) / ".cache" / "vora_gpu_shaders").string();
    }
    return {};
}

// The VkPipeline slot may actually carry a VkShaderEXT; holds_shader tells them apart, and such a
// handle is bound through the shader-object entry point.
void bind_compute(VulkanContext& context, VkCommandBuffer command_buffer, VkPipeline program) {
    if (context.shader_objects.enabled && context.pipelines().holds_shader(handle_bits(program))) {
        const VkShaderStageFlagBits stage = VK_SHADER_STAGE_COMPUTE_BIT;
        const auto shader = reinterpret_cast<VkShaderEXT>(program);
        context.shader_objects.bind(command_buffer, 1, &stage, &shader);
        return;
    }
    vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, program);
}

// Runs under mutex_, which pipeline() holds. The layout is found by a linear search over the
// cached layouts to recover its set layout and push size. A layout the store did not make returns
// null, and the caller then builds an ordinary pipeline.
VkPipeline PipelineStore::shader_program(VulkanContext& context, VkPipelineLayout layout,
                                         const std::vector<std::uint32_t>& words, const char* entry_point,
                                         const std::string& row, const VkSpecializationInfo* specialization,
                                         const std::vector<std::uint8_t>& constants) {
    const auto kept = std::find_if(layouts_.begin(), layouts_.end(),
                                   [layout](const auto& entry) { return entry.second.pipeline_layout == layout; });
    if (kept == layouts_.end()) return VK_NULL_HANDLE;
    const ShaderObjects& device = context.shader_objects;
    // The push range size is the third element of the shape key; it is used only when it is
    // nonzero.
    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, std::get<2>(kept->first)};
    VkShaderCreateInfoEXT info{VK_STRUCTURE_TYPE_SHADER_CREATE_INFO_EXT};
    info.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.pName = entry_point;
    info.setLayoutCount = 1;
    info.pSetLayouts = &kept->second.set_layout;
    info.pushConstantRangeCount = push.size > 0 ? 1 : 0;
    info.pPushConstantRanges = push.size > 0 ? &push : nullptr;
    info.pSpecializationInfo = specialization;
    const std::string folder = shader_binary_folder();
    const std::filesystem::path path =
        folder.empty() ? std::filesystem::path() : binary_path(folder, device, kept->first, words, entry_point, constants);
    VkShaderEXT shader = VK_NULL_HANDLE;
    if (!folder.empty()) {
        // A binary of another driver build, or damaged, is refused by the driver: the SPIR-V then serves.
        const std::vector<std::uint8_t> stored = read_binary(path);
        if (!stored.empty()) {
            info.codeType = VK_SHADER_CODE_TYPE_BINARY_EXT;
            info.codeSize = stored.size();
            info.pCode = stored.data();
            if (device.create(context.device, 1, &info, nullptr, &shader) != VK_SUCCESS) shader = VK_NULL_HANDLE;
        }
    }
    // Reached when there is no folder, no stored file, or the stored binary was refused. After
    // creation the binary is queried twice, first for its size and then for its bytes, and written
    // to disk for later runs.
    if (shader == VK_NULL_HANDLE) {
        info.codeType = VK_SHADER_CODE_TYPE_SPIRV_EXT;
        info.codeSize = words.size() * sizeof(std::uint32_t);
        info.pCode = words.data();
        check_vk(device.create(context.device, 1, &info, nullptr, &shader),
                 pipeline_label("vkCreateShadersEXT", row).c_str());
        std::size_t size = 0;
        if (!folder.empty() && device.binary(context.device, shader, &size, nullptr) == VK_SUCCESS && size > 0) {
            std::vector<std::uint8_t> bytes(size);
            if (device.binary(context.device, shader, &size, bytes.data()) == VK_SUCCESS) {
                bytes.resize(size);
                store_binary(path, bytes, this);
            }
        }
    }
    // Kept so release() can destroy shader objects through the same device function that created
    // them.
    destroy_shader_ = device.destroy;
    shaders_.insert(handle_bits(shader));
    return reinterpret_cast<VkPipeline>(shader);
}

// Locked for the whole call. Bindings follow the shared scheme: with an acceleration structure and
// 3 buffers, binding 0 is the structure and bindings 1 to 3 are storage buffers; without one, the
// storage buffers start at 0.
ComputePipeline PipelineStore::layout(VulkanContext& context, const PipelineLayoutShape& shape,
                                      const std::string& row) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto key = std::make_tuple(shape.acceleration_structure, shape.storage_buffers, shape.push_constant_bytes);
    if (const auto found = layouts_.find(key); found != layouts_.end()) return found->second;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    const std::uint32_t first_storage = shape.acceleration_structure ? 1 : 0;
    if (shape.acceleration_structure) {
        bindings.push_back({0, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
    }
    for (std::uint32_t i = 0; i < shape.storage_buffers; ++i) {
        bindings.push_back(
            {first_storage + i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr});
    }
    ComputePipeline out;
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = static_cast<std::uint32_t>(bindings.size());
    set_info.pBindings = bindings.data();
    check_vk(vkCreateDescriptorSetLayout(context.device, &set_info, nullptr, &out.set_layout),
             pipeline_label("vkCreateDescriptorSetLayout", row).c_str());
    VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, shape.push_constant_bytes};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &out.set_layout;
    if (shape.push_constant_bytes > 0) {
        layout_info.pushConstantRangeCount = 1;
        layout_info.pPushConstantRanges = &push;
    }
    // The set layout is destroyed before check_vk reports the failure, so a failed call leaves
    // nothing behind.
    const VkResult result = vkCreatePipelineLayout(context.device, &layout_info, nullptr, &out.pipeline_layout);
    if (result != VK_SUCCESS) {
        vkDestroyDescriptorSetLayout(context.device, out.set_layout, nullptr);
        check_vk(result, pipeline_label("vkCreatePipelineLayout", row).c_str());
    }
    // Recording both handles keeps destroy_pipeline from freeing layouts that other rows share.
    handles_.insert({handle_bits(out.set_layout), handle_bits(out.pipeline_layout)});
    layouts_.emplace(key, out);
    return out;
}

VkPipeline PipelineStore::pipeline(VulkanContext& context, VkPipelineLayout layout,
                                   const std::vector<std::uint32_t>& words, const char* entry_point,
                                   const std::string& row, const VkSpecializationInfo* specialization) {
    // The specialization is flattened into the key: each map entry becomes three 64-bit words,
    // followed by the data bytes. Programs that differ only in constants therefore get separate
    // cache entries and separate binary files.
    std::vector<std::uint8_t> constants;
    const auto add = [&constants](const void* bytes, std::size_t size) {
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        constants.insert(constants.end(), first, first + size);
    };
    if (specialization != nullptr) {
        for (std::uint32_t i = 0; i < specialization->mapEntryCount; ++i) {
            const VkSpecializationMapEntry& entry = specialization->pMapEntries[i];
            const std::uint64_t fields[3] = {entry.constantID, entry.offset, entry.size};
            add(fields, sizeof(fields));
        }
        add(specialization->pData, specialization->dataSize);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // Each distinct SPIR-V word vector gets a small id in order of first sight, the first 0 and
    // the next 1, and the key holds that id instead of the words.
    const std::size_t module_id = modules_.try_emplace(words, modules_.size()).first->second;
    auto key = std::make_tuple(layout, module_id, std::string(entry_point), std::move(constants));
    if (const auto found = pipelines_.find(key); found != pipelines_.end()) return found->second;
    // A null result means the layout is not one the store made, so the code falls through to an
    // ordinary compute pipeline.
    if (context.shader_objects.enabled) {
        if (const VkPipeline program = shader_program(context, layout, words, entry_point, row, specialization,
                                                      std::get<3>(key));
            program != VK_NULL_HANDLE) {
            handles_.insert(handle_bits(program));
            pipelines_.emplace(std::move(key), program);
            return program;
        }
    }
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module_info.codeSize = words.size() * sizeof(std::uint32_t);
    module_info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    check_vk(vkCreateShaderModule(context.device, &module_info, nullptr, &module),
             pipeline_label("vkCreateShaderModule", row).c_str());
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = entry_point;
    info.stage.pSpecializationInfo = specialization;
    info.layout = layout;
    info.basePipelineIndex = -1;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VkResult result = vkCreateComputePipelines(context.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    // The module is needed only during creation, so it is destroyed before the result is checked.
    vkDestroyShaderModule(context.device, module, nullptr);
    check_vk(result, pipeline_label("vkCreateComputePipelines", row).c_str());
    handles_.insert(handle_bits(pipeline));
    pipelines_.emplace(std::move(key), pipeline);
    return pipeline;
}

bool PipelineStore::holds(std::uint64_t handle) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return handles_.count(handle) > 0;
}

bool PipelineStore::holds_shader(std::uint64_t handle) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return shaders_.count(handle) > 0;
}

// Frees every cached program, choosing the destroy call by whether it is a shader object, then
// frees every layout. All handles the store has returned are invalid afterwards.
void PipelineStore::release(VkDevice device) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, pipeline] : pipelines_) {
        if (shaders_.count(handle_bits(pipeline)) > 0) {
            destroy_shader_(device, reinterpret_cast<VkShaderEXT>(pipeline), nullptr);
        } else {
            vkDestroyPipeline(device, pipeline, nullptr);
        }
    }
    shaders_.clear();
    for (const auto& [key, row] : layouts_) {
        vkDestroyPipelineLayout(device, row.pipeline_layout, nullptr);
        vkDestroyDescriptorSetLayout(device, row.set_layout, nullptr);
    }
    pipelines_.clear();
    layouts_.clear();
    modules_.clear();
    handles_.clear();
}

void create_pipeline_layout(VulkanContext& context, const PipelineLayoutShape& shape, const std::string& row,
                            ComputePipeline& out) {
    // Copies only the two layout handles; out.pipeline is left as it was.
    const ComputePipeline kept = context.pipelines().layout(context, shape, row);
    out.set_layout = kept.set_layout;
    out.pipeline_layout = kept.pipeline_layout;
}

VkPipeline create_compute_pipeline(VulkanContext& context, VkPipelineLayout layout, const std::string& path,
                                   const char* entry_point, const std::string& row,
                                   const VkSpecializationInfo* specialization) {
    return context.pipelines().pipeline(context, layout, read_spirv(path), entry_point, row, specialization);
}

ComputePipeline create_pipeline_row(VulkanContext& context, const PipelineLayoutShape& shape, const std::string& path,
                                    const std::string& row) {
    ComputePipeline created;
    create_pipeline_layout(context, shape, row, created);
    // The entry point is "main" and there is no specialization.
    created.pipeline = create_compute_pipeline(context, created.pipeline_layout, path, "main", row);
    return created;
}

// Handles owned by the store are only forgotten, while others are destroyed. The row is always
// reset to null handles.
void destroy_pipeline(VulkanContext& context, ComputePipeline& row) {
    destroy_pipeline(context, row.pipeline);
    const PipelineStore& store = context.pipelines();
    if (row.pipeline_layout != VK_NULL_HANDLE && !store.holds(handle_bits(row.pipeline_layout))) {
        vkDestroyPipelineLayout(context.device, row.pipeline_layout, nullptr);
    }
    if (row.set_layout != VK_NULL_HANDLE && !store.holds(handle_bits(row.set_layout))) {
        vkDestroyDescriptorSetLayout(context.device, row.set_layout, nullptr);
    }
    row = ComputePipeline{};
}

void destroy_pipeline(VulkanContext& context, VkPipeline& pipeline) {
    if (pipeline != VK_NULL_HANDLE && !context.pipelines().holds(handle_bits(pipeline))) {
        vkDestroyPipeline(context.device, pipeline, nullptr);
    }
    pipeline = VK_NULL_HANDLE;
}

void replace_pipeline(VulkanContext& context, ComputePipeline& slot, const ComputePipeline& created) {
    destroy_pipeline(context, slot);
    slot = created;
}

// The pool holds exactly one set: one acceleration structure when the shape has one, plus the
// shape's storage-buffer descriptors.
CallDescriptorPool::CallDescriptorPool(VulkanContext& context, const PipelineLayoutShape& shape,
                                       const std::string& row)
    : context_(context) {
    std::vector<VkDescriptorPoolSize> sizes;
    if (shape.acceleration_structure) sizes.push_back({VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1});
    sizes.push_back({VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, shape.storage_buffers});
    VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    info.maxSets = 1;
    info.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
    info.pPoolSizes = sizes.data();
    check_vk(vkCreateDescriptorPool(context.device, &info, nullptr, &pool_),
             pipeline_label("vkCreateDescriptorPool", row).c_str());
}

CallDescriptorPool::~CallDescriptorPool() {
    if (pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(context_.device, pool_, nullptr);
}

// Allocates the pool's single set for the given layout.
VkDescriptorSet CallDescriptorPool::allocate(VkDescriptorSetLayout layout, const std::string& row) {
    VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    info.descriptorPool = pool_;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    check_vk(vkAllocateDescriptorSets(context_.device, &info, &set),
             pipeline_label("vkAllocateDescriptorSets", row).c_str());
    return set;
}

void write_descriptor_set(VulkanContext& context, VkDescriptorSet set, const VkAccelerationStructureKHR* tlas,
                          const std::vector<VkBuffer>& storage_buffers) {
    write_descriptor_ranges(context, set, tlas, whole_buffer_ranges(storage_buffers));
}

// Each buffer is bound from offset 0 to its end.
std::vector<VkDescriptorBufferInfo> whole_buffer_ranges(const std::vector<VkBuffer>& buffers) {
    std::vector<VkDescriptorBufferInfo> ranges;
    for (const VkBuffer buffer : buffers) ranges.push_back({buffer, 0, VK_WHOLE_SIZE});
    return ranges;
}

// Bindings are numbered in a row, following the scheme in layout(). as_info and storage_ranges are
// pointed into by the writes, and both stay alive until vkUpdateDescriptorSets returns.
void write_descriptor_ranges(VulkanContext& context, VkDescriptorSet set, const VkAccelerationStructureKHR* tlas,
                             const std::vector<VkDescriptorBufferInfo>& storage_ranges) {
    std::vector<VkWriteDescriptorSet> writes;
    VkWriteDescriptorSetAccelerationStructureKHR as_info{
        VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
    std::uint32_t binding = 0;
    if (tlas != nullptr) {
        as_info.accelerationStructureCount = 1;
        as_info.pAccelerationStructures = tlas;
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.pNext = &as_info;
        write.dstSet = set;
        write.dstBinding = binding++;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
        writes.push_back(write);
    }
    for (std::size_t i = 0; i < storage_ranges.size(); ++i) {
        VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        write.dstSet = set;
        write.dstBinding = binding++;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &storage_ranges[i];
        writes.push_back(write);
    }
    vkUpdateDescriptorSets(context.device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

// Splits groups into x of at most 65535 and y rounded up. 100000 groups give {65535, 2}, which is
// 131070 groups, so shaders must bound-check against their count; zero groups give {0, 1}.
DispatchGrid dispatch_grid(std::uint64_t groups) {
    if (groups == 0) return {0, 1};
    const std::uint64_t x = groups < 65535 ? groups : 65535;
    return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>((groups + x - 1) / x)};
}

}  // namespace vora::vulkan
