/*
 * Runs one-shot leaf-area sampling diagnostics for the Embree, Vulkan and OptiX backends and
 * returns the results to Python. Each binding passes the request dict and scalar options to a
 * shared body. The body parses them into a sampling request, calls that backend's sampler, and
 * turns the result into a dict of NumPy columns. That dict is wrapped in a {"payload",
 * "_execution"} envelope built from the result's execution identity. The scene-manager parameters
 * are unnamed and never read. The registration functions expose each binding with sample_budget
 * and max_candidates defaulting to 0.
 */
#include "python/turbid/turbid_sampling_diagnostics.h"

#include <algorithm>
#include <string>

#include <pybind11/numpy.h>

#include "cpu/embree_scene_manager.h"
#include "optix/scene_manager.h"
#include "optix/turbid_sampling_run.h"
#include "python/module/execution_identity.h"
#include "python/turbid/turbid_request_dicts.h"
#include "turbid/domain/turbid_candidate_generator.h"
#include "vulkan/turbid_leaf_sampling.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace vora {
namespace {

using backend::TurbidSamplingDebugResult;
using turbid::TurbidLeafAreaSample;

// One column of the samples as a new [n, width] (or [n]) array.
template <typename T, typename Read>
py::array sample_column(const std::vector<TurbidLeafAreaSample>& samples, py::ssize_t width, Read read) {
    // A width of 0 makes a one-dimensional array of n entries, and any other width makes an [n,
    // width] array. The stride is max(width, 1), so row i starts at out + i * stride. For width 3,
    // sample 2 is written to elements 6 to 8. The read callback must write exactly stride values,
    // because the new array is contiguous and rows sit back to back.
    const py::ssize_t n = static_cast<py::ssize_t>(samples.size());
    py::array_t<T> array = width == 0 ? py::array_t<T>({n}) : py::array_t<T>({n, width});
    T* out = array.mutable_data();
    const py::ssize_t stride = std::max<py::ssize_t>(width, 1);
    for (py::ssize_t i = 0; i < n; ++i) {
        read(samples[static_cast<std::size_t>(i)], out + i * stride);
    }
    return array;
}

// Copies the vector into a new one-dimensional array of the same length. An empty vector gives a
// zero-length array.
template <typename T>
py::array vector_copy(const std::vector<T>& values) {
    py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// One-shot sampling on a backend: parse, sample, wrap; nothing is stored.
template <typename Sampler>
py::dict debug_turbid_samples_body(const py::dict& request, const std::string& quality, std::uint64_t seed,
                                   std::uint32_t sample_budget, std::uint64_t max_candidates, Sampler&& sampler) {
    // The parsed request is a local that lives until the body returns, so the sampler reads
    // parsed.request while it is still intact.
    ParsedTurbidSamplingRequest parsed;
    parse_turbid_sampling_request(parsed, request, quality, seed, sample_budget, max_candidates);
    const TurbidSamplingDebugResult result = sampler(parsed.request);
    // The diagnostics dict is built first and then wrapped with the identity the backend reported
    // in its result.
    return wrap_turbid_sampling_envelope(turbid_sampling_diagnostics_to_dict(result), result.identity);
}

py::dict debug_turbid_samples_embree_binding(embree::EmbreeSceneManager&, const py::dict& request,
                                             const std::string& quality, std::uint64_t seed,
                                             std::uint32_t sample_budget, std::uint64_t max_candidates) {
    // The Embree sampler takes only the request, so its function is passed directly and the scene
    // argument goes unused.
    return debug_turbid_samples_body(request, quality, seed, sample_budget, max_candidates,
                                     &backend::debug_turbid_samples_embree);
}

py::dict debug_turbid_samples_vulkan_binding(vulkan::VulkanContext& context, vulkan::VulkanSceneManager&,
                                             const std::string& shader_path, const py::dict& request,
                                             const std::string& quality, std::uint64_t seed,
                                             std::uint32_t sample_budget, std::uint64_t max_candidates) {
    // The lambda captures context and shader_path by reference. This holds because the body calls
    // it before the binding returns.
    return debug_turbid_samples_body(request, quality, seed, sample_budget, max_candidates,
                                     [&](const TurbidSamplingDebugRequest& view) {
                                         return backend::debug_turbid_samples_vulkan(context, shader_path, view);
                                     });
}

py::dict debug_turbid_samples_optix_binding(OptiXContext& context, SceneManager&, const std::string& ptx_path,
                                            const py::dict& request, const std::string& quality, std::uint64_t seed,
                                            std::uint32_t sample_budget, std::uint64_t max_candidates) {
    return debug_turbid_samples_body(request, quality, seed, sample_budget, max_candidates,
                                     [&](const TurbidSamplingDebugRequest& view) {
                                         return backend::debug_turbid_samples_optix(context, ptx_path, view);
                                     });
}

}  // namespace

// Each per-sample column has one row per entry of result.samples, in the same order. Identifiers
// and weight are 1-D, position and normal are [n, 3], and property_ids is [n, 4]. owner_offsets
// and candidates_tested are copied as flat arrays with their own lengths.
py::dict turbid_sampling_diagnostics_to_dict(const TurbidSamplingDebugResult& result) {
    const auto& s = result.samples;
    py::dict d;
    d["semantics"] = "scientific_leaf_area_integration_point";
    d["domain_revision"] = result.domain_revision;
    d["geometry_revision"] = result.geometry_revision;
    d["sampling_revision"] = result.sampling_revision;
    d["sample_id"] = sample_column<std::uint64_t>(s, 0, [](const auto& x, auto* o) { *o = x.sample_id; });
    d["position"] = sample_column<float>(s, 3, [](const auto& x, auto* o) { std::copy_n(x.position, 3, o); });
    d["normal"] = sample_column<float>(s, 3, [](const auto& x, auto* o) { std::copy_n(x.normal, 3, o); });
    d["weight"] = sample_column<float>(s, 0, [](const auto& x, auto* o) { *o = x.weight; });
    d["instance_id"] = sample_column<std::uint64_t>(s, 0, [](const auto& x, auto* o) { *o = x.instance_id; });
    d["component_id"] = sample_column<std::uint64_t>(s, 0, [](const auto& x, auto* o) { *o = x.component_id; });
    d["medium_id"] = sample_column<std::uint64_t>(s, 0, [](const auto& x, auto* o) { *o = x.medium_id; });
    d["property_ids"] =
        sample_column<std::uint64_t>(s, 4, [](const auto& x, auto* o) { std::copy_n(x.property_ids, 4, o); });
    d["owner_offsets"] = vector_copy(result.owner_offsets);
    d["candidates_tested"] = vector_copy(result.candidates_tested);
    return d;
}

py::dict wrap_turbid_sampling_envelope(py::dict diagnostics,
                                       const TurbidSamplingDebugResult::PrivateExecutionIdentity& identity) {
    // The identity stores the backend as an integer, which is cast to NativeBackend to look up its
    // name.
    const char* backend_name = native_backend_name(static_cast<NativeBackend>(identity.backend));
    py::dict execution;
    execution["backend"] = backend_name;
    execution["workflow"] = "_turbid_sampling_debug";
    execution["executor"] = py::str(identity.executor);
    execution["native"] = identity.native;
    py::dict envelope;
    // diagnostics is taken by value, so moving it into the envelope leaves the caller's dict
    // untouched.
    envelope["payload"] = std::move(diagnostics);
    envelope["_execution"] = std::move(execution);
    return envelope;
}

void register_turbid_sampling_cpu_functions(py::module_& m) {
    // The scene comes first as a positional argument. Omitting sample_budget or max_candidates
    // passes 0 to the request parser.
    m.def("_debug_turbid_samples_embree", &debug_turbid_samples_embree_binding, py::arg("scene"),
          py::arg("request"), py::arg("quality"), py::arg("seed"), py::arg("sample_budget") = 0,
          py::arg("max_candidates") = 0);
}

void register_turbid_sampling_vulkan_functions(py::module_& m) {
    m.def("_debug_turbid_samples_vulkan", &debug_turbid_samples_vulkan_binding, py::arg("context"),
          py::arg("scene"), py::arg("shader_path"), py::arg("request"), py::arg("quality"), py::arg("seed"),
          py::arg("sample_budget") = 0, py::arg("max_candidates") = 0);
}

void register_turbid_sampling_optix_functions(py::module_& m) {
    m.def("_debug_turbid_samples_optix", &debug_turbid_samples_optix_binding, py::arg("context"), py::arg("scene"),
          py::arg("ptx_path"), py::arg("request"), py::arg("quality"), py::arg("seed"), py::arg("sample_budget") = 0,
          py::arg("max_candidates") = 0);
}

}  // namespace vora
