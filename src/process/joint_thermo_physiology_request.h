#pragma once

// Request of the joint thermo-physiology solve: one record per scene element
// (mesh primitive, turbid leaf owner or terrain) with its per-element arrays,
// iteration controls, microclimate and longwave transport controls.

#include <cstdint>
#include <string_view>
#include <vector>

#include "physics/scene_records.h"
#include "process/joint_element_descriptor.h"
#include "process/request_checks.h"

namespace vora {
namespace backend {

struct OwnedJointThermoPhysiologyRequest {
    RequestSpan<physiology::JointElementDescriptor> element_span;
    std::int32_t max_iterations = 0;
    float convergence_tolerance = 0.0f;
    float energy_tolerance = 0.0f;
    float physiology_tolerance = 0.0f;
    float damping = 0.0f;
    std::vector<physiology::JointElementDescriptor> elements;
    std::vector<std::uint64_t> domain_ids;
    std::vector<std::uint64_t> owner_ids;
    std::vector<std::int32_t> transport_medium_ids;
    std::vector<std::int32_t> transport_instance_ids;
    std::vector<std::uint32_t> terrain_primitive_indices;
    std::vector<float> initial_temperature, initial_temperature_sunlit, initial_temperature_shaded, sunlit_fraction,
        emissivity, sidedness, sensible_derivative, latent_coefficient, ground_heat, absorbed_shortwave,
        absorbed_shortwave_sunlit, absorbed_shortwave_shaded, apar, apar_sunlit, apar_shaded, leaf_width,
        stomata_sides, vcmax25, jmax25, rd25, ball_berry_slope, ball_berry_intercept, quantum_yield;
    float air_temperature = 298.15f;
    float co2 = 400.0f;
    float relative_humidity = 0.5f;
    float vapor_pressure = 1500.0f;
    float pressure = 101.325f;
    float wind_speed = 1.0f;
    float sky_lw_radiance = 350.0f;
    std::int32_t rays_per_element = 1;
    std::int32_t max_depth = 1;

    OwnedJointThermoPhysiologyRequest() = default;
    // element_span points at the record's own elements: never copied.
    OwnedJointThermoPhysiologyRequest(const OwnedJointThermoPhysiologyRequest&) = delete;
    OwnedJointThermoPhysiologyRequest& operator=(const OwnedJointThermoPhysiologyRequest&) = delete;
};

// The 23 per-element float arrays with their dict keys, in declaration order.
struct JointFloatArray {
    const char* key;
    std::vector<float> OwnedJointThermoPhysiologyRequest::*member;
};
extern const JointFloatArray joint_float_arrays[23];

void validate_joint_config(const OwnedJointThermoPhysiologyRequest& request);
void validate_joint_arrays(const OwnedJointThermoPhysiologyRequest& request);
void check_joint_length(std::uint64_t expected, const std::vector<float>& values, std::string_view key);
// The element indices against a scene of `primitives` primitives, `instances`
// instances and `media` optical turbid media, in the order every stage meets
// them: mesh primitives and the first terrain element's primitives, turbid
// instances, turbid media. Throws std::invalid_argument.
void check_joint_scene_indices(const OwnedJointThermoPhysiologyRequest& request, std::uint64_t primitives,
                               std::int64_t instances, std::int64_t media);
// The element of each owner of a resident turbid domain with `owners` owners:
// every turbid element of the domain names its own owner and every owner is
// named, else std::invalid_argument.
std::vector<std::size_t> joint_turbid_owner_elements(const OwnedJointThermoPhysiologyRequest& request,
                                                     std::uint64_t domain_id, std::size_t owners);

// The one element that publishes into each primitive and each instance of the
// scene, -1 where none does: the last writer in element order, where a mesh
// element writes its primitive, the first terrain element writes every terrain
// primitive and a turbid element writes its transport instance. Indices are
// those check_joint_scene_indices accepts; others throw std::out_of_range.
struct JointPublishers {
    std::vector<std::int32_t> primitives;
    std::vector<std::int32_t> instances;
};
JointPublishers joint_publishers(const OwnedJointThermoPhysiologyRequest& request, std::size_t primitives,
                                 std::size_t instances);

// The leaf-transport samples through which the scene's primitives gather
// longwave: one per primitive at the centroid of its vertices, with its unit
// normal, outside every medium and instance, with no active media.
struct JointPrimitiveSamples {
    std::vector<float> positions;             // 3 per primitive
    std::vector<float> normals;               // 3 per primitive
    std::vector<std::int32_t> outside;        // -1 per primitive: the medium and instance ids
    std::vector<std::int32_t> active_offsets;  // primitives + 1 zeros
};
JointPrimitiveSamples joint_primitive_samples(const std::vector<PrimitiveGeometry>& geometry);

}  // namespace backend
}  // namespace vora
