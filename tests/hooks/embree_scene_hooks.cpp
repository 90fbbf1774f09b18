// Test hooks of the CPU scene: native queries and stored settings that the
// Python class does not expose, and the optical turbid-medium model.

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "cpu/directional_occlusion_grid.h"
#include "cpu/embree_scene_manager.h"
#include "physics/optical_turbid_medium.h"
#include "physics/ray_offset.h"
#include "cpu/turbid_media_queries.h"
#include "hook_registry.h"
#include "platform/embree.h"

namespace py = pybind11;
using vora::embree::EmbreeSceneManager;

namespace {

float3 to_float3(const std::array<float, 3>& v) { return float3{v[0], v[1], v[2]}; }

py::tuple from_float3(const float3& v) { return py::make_tuple(v.x, v.y, v.z); }

py::dict hit_to_dict(const vora::backend::RayHit& hit) {
    py::dict d;
    d["t"] = hit.t;
    d["position"] = from_float3(hit.position);
    d["normal"] = from_float3(hit.normal);
    d["geometric_normal"] = from_float3(hit.geometric_normal);
    d["material_id"] = hit.material_id;
    d["primitive_id"] = hit.primitive_id;
    d["global_primitive_id"] = hit.global_primitive_id;
    d["instance_id"] = hit.instance_id;
    d["hit"] = hit.hit;
    d["is_back_face"] = hit.is_back_face;
    return d;
}

py::dict scene_settings(const EmbreeSceneManager& scene) {
    py::dict d;
    const vora::EmitterData& emitter = scene.emitter();
    d["emitter"] = py::make_tuple(emitter.type, from_float3(emitter.direction), emitter.spectral_offset);
    d["num_bands"] = scene.num_bands();
    d["sky_offsets"] = py::make_tuple(scene.sky_offset(), scene.directional_sky_offset(), scene.hw_sky_offset());
    d["hw_sky_sun"] = from_float3(scene.hw_sky_sun());
    d["render_mode"] = static_cast<int>(scene.render_mode());
    d["sif_only"] = scene.sif_only_mode();
    d["terrain_following"] = scene.terrain_following();
    d["measurement_plane"] = scene.measurement_plane();
    d["spectral_params"] = scene.spectral_params();
    py::list materials;
    for (const vora::MaterialData& m : scene.materials()) {
        materials.append(py::make_tuple(static_cast<int>(m.type), m.param_offset,
                                        std::vector<float>(m.scalar_params, m.scalar_params + 8)));
    }
    d["materials"] = materials;
    d["primitive_sif"] = py::make_tuple(scene.primitive_sif_spectra().size(), scene.primitive_sif_band_count());
    d["instance_sif"] = py::make_tuple(scene.instance_sif_spectra().size(), scene.instance_sif_band_count());
    const auto& thermal = scene.instance_turbid_thermal_state();
    d["instance_thermal"] = py::make_tuple(thermal.temperature_sunlit, thermal.temperature_shaded,
                                           thermal.sunlit_fraction, thermal.emissivity);
    const auto& fields = scene.instance_sif_source_fields();
    d["source_fields"] = py::make_tuple(fields.spatial_spectra.size(), fields.grid_dims,
                                        scene.sif_spatial_cell_stride(), scene.sif_orientation_theta_bins(),
                                        scene.sif_orientation_phi_bins());
    const vora::TurbidResidency& residency = scene.turbid_residency();
    d["turbid_tables"] = py::make_tuple(scene.turbid_domains().size(), scene.turbid_states().size(),
                                        scene.turbid_fields().size(), residency.domains.size(),
                                        residency.allocation_count + residency.upload_count + residency.free_count +
                                            residency.generation_count + residency.commit_count,
                                        scene.joint_state().state_id);
    return d;
}

vora::OpticalTurbidMediumData medium_record(float leaf_area_density, int leaf_angle_type, float leaf_length) {
    const auto validated = vora::validate_optical_turbid_media({leaf_area_density}, {leaf_angle_type}, {1},
                                                               {leaf_length}, {}, 0);
    return validated.media.front();
}

py::list active_pairs(const vora::ActiveTurbidMedia& media) {
    py::list pairs;
    for (int i = 0; i < media.count; ++i) {
        pairs.append(py::make_tuple(media.medium_id[i], media.instance_id[i]));
    }
    return pairs;
}

}  // namespace

