// The Python functions of the turbid domain workflow, registered first in the
// module body.

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cpu/embree_scene_manager.h"
#include "optix/scene_manager.h"
#include "optix/turbid_sampling_run.h"
#include "python/module/define_module.h"
#include "python/turbid/turbid_domain_transactions.h"
#include "python/turbid/turbid_sampling_diagnostics.h"
#include "turbid/domain/turbid_candidate_generator.h"
#include "vulkan/turbid_leaf_sampling.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace vora {
namespace {

using embree::EmbreeSceneManager;

// What the domain transactions need of the CPU scene manager.
struct EmbreeTurbidDomainBackend {
    // These are static, so code templated on the backend type, such as
    // turbid_summary_dict<Backend>, can read them without an instance.
    static constexpr const char* backend_name = "embree";
    static constexpr const char* executor = "embree.cpp.turbid_domain";
    static constexpr const char* residency = "embree.cpp.host";

    // Held by reference; each bound call builds this adapter on the stack, so it never outlives
    // the scene it wraps.
    EmbreeSceneManager& scene;

    const TurbidDomainStorage& committed() const { return scene.turbid_domains(); }
    // The CPU sampler needs no context or artifact, so a plain function pointer is enough here.
    TurbidDomainSampler sampler() const { return &backend::debug_turbid_samples_embree; }
    void fail_commit_if(const char* stage) { scene.fail_turbid_commit_if(stage); }
    // The storage is moved into the scene, so the caller's storage must not be used after commit.
    void commit(TurbidDomainStorage&& storage, const std::vector<std::uint64_t>& ids) {
        scene.commit_turbid_domains(std::move(storage), ids);
    }
};

// What the domain transactions need of the Vulkan scene manager: the device
// sampler runs the caller's sampling shader.
struct VulkanTurbidDomainBackend {
    static constexpr const char* backend_name = "vulkan";
    static constexpr const char* executor = "vulkan.slang.turbid_domain";
    static constexpr const char* residency = "vulkan.buffer.device_resident";

    vulkan::VulkanContext& context;
    vulkan::VulkanSceneManager& scene;
    // Refers to the string argument of the bound call; it is valid only during that call.
    const std::string& artifact;

    const TurbidDomainStorage& committed() const { return scene.turbid_domains(); }
    TurbidDomainSampler sampler() const {
        // The context is captured by reference and the artifact by copy, so the sampler keeps its
        // own artifact path but still needs the context to be alive when it runs.
        return [&context = context, artifact = artifact](const TurbidSamplingDebugRequest& request) {
            return backend::debug_turbid_samples_vulkan(context, artifact, request);
        };
    }
    void fail_commit_if(const char* stage) { scene.fail_turbid_commit_if(stage); }
    void commit(TurbidDomainStorage&& storage, const std::vector<std::uint64_t>& ids) {
        scene.commit_turbid_domains(std::move(storage), ids);
    }
};

// What the domain transactions need of the OptiX scene manager: the device
// sampler runs the caller's sampling PTX.
struct OptixTurbidDomainBackend {
    static constexpr const char* backend_name = "optix";
    static constexpr const char* executor = "optix.cuda.turbid_domain";
    static constexpr const char* residency = "optix.cuda.device";

    OptiXContext& context;
    SceneManager& scene;
    const std::string& artifact;

