/*
 * Iterates a coupled leaf energy balance and physiology solve over an Embree scene, with thermal
 * longwave exchange traced between the iterations. JointStage::run validates the request,
 * snapshots the scene's thermal overrides, and restores them through ThermalSnapshot on any exit.
 * Each iteration first runs longwave_pass, which writes the current element temperatures and
 * emissivities into the scene. It then traces longwave to primitive samples and to the samples of
 * each turbid domain with run_turbid_leaf_rrt_cpu, and turns the results into absorbed longwave
 * per element. Each dynamic element is then solved for its sunlit and shaded branches, and the two
 * are mixed by sunlit fraction. A final longwave pass and a fresh state id finish the returned
 * state.
 */
#include "cpu/joint_thermo_physiology_stage.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "cpu/turbid_leaf_transport.h"
#include "process/joint_branch.h"

namespace vora {
namespace backend {

namespace {
// Starts at 1, so id 0 is never handed out before a wrap.
std::atomic<std::uint64_t> joint_state_counter{1};
}

// fetch_add gives each caller a distinct value across threads. A value of 0 (after wrapping) or
// the maximum value throws instead of being returned.
std::uint64_t next_joint_state_id() {
    const std::uint64_t id = joint_state_counter.fetch_add(1);
    if (id == 0 || id == std::numeric_limits<std::uint64_t>::max()) {
        throw std::overflow_error("joint state identifier space exhausted");
    }
    return id;
}

}  // namespace backend

namespace embree {
namespace {

using backend::JointThermoPhysiologyState;
using backend::OwnedJointThermoPhysiologyRequest;
using physiology::JointElementDescriptor;

// Values of JointElementDescriptor::representation_code; an element with any other code is skipped
// by every pass here.
constexpr std::uint8_t mesh_element = 0;
constexpr std::uint8_t turbid_element = 1;
constexpr std::uint8_t terrain_element = 2;

// Puts the scene's thermal overrides back when the stage leaves, however it leaves.
class ThermalSnapshot {
public:
    // Copies are taken when the object is built. run creates it after validation and before
    // anything in the scene is changed.
    explicit ThermalSnapshot(EmbreeSceneManager& scene)
        : scene_(scene),
          temperatures_(scene.primitive_temperatures()),
          emissivities_(scene.primitive_emissivities()),
          instances_(scene.instance_turbid_thermal_state()) {}
    ThermalSnapshot(const ThermalSnapshot&) = delete;
    ThermalSnapshot& operator=(const ThermalSnapshot&) = delete;

    // An empty snapshot means the scene had no override of that kind, so the override is cleared
    // rather than set to an empty table.
    ~ThermalSnapshot() {
        try {
            if (temperatures_.empty()) {
                scene_.clear_primitive_temperatures();
            } else {
                scene_.set_primitive_temperatures(temperatures_);
            }
            // A scene without emissivity overrides gets none back either.
            if (emissivities_.empty()) {
                scene_.clear_primitive_emissivities();
            } else {
                scene_.set_primitive_emissivities(emissivities_);
            }
            if (instances_.temperature_sunlit.empty()) {
                scene_.clear_instance_turbid_thermal_state();
            } else {
                scene_.set_instance_turbid_thermal_state(instances_.temperature_sunlit, instances_.temperature_shaded,
                                                         instances_.sunlit_fraction, instances_.emissivity);
            }
        } catch (...) {
            // The snapshot fitted this scene when it was taken.
        }
    }

private:
    EmbreeSceneManager& scene_;
    std::vector<float> temperatures_;
    std::vector<float> emissivities_;
    InstanceTurbidThermalState instances_;
};

// The temperature that emits what the two branches emit together.
float radiative_mean(float sunlit, float shaded, float f) {
    // Computed in double so that the fourth powers do not lose precision in float.
    const double t1 = sunlit, t0 = shaded;
    return static_cast<float>(std::pow((1.0 - f) * t0 * t0 * t0 * t0 + f * t1 * t1 * t1 * t1, 0.25));
}

// Last an and gs per element for one branch, fed back into the next solve_branch call.
struct BranchMemory {
    std::vector<float> an, gs;
};

class JointStage {
public:
    // Keeps references to both arguments, which must outlive the stage.
    JointStage(EmbreeSceneManager& scene, const OwnedJointThermoPhysiologyRequest& q) : scene_(scene), q_(q) {}

