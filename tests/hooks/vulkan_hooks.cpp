// Test hooks of the Vulkan backend: device ranking and queue choice on
// made-up device records, buffers and workspace growth, submission failures,
// dispatch grids and the instance-count limit.

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "hook_registry.h"
#include "vulkan/acceleration_structure.h"
#include "vulkan/compute_pipeline.h"
#include "vulkan/vulkan_buffer.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;
using namespace vora::vulkan;

namespace {

// Builds a DeviceInfo from a Python dict of made-up device fields. Every key is read with a
// lookup, so a missing key or a value of the wrong type raises into Python. Note that the keys
// "memory" and "compute" fill fields with different names.
DeviceInfo device_from(const py::dict& d) {
    DeviceInfo info;
    info.physical_index = d["physical_index"].cast<std::uint32_t>();
    info.name = d["name"].cast<std::string>();
    info.vendor_id = d["vendor_id"].cast<std::uint32_t>();
    info.device_id = d["device_id"].cast<std::uint32_t>();
    info.device_type = d["device_type"].cast<std::uint32_t>();
    info.api_version = d["api_version"].cast<std::uint32_t>();
    info.device_local_memory_bytes = d["memory"].cast<std::uint64_t>();
    info.has_compute_queue = d["compute"].cast<bool>();
    info.has_acceleration_structure = d["acceleration_structure"].cast<bool>();
    info.has_ray_query = d["ray_query"].cast<bool>();
    info.has_buffer_device_address = d["buffer_device_address"].cast<bool>();
    // The reason is computed from the fields set above, so it must come after them. A device is
    // marked compatible exactly when that reason is empty.
    info.unavailable_reason = unavailable_reason(info);
    info.compatible = info.unavailable_reason.empty();
    return info;
}

void register_vulkan_hooks(py::module_& m) {
    m.def("vulkan_unavailable_reason", [](const py::dict& d) { return device_from(d).unavailable_reason; });
    // Returns the physical indices in ranked order. stable_sort keeps the input order of devices
    // that device_rank_before treats as equal, so ties stay deterministic: two equal devices
    // listed as indices 3 then 1 come back as [3, 1].
    m.def("vulkan_rank_devices", [](const py::list& devices) {
        std::vector<DeviceInfo> infos;
        for (const py::handle d : devices) infos.push_back(device_from(d.cast<py::dict>()));
        std::stable_sort(infos.begin(), infos.end(), device_rank_before);
        std::vector<std::uint32_t> order;
        for (const DeviceInfo& info : infos) order.push_back(info.physical_index);
        return order;
    });
    // Each pair is (queueFlags, queueCount) for one family, handed to choose_compute_family in
    // list order. All other fields of VkQueueFamilyProperties are zeroed by the value
    // initialization below.
    m.def("vulkan_choose_compute_family", [](const std::vector<std::pair<std::uint32_t, std::uint32_t>>& families) {
        std::vector<VkQueueFamilyProperties> properties;
        for (const auto& [flags, count] : families) {
            VkQueueFamilyProperties p{};
            p.queueFlags = flags;
            p.queueCount = count;
            properties.push_back(p);
        }
        return choose_compute_family(properties);
    });
    // The raw int is cast to VkResult, so tests can pass any result code, including codes that
    // check_vk must reject.
    m.def("vulkan_check_vk", [](int result, const char* label) { check_vk(static_cast<VkResult>(result), label); });
    // Only the x and y extents of the grid are returned to Python.
    m.def("vulkan_dispatch_grid", [](std::uint64_t groups) {
        const DispatchGrid grid = dispatch_grid(groups);
        return py::make_tuple(grid.x, grid.y);
    });
    // Only the pointer to the caller's list reaches normal_matrix, so the list must hold every
    // float that normal_matrix reads.
    m.def("vulkan_normal_matrix", [](const std::vector<float>& transform) {
        const auto m = normal_matrix(transform.data());
        return std::vector<float>(m.begin(), m.end());
    });

    // Submissions.
    m.def("vulkan_inject_submit_failure",
          [](VulkanContext& context, int result) { context.inject_submit_failure(static_cast<VkResult>(result)); });
    // Fills `words` 32-bit words (words * 4 bytes) with `value` on the device, then reads them
    // back. The host-read barrier is recorded after the fill so that the device write is made
    // visible before download reads the memory.
    m.def("vulkan_fill_and_read", [](VulkanContext& context, std::uint32_t value, std::uint64_t words) {
        Buffer buffer(context, words * 4, staging_usage, host_coherent_memory, device_local_host_memory);
        context.immediate_submit([&](VkCommandBuffer command_buffer) {
            vkCmdFillBuffer(command_buffer, buffer.buffer, 0, words * 4, value);
            record_host_read_barrier(command_buffer);
        });
        std::vector<std::uint32_t> out(words);
        buffer.download(out.data(), words * 4, 0);
        return out;
    });

    // Buffers.
    m.def("vulkan_buffer", [](VulkanContext& context, std::uint64_t size, std::uint32_t required,
                              std::uint32_t preferred) {
        // Returns the memory property flags the buffer ended up with for the given required and
        // preferred flags. The buffer itself is released when the lambda returns.
        Buffer buffer(context, size, staging_usage, required, preferred);
        return buffer.memory_flags;
    });
    m.def("vulkan_upload_download", [](VulkanContext& context, std::uint64_t size, std::uint32_t required,
                                       const std::vector<std::uint8_t>& data, std::uint64_t offset, bool null_source,
                                       bool download) {
        // Preferred flags are 0 here, so only `required` constrains the choice of memory.
        Buffer buffer(context, size, staging_usage, required, 0);
        std::vector<std::uint8_t> out(data.size());
        // The download-only branch reads straight into the zero-filled `out`, or passes a null
        // destination when null_source is set. Both the null case and any out-of-range offset are
        // left to Buffer::download.
        if (download) {
            buffer.download(null_source ? nullptr : out.data(), out.size(), offset);
            return out;
        }
        // Uploads, then reads back the same byte range at the same offset, so the returned bytes
        // show what the upload actually stored.
        buffer.upload(null_source ? nullptr : data.data(), data.size(), offset);
        buffer.download(out.data(), out.size(), offset);
        return out;
    });
    // Passes the byte requests in order through one slot. For each request it records the
    // resulting buffer size and whether the VkBuffer handle changed, which shows whether
    // ensure_buffer_capacity replaced the buffer.
    m.def("vulkan_workspace_growth", [](VulkanContext& context, const std::vector<std::uint64_t>& requests) {
        BufferSlot slot;
        std::vector<std::pair<std::uint64_t, bool>> sizes;
        for (const std::uint64_t bytes : requests) {
            // An empty slot is tested before it is dereferenced and counts as VK_NULL_HANDLE.
            const VkBuffer before = slot ? slot->buffer : VK_NULL_HANDLE;
            Buffer& buffer = ensure_buffer_capacity(context, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, slot, bytes);
            sizes.emplace_back(buffer.size, buffer.buffer != before);
        }
        return sizes;
    });
    // Makes a shared buffer from a null source of 0 bytes. It returns that buffer's size and a
    // word that starts at 1, after a 4-byte download into it.
    m.def("vulkan_shared_uploaded_buffer_empty", [](VulkanContext& context) {
        auto buffer = make_shared_uploaded_buffer(context, staging_usage, host_coherent_memory, nullptr, 0);
        std::uint32_t word = 1;
        buffer->download(&word, 4, 0);
        return py::make_tuple(buffer->size, word);
    });
    // Exercises the move constructor. The moved-from `a` is read on purpose, to test that its
    // handle, size and context are all empty; b's size is returned next to that result.
    m.def("vulkan_moved_buffer", [](VulkanContext& context) {
        Buffer a(context, 64, staging_usage, host_coherent_memory, 0);
        Buffer b(std::move(a));
        return py::make_tuple(a.buffer == VK_NULL_HANDLE && a.size == 0 && a.context == nullptr, b.size);
    });

    // Scenes.
    m.def("vulkan_add_instances_unchecked", [](VulkanSceneManager& scene, std::int32_t mesh_id, std::uint64_t count) {
        // Only small counts get real transforms; a larger count must be
        // refused before any transform is read.
        std::vector<float> transforms(12 * std::min<std::uint64_t>(count, 1024), 0.0f);
        // Sets floats 0, 5 and 10 of each 12-float row to 1. These are the diagonal of a row-major
        // 3x4 matrix, so each supplied instance gets the identity transform. Only min(count, 1024)
        // rows exist, while `count` is passed through unchanged.
        for (std::size_t i = 0; i < transforms.size(); i += 12) transforms[i] = transforms[i + 5] = transforms[i + 10] = 1;
        return scene.add_instances_xform(mesh_id, transforms.data(), count);
    });
    m.def("vulkan_emission_mode", [](const VulkanSceneManager& scene) { return int(scene.emission_mode()); });
    m.def("vulkan_trace_capacity", [](const VulkanSceneManager& scene) { return scene.trace_capacity(); });
    m.def(
        "vulkan_create_optical_pipeline",
        [](VulkanSceneManager& scene, std::size_t variant, bool turbid, std::uint32_t emission_mode, bool tiled) {
            scene.create_optical_pipeline(variant, turbid, emission_mode, tiled);
        },
        py::arg("scene"), py::arg("variant"), py::arg("turbid"), py::arg("emission_mode") = 0,
        py::arg("tiled") = true);
    m.def("vulkan_shader_path", [](const VulkanSceneManager& scene, const std::string& name) {
        return scene.shader_path(name);
    });
    // Seconds of the fastest of `repeats` dispatches of a raw ray-query shader
    // over the rays (origin, direction rows), device work only.
    m.def("vulkan_raw_ray_query_seconds", [](VulkanSceneManager& scene, const std::string& shader,
                                             const py::array_t<float, py::array::c_style>& rays, int repeats) {
        VulkanContext& context = scene.context();
        // `rays` is read as contiguous rows of 6 floats. Each ray is packed into 8 floats: the
        // origin at 0..2 and the direction at 4..6, with slots 3 and 7 left zero. For example, ray
        // 1 puts its origin in packed[8..10] and its direction in packed[12..14].
        const std::uint64_t n = static_cast<std::uint64_t>(rays.shape(0));
        std::vector<float> packed(8 * n, 0.0f);
        for (std::uint64_t i = 0; i < n; ++i) {
            for (int k = 0; k < 3; ++k) {
                packed[8 * i + k] = rays.data()[6 * i + k];
                packed[8 * i + 4 + k] = rays.data()[6 * i + 3 + k];
            }
        }
        Buffer ray_buffer(context, packed.size() * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host_coherent_memory,
                          device_local_host_memory);
        ray_buffer.upload(packed.data(), packed.size() * 4, 0);
        // One 4-byte result slot per ray.
        Buffer out(context, n * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host_coherent_memory, device_local_host_memory);
        ComputePipeline row;
        // The same shape is used for both the layout and the descriptor pool, so the set allocated
        // below matches the layout.
        const PipelineLayoutShape shape{true, 2, 4};
        create_pipeline_layout(context, shape, "raw", row);
        row.pipeline = create_compute_pipeline(context, row.pipeline_layout, shader, "main", "raw");
        // Starts huge so that the first timing replaces it. If repeats is 0 or less, 1e30 is
        // returned.
        double best = 1e30;
        {
            // The inner block ends the pool's lifetime before destroy_pipeline runs below.
            CallDescriptorPool pool(context, shape, "raw");
            const VkDescriptorSet set = pool.allocate(row.set_layout, "raw");
            const VkAccelerationStructureKHR tlas = scene.top_level_structure();
            write_descriptor_set(context, set, &tlas, {ray_buffer.buffer, out.buffer});
            const std::uint32_t count = static_cast<std::uint32_t>(n);
            // Groups the rays 64 to a workgroup, rounding up: n = 130 gives 3 groups.
            const DispatchGrid grid = dispatch_grid((n + 63) / 64);
            for (int r = 0; r < repeats; ++r) {
                // Each repeat is timed around the whole immediate_submit call, and only the
                // minimum over all repeats is kept.
                const auto start = std::chrono::steady_clock::now();
                context.immediate_submit([&](VkCommandBuffer cb) {
                    bind_compute(context, cb, row.pipeline);
                    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, row.pipeline_layout, 0, 1, &set, 0,
                                            nullptr);
                    vkCmdPushConstants(cb, row.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &count);
                    vkCmdDispatch(cb, grid.x, grid.y, 1);
                });
                best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        }
        destroy_pipeline(context, row);
        return best;
    });
    // Returns only the size of what read_spirv loaded.
    m.def("vulkan_read_spirv", [](const std::string& path) { return read_spirv(path).size(); });
}

// Registration runs during static initialization through this initializer; the stored bool is
// never read.
const bool registered = vora::testing::add_hook_registration(&register_vulkan_hooks);

}  // namespace
