// Test hooks of the backward renderer: renders with an explicit worker count,
// the row-pass workers with an injected failure, and the ray query counter.

#include <atomic>
#include <ctime>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "cpu/backward_renderer.h"
#include "cpu/ray_query_counter.h"
#include "cpu/row_pass_workers.h"
#include "python/simulation/optical_product_conversion.h"
#include "hook_registry.h"
#include "ray_shortcuts_arg.h"
#include "python/module/progress.h"

namespace py = pybind11;
using vora::embree::EmbreeSceneManager;

void register_backward_hooks(py::module_& m) {
    m.def(
        "render_backward",
        [](EmbreeSceneManager& scene, int spp, int max_depth, int rr_depth, int threads, py::object progress,
           py::iterable outputs, int max_output_order, const std::string& shortcuts) {
            const vora::OpticalProductRequest request = vora::parse_optical_product_request(outputs, max_output_order);
            return vora::optical_product_to_dict(
                vora::embree::render_backward(scene, spp, max_depth, rr_depth, threads,
                                              vora::bind_simulate_cpu_progress(progress), request,
                                              vora::testing::parse_ray_shortcuts(shortcuts)));
        },
        py::arg("scene"), py::arg("spp"), py::arg("max_depth") = 16, py::arg("rr_depth") = 3, py::arg("threads") = 0,
        py::arg("progress") = py::none(), py::arg("outputs") = py::make_tuple("radiance"),
        py::arg("max_output_order") = 0, py::arg("shortcuts") = "auto");

    // Runs the row-pass workers over a body that throws at (fail_pass,
    // fail_row). Returns the error text (None without one), the rows done when
    // the call returned, and the rows done a moment later: equal once every
    // worker has stopped.
    m.def(
        "run_row_passes",
        [](int workers, int passes, int rows, int fail_pass, int fail_row, py::object progress) {
            std::atomic<long> done{0};
            py::object error = py::none();
            try {
                vora::embree::run_row_passes(workers, passes, rows, vora::bind_simulate_cpu_progress(progress),
                                             [&](int, int first, int end, int row) {
                                                 for (int pass = first; pass < end; ++pass) {
                                                     if (pass == fail_pass && row == fail_row) {
                                                         throw std::runtime_error("row failed");
                                                     }
                                                     std::this_thread::sleep_for(std::chrono::microseconds(200));
                                                     done.fetch_add(1);
                                                 }
                                             });
            } catch (const std::runtime_error& failure) {
                error = py::str(failure.what());
            }
            const long at_return = done.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return py::make_tuple(error, at_return, done.load());
        },
        py::arg("workers"), py::arg("passes"), py::arg("rows"), py::arg("fail_pass") = -1, py::arg("fail_row") = -1,
        py::arg("progress") = py::none());

    // Runs the row-pass workers over a body that records, per row, the passes
    // in the order they ran and flags two workers inside one row at once;
    // a short uneven pause per call shuffles the schedule.
    m.def(
        "row_pass_order",
        [](int workers, int passes, int rows) {
            std::vector<std::vector<int>> order(static_cast<std::size_t>(rows));
            std::vector<std::atomic<int>> inside(static_cast<std::size_t>(rows));
            std::atomic<bool> overlapped{false};
            vora::embree::run_row_passes(workers, passes, rows, {}, [&](int t, int first, int end, int row) {
                if (inside[static_cast<std::size_t>(row)].fetch_add(1) != 0) {
                    overlapped = true;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(20 * ((t * 7 + row * 3 + first) % 5)));
                for (int pass = first; pass < end; ++pass) {
                    order[static_cast<std::size_t>(row)].push_back(pass);
                }
                inside[static_cast<std::size_t>(row)].fetch_sub(1);
            });
            return py::make_tuple(order, overlapped.load());
        },
        py::arg("workers"), py::arg("passes"), py::arg("rows"));

    // Runs the row-pass workers over a body that sleeps 200 us per pass and
    // reads its thread's CPU time on entry; returns the wall seconds and the
    // workers' CPU seconds up to their last unit (what they spent waiting).
    m.def(
        "row_pass_cpu_time",
        [](int workers, int passes, int rows) {
            std::vector<std::atomic<long long>> used(static_cast<std::size_t>(workers));
            const auto start = std::chrono::steady_clock::now();
            vora::embree::run_row_passes(workers, passes, rows, {}, [&](int t, int first, int end, int) {
                timespec now{};
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
                used[static_cast<std::size_t>(t)] = now.tv_sec * 1000000000LL + now.tv_nsec;
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (end - first)));
            });
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            double cpu = 0.0;
            for (const auto& nanoseconds : used) cpu += static_cast<double>(nanoseconds.load()) * 1e-9;
            return py::make_tuple(wall, cpu);
        },
        py::arg("workers"), py::arg("passes"), py::arg("rows"));

    // Queries traced by this module's renderers (the public module does not count).
    vora::embree::start_counting_ray_queries();
    m.def("ray_query_count", &vora::embree::ray_query_count);
}

namespace {
const bool registered = vora::testing::add_hook_registration(&register_backward_hooks);
}  // namespace
