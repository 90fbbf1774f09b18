// Test hooks of the Vulkan photon tallies (fixed-point decoding) and of the
// lidar footprint shared by the lidar backends.

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "hook_registry.h"
#include "cpu/lidar_setup.h"
#include "vulkan/fixed_point.h"

namespace py = pybind11;

namespace {

void register_vulkan_flux_hooks(py::module_& m) {
    m.def("vulkan_decode_fixed_point", [](const std::vector<std::uint32_t>& words) {
        if (words.size() % 2 != 0) throw py::value_error("two words per counter");
        return vora::vulkan::decode_fixed_point(words.data(), words.size() / 2);
    });
    m.def("lidar_beam_sample_count", [](std::int32_t k) { return vora::embree::make_beam_samples(k).size(); });
}

const bool registered = vora::testing::add_hook_registration(&register_vulkan_flux_hooks);

}  // namespace
