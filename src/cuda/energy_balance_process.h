#pragma once

// The element energy balance of an energy-balance process request as a CUDA
// kernel, one thread per element; the per-element constants cross to the
// device once per workspace.

#include <cstdint>
#include <vector>

#include "cuda/device_array.h"
#include "process/energy_balance_elements.h"
#include "process/energy_balance_process_request.h"
#include "process/leaf_physiology_model.h"

namespace vora::cuda {

class EnergyBalanceDeviceWorkspace {
public:
    // The view must outlive the workspace; n_elements must be positive.
    explicit EnergyBalanceDeviceWorkspace(const backend::EnergyBalanceProcessRequestView& view);

    // Same contract as physiology::run_energy_balance_elements.
    physiology::EnergyBalanceElementResult run(const std::vector<float>& temperature,
                                               const std::vector<float>& absorbed_shortwave,
                                               const std::vector<float>& absorbed_longwave, bool solve);

private:
    const backend::EnergyBalanceProcessRequestView& view_;
    std::size_t n_;
    DeviceArray<unsigned char> active_;
    DeviceArray<float> emissivity_, sidedness_, sensible_, latent_, ground_;
    DeviceArray<float> temperature_, shortwave_, longwave_;
    DeviceArray<physiology::ElementEnergyBalance> out_;
};

}  // namespace vora::cuda
