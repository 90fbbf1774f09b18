/*
 * Exposes the host weighted reduction to Python as a test hook under the embree backend label. The
 * result dictionary holds the five moments and fixed backend, workflow, executor and native tags.
 */
#include <string_view>
#include <vector>

#include <pybind11/stl.h>

#include "cpu/embree_scene_manager.h"
#include "module/define_module.h"
#include "turbid/state/turbid_state_reduction.h"

namespace py = pybind11;

namespace vora {
namespace {

struct WeightedReductionBackend {
    std::string_view name;
    std::string_view executor;
};

// Fixed labels that identify this path in each result dictionary.
constexpr WeightedReductionBackend embree_weighted_reduction{"embree", "embree.cpp.turbid_state_weighted_test"};

// One key per moment, then the labels that mark which path produced it.
py::dict weighted_reduction_dict(const backend::TurbidMoments& moments, const WeightedReductionBackend& backend) {
    py::dict result;
    result["mean"] = moments.mean;
    result["sunlit_mean"] = moments.sunlit_mean;
    result["shaded_mean"] = moments.shaded_mean;
    result["second_moment"] = moments.second_moment;
    result["variance"] = moments.variance;
    result["backend"] = std::string(backend.name);
    result["workflow"] = "turbid_state_weighted_reduction_test";
    result["executor"] = std::string(backend.executor);
    result["native"] = true;
    return result;
}

}  // namespace

void register_turbid_state_bindings(py::module_& m) {
    // The host formula needs nothing of the manager.
    m.def("_test_turbid_weighted_reduction_embree",
          [](const embree::EmbreeSceneManager&, const std::vector<float>& values, const std::vector<float>& weights) {
              // Bad input raises std::invalid_argument from check_weighted_turbid_input, which
              // pybind11 turns into a Python ValueError.
              return weighted_reduction_dict(backend::weighted_turbid_reduction(values, weights),
                                             embree_weighted_reduction);
          });
}

}  // namespace vora