    const TurbidDomainStorage& committed() const { return scene.turbid_domains(); }
    TurbidDomainSampler sampler() const {
        // Captures the same way as the Vulkan sampler: the context by reference and the artifact
        // by copy.
        return [&context = context, artifact = artifact](const TurbidSamplingDebugRequest& request) {
            return backend::debug_turbid_samples_optix(context, artifact, request);
        };
    }
    void fail_commit_if(const char* stage) { scene.fail_turbid_commit_if(stage); }
    void commit(TurbidDomainStorage&& storage, const std::vector<std::uint64_t>& ids) {
        scene.commit_turbid_domains(std::move(storage), ids);
    }
};

// Uses a local counter set one below turbid_reserved_identifier, so the edge is probed without
// touching any scene's identifiers. The first allocation is recorded as last_id. Two later
// attempts check whether overflow_error is thrown each time. reused is true when the counter ends
// at a value other than turbid_reserved_identifier.
py::dict test_turbid_domain_id_exhaustion() {
    std::atomic<std::uint64_t> counter{turbid_reserved_identifier - 1};
    const std::uint64_t last = backend::allocate_turbid_identifier(counter);
    // Returns true only when this allocation throws overflow_error; any other exception propagates
    // to Python.
    const auto exhausted = [&counter] {
        try {
            backend::allocate_turbid_identifier(counter);
            return false;
        } catch (const std::overflow_error&) {
            return true;
        }
    };
    const bool first = exhausted();
    const bool second = exhausted();
    py::dict d;
    d["last_id"] = last;
    d["first_exhausted"] = first;
    d["second_exhausted"] = second;
    d["reused"] = counter.load() != turbid_reserved_identifier;
    return d;
}

// Only the config is parsed, and any error it raises reaches the caller. The result is always the
// constant turbid_max_sample_budget, whatever the config holds.
template <typename Scene>
std::uint32_t preflight_turbid_sampling(Scene&, const py::dict& config) {
    parse_turbid_sampling_config(config);
    return turbid_max_sample_budget;
}

// Builds one row per resident buffer, in the order the diagnostics list them, plus a counters dict
// of allocation, upload, free, generation and commit counts.
py::dict residency_to_dict(const TurbidResidencyDiagnostics& diagnostics) {
    py::list rows;
    for (const TurbidResidentBufferDiagnostics& row : diagnostics.rows) {
        py::dict r;
        r["domain_id"] = row.identifier;
        r["resident_revision"] = row.resident_revision;
        r["buffer_generation_id"] = row.buffer_generation_id;
        rows.append(r);
    }
    py::dict counters;
    counters["allocation_count"] = diagnostics.allocation_count;
    counters["upload_count"] = diagnostics.upload_count;
    counters["free_count"] = diagnostics.free_count;
    counters["generation_count"] = diagnostics.generation_count;
    counters["commit_count"] = diagnostics.commit_count;
    py::dict d;
    d["domains"] = rows;
    d["counters"] = counters;
    return d;
}

template <typename Backend>
py::dict turbid_domain_revisions(const TurbidDomainStorage& storage, std::uint64_t domain_id) {
    // Reads the storage already committed on the scene; it does not sample or change anything.
    return turbid_summary_dict<Backend>(backend::summarize_turbid_domain(storage, domain_id));
}

// The residency view of one backend; `suffix` ends its name.
template <typename Scene>
void register_turbid_residency_view(py::module_& m, const std::string& suffix) {
    // For the suffix _embree this registers _debug_turbid_residency_embree.
    m.def(("_debug_turbid_residency" + suffix).c_str(),
          [](const Scene& scene) { return residency_to_dict(scene.turbid_residency_diagnostics()); });
}

// The inspection functions of one backend; `suffix` ends their names.
template <typename Backend, typename Scene>
void register_turbid_domain_inspection(py::module_& m, const std::string& suffix) {
    // All three functions take the scene as const and only read its committed turbid domains.
    m.def(("_turbid_domain_revisions" + suffix).c_str(), [](const Scene& scene, std::uint64_t domain_id) {
        return turbid_domain_revisions<Backend>(scene.turbid_domains(), domain_id);
    });
    m.def(("_debug_turbid_domain_samples" + suffix).c_str(), [](const Scene& scene, std::uint64_t domain_id) {
        // The lookup of an unknown domain_id is left to TurbidDomainStorage::resident.
        return turbid_sampling_diagnostics_to_dict(scene.turbid_domains().resident(domain_id).sampling);
    });
    m.def(("_debug_turbid_scene_relations" + suffix).c_str(),
          [](const Scene& scene) { return turbid_scene_relations_to_dict(scene.turbid_domains().relations); });
}

}  // namespace