void register_embree_scene_hooks(py::module_& m) {
    m.def("scene_instance_outward", [](const EmbreeSceneManager& scene) { return scene.instance_outward(); });
    m.def("scene_instance_slabs", [](const EmbreeSceneManager& scene) { return scene.instance_slabs(); });
    m.def("scene_trace_ray", [](const EmbreeSceneManager& scene, std::array<float, 3> origin,
                                std::array<float, 3> direction, float t_min, float t_max) {
        return hit_to_dict(scene.trace_ray(to_float3(origin), to_float3(direction), t_min, t_max));
    });
    m.def("scene_trace_shadow", [](const EmbreeSceneManager& scene, std::array<float, 3> origin,
                                   std::array<float, 3> direction, float t_max) {
        return scene.trace_shadow(to_float3(origin), to_float3(direction), t_max);
    });
    m.def("scene_occluded_periodic", [](const EmbreeSceneManager& scene, std::array<float, 3> origin,
                                        std::array<float, 3> direction) {
        return scene.occluded_periodic(to_float3(origin), to_float3(direction));
    });
    m.def("occlusion_grid_refused", [](const EmbreeSceneManager& scene, std::array<float, 3> direction) {
        return scene.occlusion_grid_refused(to_float3(direction));
    });
    // Sun rays checked against Embree: for each ray (origin, direction) the
    // sun ray from its closest hit, offset as the renderers offset it, or from
    // the origin itself when from_hits is false. Returns None when no grid is
    // built, else per ray the grid's answer (0 clear, 1 blocked, 2 unsure; -1
    // without a sun ray) and Embree's occlusion, both up to t_max.
    m.def("sun_grid_against_embree",
          [](const EmbreeSceneManager& scene, std::array<float, 3> sun, py::array_t<float, py::array::c_style> origins,
             py::array_t<float, py::array::c_style> directions, bool from_hits, float t_max) -> py::object {
              const float3 s = to_float3(sun);
              const auto grid = vora::embree::DirectionalOcclusionGrid::build(scene, s, EmbreeSceneManager::shadow_t_min, 4);
              if (!grid) {
                  return py::none();
              }
              const auto o = origins.unchecked<2>();
              const auto d = directions.unchecked<2>();
              const py::ssize_t n = o.shape(0);
              py::array_t<std::int8_t> answers(n);
              py::array_t<bool> blocked(n);
              auto a = answers.mutable_unchecked<1>();
              auto b = blocked.mutable_unchecked<1>();
              {
                  py::gil_scoped_release unlocked;
                  for (py::ssize_t i = 0; i < n; ++i) {
                      float3 origin{o(i, 0), o(i, 1), o(i, 2)};
                      a(i) = -1;
                      b(i) = false;
                      if (from_hits) {
                          const auto hit = scene.trace_ray(origin, float3{d(i, 0), d(i, 1), d(i, 2)}, 1e-4f, 1e30f);
                          if (!hit.hit) {
                              continue;
                          }
                          origin = vora::embree::offset_ray_origin(hit.position, hit.geometric_normal, s);
                      }
                      a(i) = static_cast<std::int8_t>(grid->occluded(origin, EmbreeSceneManager::shadow_t_min, t_max));
                      b(i) = scene.trace_shadow(origin, s, t_max);
                  }
              }
              return py::make_tuple(answers, blocked);
          });
    // The packet queries over rays in groups of the packet size (the last one
    // shorter); an inactive lane reports None.
    m.def("packet_size", [] { return vora::embree_api::packet_size; });
    m.def("scene_trace_ray_packets", [](const EmbreeSceneManager& scene, const std::vector<std::array<float, 3>>& origins,
                                        const std::vector<std::array<float, 3>>& directions,
                                        const std::vector<bool>& active, float t_min, float t_max) {
        const std::size_t n = origins.size();
        if (directions.size() != n || active.size() != n) {
            throw std::invalid_argument("origins, directions and active differ in length");
        }
        constexpr int width = vora::embree_api::packet_size;
        py::list hits;
        for (std::size_t first = 0; first < n; first += width) {
            const int count = static_cast<int>(std::min<std::size_t>(width, n - first));
            float3 o[width];
            float3 d[width];
            bool on[width] = {};
            vora::backend::RayHit out[width];
            float near[width];
            float far[width];
            for (int k = 0; k < count; ++k) {
                near[k] = t_min;
                far[k] = t_max;
                o[k] = to_float3(origins[first + k]);
                d[k] = to_float3(directions[first + k]);
                on[k] = active[first + k];
                out[k].t = -7.0f;  // untouched lanes keep it
            }
            scene.trace_ray_packet(count, o, d, on, near, far, out);
            for (int k = 0; k < count; ++k) {
                hits.append(on[k] ? py::object(hit_to_dict(out[k]))
                                  : (out[k].t == -7.0f ? py::object(py::none()) : py::object(py::str("changed"))));
            }
        }
        return hits;
    });
    m.def("scene_occluded_periodic_packets", [](const EmbreeSceneManager& scene,
                                                const std::vector<std::array<float, 3>>& origins,
                                                std::array<float, 3> direction, const std::vector<bool>& active) {
        const std::size_t n = origins.size();
        if (active.size() != n) {
            throw std::invalid_argument("origins and active differ in length");
        }
        constexpr int width = vora::embree_api::packet_size;
        py::list occluded;
        for (std::size_t first = 0; first < n; first += width) {
            const int count = static_cast<int>(std::min<std::size_t>(width, n - first));
            float3 o[width];
            bool on[width] = {};
            bool out[width];
            for (int k = 0; k < count; ++k) {
                o[k] = to_float3(origins[first + k]);
                on[k] = active[first + k];
                out[k] = !on[k];  // untouched lanes keep it
            }
            scene.occluded_periodic_packet(count, o, to_float3(direction), on, out);
            for (int k = 0; k < count; ++k) {
                occluded.append(on[k] ? py::object(py::bool_(out[k]))
                                      : (out[k] ? py::object(py::none()) : py::object(py::str("changed"))));
            }
        }
        return occluded;
    });
    m.def("scene_settings", &scene_settings);
    m.def("scene_arm_turbid_commit_failure", [](EmbreeSceneManager& scene, const std::string& stage) {
        scene.turbid_residency().armed_commit_failure = stage;
    });
    m.def("scene_fail_turbid_commit_if",
          [](EmbreeSceneManager& scene, const std::string& stage) { scene.fail_turbid_commit_if(stage); });

    m.def("optical_projection_tables", [] {
        const auto& tables = vora::optical_lad_projection_tables();
        std::vector<std::vector<float>> rows;
        for (const auto& row : tables) {
            rows.emplace_back(row.begin(), row.end());
        }
        return rows;
    });
    m.def("optical_extinction", [](float leaf_area_density, int leaf_angle_type, float mu) {
        return vora::optical_turbid_extinction(medium_record(leaf_area_density, leaf_angle_type, 0.0f), mu);
    });
    m.def("sample_overlapping_media", [](const std::vector<std::pair<float, int>>& media,
                                         const std::vector<std::int32_t>& ids, std::array<float, 3> direction,
                                         float distance_sample, float selection_sample) {
        std::vector<vora::OpticalTurbidMediumData> records;
        for (const auto& [density, type] : media) {
            records.push_back(medium_record(density, type, 0.0f));
        }
        const vora::TurbidFreePathSample sample = vora::sample_overlapping_turbid_media(
            records.data(), static_cast<std::int32_t>(records.size()), ids.data(),
            static_cast<std::int32_t>(ids.size()), to_float3(direction), distance_sample, selection_sample);
        return py::make_tuple(sample.selected_slot, sample.medium_id, sample.distance, sample.sigma_total);
    });
    m.def("collect_enclosing_media", [](const EmbreeSceneManager& scene, std::array<float, 3> origin,
                                        std::array<float, 3> direction) {
        const float3 start = to_float3(origin);
        return active_pairs(vora::embree::collect_enclosing_turbid_media(scene, start, to_float3(direction)));
    });
    m.def("shadow_transmittance",
          [](const EmbreeSceneManager& scene, float optical_depth, const std::vector<std::int32_t>& medium_ids,
             const std::vector<float>& shared_lengths, const std::vector<float>& shared_depths,
             const std::vector<float>& observation_distances, std::array<float, 3> source,
             std::array<float, 3> observation) {
              vora::embree::TurbidSegmentDepth segment;
              segment.optical_depth = optical_depth;
              vora::ActiveTurbidMedia active;
              active.count = static_cast<std::int32_t>(medium_ids.size());
              for (std::size_t i = 0; i < medium_ids.size(); ++i) {
                  active.medium_id[i] = medium_ids[i];
                  active.observation_distance[i] = observation_distances[i];
                  segment.shared_length[i] = shared_lengths[i];
                  segment.shared_optical_depth[i] = shared_depths[i];
              }
              return vora::embree::turbid_shadow_transmittance(scene, segment, active, to_float3(source),
                                                               to_float3(observation));
          });
}

namespace {
const bool registered = vora::testing::add_hook_registration(&register_embree_scene_hooks);
}  // namespace
