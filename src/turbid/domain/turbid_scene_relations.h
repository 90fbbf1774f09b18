#pragma once

// Scene relations of a manager's turbid domains: which medium owns which closed
// part of the geometry, periodic aliases, global overlaps and the authoritative
// part geometry. Relation geometry is in world space: synthesized parts carry
// their components' placed vertices.

#include <cstdint>
#include <utility>
#include <vector>

#include "turbid/domain/turbid_contract.h"

namespace vora {

struct TurbidSceneOwner {
    std::uint64_t owner_id = 0;
    std::uint64_t instance_id = 0;
    std::uint64_t component_id = 0;
    std::uint64_t medium_id = 0;
    std::uint64_t domain_key = 0;
};

struct TurbidScenePart {
    std::uint64_t part_id = 0;
    std::uint64_t owner_id = 0;
    std::uint64_t medium_id = 0;
    std::uint64_t alias_medium_id = turbid_reserved_identifier;  // none
    std::uint64_t domain_key = 0;
    std::int32_t backend_instance_id = 0;
    float shift[3] = {0, 0, 0};
    float bounds_min[3] = {0, 0, 0};
    float bounds_max[3] = {0, 0, 0};
    double volume = 0.0;
    std::uint64_t vertex_offset = 0;
    std::uint64_t vertex_count = 0;
    std::uint64_t triangle_offset = 0;
    std::uint64_t triangle_count = 0;
};

struct TurbidSceneRelations {
    std::uint32_t contract_revision = 1;
    std::uint64_t relation_revision = 1;
    std::vector<TurbidSceneOwner> owners;
    std::vector<TurbidScenePart> parts;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> overlaps;
    std::vector<float> vertices;           // three per vertex
    std::vector<std::uint32_t> triangles;  // three per triangle
    std::uint64_t fingerprint = 0;
};

class TurbidDomainStorage;

namespace backend {

void validate_turbid_scene_relations(const TurbidSceneRelations& relations);

// Six times the signed volume of a triangle range relative to one vertex.
double scene_relation_signed_volume(const TurbidSceneRelations& relations, std::uint64_t reference_vertex,
                                    std::uint64_t first_triangle, std::uint64_t triangle_count);

std::uint64_t turbid_scene_relations_fingerprint(const TurbidSceneRelations& relations);

// Relations derived from the resident domains when the storage holds none.
void synthesize_turbid_scene_relations(TurbidDomainStorage& storage);

// Throws when the resident domains and the relations describe different owners or geometry.
void check_turbid_domain_relation_coverage(const TurbidDomainStorage& storage);

}  // namespace backend
}  // namespace vora