    JointThermoPhysiologyState run();

private:
    void longwave_pass(JointThermoPhysiologyState& s);
    void map_joint_elements_to_scene(JointThermoPhysiologyState& s);
    std::vector<float> joint_turbid_thermal_radiance(const JointThermoPhysiologyState& s) const;
    std::vector<float> joint_primitive_longwave(const JointThermoPhysiologyState& s);
    void joint_turbid_longwave(JointThermoPhysiologyState& s);
    std::vector<float> medium_optics(const std::vector<std::size_t>& elements) const;
    TurbidLeafRRTResult transport(const JointThermoPhysiologyState& s, TurbidLeafRRTParams params,
                                  const std::vector<float>& reflectance) const;
    physiology::JointBranchResult solve_branch(std::size_t i, float t0, float shortwave, float apar,
                                               float& an_prev, float& gs_prev, float longwave) const;
    std::int32_t instance_of(std::size_t i) const;

    EmbreeSceneManager& scene_;
    const OwnedJointThermoPhysiologyRequest& q_;
};

// Throws for an element whose transport instance is not in the scene.
std::int32_t JointStage::instance_of(std::size_t i) const {
    const std::int32_t instance = q_.transport_instance_ids[i];
    if (instance < 0 || instance >= scene_.num_instances()) {
        throw std::invalid_argument("joint Turbid transport instance is outside the scene");
    }
    return instance;
}

// Every primitive starts at air temperature with emissivity 0.96, and every instance starts at air
// temperature with emissivity 0.98 and sunlit fraction 1. Elements then overwrite these. Only the
// first terrain element sets all terrain primitives, and when two turbid elements name one
// instance, the later one wins.
void JointStage::map_joint_elements_to_scene(JointThermoPhysiologyState& s) {
    const std::size_t p = static_cast<std::size_t>(scene_.n_primitives());
    s.primitive_temperatures.assign(p, q_.air_temperature);
    s.primitive_emissivities.assign(p, 0.96f);
    const std::size_t n = q_.elements.size();
    bool terrain_done = false;
    for (std::size_t i = 0; i < n; ++i) {
        const JointElementDescriptor& e = q_.elements[i];
        if (e.representation_code == mesh_element) {
            if (e.local_index >= p) {
                throw std::invalid_argument("joint Mesh primitive index is outside the scene");
            }
            s.primitive_temperatures[e.local_index] =
                radiative_mean(s.temperature_sunlit[i], s.temperature_shaded[i], s.sunlit_fraction[i]);
            s.primitive_emissivities[e.local_index] = q_.emissivity[i];
        } else if (e.representation_code == terrain_element && !terrain_done) {
            terrain_done = true;
            for (const std::uint32_t t : q_.terrain_primitive_indices) {
                if (t >= p) {
                    throw std::invalid_argument("joint terrain primitive index is outside the scene");
                }
                s.primitive_temperatures[t] =
                    radiative_mean(s.temperature_sunlit[i], s.temperature_shaded[i], s.sunlit_fraction[i]);
                s.primitive_emissivities[t] = q_.emissivity[i];
            }
        }
    }
    // These writes to the scene are what the ThermalSnapshot undoes when run leaves.
    scene_.set_primitive_temperatures(s.primitive_temperatures);
    scene_.set_primitive_emissivities(s.primitive_emissivities);
    const std::size_t instances = static_cast<std::size_t>(scene_.num_instances());
    s.instance_temperatures.assign(instances, q_.air_temperature);
    s.instance_emissivities.assign(instances, 0.98f);
    std::vector<float> sunlit(instances, q_.air_temperature), shaded(instances, q_.air_temperature),
        fraction(instances, 1.0f);
    for (std::size_t i = 0; i < n; ++i) {
        if (q_.elements[i].representation_code != turbid_element) {
            continue;
        }
        const auto k = static_cast<std::size_t>(instance_of(i));
        s.instance_temperatures[k] =
            radiative_mean(s.temperature_sunlit[i], s.temperature_shaded[i], s.sunlit_fraction[i]);
        sunlit[k] = s.temperature_sunlit[i];
        shaded[k] = s.temperature_shaded[i];
        fraction[k] = s.sunlit_fraction[i];
        s.instance_emissivities[k] = q_.emissivity[i];
    }
    scene_.set_instance_turbid_thermal_state(sunlit, shaded, fraction, s.instance_emissivities);
}

// Per instance: emissivity * 5.6703744e-8 (the Stefan–Boltzmann constant) * f-weighted T^4 * 1/pi,
// the radiance of a Lambertian emitter. Instances without a turbid element emit 0. The instance
// emissivities used are the ones map_joint_elements_to_scene wrote, so it must run first.
std::vector<float> JointStage::joint_turbid_thermal_radiance(const JointThermoPhysiologyState& s) const {
    std::vector<float> radiance(static_cast<std::size_t>(scene_.num_instances()), 0.0f);
    for (std::size_t i = 0; i < q_.elements.size(); ++i) {
        if (q_.elements[i].representation_code != turbid_element) {
            continue;
        }
        const auto k = static_cast<std::size_t>(instance_of(i));
        const double f = s.sunlit_fraction[i];
        const double t1 = s.temperature_sunlit[i], t0 = s.temperature_shaded[i];
        const double fourth = (1.0 - f) * t0 * t0 * t0 * t0 + f * t1 * t1 * t1 * t1;
        radiance[k] = static_cast<float>(fourth * s.instance_emissivities[k] * 5.6703744e-8 * 0.31830987);
    }
    return radiance;
}

// Front reflectance per medium: 1 - emissivity of the last element naming it.
std::vector<float> JointStage::medium_optics(const std::vector<std::size_t>& elements) const {
    // Media that no element names keep reflectance 0. Out-of-range medium ids throw.
    const std::int32_t media = scene_.num_optical_turbid_media();
    std::vector<float> reflectance(static_cast<std::size_t>(media), 0.0f);
    for (const std::size_t i : elements) {
        const std::int32_t m = q_.transport_medium_ids[i];
        if (m < 0 || m >= media) {
            throw std::invalid_argument("joint Turbid medium is outside the optical table");
        }
        reflectance[static_cast<std::size_t>(m)] = 1.0f - q_.emissivity[i];
    }
    return reflectance;
}

// Sets up a one-band thermal transport with zero transmittance, fixed sky longwave radiance and
// per-instance emission. The params point at local vectors and at sky, so the run has to happen
// before this method returns.
TurbidLeafRRTResult JointStage::transport(const JointThermoPhysiologyState& s, TurbidLeafRRTParams params,
                                          const std::vector<float>& reflectance) const {
    const std::vector<float> transmittance(reflectance.size(), 0.0f);
    const std::vector<float> radiance = joint_turbid_thermal_radiance(s);
    const float sky = q_.sky_lw_radiance;
    params.n_bands = 1;
    params.rays_per_sample = q_.rays_per_element;
    params.max_depth = q_.max_depth;
    params.sky_diffuse_radiance = &sky;
    params.medium_reflectance = reflectance.data();
    params.medium_back_reflectance = reflectance.data();
    params.medium_transmittance = transmittance.data();
    params.thermal_mode = true;
    params.instance_lw_radiance = radiance.data();
    params.instance_emissivity = s.instance_emissivities.data();
    params.sun_direction = float3{0.0f, 0.0f, 1.0f};
    return run_turbid_leaf_rrt_cpu(scene_, params);
}

// Irradiance per primitive sample is the sum of the top and bottom results. longwave_pass indexes
// it by primitive index.
std::vector<float> JointStage::joint_primitive_longwave(const JointThermoPhysiologyState& s) {
    const backend::JointPrimitiveSamples samples = backend::joint_primitive_samples(scene_.primitive_geometry());
    const std::size_t p = samples.outside.size();
    std::vector<std::size_t> turbid;
    for (std::size_t i = 0; i < q_.elements.size(); ++i) {
        if (q_.elements[i].representation_code == turbid_element) {
            turbid.push_back(i);
        }
    }
    // Reflectance for the primitive pass is built from every turbid element, across all domains.
    const std::vector<float> reflectance = medium_optics(turbid);
    TurbidLeafRRTParams params;
    params.positions = samples.positions.data();
    params.normals = samples.normals.data();
    params.medium_ids = samples.outside.data();
    params.instance_ids = samples.outside.data();
    params.active_medium_offsets = samples.active_offsets.data();
    params.n_leaf_samples = static_cast<std::int32_t>(p);
    const TurbidLeafRRTResult out = transport(s, params, reflectance);
    std::vector<float> irradiance(p);
    for (std::size_t k = 0; k < p; ++k) {
        irradiance[k] = out.top[k] + out.bottom[k];
    }
    return irradiance;
}

// Domains are visited in the order their first turbid element appears, each one once.
void JointStage::joint_turbid_longwave(JointThermoPhysiologyState& s) {
    std::vector<std::uint64_t> domains;
    for (std::size_t i = 0; i < q_.elements.size(); ++i) {
        if (q_.elements[i].representation_code == turbid_element &&
            std::find(domains.begin(), domains.end(), q_.domain_ids[i]) == domains.end()) {
            domains.push_back(q_.domain_ids[i]);
        }
    }
    for (const std::uint64_t domain_id : domains) {
        const TurbidDomainStorage::Resident& resident = scene_.turbid_domains().resident(domain_id);
        const auto& sampling = resident.sampling;
        const std::size_t owners = sampling.owners.size();
        const std::vector<std::size_t> element_of = backend::joint_turbid_owner_elements(q_, domain_id, owners);
        std::vector<std::size_t> mine = element_of;
        // Sorting puts the owners' elements in element order. In medium_optics the element with
        // the highest index then decides a shared medium's reflectance.
        std::sort(mine.begin(), mine.end());  // element order
        const std::size_t n = sampling.samples.size();
        std::vector<float> positions(3 * n), normals(3 * n);
        std::vector<std::int32_t> media(n), instances(n), offsets(n + 1, 0);
        std::vector<std::int32_t> active_media, active_instances;
        active_media.reserve(n);
        active_instances.reserve(n);
        for (std::size_t o = 0; o < owners; ++o) {
            const std::size_t i = element_of[o];
            // Owner o's samples are [owner_offsets[o], owner_offsets[o + 1]). Each sample takes
            // the medium and instance of that owner's element.
            for (std::uint64_t k = sampling.owner_offsets[o]; k < sampling.owner_offsets[o + 1]; ++k) {
                const auto& sample = sampling.samples[k];
                std::copy_n(sample.position, 3, &positions[3 * k]);
                std::copy_n(sample.normal, 3, &normals[3 * k]);
                media[k] = q_.transport_medium_ids[i];
                instances[k] = q_.transport_instance_ids[i];
                if (media[k] >= 0) {
                    active_media.push_back(media[k]);
                    active_instances.push_back(instances[k]);
                }
                // Running count of samples with a medium. Media {2, -1, 3} give offsets {0, 1, 1,
                // 2}, and the active lists hold media 2 and 3.
                offsets[k + 1] = static_cast<std::int32_t>(active_media.size());
            }
        }
        const std::vector<float> reflectance = medium_optics(mine);
        TurbidLeafRRTParams params;
        params.positions = positions.data();
        params.normals = normals.data();
        params.medium_ids = media.data();
        params.instance_ids = instances.data();
        params.active_medium_offsets = offsets.data();
        params.active_medium_ids = active_media.data();
        params.active_instance_ids = active_instances.data();
        params.n_leaf_samples = static_cast<std::int32_t>(n);
        params.n_active_media = static_cast<std::int32_t>(active_media.size());
        const TurbidLeafRRTResult out = transport(s, params, reflectance);
        // Absorbed longwave is emissivity times the weight-averaged top plus bottom irradiance
        // over the owner's samples. An owner whose samples weigh nothing gets 0.
        for (std::size_t o = 0; o < owners; ++o) {
            double weight = 0.0, sum = 0.0;
            for (std::uint64_t k = sampling.owner_offsets[o]; k < sampling.owner_offsets[o + 1]; ++k) {
                const double w = sampling.samples[k].weight;
                weight += w;
                sum += w * (static_cast<double>(out.top[k]) + out.bottom[k]);
            }
            const std::size_t i = element_of[o];
            s.absorbed_longwave[i] = weight > 0.0 ? static_cast<float>(q_.emissivity[i] * sum / weight) : 0.0f;
        }
    }
}

// The scene must hold the current temperatures before any tracing, so the mapping comes first.
// Mesh elements take their primitive's irradiance, and terrain takes an area-weighted mean over
// its primitives. Turbid elements are filled last, domain by domain.
void JointStage::longwave_pass(JointThermoPhysiologyState& s) {
    map_joint_elements_to_scene(s);
    const std::vector<float> irradiance = joint_primitive_longwave(s);
    const std::vector<float> areas = scene_.primitive_areas();
    for (std::size_t i = 0; i < q_.elements.size(); ++i) {
        const JointElementDescriptor& e = q_.elements[i];
        if (e.representation_code == mesh_element) {
            s.absorbed_longwave[i] = q_.emissivity[i] * irradiance[e.local_index];
        } else if (e.representation_code == terrain_element) {
            double area = 0.0, sum = 0.0;
            for (const std::uint32_t t : q_.terrain_primitive_indices) {
                area += areas[t];
                sum += static_cast<double>(q_.emissivity[i] * areas[t] * irradiance[t]);
            }
            s.absorbed_longwave[i] = area > 0.0 ? static_cast<float>(sum / area) : 0.0f;
        }
    }
    joint_turbid_longwave(s);
}

// Only the Farquhar mode stores its an and gs for the next iteration; other modes leave the branch
// memory untouched.
physiology::JointBranchResult JointStage::solve_branch(std::size_t i, float t0, float shortwave, float apar,
                                                       float& an_prev, float& gs_prev, float longwave) const {
    const std::uint8_t mode = q_.elements[i].mode_code;
    const physiology::JointBranchResult r = physiology::solve_joint_branch(
        physiology::joint_branch_element(q_, mode, static_cast<long long>(i)), physiology::joint_climate(q_), t0,
        shortwave, apar, an_prev, gs_prev, longwave);
    if (mode == physiology::joint_farquhar_mode) {
        an_prev = r.an;
        gs_prev = r.gs;
    }
    return r;
}

JointThermoPhysiologyState JointStage::run() {
    backend::validate_joint_arrays(q_);
    if (!scene_.is_built()) {
        throw std::runtime_error("Embree joint thermo-physiology requires a built scene. No fallback was performed.");
    }
    backend::check_joint_scene_indices(q_, static_cast<std::uint64_t>(scene_.n_primitives()), scene_.num_instances(),
                                       scene_.num_optical_turbid_media());
    // From here on, any exit restores the scene's thermal overrides.
    const ThermalSnapshot snapshot(scene_);
    const std::size_t n = q_.elements.size();
    JointThermoPhysiologyState s;
    s.temperature = q_.initial_temperature;
    s.temperature_sunlit = q_.initial_temperature_sunlit;
    s.temperature_shaded = q_.initial_temperature_shaded;
    s.sunlit_fraction = q_.sunlit_fraction;
    s.ground_heat = q_.ground_heat;
    // Every output starts at 0, so elements that are not dynamic return zeros apart from the
    // temperatures and fractions copied in above.
    for (std::vector<float>* v : {&s.an, &s.gs, &s.an_sunlit, &s.an_shaded, &s.gs_sunlit, &s.gs_shaded,
                                  &s.net_radiation_sunlit, &s.net_radiation_shaded, &s.sensible_heat_sunlit,
                                  &s.sensible_heat_shaded, &s.latent_heat_sunlit, &s.latent_heat_shaded,
                                  &s.absorbed_longwave, &s.net_radiation, &s.sensible_heat, &s.latent_heat}) {
        v->assign(n, 0.0f);
    }
    auto& h = s.history;
    BranchMemory sun{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
    BranchMemory shade{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
    // With max_iterations of zero or less, no solve runs; the final longwave pass still runs and
    // the history is not marked converged.
    for (std::int32_t k = 1; k <= q_.max_iterations; ++k) {
        longwave_pass(s);
        physiology::CouplingIterationRecord record;
        bool all_converged = true;
        // Keeps the largest value seen. On a tie the later element becomes the owner, and a
        // smaller value leaves the owner unchanged.
        const auto raise = [](float& maximum, std::uint64_t& owner, float value, std::uint64_t id) {
            maximum = std::max(maximum, value);
            if (value == maximum) {
                owner = id;
            }
        };
        for (std::size_t i = 0; i < n; ++i) {
            if (!q_.elements[i].dynamic) {
                continue;
            }
            // Both branches get the same absorbed longwave, computed before this iteration's
            // solves.
            const float lw = s.absorbed_longwave[i];
            const physiology::JointBranchResult a = solve_branch(i, s.temperature_sunlit[i], q_.absorbed_shortwave_sunlit[i],
                                                           q_.apar_sunlit[i], sun.an[i], sun.gs[i], lw);
            const physiology::JointBranchResult b = solve_branch(i, s.temperature_shaded[i], q_.absorbed_shortwave_shaded[i],
                                                           q_.apar_shaded[i], shade.an[i], shade.gs[i], lw);
            // f weights the sunlit branch and 1 - f the shaded one.
            const float f = s.sunlit_fraction[i];
            const auto mix = [f](float x, float y) { return f * x + (1.0f - f) * y; };
            s.temperature_sunlit[i] = a.temperature;
            s.temperature_shaded[i] = b.temperature;
            s.an_sunlit[i] = a.an;
            s.an_shaded[i] = b.an;
            s.gs_sunlit[i] = a.gs;
            s.gs_shaded[i] = b.gs;
            s.net_radiation_sunlit[i] = a.net_radiation;
            s.net_radiation_shaded[i] = b.net_radiation;
            s.sensible_heat_sunlit[i] = a.sensible_heat;
            s.sensible_heat_shaded[i] = b.sensible_heat;
            s.latent_heat_sunlit[i] = a.latent_heat;
            s.latent_heat_shaded[i] = b.latent_heat;
            s.temperature[i] = mix(a.temperature, b.temperature);
            s.an[i] = mix(a.an, b.an);
            s.gs[i] = mix(a.gs, b.gs);
            s.net_radiation[i] = mix(a.net_radiation, b.net_radiation);
            s.sensible_heat[i] = mix(a.sensible_heat, b.sensible_heat);
            s.latent_heat[i] = mix(a.latent_heat, b.latent_heat);
            const std::uint64_t id = q_.elements[i].stable_id;
            raise(record.max_temperature_change, record.temperature_element,
                  std::max(a.temperature_change, b.temperature_change), id);
            raise(record.max_energy_residual, record.residual_element, std::max(a.energy_residual, b.energy_residual),
                  id);
            raise(record.max_physiology_change, record.physiology_element,
                  std::max(a.physiology_change, b.physiology_change), id);
            all_converged = all_converged && a.converged && b.converged;
        }
        physiology::append_iteration(h, record, k);
        // Stops only when every branch solve converged and all three maxima are within their
        // tolerances.
        if (all_converged && record.max_temperature_change <= q_.convergence_tolerance &&
            record.max_energy_residual <= q_.energy_tolerance &&
            record.max_physiology_change <= q_.physiology_tolerance) {
            h.converged = true;
            break;
        }
    }
    // Makes absorbed_longwave, and the scene mapping used for it, match the final temperatures.
    longwave_pass(s);
    s.state_id = backend::next_joint_state_id();
    return s;
}

}  // namespace

// Runs one stage on a fresh JointStage and returns its state.
JointThermoPhysiologyState stage_joint_thermo_physiology(EmbreeSceneManager& scene,
                                                         const OwnedJointThermoPhysiologyRequest& request) {
    return JointStage(scene, request).run();
}

}  // namespace embree
}  // namespace vora
