// Test hooks of the Vulkan photon tallies (fixed-point decoding), the lidar
// footprint shared by the lidar backends, the Vulkan longwave exchange step and
// the energy-balance transport with device-resident outputs.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "hook_registry.h"
#include "cpu/lidar_setup.h"
#include "vulkan/fixed_point.h"
#include "vulkan/longwave_exchange.h"
#include "vulkan/vulkan_buffer.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace {

// Exposes Vulkan helpers to Python tests: fixed-point tally decoding, a longwave exchange solve, a
// lidar beam sample count, and a single-band energy balance whose outputs stay on the device.
// read_floats submits a host-read barrier and waits for it before downloading, so device writes
// are visible to the copy. energy_balance_resident optionally uploads thermal state into device
// buffers, runs the transport into resident buffers, and reads each one back through read_floats.
// All hooks are registered during static initialization.
std::vector<float> read_floats(vora::vulkan::VulkanContext& context, const vora::vulkan::Buffer& buffer,
                               std::size_t count) {
    context.immediate_submit([](VkCommandBuffer cb) { vora::vulkan::record_host_read_barrier(cb); });
    std::vector<float> values(count);
    // Reads count floats starting at offset 0 of the buffer.
    buffer.download(values.data(), count * sizeof(float), 0);
    return values;
}

// One single-band transport whose outputs stay on the device, read back from
// the returned buffers; thermal state from device buffers when given.
py::dict energy_balance_resident(vora::vulkan::VulkanSceneManager& scene, std::int32_t band_type,
                                 std::int32_t n_samples, float sun, float sky, bool two_sided,
                                 bool upload_thermal_state, std::optional<std::vector<float>> temperatures,
                                 std::optional<std::vector<float>> emissivities) {
    using vora::vulkan::Buffer;
    vora::vulkan::VulkanContext& context = scene.context();
    // Allocates 4 bytes per float and uploads the values directly into the new buffer.
    const auto device_copy = [&context](const std::vector<float>& values) {
        auto buffer = vora::vulkan::make_device_buffer(context, 4 * values.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                       vora::vulkan::device_local_host_memory);
        buffer->upload(values.data(), 4 * values.size(), 0);
        return buffer;
    };
    std::unique_ptr<Buffer> resident_temperatures;
    std::unique_ptr<Buffer> resident_emissivities;
    // Only uploaded when both are given; passing just one leaves both pointers null.
    if (temperatures && emissivities) {
        resident_temperatures = device_copy(*temperatures);
        resident_emissivities = device_copy(*emissivities);
    }
    vora::vulkan::VulkanSceneManager::ResidentEnergyBalanceBuffers resident;
    const std::vector<float> none;
    // Passing the resident struct asks the transport to keep its outputs on the device, so the
    // host vectors it returns are expected to be empty.
    const auto [top, bottom] = scene.run_energy_balance_gpu_impl(
        band_type, n_samples, 1, 1, {sun}, {sky}, none, 0.0f, 0.0f, 1.0f, two_sided, none, none, none, none, nullptr,
        &resident, upload_thermal_state, resident_temperatures.get(), resident_emissivities.get());
    if (!top.empty() || !bottom.empty()) throw std::runtime_error("resident transport returned host values");
    // Each resident output holds one float per scene primitive.
    const auto n = static_cast<std::size_t>(scene.n_primitives());
    py::dict d;
    d["top"] = read_floats(context, *resident.top, n);
    d["bottom"] = read_floats(context, *resident.bottom, n);
    d["temperatures"] = read_floats(context, *resident.temperatures, n);
    d["emissivities"] = read_floats(context, *resident.emissivities, n);
    // True only when the caller supplied buffers and the transport bound those exact buffers.
    d["bound_given_buffers"] =
        resident_temperatures != nullptr && resident.temperatures == resident_temperatures.get() &&
        resident.emissivities == resident_emissivities.get();
    return d;
}

void register_vulkan_flux_hooks(py::module_& m) {
    m.def(
        "vulkan_decode_fixed_point",
        [](const std::vector<std::uint32_t>& words, double unit) {
            // Each counter spans two 32-bit words, so the counter count is half the word count.
            if (words.size() % 2 != 0) throw py::value_error("two words per counter");
            return vora::vulkan::decode_fixed_point(words.data(), words.size() / 2, unit);
        },
        py::arg("words"), py::arg("unit") = 0x1p-32);
    m.def("vulkan_solve_longwave",
          [](vora::vulkan::VulkanSceneManager& scene, const std::vector<float>& temperatures,
             const std::vector<float>& emissivity, const std::vector<float>& sidedness, std::int32_t n_samples,
             float sky_lw_radiance) {
              // The exchange is rebuilt for each call from the scene and the given emissivity and
              // sidedness.
              const vora::vulkan::LongwaveExchange exchange{scene, n_samples, sky_lw_radiance, emissivity, sidedness};
              const vora::vulkan::AbsorbedLongwave out = vora::vulkan::solve_longwave(exchange, temperatures);
              py::dict d;
              d["top"] = out.top;
              d["bottom"] = out.bottom;
              d["total"] = out.total;
              return d;
          });
    m.def("vulkan_energy_balance_resident", &energy_balance_resident, py::arg("scene"), py::arg("band_type"),
          py::arg("n_samples"), py::arg("sun"), py::arg("sky"), py::arg("two_sided"),
          py::arg("upload_thermal_state") = true, py::arg("temperatures") = py::none(),
          py::arg("emissivities") = py::none());
    // Reports only how many samples the beam has for k, not the samples themselves.
    m.def("lidar_beam_sample_count", [](std::int32_t k) { return vora::embree::make_beam_samples(k).size(); });
}

const bool registered = vora::testing::add_hook_registration(&register_vulkan_flux_hooks);

}  // namespace
