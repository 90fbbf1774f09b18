#pragma once

// Static photosynthesis of every element: PAR from the absorbed spectra, split
// into a sunlit and a shaded part solved at their own temperatures.

#include <cstdint>

#include "process/photosynthesis_static_element.h"
#include "process/photosynthesis_static_request.h"

namespace vora::physiology {

// Writes every vector of every element; the caller has sized all fourteen to n
// and validated the view. One OpenMP parallel region.
void solve_photosynthesis_static_elements(const backend::PhotosynthesisProcessRequestView& view,
                                          backend::PhotosynthesisProcessResult& result, std::int64_t n);

// Sizes all fourteen vectors of the result to n.
void size_photosynthesis_result(backend::PhotosynthesisProcessResult& result, std::size_t n);

// Writes one element's record into index i of the result's vectors.
void unpack_photosynthesis_outputs(const PhotosynthesisElementOutputs& outputs,
                                   backend::PhotosynthesisProcessResult& result, std::size_t i);

}  // namespace vora::physiology
