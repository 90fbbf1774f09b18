// Test hooks of the pinned turbid kernel files: the digest routine and the
// verified reader with a caller-chosen expected digest.

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "hook_registry.h"
#include "vulkan/turbid_shader_digests.h"
#include "vulkan/turbid_verified_spirv.h"

namespace py = pybind11;

namespace {

void register_vulkan_turbid_hooks(py::module_& m) {
    m.def("turbid_sha256", [](const py::bytes& data) {
        const std::string text = data;
        return vora::backend::turbid_sha256(std::vector<std::uint8_t>(text.begin(), text.end()));
    });
    m.def("read_verified_turbid_spirv", [](const std::string& path, const std::string& artifact,
                                           const std::string& digest) {
        return vora::backend::read_verified_turbid_spirv(path, artifact.c_str(), digest.c_str()).size();
    });
    py::dict pinned;
    pinned["turbid_state"] = vora::backend::turbid_state_digest;
    m.attr("turbid_pinned_digests") = pinned;
}

const bool registered = vora::testing::add_hook_registration(&register_vulkan_turbid_hooks);

}  // namespace
