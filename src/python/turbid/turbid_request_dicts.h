#pragma once

// Python request and configuration dicts of the turbid domain workflow, turned
// into request views over arrays the parse holds alone.

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "turbid/domain/turbid_domain_request.h"

namespace vora {

using TurbidFloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using TurbidIndexArray = pybind11::array_t<std::uint32_t, pybind11::array::c_style | pybind11::array::forcecast>;
using TurbidOffsetArray = pybind11::array_t<std::uint64_t, pybind11::array::c_style | pybind11::array::forcecast>;

// Owns the converted dict contents and the view bound to them; built in place
// and never copied, since the view points into it.
struct ParsedTurbidSamplingRequest {
    ParsedTurbidSamplingRequest() = default;
    ParsedTurbidSamplingRequest(const ParsedTurbidSamplingRequest&) = delete;
    ParsedTurbidSamplingRequest& operator=(const ParsedTurbidSamplingRequest&) = delete;

    std::vector<TurbidComponent> components;
    std::vector<std::uint64_t> overlap_offsets;
    std::vector<std::uint64_t> overlap_medium_ids;
    TurbidFloatArray vertices;
    TurbidIndexArray triangles;
    TurbidOffsetArray component_vertex_offsets;
    TurbidOffsetArray component_triangle_offsets;
    TurbidOffsetArray component_part_offsets;
    TurbidOffsetArray part_vertex_offsets;
    TurbidOffsetArray part_triangle_offsets;
    TurbidSamplingDebugRequest request;
};

// Quality name to quality code and default budget; ValueError for other names.
TurbidSamplingQuality parse_turbid_quality_name(const std::string& name, std::uint32_t& default_budget);

TurbidSamplingConfig parse_turbid_sampling_config(const pybind11::dict& config);

void parse_turbid_sampling_request(ParsedTurbidSamplingRequest& parsed, const pybind11::dict& request,
                                   const std::string& quality, std::uint64_t seed, std::uint32_t sample_budget,
                                   std::uint64_t candidate_limit);

// Request plus configuration dict, with the default domain key derived.
void parse_turbid_domain_request(ParsedTurbidSamplingRequest& parsed, const pybind11::dict& request,
                                 const pybind11::dict& config);

std::uint64_t dict_u64_or(const pybind11::dict& d, const char* key, std::uint64_t fallback);
void dict_float3(const pybind11::dict& d, const char* key, float& x, float& y, float& z);

// Triangle indices as C-contiguous uint32 [n, 3]; integer indices outside the
// uint32 range are refused instead of wrapping, complex ones by TypeError.
// Invalid on failure to convert and, before anything is copied, for another
// shape.
TurbidIndexArray convert_triangle_indices(const pybind11::handle& value);

}  // namespace vora