// Each backend (Embree, OptiX, Vulkan) gets the same set of functions: preflight, a commit-failure
// setter, a residency view, batch build, single build, sample extension and the inspection
// functions. Each build or extend lambda wraps its arguments in a backend adapter that lives only
// for that call.
void register_turbid_domain_api(py::module_& m) {
    // Published as a module attribute so Python can read the same budget that preflight returns.
    m.attr("TURBID_MAX_SAMPLE_BUDGET") = turbid_max_sample_budget;
    m.def("_test_turbid_domain_id_exhaustion", &test_turbid_domain_id_exhaustion);
    m.def("_preflight_turbid_sampling_embree", &preflight_turbid_sampling<EmbreeSceneManager>, py::arg("scene"),
          py::arg("config"));
    // Embree keeps the armed stage inside its residency state, while the OptiX and Vulkan setters
    // below write turbid_commit_failure_stage directly on the scene.
    m.def("_set_turbid_commit_failure_embree", [](EmbreeSceneManager& scene, const std::string& stage) {
        scene.turbid_residency().armed_commit_failure = stage;
    });
    register_turbid_residency_view<EmbreeSceneManager>(m, "_embree");
    m.def(
        "_build_turbid_domains_embree",
        [](EmbreeSceneManager& scene, const py::sequence& descriptions, const py::object& scene_relations) {
            // The adapter holds only a reference to the scene. Nothing carries over between calls
            // except what the transaction commits into the scene.
            EmbreeTurbidDomainBackend backend{scene};
            return build_turbid_domains_transaction(backend, descriptions, scene_relations);
        },
        py::arg("scene"), py::arg("descriptions"), py::arg("scene_relations") = py::none());
    m.def(
        "_build_turbid_domain_embree",
        [](EmbreeSceneManager& scene, const py::dict& request, const py::dict& config) {
            EmbreeTurbidDomainBackend backend{scene};
            // A single request is built under its own config, while the batch form above takes
            // only descriptions and relations.
            return build_turbid_domain_transaction(backend, request, config);
        },
        py::arg("scene"), py::arg("request"), py::arg("config"));
    m.def(
        "_extend_turbid_samples_embree",
        [](EmbreeSceneManager& scene, std::uint64_t domain_id, const py::dict& config) {
            EmbreeTurbidDomainBackend backend{scene};
            // Works on the domain already committed under domain_id and uses the same adapter as
            // the build calls.
            return extend_turbid_samples_transaction(backend, domain_id, config);
        },
        py::arg("scene"), py::arg("domain_id"), py::arg("config"));
    register_turbid_domain_inspection<EmbreeTurbidDomainBackend, EmbreeSceneManager>(m, "_embree");
    m.def("_preflight_turbid_sampling_optix", &preflight_turbid_sampling<SceneManager>, py::arg("scene"),
          py::arg("config"));
    m.def("_set_turbid_commit_failure_optix",
          [](SceneManager& scene, const std::string& stage) { scene.turbid_commit_failure_stage = stage; });
    register_turbid_residency_view<SceneManager>(m, "_optix");
    // OptiX and Vulkan calls also take the context and the artifact, because their samplers run
    // that artifact on the device.
    m.def(
        "_build_turbid_domains_optix",
        [](OptiXContext& context, SceneManager& scene, const std::string& artifact, const py::sequence& descriptions,
           const py::object& scene_relations) {
            OptixTurbidDomainBackend backend{context, scene, artifact};
            return build_turbid_domains_transaction(backend, descriptions, scene_relations);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("descriptions"),
        py::arg("scene_relations") = py::none());
    m.def(
        "_build_turbid_domain_optix",
        [](OptiXContext& context, SceneManager& scene, const std::string& artifact, const py::dict& request,
           const py::dict& config) {
            // The artifact string given here is copied into each sampler the adapter creates.
            OptixTurbidDomainBackend backend{context, scene, artifact};
            return build_turbid_domain_transaction(backend, request, config);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("request"), py::arg("config"));
    m.def(
        "_extend_turbid_samples_optix",
        [](OptiXContext& context, SceneManager& scene, const std::string& artifact, std::uint64_t domain_id,
           const py::dict& config) {
            OptixTurbidDomainBackend backend{context, scene, artifact};
            return extend_turbid_samples_transaction(backend, domain_id, config);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("domain_id"), py::arg("config"));
    register_turbid_domain_inspection<OptixTurbidDomainBackend, SceneManager>(m, "_optix");
    using vulkan::VulkanContext;
    using vulkan::VulkanSceneManager;
    // Same preflight as the other backends: the Vulkan scene type only selects the overload.
    m.def("_preflight_turbid_sampling_vulkan", &preflight_turbid_sampling<vulkan::VulkanSceneManager>,
          py::arg("scene"), py::arg("config"));
    m.def("_set_turbid_commit_failure_vulkan", [](vulkan::VulkanSceneManager& scene, const std::string& stage) {
        scene.turbid_commit_failure_stage = stage;
    });
    register_turbid_residency_view<VulkanSceneManager>(m, "_vulkan");
    m.def(
        "_build_turbid_domains_vulkan",
        [](VulkanContext& context, VulkanSceneManager& scene, const std::string& artifact,
           const py::sequence& descriptions, const py::object& scene_relations) {
            // Same pattern as OptiX, with the sampler running the caller's sampling shader.
            VulkanTurbidDomainBackend backend{context, scene, artifact};
            return build_turbid_domains_transaction(backend, descriptions, scene_relations);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("descriptions"),
        py::arg("scene_relations") = py::none());
    m.def(
        "_build_turbid_domain_vulkan",
        [](VulkanContext& context, VulkanSceneManager& scene, const std::string& artifact, const py::dict& request,
           const py::dict& config) {
            VulkanTurbidDomainBackend backend{context, scene, artifact};
            return build_turbid_domain_transaction(backend, request, config);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("request"), py::arg("config"));
    m.def(
        "_extend_turbid_samples_vulkan",
        [](VulkanContext& context, VulkanSceneManager& scene, const std::string& artifact, std::uint64_t domain_id,
           const py::dict& config) {
            VulkanTurbidDomainBackend backend{context, scene, artifact};
            return extend_turbid_samples_transaction(backend, domain_id, config);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("domain_id"), py::arg("config"));
    // Registered last, so the inspection names for all three backends follow one suffix scheme:
    // _embree, _optix and _vulkan.
    register_turbid_domain_inspection<VulkanTurbidDomainBackend, VulkanSceneManager>(m, "_vulkan");
}

}  // namespace vora
