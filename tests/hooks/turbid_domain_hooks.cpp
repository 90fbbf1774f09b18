// Test hooks of the turbid domain layer: the triangle pair predicates, the
// de Wit fixed-point transform, request parsing and fingerprints.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "turbid/domain/triangle_pair_predicates.h"
#include "turbid/domain/turbid_candidate_generator.h"
#include "turbid/domain/turbid_request_dicts.h"
#include "hook_registry.h"

namespace py = pybind11;
using namespace vora;
using backend::turbid_sampling_debug_detail::Triangle3;
using backend::turbid_sampling_debug_detail::TurbidSamplingFloat3;

namespace {

TurbidSamplingFloat3 point_of(const std::vector<float>& p) { return TurbidSamplingFloat3{p.at(0), p.at(1), p.at(2)}; }

Triangle3 triangle_of(const std::vector<std::vector<float>>& t) {
    return Triangle3{point_of(t.at(0)), point_of(t.at(1)), point_of(t.at(2))};
}

void register_turbid_domain_hooks(py::module_& m) {
    m.def("turbid_triangles_intersect", [](const std::vector<std::vector<float>>& a,
                                           const std::vector<std::vector<float>>& b) {
        return backend::turbid_sampling_debug_detail::triangles_intersect(triangle_of(a), triangle_of(b));
    });
    m.def("turbid_exceeds_shared_simplex", [](const std::vector<std::vector<float>>& a,
                                              const std::vector<std::vector<float>>& b,
                                              const std::vector<std::vector<float>>& shared) {
        std::array<TurbidSamplingFloat3, 2> s{};
        for (std::size_t i = 0; i < shared.size() && i < 2; ++i) {
            s[i] = point_of(shared[i]);
        }
        return backend::turbid_sampling_debug_detail::triangle_intersection_exceeds_shared_simplex(
            triangle_of(a), triangle_of(b), s, shared.size());
    });
    m.def("turbid_de_wit_inverse", [](std::uint8_t distribution, std::uint32_t r) {
        return backend::turbid_de_wit_inverse(distribution, r);
    });
    // (domain key, fingerprint) of a request and configuration dict.
    m.def("turbid_domain_identity", [](const py::dict& request, const py::dict& config) {
        ParsedTurbidSamplingRequest parsed;
        parse_turbid_domain_request(parsed, request, config);
        const OwnedTurbidDomainRequest owned(parsed.request);
        return py::make_tuple(parsed.request.domain_key, backend::turbid_domain_fingerprint(owned));
    });
}

const bool registered = vora::testing::add_hook_registration(&register_turbid_domain_hooks);

}  // namespace
