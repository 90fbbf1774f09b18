/*
 * Validates a joint thermo-physiology request and derives scene lookup tables from it.
 * validate_joint_arrays first runs validate_joint_config, which covers the solver controls and the
 * element descriptors. It then checks every parallel array's length against the element count, the
 * microclimate scalars and each per-element value. check_joint_scene_indices checks element
 * indices against a concrete scene, and joint_publishers relies on that check having passed.
 * joint_turbid_owner_elements builds the owner map and checks its own indices.
 * joint_primitive_samples turns primitive geometry into one longwave sample per primitive.
 */
#include "process/joint_thermo_physiology_request.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace vora::backend {
namespace {

using physiology::JointElementDescriptor;
using physiology::joint_no_model_row;
using Request = OwnedJointThermoPhysiologyRequest;

// Marked noreturn, so callers need no return or else branch after a failed check.
[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// A NaN fails the v > 0.0f comparison even before finiteness is considered, and zero is rejected
// as well as negatives.
bool finite_positive(float v) { return is_finite_float(v) && v > 0.0f; }

}  // namespace

// The 23-entry table drives both the length loop and the per-value loops in validate_joint_arrays.
// A per-element float array added to the request without an entry here is never length-checked or
// value-checked.
const JointFloatArray joint_float_arrays[23] = {
    {"initial_temperature", &Request::initial_temperature},
    {"initial_temperature_sunlit", &Request::initial_temperature_sunlit},
    {"initial_temperature_shaded", &Request::initial_temperature_shaded},
    {"sunlit_fraction", &Request::sunlit_fraction},
    {"emissivity", &Request::emissivity},
    {"sidedness", &Request::sidedness},
    {"sensible_derivative", &Request::sensible_derivative},
    {"latent_coefficient", &Request::latent_coefficient},
    {"ground_heat", &Request::ground_heat},
    {"absorbed_shortwave", &Request::absorbed_shortwave},
    {"absorbed_shortwave_sunlit", &Request::absorbed_shortwave_sunlit},
    {"absorbed_shortwave_shaded", &Request::absorbed_shortwave_shaded},
    {"apar", &Request::apar},
    {"apar_sunlit", &Request::apar_sunlit},
    {"apar_shaded", &Request::apar_shaded},
    {"leaf_width", &Request::leaf_width},
    {"stomata_sides", &Request::stomata_sides},
    {"vcmax25", &Request::vcmax25},
    {"jmax25", &Request::jmax25},
    {"rd25", &Request::rd25},
    {"ball_berry_slope", &Request::ball_berry_slope},
    {"ball_berry_intercept", &Request::ball_berry_intercept},
    {"quantum_yield", &Request::quantum_yield},
};

void validate_joint_config(const OwnedJointThermoPhysiologyRequest& r) {
    // Only the span is checked here. validate_joint_arrays measures the other arrays against
    // elements.size(), so span count and vector size are expected to agree.
    if (r.element_span.data == nullptr || r.element_span.count == 0) {
        fail("joint elements must be a non-empty buffer");
    }
    if (r.element_span.count > native_index_limit) {
        fail("joint element count exceeds native device indexing");
    }
    if (r.max_iterations < 1) {
        fail("max_iterations must be positive");
    }
    if (!finite_positive(r.convergence_tolerance)) {
        fail("convergence_tolerance must be finite and positive");
    }
    if (!finite_positive(r.energy_tolerance)) {
        fail("energy_tolerance must be finite and positive");
    }
    if (!finite_positive(r.physiology_tolerance)) {
        fail("physiology_tolerance must be finite and positive");
    }
    if (!finite_positive(r.damping) || r.damping > 1.0f) {
        fail("damping must be in (0, 1]");
    }
    // insert reports false on a repeat, so ids 5, 7, 5 fail on the third element. Reserving the
    // full count avoids rehashing inside the loop.
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(r.element_span.count);
    for (std::uint64_t i = 0; i < r.element_span.count; ++i) {
        const JointElementDescriptor& e = r.element_span.data[i];
        if (e.stable_id == 0) {
            fail("joint element stable_id must be non-zero");
        }
        if (!seen.insert(e.stable_id).second) {
            fail("joint element stable_id must be unique");
        }
        if (!finite_positive(e.area)) {
            fail("joint element area must be finite and positive");
        }
        // The mode rules are: only mode 3 may reference a model row, and it must. Mode 0 must be
        // static, and every other mode must be dynamic. For example, mode 0 with a model row fails
        // here, before the mode-0 branch below.
        if (e.mode_code != 3 && e.farquhar_index != joint_no_model_row) {
            fail("non-farquhar element cannot reference a model row");
        }
        if (e.mode_code == 0) {
            if (e.dynamic) {
                fail("prescribed temperature element cannot be dynamic");
            }
            continue;
        }
        if (e.mode_code == 3 && e.farquhar_index == joint_no_model_row) {
            fail("farquhar element requires a model row");
        }
        if (!e.dynamic) {
            fail("non-prescribed element must be dynamic");
        }
    }
}

void check_joint_length(std::uint64_t expected, const std::vector<float>& values, std::string_view key) {
    if (values.size() != expected) {
        throw std::invalid_argument("joint " + std::string(key) + " length mismatch");
    }
}

void check_joint_scene_indices(const OwnedJointThermoPhysiologyRequest& r, std::uint64_t primitives,
                               std::int64_t instances, std::int64_t media) {
    // The terrain list belongs to the request, not to an element, so it is scanned once, at the
    // first terrain element met. A request with no terrain element never checks it.
    bool terrain_done = false;
    for (const JointElementDescriptor& e : r.elements) {
        if (e.representation_code == 0 && e.local_index >= primitives) {
            fail("joint Mesh primitive index is outside the scene");
        }
        if (e.representation_code == 2 && !terrain_done) {
            terrain_done = true;
            for (const std::uint32_t t : r.terrain_primitive_indices) {
                if (t >= primitives) {
                    fail("joint terrain primitive index is outside the scene");
                }
            }
        }
    }
    // Both transport arrays are indexed for every element, so they need elements.size() entries,
    // which validate_joint_arrays checks. Only turbid elements (code 1) have their ids
    // range-checked; other elements may hold any value.
    for (std::size_t i = 0; i < r.elements.size(); ++i) {
        const std::int32_t instance = r.transport_instance_ids[i];
        if (r.elements[i].representation_code == 1 && (instance < 0 || instance >= instances)) {
            fail("joint Turbid transport instance is outside the scene");
        }
    }
    for (std::size_t i = 0; i < r.elements.size(); ++i) {
        const std::int32_t medium = r.transport_medium_ids[i];
        if (r.elements[i].representation_code == 1 && (medium < 0 || medium >= media)) {
            fail("joint Turbid medium is outside the optical table");
        }
    }
}

std::vector<std::size_t> joint_turbid_owner_elements(const OwnedJointThermoPhysiologyRequest& r,
                                                     std::uint64_t domain_id, std::size_t owners) {
    // The size_t maximum marks an unclaimed owner; no real element index reaches it.
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> element_of(owners, none);
    for (std::size_t i = 0; i < r.elements.size(); ++i) {
        if (r.elements[i].representation_code != 1 || r.domain_ids[i] != domain_id) {
            continue;
        }
        const std::uint32_t o = r.elements[i].local_index;
        // With owners = 3, local indices 0 and 0 fail here. Indices 0 and 2 pass this step, but
        // leave owner 1 unclaimed and fail at the coverage check below.
        if (o >= owners || element_of[o] != none) {
            fail("joint Turbid owner index is invalid or duplicated");
        }
        element_of[o] = i;
    }
    if (std::find(element_of.begin(), element_of.end(), none) != element_of.end()) {
        fail("joint request does not cover every resident Turbid owner");
    }
    return element_of;
}

JointPublishers joint_publishers(const OwnedJointThermoPhysiologyRequest& r, std::size_t primitives,
                                 std::size_t instances) {
    // -1 marks a slot with no publisher. A later element writing the same slot overwrites an
    // earlier one, so a mesh element after the terrain element takes over its primitive.
    JointPublishers p{std::vector<std::int32_t>(primitives, -1), std::vector<std::int32_t>(instances, -1)};
    bool terrain_done = false;
    for (std::size_t i = 0; i < r.elements.size(); ++i) {
        const auto element = static_cast<std::int32_t>(i);
        const std::uint8_t representation = r.elements[i].representation_code;
        if (representation == 0) {
            p.primitives.at(r.elements[i].local_index) = element;
        } else if (representation == 2 && !terrain_done) {
            terrain_done = true;
            for (const std::uint32_t t : r.terrain_primitive_indices) {
                p.primitives.at(t) = element;
            }
        } else if (representation == 1) {
            // A negative id would become a huge index, and .at would throw std::out_of_range.
            // check_joint_scene_indices rejects such ids for turbid elements beforehand.
            p.instances.at(static_cast<std::size_t>(r.transport_instance_ids[i])) = element;
        }
    }
    return p;
}

JointPrimitiveSamples joint_primitive_samples(const std::vector<PrimitiveGeometry>& geometry) {
    const std::size_t p = geometry.size();
    // Only positions and normals are filled below. outside keeps -1 for every primitive, and the p
    // + 1 zero offsets give each primitive an empty active-media range.
    JointPrimitiveSamples s{std::vector<float>(3 * p), std::vector<float>(3 * p), std::vector<std::int32_t>(p, -1),
                            std::vector<std::int32_t>(p + 1, 0)};
    for (std::size_t k = 0; k < p; ++k) {
        const PrimitiveGeometry& g = geometry[k];
        // The centroid is the vertex mean per axis, e.g. x of 0, 3 and 6 gives 3.
        s.positions[3 * k] = (g.vertex0.x + g.vertex1.x + g.vertex2.x) / 3.0f;
        s.positions[3 * k + 1] = (g.vertex0.y + g.vertex1.y + g.vertex2.y) / 3.0f;
        s.positions[3 * k + 2] = (g.vertex0.z + g.vertex1.z + g.vertex2.z) / 3.0f;
        s.normals[3 * k] = g.normal.x;
        s.normals[3 * k + 1] = g.normal.y;
        s.normals[3 * k + 2] = g.normal.z;
    }
    return s;
}

void validate_joint_arrays(const OwnedJointThermoPhysiologyRequest& r) {
    validate_joint_config(r);
    const std::uint64_t n = r.elements.size();
    // Does the same as check_joint_length but takes a size, so it works for the integer arrays
    // too.
    const auto length = [n](std::size_t size, const char* key) {
        if (size != n) {
            throw std::invalid_argument("joint " + std::string(key) + " length mismatch");
        }
    };
    length(r.domain_ids.size(), "domain_ids");
    length(r.owner_ids.size(), "owner_ids");
    length(r.transport_medium_ids.size(), "transport_medium_ids");
    length(r.transport_instance_ids.size(), "transport_instance_ids");
    for (const JointFloatArray& a : joint_float_arrays) {
        check_joint_length(n, r.*a.member, a.key);
    }
    if (r.rays_per_element < 1 || r.max_depth < 1) {
        fail("joint transport controls must be positive");
    }
    // Finiteness is checked before the range tests. The humidity and wind comparisons at the
    // domain check are false for NaN, so without this loop a NaN value would pass them.
    for (const float v : {r.air_temperature, r.co2, r.relative_humidity, r.vapor_pressure, r.pressure, r.wind_speed,
                          r.sky_lw_radiance}) {
        if (!is_finite_float(v)) {
            fail("joint microclimate and transport scalars must be finite");
        }
    }
    if (!is_kelvin_temperature(r.air_temperature)) {
        throw_not_kelvin("joint microclimate scalars are outside their domain", "microclimate air_temperature",
                         r.air_temperature);
    }
    // Written as !(>=), so a NaN is also rejected here.
    if (!(r.co2 >= lowest_co2)) {
        throw_outside_range("joint microclimate scalars are outside their domain", "microclimate co2", co2_range,
                            r.co2);
    }
    if (!is_air_pressure_kpa(r.pressure)) {
        throw_outside_range("joint microclimate scalars are outside their domain", "microclimate pressure",
                            air_pressure_range, r.pressure);
    }
    if (r.relative_humidity < 0.0f || r.relative_humidity > 1.0f || r.wind_speed < 0.0f) {
        fail("joint microclimate scalars are outside their domain");
    }
    // Within each element the checks run in order: finiteness of every array, then the Kelvin
    // range of the temperatures, leaf width, and the remaining ranges. The first failing element
    // is named in the message.
    for (std::uint64_t i = 0; i < n; ++i) {
        for (const JointFloatArray& a : joint_float_arrays) {
            if (!is_finite_float((r.*a.member)[i])) {
                fail("joint physical arrays must be finite");
            }
        }
        for (const JointFloatArray& a : joint_float_arrays) {
            // The three temperature arrays are recognised by comparing member pointers, so this
            // stays correct if the table is reordered.
            const bool temperature = a.member == &OwnedJointThermoPhysiologyRequest::initial_temperature ||
                                     a.member == &OwnedJointThermoPhysiologyRequest::initial_temperature_sunlit ||
                                     a.member == &OwnedJointThermoPhysiologyRequest::initial_temperature_shaded;
            if (temperature && !is_kelvin_temperature((r.*a.member)[i])) {
                throw_not_kelvin("joint physical coefficients are outside their domain", a.key, (r.*a.member)[i],
                                 " (element " + std::to_string(i) + ")");
            }
        }
        const float e = r.emissivity[i];
        const float f = r.sunlit_fraction[i];
        if (!is_leaf_width_m(r.leaf_width[i])) {
            throw_outside_range("joint physical coefficients are outside their domain", "leaf_width",
                                leaf_width_range, r.leaf_width[i], " (element " + std::to_string(i) + ")");
        }
        // Emissivity must lie in (0, 1], sunlit fraction in [0, 1] and sidedness above 0. An
        // emissivity of 0 fails and one of 1 passes, and a NaN sidedness fails the !(> 0) test.
        if (!(e > 0.0f) || e > 1.0f || f < 0.0f || f > 1.0f || !(r.sidedness[i] > 0.0f)) {
            fail("joint physical coefficients are outside their domain");
        }
    }
}

}  // namespace vora::backend
