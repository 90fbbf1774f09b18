/*
 * Adapts a TurbidDomainStorage to the TurbidDomainSource interface by reading its resident
 * entries, domain_keys and relations each time they are asked for. It holds only a reference, so
 * the storage must outlive this object, and the views it returns point into that storage instead
 * of copying it.
 */
#include "turbid/state/resident_turbid_domains.h"

#include <algorithm>

namespace vora::backend {

ResidentTurbidDomains::ResidentTurbidDomains(const TurbidDomainStorage& storage) : storage_(storage) {}

TurbidResidentDomainView ResidentTurbidDomains::resident(std::uint64_t domain_id) const {
    const TurbidDomainStorage::Resident& r = storage_.resident(domain_id);
    const TurbidSamplingDebugRequest& request = r.request.request;
    const TurbidDomainDescriptor& d = request.descriptor;
    TurbidResidentDomainView view;
    view.domain_id = r.domain_id;
    view.domain_key = request.domain_key;
    // The descriptor's six revisions are reported here, while the sampling_* fields below come
    // from the sampling result, so both sets sit side by side in one view.
    view.revisions = {d.domain_revision,   d.geometry_revision,     d.transport_revision,
                      d.property_revision, d.illumination_revision, d.microclimate_revision};
    view.components = r.request.components;
    view.sampling_domain_revision = r.sampling.domain_revision;
    view.sampling_geometry_revision = r.sampling.geometry_revision;
    view.sampling_revision = r.sampling.sampling_revision;
    view.orientation_theta_bins = r.sampling.config.orientation_theta_bins;
    view.orientation_phi_bins = r.sampling.config.orientation_phi_bins;
    view.max_samples_per_leaf_cell = r.sampling.config.max_samples_per_leaf_cell;
    // These spans refer to the resident sampling arrays, so they stay valid only while that
    // storage entry is unchanged.
    view.samples = r.sampling.samples;
    view.owners = r.sampling.owners;
    view.owner_offsets = r.sampling.owner_offsets;
    return view;
}

bool ResidentTurbidDomains::is_resident(std::uint64_t domain_id) const {
    return storage_.domain_keys.contains(domain_id);
}

std::vector<std::uint64_t> ResidentTurbidDomains::domain_ids() const {
    std::vector<std::uint64_t> ids;
    ids.reserve(storage_.domain_keys.size());
    for (const auto& [id, key] : storage_.domain_keys) {
        ids.push_back(id);
    }
    // Sorted here so the result is ascending whatever order domain_keys iterates in.
    std::sort(ids.begin(), ids.end());
    return ids;
}

TurbidRelationsView ResidentTurbidDomains::relations() const {
    const TurbidSceneRelations& r = storage_.relations;
    return {r.owners, r.parts, r.vertices, r.triangles};
}

void ResidentTurbidDomains::validate_domain(std::uint64_t domain_id) const {
    const TurbidDomainStorage::Resident& r = storage_.resident(domain_id);
    // Descriptor checks run before the sample-pool checks, so a bad descriptor is reported first.
    validate_turbid_domain_descriptor(r.request.request.descriptor);
    TurbidSamplePoolView::of(r.sampling).validate();
}

}  // namespace vora::backend
