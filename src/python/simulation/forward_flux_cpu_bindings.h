#pragma once

// Binding bodies of simulate_forward_cpu and simulate_flux_cpu, and the
// result dicts of the CPU forward and flux records.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include <pybind11/pybind11.h>

#include "cpu/embree_scene_manager.h"
#include "cpu/flux_result.h"
#include "cpu/forward_result.h"
#include "python/module/numpy_helpers.h"

namespace vora {

pybind11::dict bind_simulate_forward_cpu(embree::EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                                         const FloatArray& layer_heights, std::int64_t num_photons,
                                         std::int32_t num_bands, bool per_leaf, const FloatArray& brf_directions,
                                         std::int32_t num_brf_dirs, float prob_sun, std::int32_t max_depth,
                                         std::int32_t terrain_instance_id, pybind11::object progress);

pybind11::dict bind_simulate_flux_cpu(embree::EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                                      std::int64_t num_photons, std::int32_t num_bands, float prob_sun,
                                      std::int32_t max_bounces, std::int32_t max_depth, std::int32_t rr_depth,
                                      bool decompose, pybind11::object progress);

// RuntimeError when a photon tally passed the float range, as a sun or sky
// launching about 3.4e38 or more, or surfaces returning more light than they
// receive, can give; every backend's forward and flux results pass through it.
void check_photon_tallies(std::initializer_list<const std::vector<float>*> tallies);
void check_photon_tallies(const ForwardResult& result);

// Keys in the CPU order, "_execution" last; "leaf" only with per_leaf.
pybind11::dict forward_result_to_dict(const ForwardResult& result, std::int32_t num_bands, bool per_leaf);
// The direct and diffuse maps follow the upwelling map whenever decompose is set.
pybind11::dict flux_result_to_dict(const FluxResult& result, std::int32_t num_bands, bool decompose);

}  // namespace vora
