// Native test hooks: exposes internal helpers to the Python tests. Built only
// for testing, never shipped with the extension.

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/module/execution_identity.h"
#include "hook_registry.h"
#include "process/request_checks.h"
#include "python/module/numpy_helpers.h"
#include "python/module/progress.h"
#include "python/process/physiology_element_span.h"
#include "turbid/domain/turbid_contract.h"

namespace py = pybind11;
using namespace vora;


namespace {

// Casts the raw integers straight to the backend and workflow enums without a range check, so a
// test can build an identity from any value; the executor bytes are taken as a std::string.
NativeExecutionIdentity identity_of(int backend, int workflow, const py::bytes& executor, bool native) {
    return NativeExecutionIdentity{static_cast<NativeBackend>(backend), static_cast<NativeWorkflow>(workflow),
                                   std::string(executor), native};
}

// Returns one (name, value) row per executor constant, in table order, so Python can compare each
// constant with the string it expects.
py::list executor_table() {
    namespace e = executors;
    const std::pair<const char*, std::string_view> table[] = {
        {"embree_optical_backward", e::embree_optical_backward},
        {"vulkan_optical_backward", e::vulkan_optical_backward},
        {"optix_optical_backward", e::optix_optical_backward},
        {"embree_optical_forward", e::embree_optical_forward},
        {"vulkan_optical_forward", e::vulkan_optical_forward},
        {"optix_optical_forward", e::optix_optical_forward},
        {"embree_optical_flux", e::embree_optical_flux},
        {"vulkan_optical_flux", e::vulkan_optical_flux},
        {"optix_optical_flux", e::optix_optical_flux},
        {"embree_optical_brf", e::embree_optical_brf},
        {"vulkan_optical_brf", e::vulkan_optical_brf},
        {"optix_optical_brf", e::optix_optical_brf},
        {"embree_radiation_field_process", e::embree_radiation_field_process},
        {"vulkan_radiation_field_process", e::vulkan_radiation_field_process},
        {"optix_radiation_field_process", e::optix_radiation_field_process},
        {"embree_turbid_leaf_rrt", e::embree_turbid_leaf_rrt},
        {"vulkan_turbid_leaf_rrt", e::vulkan_turbid_leaf_rrt},
        {"optix_turbid_leaf_rrt", e::optix_turbid_leaf_rrt},
        {"embree_physiology_solver", e::embree_physiology_solver},
        {"vulkan_physiology_solver", e::vulkan_physiology_solver},
        {"optix_physiology_solver", e::optix_physiology_solver},
        {"embree_photosynthesis_process_static", e::embree_photosynthesis_process_static},
        {"vulkan_photosynthesis_process_static", e::vulkan_photosynthesis_process_static},
        {"optix_photosynthesis_process_static", e::optix_photosynthesis_process_static},
        {"embree_photosynthesis_process_dynamic", e::embree_photosynthesis_process_dynamic},
        {"vulkan_photosynthesis_process_dynamic", e::vulkan_photosynthesis_process_dynamic},
        {"optix_photosynthesis_process_dynamic", e::optix_photosynthesis_process_dynamic},
        {"embree_energy_balance_process", e::embree_energy_balance_process},
        {"vulkan_energy_balance_process", e::vulkan_energy_balance_process},
        {"optix_energy_balance_process", e::optix_energy_balance_process},
        {"embree_sif_process_finalization", e::embree_sif_process_finalization},
        {"vulkan_sif_process_finalization", e::vulkan_sif_process_finalization},
        {"optix_sif_process_finalization", e::optix_sif_process_finalization},
        {"embree_sif_source_assembly", e::embree_sif_source_assembly},
        {"vulkan_sif_source_assembly", e::vulkan_sif_source_assembly},
        {"optix_sif_source_assembly", e::optix_sif_source_assembly},
        {"embree_lidar_point_cloud", e::embree_lidar_point_cloud},
        {"vulkan_lidar_point_cloud", e::vulkan_lidar_point_cloud},
        {"optix_lidar_point_cloud", e::optix_lidar_point_cloud},
        {"embree_lidar_waveform", e::embree_lidar_waveform},
        {"vulkan_lidar_waveform", e::vulkan_lidar_waveform},
        {"optix_lidar_waveform", e::optix_lidar_waveform},
    };
    py::list rows;
    // Each string_view value is turned into a std::string before it goes into the tuple.
    for (const auto& [name, value] : table) {
        rows.append(py::make_tuple(name, std::string(value)));
    }
    return rows;
}

// Reports n times through the bridge of the given family, from this thread or
// from one worker thread with the interpreter lock released.
void report_progress(py::object progress, const std::string& family, int reports, bool from_worker) {
    // Any family other than "direct" selects the lock-taking bridge, so an unknown family name is
    // not rejected.
    ProgressCallback callback = family == "direct" ? direct_progress_bridge(progress)
                                                   : lock_taking_progress_bridge(progress);
    // An empty callback means the bridge gave nothing to call, and then nothing is reported.
    if (!callback) {
        return;
    }
    // Reports run from 1 to reports inclusive, with a third value of half the step: reports = 3
    // gives (1, 3, 0.5), (2, 3, 1.0), (3, 3, 1.5). Zero or a negative count reports nothing.
    auto run = [&] {
        for (int i = 1; i <= reports; ++i) {
            callback(i, reports, 0.5f * static_cast<float>(i));
        }
    };
    if (!from_worker) {
        run();
        return;
    }
    // An exception cannot leave the worker thread by itself, so it is captured there and rethrown
    // here after the join, once the interpreter lock is held again.
    std::exception_ptr failure;
    {
        // The lock is released before this thread blocks in join; a bridge that acquires the lock
        // from the worker could otherwise never get it.
        py::gil_scoped_release release;
        std::thread worker([&] {
            try {
                run();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        // The join stays inside the release scope, so the lock is taken back only after the worker
        // has finished.
        worker.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// A missing array gives an empty vector. A given array is copied from its raw buffer, data()
// through data() + size().
std::vector<std::uint64_t> offsets_of(const std::optional<py::array_t<std::uint64_t>>& offsets) {
    if (!offsets) {
        return {};
    }
    return std::vector<std::uint64_t>(offsets->data(), offsets->data() + offsets->size());
}

}  // namespace


namespace vora::testing {

namespace {
// The function-local static is built on first use. Other translation units call
// add_hook_registration during their own static initialization, possibly before this file's
// namespace-scope objects would exist.
std::vector<HookRegistration>& registrations() {
    static std::vector<HookRegistration> all;
    return all;
}
}  // namespace

// Returns true so that a namespace-scope bool can be initialized with the call, which runs the
// registration at static initialization. Duplicates are appended again, not filtered.
bool add_hook_registration(HookRegistration registration) {
    registrations().push_back(registration);
    return true;
}

// Runs every stored registration against the module, in the order they were added. Across
// translation units that order is not specified.
void register_all_hooks(py::module_& m) {
    for (const HookRegistration registration : registrations()) {
        registration(m);
    }
}

}  // namespace vora::testing

// The module name given here is the name Python imports.
PYBIND11_MODULE(_vora_testing, m) {
    // Execution identity.
    m.def("identity_to_dict", [](int backend, int workflow, py::bytes executor, bool native) {
        return execution_identity_to_dict(identity_of(backend, workflow, executor, native));
    });
    m.def("wrap_envelope", [](py::object payload, int backend, int workflow, py::bytes executor, bool native) {
        return wrap_execution_envelope(payload, identity_of(backend, workflow, executor, native));
    });
    m.def("executor_table", &executor_table);

    // Shared request checks.
    m.def("checked_product", [](const std::vector<std::uint64_t>& sizes, const std::string& name) {
        // The span views the converted vector, which lives for the whole call.
        return checked_product(std::span<const std::uint64_t>(sizes), name);
    });
    m.def("check_native_index", [](std::uint64_t count, const std::string& name) { check_native_index(count, name); });
    // The size passed is the element count over all dimensions of the array.
    m.def("check_finite", [](py::array_t<float, py::array::c_style> values, const std::string& name) {
        check_finite(values.data(), static_cast<std::uint64_t>(values.size()), name);
    });
    m.def("check_finite_value", [](float value, const std::string& name) { check_finite_value(value, name); });
    m.def("check_buffer_length", [](bool null_data, std::uint64_t count, std::uint64_t expected,
                                    const std::string& name) {
        // The test chooses only whether the pointer is null. A non-null call always points at this
        // single static float, whatever count says.
        static const float storage = 0.0f;
        check_buffer_length(null_data ? nullptr : &storage, count, expected, name);
    });
    m.def("check_turbid_buffer_length", [](bool null_data, std::uint64_t count, std::uint64_t expected,
                                           const std::string& name) {
        static const float storage = 0.0f;
        check_turbid_buffer_length(null_data ? nullptr : &storage, count, expected, name);
    });
    m.def("check_non_zero", [](std::uint64_t value, const std::string& name) { check_non_zero(value, name); });
    m.def("check_span_offsets", [](std::optional<py::array_t<std::uint64_t>> offsets, std::uint64_t count,
                                   std::uint64_t expected, std::uint64_t total, const std::string& name) {
        const std::vector<std::uint64_t> values = offsets_of(offsets);
        // An absent offsets argument becomes a null pointer; otherwise the pointer is the data of
        // the copied vector.
        check_span_offsets(offsets ? values.data() : nullptr, count, expected, total, name);
    }, py::arg("offsets"), py::arg("count"), py::arg("expected"), py::arg("total"), py::arg("name"));
    // Returns whether the span's pointer is the array's own buffer, together with the element
    // count it reports.
    m.def("physiology_element_span", [](FloatArray array) {
        const float* data = nullptr;
        std::uint64_t count = 0;
        physiology_element_span(array, data, count);
        return py::make_tuple(data == array.data(), count);
    });

    // Turbid identifiers, revisions and hashing.
    m.def("allocate_from", [](std::uint64_t start, int calls) {
        // A local counter that starts at start, so each call begins fresh and a test can start
        // near the top of the range to reach overflow.
        std::atomic<std::uint64_t> counter{start};
        py::list outcomes;
        for (int i = 0; i < calls; ++i) {
            try {
                outcomes.append(backend::allocate_turbid_identifier(counter));
            } catch (const std::overflow_error& error) {
                outcomes.append(py::str(error.what()));
            }
        }
        return py::make_tuple(outcomes, counter.load());
    });
    // Uses the three process-wide counters, so ids continue from earlier calls in the same
    // process. The three allocations in a row use different counters, so the unspecified order in
    // which make_tuple arguments are evaluated does not change the row.
    m.def("allocate_process_identifiers", [](int calls) {
        py::list rows;
        for (int i = 0; i < calls; ++i) {
            rows.append(py::make_tuple(backend::allocate_turbid_identifier(backend::turbid_domain_identifier_counter),
                                       backend::allocate_turbid_identifier(backend::turbid_state_identifier_counter),
                                       backend::allocate_turbid_identifier(backend::turbid_field_identifier_counter)));
        }
        return rows;
    });
    // Starts a counter at 1 and returns threads * per_thread ids, grouped by thread rather than by
    // allocation order. The result shows uniqueness and coverage but not the interleaving.
    m.def("allocate_concurrently", [](int threads, int per_thread) {
        std::atomic<std::uint64_t> counter{1};
        // Each thread writes only its own inner vector. The outer vector is sized before any
        // thread starts and never resized, so no lock is needed.
        std::vector<std::vector<std::uint64_t>> seen(threads);
        {
            py::gil_scoped_release release;
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t) {
                // t is captured by value because the loop variable changes while the workers run.
                workers.emplace_back([&, t] {
                    for (int i = 0; i < per_thread; ++i) {
                        seen[t].push_back(backend::allocate_turbid_identifier(counter));
                    }
                });
            }
            // All workers are joined before the release scope ends and before seen is read.
            for (auto& worker : workers) {
                worker.join();
            }
        }
        std::vector<std::uint64_t> all;
        for (const auto& ids : seen) {
            all.insert(all.end(), ids.begin(), ids.end());
        }
        return all;
    });
    m.def("bump_turbid_revision", &backend::bump_turbid_revision);
    // The hash is seeded with start, then fed the bytes of the Python bytes object.
    m.def("fnv1a64", [](py::bytes data, std::uint64_t start) {
        backend::Fnv1a64 hash(start);
        const std::string bytes(data);
        hash.add_bytes(bytes.data(), bytes.size());
        return hash.value();
    });
    // The members are fed in the fixed order u64, u32, i32, f32, f64, u8; a different order gives
    // a different value.
    m.def("fnv1a64_members", [](std::uint64_t start, std::uint64_t u64, std::uint32_t u32, std::int32_t i32,
                                float f32, double f64, std::uint8_t u8) {
        backend::Fnv1a64 hash(start);
        hash.add(u64);
        hash.add(u32);
        hash.add(i32);
        hash.add(f32);
        hash.add(f64);
        hash.add(u8);
        return hash.value();
    });

    // NumPy helpers.
    m.def("make_float_array", [](const ArrayShape& shape, const std::vector<float>& data) {
        return make_float_array(shape, data);
    });
    m.def("make_uint64_array", [](const ArrayShape& shape, const std::vector<std::uint64_t>& data) {
        return make_uint64_array(shape, data);
    });
    m.def("float_array_from_data", [](const ArrayShape& shape, const std::vector<float>& data) {
        // Only a pointer is passed here, so the vector's length is not checked against the shape
        // at this point.
        return float_array_from_data(shape, data.data());
    });
    m.def("float_array_1d_from_data", [](const std::vector<float>& data) {
        // The vector's size is cast to py::ssize_t for the element count.
        return float_array_1d_from_data(static_cast<py::ssize_t>(data.size()), data.data());
    });
    m.def("float_vector_to_array", [](const std::vector<float>& v) { return float_vector_to_array(v); });
    m.def("uint64_vector_to_array", [](const std::vector<std::uint64_t>& v) { return uint64_vector_to_array(v); });
    m.def("uint32_vector_to_array", [](const std::vector<std::uint32_t>& v) { return uint32_vector_to_array(v); });
    m.def("uint8_vector_to_array", [](const std::vector<std::uint8_t>& v) { return uint8_vector_to_array(v); });
    m.def("rank_one_float_array", [](py::object request, const std::string& key) {
        return rank_one_float_array(request, key);
    });
    m.def("rank_one_uint8_array", [](py::object request, const std::string& key) {
        return rank_one_uint8_array(request, key);
    });

    // Progress bridges.
    m.def("report_progress", &report_progress, py::arg("progress"), py::arg("family"), py::arg("reports"),
          py::arg("from_worker") = false);

    // Comes last, so hooks registered by other files are added after every function defined above.
    vora::testing::register_all_hooks(m);
}
