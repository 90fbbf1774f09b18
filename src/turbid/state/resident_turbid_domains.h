#pragma once

// A scene manager's committed domain storage seen through the view the state
// and field layers read.

#include "turbid/domain/turbid_domain_storage.h"
#include "turbid/state/turbid_domain_view.h"

namespace vora::backend {

class ResidentTurbidDomains final : public TurbidDomainSource {
public:
    explicit ResidentTurbidDomains(const TurbidDomainStorage& storage);

    TurbidResidentDomainView resident(std::uint64_t domain_id) const override;
    bool is_resident(std::uint64_t domain_id) const override;
    std::vector<std::uint64_t> domain_ids() const override;
    TurbidRelationsView relations() const override;
    void validate_domain(std::uint64_t domain_id) const override;

private:
    const TurbidDomainStorage& storage_;
};

}  // namespace vora::backend
