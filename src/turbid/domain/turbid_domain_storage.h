#pragma once

// A scene manager's resident turbid domains, reachable by domain key and by
// process-wide domain identifier, with the committed scene relations.
//
// The storage is a value type: copies are deep (each Resident's owned request
// re-binds its view to the copy's vectors). Builds always work on a copy that a
// transaction commits whole; nothing here is safe for concurrent use.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "turbid/domain/turbid_domain_request.h"
#include "turbid/domain/turbid_leaf_samples.h"
#include "turbid/domain/turbid_scene_relations.h"

namespace vora {

// Maps a request view to new samples; the backend's leaf sampler.
using TurbidDomainSampler = std::function<backend::TurbidSamplingDebugResult(const TurbidSamplingDebugRequest&)>;

class TurbidDomainStorage {
public:
    struct Resident {
        std::uint64_t domain_id = 0;        // fixed for the Resident's life, never reused
        OwnedTurbidDomainRequest request;   // what the current samples belong to, revisions merged
        backend::TurbidSamplingDebugResult sampling;
        std::uint64_t fingerprint = 0;      // content fingerprint of request
        std::uint64_t build_count = 0;
        std::uint64_t extension_count = 0;
        std::uint64_t resident_revision = 0;  // +1 per rebuild, extension and property refresh
        std::uint32_t requested_sample_budget = 0;
    };

    // Throws the stale-handle error for an identifier that is not resident here.
    Resident& resident(std::uint64_t domain_id);
    const Resident& resident(std::uint64_t domain_id) const;

    // Erases every Resident whose identifier is not listed; relations stay.
    void retain_domains(const std::vector<std::uint64_t>& domain_ids);

    // Validates, fingerprints and stores relations, settling their revision.
    void assign_scene_relations(TurbidSceneRelations&& relations);

    std::size_t size() const { return residents.size(); }

    std::unordered_map<std::uint64_t, Resident> residents;       // domain key -> Resident
    std::unordered_map<std::uint64_t, std::uint64_t> domain_keys;  // domain identifier -> key
    TurbidSceneRelations relations;
};

[[noreturn]] void throw_stale_turbid_domain_handle();

struct TurbidDomainSummary {
    std::uint64_t domain_key = 0;
    std::uint64_t domain_id = 0;
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t transport_revision = 0;
    std::uint64_t property_revision = 0;
    std::uint64_t illumination_revision = 0;
    std::uint64_t microclimate_revision = 0;
    std::uint64_t sampling_revision = 0;
    std::uint32_t requested_sample_budget = 0;
    std::uint32_t resident_sample_budget = 0;
    std::uint64_t owner_count = 0;
    std::uint64_t sample_count = 0;
    std::uint64_t build_count = 0;
    std::uint64_t extension_count = 0;
    std::uint64_t resident_revision = 0;
    std::string executor;
    bool native = false;
};

namespace backend {

TurbidDomainSummary summarize_turbid_domain(const TurbidDomainStorage& storage, std::uint64_t domain_id);

// Throws std::runtime_error when extended does not keep every sample of previous.
void check_turbid_extension_prefix(const TurbidSamplingDebugResult& previous, const TurbidSamplingDebugResult& extended);

// The descriptor a resident domain was sampled from.
inline const TurbidDomainDescriptor& turbid_descriptor(const TurbidDomainStorage::Resident& resident) {
    return resident.request.request.descriptor;
}

}  // namespace backend

// Creates, rebuilds, updates the metadata of or extends the domain of the request's key.
TurbidDomainSummary build_turbid_domain(TurbidDomainStorage& storage, const TurbidSamplingDebugRequest& request,
                                        const TurbidDomainSampler& sampler);

TurbidDomainSummary extend_turbid_domain(TurbidDomainStorage& storage, std::uint64_t domain_id,
                                         const TurbidSamplingConfig& config, const TurbidDomainSampler& sampler);

void refresh_turbid_sample_property_ids(const std::vector<TurbidComponent>& components,
                                        backend::TurbidSamplingDebugResult& sampling);

// The vertex and triangle range of component i in a domain's request: its
// offsets when both hold components + 1 entries, else the whole tables.
struct TurbidComponentRange {
    std::uint64_t first_vertex = 0;
    std::uint64_t vertex_count = 0;
    std::uint64_t first_triangle = 0;
    std::uint64_t triangle_count = 0;
};
TurbidComponentRange turbid_component_range(const OwnedTurbidDomainRequest& request, std::size_t component);

}  // namespace vora
