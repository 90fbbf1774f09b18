// Test hooks of the turbid domain layer: the triangle pair predicates, the
// de Wit fixed-point transform, request parsing and fingerprints.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "cpu/embree_scene_manager.h"
#include "python/turbid/turbid_request_dicts.h"
#include "turbid/domain/triangle_pair_predicates.h"
#include "turbid/domain/turbid_boundary_index.h"
#include "turbid/domain/turbid_candidate_generator.h"
#include "hook_registry.h"

namespace py = pybind11;
using namespace vora;
using backend::turbid_sampling_debug_detail::Triangle3;
using backend::turbid_sampling_debug_detail::TurbidSamplingFloat3;

namespace {

// at() throws std::out_of_range when fewer than three coordinates are given, and pybind11 raises
// that as IndexError; any extra coordinates are ignored.
TurbidSamplingFloat3 point_of(const std::vector<float>& p) { return TurbidSamplingFloat3{p.at(0), p.at(1), p.at(2)}; }

// Takes the first three rows as the triangle's points, under the same rule as point_of.
Triangle3 triangle_of(const std::vector<std::vector<float>>& t) {
    return Triangle3{point_of(t.at(0)), point_of(t.at(1)), point_of(t.at(2))};
}

void register_turbid_domain_hooks(py::module_& m) {
    m.def("turbid_triangles_intersect", [](const std::vector<std::vector<float>>& a,
                                           const std::vector<std::vector<float>>& b) {
        return backend::turbid_sampling_debug_detail::triangles_intersect(triangle_of(a), triangle_of(b));
    });
    // Copies at most the first two shared points, and the rest of s stays zero. The count passed
    // on is the full number of shared rows given.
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
    // Containment of points in owner 0 of a request by the full solid-angle sum
    // and by the boundary index, with the seconds each took.
    m.def("turbid_containment_both", [](const py::dict& request,
                                        const py::array_t<float, py::array::c_style | py::array::forcecast>& points) {
        ParsedTurbidSamplingRequest parsed;
        // The request is parsed with fixed preview arguments before it is prepared.
        parse_turbid_sampling_request(parsed, request, "preview", 1, 1, 0);
        const auto prepared = backend::turbid_sampling_debug_detail::prepare_request(parsed.request);
        // at(0) throws when the prepared request has no owner.
        const auto& owner = prepared.owners.at(0);
        const std::size_t n = static_cast<std::size_t>(points.shape(0));
        std::vector<bool> linear(n), indexed(n);
        const auto t0 = std::chrono::steady_clock::now();
        // points.data(i, 0) points at the first coordinate of row i. The c_style and forcecast
        // flags keep rows contiguous, so the point's coordinates follow it in memory.
        for (std::size_t i = 0; i < n; ++i) linear[i] = backend::turbid_boundary_contains(owner, points.data(i, 0));
        const auto t1 = std::chrono::steady_clock::now();
        // The index is built inside the second timed span, so the indexed time includes its
        // construction.
        const backend::TurbidBoundaryIndex index(owner);
        for (std::size_t i = 0; i < n; ++i) indexed[i] = index.contains(points.data(i, 0));
        const auto t2 = std::chrono::steady_clock::now();
        return py::make_tuple(linear, indexed, std::chrono::duration<double>(t1 - t0).count(),
                              std::chrono::duration<double>(t2 - t1).count());
    });
    // Runs the sampling executor with a scripted generator: row g of the table
    // (x, y, z, nx, ny, nz, index, status) is candidate g of every owner; the
    // generator returns fewer candidates once the table ends.
    m.def("turbid_execute_scripted", [](const py::dict& request, std::uint32_t budget, std::uint64_t limit,
                                        const std::vector<std::vector<double>>& table, bool native,
                                        const std::string& executor) {
        ParsedTurbidSamplingRequest parsed;
        parse_turbid_sampling_request(parsed, request, "preview", 1, budget, limit);
        // first is the table row of the first candidate asked for, and out arrives already sized
        // to the number wanted.
        const auto generator = [&](const backend::PreparedTurbidSamplingOwner&, const backend::TurbidBoundaryIndex&,
                                   std::uint32_t first, std::vector<backend::TurbidSamplingCandidate>& out) {
            for (std::size_t k = 0; k < out.size(); ++k) {
                // Once the table runs out, out is shrunk to the rows filled. With 5 rows, first =
                // 4 and out of size 3, one candidate is written and out is resized to 1.
                if (first + k >= table.size()) {
                    out.resize(k);
                    return;
                }
                const auto& row = table[first + k];
                // Each row must hold at least eight values, or at() throws; the position comes
                // from values 0 to 2 and the normal from 3 to 5.
                for (int a = 0; a < 3; ++a) {
                    out[k].position[a] = static_cast<float>(row.at(a));
                    out[k].normal[a] = static_cast<float>(row.at(3 + a));
                }
                out[k].index = static_cast<std::uint32_t>(row.at(6));
                out[k].status = static_cast<std::uint32_t>(row.at(7));
            }
        };
        const backend::TurbidSamplingDebugResult::PrivateExecutionIdentity identity{2, executor, native};
        const auto result = backend::execute_turbid_sampling_debug(parsed.request, identity, generator);
        // Returns the number of samples produced and the number of candidates tested.
        return py::make_tuple(result.samples.size(), result.candidates_tested);
    });
    m.def("turbid_de_wit_inverse", [](std::uint8_t distribution, std::uint32_t r) {
        return backend::turbid_de_wit_inverse(distribution, r);
    });
    // (domain key, fingerprint) of a request and configuration dict.
    m.def("turbid_domain_identity", [](const py::dict& request, const py::dict& config) {
        ParsedTurbidSamplingRequest parsed;
        parse_turbid_domain_request(parsed, request, config);
        // The fingerprint is computed on the owned form of the parsed request, and the domain key
        // is read from the parsed request.
        const OwnedTurbidDomainRequest owned(parsed.request);
        return py::make_tuple(parsed.request.domain_key, backend::turbid_domain_fingerprint(owned));
    });
    // A committed state on a domain, matching it (or with its sample ids reversed),
    // and a field on that state; the builds that make them arrive later.
    m.def("turbid_adopt_state", [](embree::EmbreeSceneManager& scene, std::uint64_t domain_id,
                                   std::uint64_t state_id, bool reversed) {
        // The state token copies every revision from the resident domain's descriptor and its
        // sampling revision, so the state matches the current domain.
        const auto& r = scene.turbid_domains().resident(domain_id);
        const TurbidDomainDescriptor& d = r.request.request.descriptor;
        backend::OwnedTurbidState state;
        state.domain_id = domain_id;
        state.token = turbid::TurbidStateToken{state_id, domain_id, 0, 1, d.domain_revision, d.transport_revision, 1,
                                               d.geometry_revision, d.property_revision, d.illumination_revision,
                                               d.microclimate_revision, r.sampling.sampling_revision};
        // Sample ids are copied in the order of the domain's samples. Reversing keeps the same set
        // of ids but in a different order.
        for (const auto& sample : r.sampling.samples) {
            state.sample_ids.push_back(sample.sample_id);
        }
        if (reversed) {
            std::reverse(state.sample_ids.begin(), state.sample_ids.end());
        }
        // Overwrites any state already stored under state_id and points the domain at this state.
        scene.turbid_states().states[state_id] = state;
        scene.turbid_states().domains[domain_id] = state_id;
    });
    m.def("turbid_adopt_field", [](embree::EmbreeSceneManager& scene, std::uint64_t state_id, std::uint64_t field_id) {
        // at() throws when the state has not been adopted first. The field's token embeds that
        // state's token.
        const auto& state = scene.turbid_states().states.at(state_id);
        backend::OwnedTurbidField field;
        field.token = backend::TurbidFieldToken{field_id, state.domain_id, state.token, 1};
        scene.turbid_fields().fields[field_id] = field;
        scene.turbid_fields().domains[state.domain_id] = field_id;
    });
    m.def("turbid_state_field_ids", [](const embree::EmbreeSceneManager& scene) {
        std::vector<std::uint64_t> states, fields;
        for (const auto& [id, state] : scene.turbid_states().states) states.push_back(id);
        for (const auto& [id, field] : scene.turbid_fields().fields) fields.push_back(id);
        // Both id lists are sorted, so the result has a fixed order whatever order the containers
        // iterate in.
        std::sort(states.begin(), states.end());
        std::sort(fields.begin(), fields.end());
        return py::make_tuple(states, fields);
    });
}

// Runs the registration during static initialization; the hooks are added when the module
// registers every hook.
const bool registered = vora::testing::add_hook_registration(&register_turbid_domain_hooks);

}  // namespace
