#pragma once

// CPU SIF finalisation: the fluorescence yield of every element and its
// absorbed spectra gathered at the selected bands.

#include <cstdint>

#include "process/sif_process_request.h"

namespace vora::embree {

// The body of one parallel region over n elements; result vectors sized.
void finalize_sif_elements(const backend::SifProcessRequestView& view, backend::SifProcessResult& result,
                           std::int64_t n);

backend::SifProcessResult finalize_sif_process_cpu(const backend::SifProcessRequestView& view);

}  // namespace vora::embree
