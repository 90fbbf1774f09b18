#include "cuda/joint_thermo_physiology_stage.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "cuda/device_array.h"
#include "cuda/joint_thermo_physiology.h"
#include "cuda/turbid_process_staging.h"

namespace vora::optix {
namespace {

using backend::OwnedJointThermoPhysiologyRequest;
using physiology::JointElementDescriptor;

constexpr std::uint8_t mesh_element = 0;
constexpr std::uint8_t turbid_element = 1;
constexpr std::uint8_t terrain_element = 2;
constexpr float default_primitive_emissivity = 0.96f;
constexpr float default_instance_emissivity = 0.98f;

// Every device array of one stage call; all but the released ones are freed
// when the call returns or fails.
class JointAllocations {
public:
    JointAllocations() = default;
    JointAllocations(const JointAllocations&) = delete;
    JointAllocations& operator=(const JointAllocations&) = delete;
    ~JointAllocations() {
        for (void* pointer : pointers_) {
            cudaFree(pointer);
        }
    }

    void* allocate(std::size_t bytes, const char* label) {
        if (bytes == 0) {
            return nullptr;
        }
        void* pointer = nullptr;
        cuda::check_cuda(cudaMalloc(&pointer, bytes), label);
        pointers_.push_back(pointer);
        return pointer;
    }

    // upload_joint_array: a device copy of the host vector.
    template <typename T>
    T* upload(const std::vector<T>& host, const char* label) {
        const std::size_t bytes = host.size() * sizeof(T);
        void* pointer = allocate(bytes, label);
        if (bytes != 0) {
            cuda::check_cuda(cudaMemcpy(pointer, host.data(), bytes, cudaMemcpyHostToDevice), label);
        }
        return static_cast<T*>(pointer);
    }

    // Takes `pointer` off the list: the caller owns it from now on.
    void release(void* pointer) { pointers_.erase(std::find(pointers_.begin(), pointers_.end(), pointer)); }

private:
    std::vector<void*> pointers_;
};

// The one resident domain of the request's turbid elements.
std::uint64_t joint_domain(const OwnedJointThermoPhysiologyRequest& q) {
    std::optional<std::uint64_t> domain;
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        if (q.elements[i].representation_code != turbid_element) {
            continue;
        }
        if (domain && *domain != q.domain_ids[i]) {
            throw std::runtime_error(
                "OptiX joint_thermo_physiology currently requires one resident Turbid domain. No fallback was "
                "performed.");
        }
        domain = q.domain_ids[i];
    }
    if (!domain) {
        throw std::runtime_error(
            "OptiX joint_thermo_physiology requires a resident Turbid domain. No fallback was performed.");
    }
    return *domain;
}

// What the stage writes into the scene before the first pass, and the
// per-owner transport tables.
struct JointHostTables {
    std::vector<float> primitive_temperatures, primitive_emissivities;
    std::vector<float> instance_sunlit, instance_shaded, instance_fraction, instance_emissivity;
    backend::JointPublishers publishers;
    std::vector<std::int32_t> owner_media, owner_instances;
    std::vector<std::int32_t> active_offsets, active_media, active_instances;
    std::vector<float> medium_reflectance, medium_transmittance;

    JointHostTables(const OwnedJointThermoPhysiologyRequest& q, std::size_t primitives, std::size_t instances,
                    std::size_t owners, std::size_t media)
        : primitive_temperatures(primitives, q.air_temperature),
          primitive_emissivities(primitives, default_primitive_emissivity),
          instance_sunlit(instances, q.air_temperature),
          instance_shaded(instances, q.air_temperature),
          instance_fraction(instances, 1.0f),
          instance_emissivity(instances, default_instance_emissivity),
          owner_media(owners, -1),
          owner_instances(owners, -1),
          medium_reflectance(media, 0.0f),
          medium_transmittance(media, 0.0f) {
        // Later elements overwrite earlier ones; the first terrain element stands for the terrain. The
        // publishers follow the same order, so the device publishes what these tables start from.
        bool terrain_done = false;
        for (std::size_t i = 0; i < q.elements.size(); ++i) {
            const JointElementDescriptor& e = q.elements[i];
            if (e.representation_code == mesh_element) {
                primitive(e.local_index, q.initial_temperature[i], q.emissivity[i]);
            } else if (e.representation_code == terrain_element) {
                if (!terrain_done) {
                    terrain_done = true;
                    for (const std::uint32_t p : q.terrain_primitive_indices) {
                        primitive(p, q.initial_temperature[i], q.emissivity[i]);
                    }
                }
            } else {
                const std::int32_t instance = q.transport_instance_ids[i];
                if (instance < 0 || static_cast<std::size_t>(instance) >= instances) {
                    throw std::invalid_argument("OptiX joint Turbid instance is outside the scene");
                }
                const auto k = static_cast<std::size_t>(instance);
                instance_sunlit[k] = q.initial_temperature_sunlit[i];
                instance_shaded[k] = q.initial_temperature_shaded[i];
                instance_fraction[k] = q.sunlit_fraction[i];
                instance_emissivity[k] = q.emissivity[i];
                owner_media.at(e.local_index) = q.transport_medium_ids[i];
                owner_instances.at(e.local_index) = instance;
                medium_reflectance.at(static_cast<std::size_t>(q.transport_medium_ids[i])) = 1.0f - q.emissivity[i];
            }
        }
        active_offsets.assign(owners + 1, 0);
        for (std::size_t o = 0; o < owners; ++o) {
            if (owner_media[o] >= 0) {
                active_media.push_back(owner_media[o]);
                active_instances.push_back(owner_instances[o]);
            }
            active_offsets[o + 1] = static_cast<std::int32_t>(active_media.size());
        }
        publishers = backend::joint_publishers(q, primitives, instances);
    }

private:
    void primitive(std::uint32_t p, float temperature, float emissivity) {
        primitive_temperatures.at(p) = temperature;
        primitive_emissivities.at(p) = emissivity;
    }
};

// The manager's overrides as the device holds them, copied into its host tables.
void refresh_host_overrides(SceneManager& scene) {
    const auto download = [](const float* device, std::size_t count, const char* label) {
        std::vector<float> host(count);
        if (count != 0) {
            cuda::check_cuda(cudaMemcpy(host.data(), device, count * sizeof(float), cudaMemcpyDeviceToHost), label);
        }
        return host;
    };
    const std::array<float*, 4>& instance = scene.instance_turbid_thermal_device();
    const auto instances = static_cast<std::size_t>(scene.num_instances());
    std::vector<float> temperatures = download(scene.primitive_temperatures_device(),
                                               scene.primitive_temperatures().size(), "joint published temperatures");
    std::vector<float> sunlit = download(instance[0], instances, "joint published sunlit temperatures");
    std::vector<float> shaded = download(instance[1], instances, "joint published shaded temperatures");
    std::vector<float> fraction = download(instance[2], instances, "joint published sunlit fractions");
    std::vector<float> emissivity = download(instance[3], instances, "joint published emissivities");
    scene.set_primitive_temperatures(temperatures);
    scene.set_instance_turbid_thermal_state(sunlit, shaded, fraction, emissivity);
}

void restore_overrides(StagedJointThermoPhysiology& s) {
    SceneManager& scene = *s.restore_target;
    if (s.previous_primitive_temperatures.empty()) {
        scene.clear_primitive_temperatures();
    } else {
        scene.set_primitive_temperatures(s.previous_primitive_temperatures);
    }
    if (s.previous_primitive_emissivities.empty()) {
        scene.clear_primitive_emissivities();
    } else {
        scene.set_primitive_emissivities(s.previous_primitive_emissivities);
    }
    if (s.previous_instance_temperature_sunlit.empty()) {
        scene.clear_instance_turbid_thermal_state();
    } else {
        scene.set_instance_turbid_thermal_state(s.previous_instance_temperature_sunlit,
                                                s.previous_instance_temperature_shaded,
                                                s.previous_instance_sunlit_fraction, s.previous_instance_emissivity);
    }
}

}  // namespace

StagedJointThermoPhysiology::~StagedJointThermoPhysiology() {
    if (device_values != nullptr) {
        cudaFree(device_values);
        device_values = nullptr;
    }
    if (restore_target != nullptr) {
        try {
            restore_overrides(*this);
        } catch (...) {
            // The snapshot fitted this scene when it was taken; the remaining steps are skipped.
        }
        restore_target = nullptr;
    }
}

StagedJointThermoPhysiology::StagedJointThermoPhysiology(StagedJointThermoPhysiology&& other) noexcept
    : state(std::move(other.state)),
      device_values(std::exchange(other.device_values, nullptr)),
      iteration_dispatches(other.iteration_dispatches),
      scalar_downloads(other.scalar_downloads),
      restore_target(std::exchange(other.restore_target, nullptr)),
      previous_primitive_temperatures(std::move(other.previous_primitive_temperatures)),
      previous_primitive_emissivities(std::move(other.previous_primitive_emissivities)),
      previous_instance_temperature_sunlit(std::move(other.previous_instance_temperature_sunlit)),
      previous_instance_temperature_shaded(std::move(other.previous_instance_temperature_shaded)),
      previous_instance_sunlit_fraction(std::move(other.previous_instance_sunlit_fraction)),
      previous_instance_emissivity(std::move(other.previous_instance_emissivity)) {}

StagedJointThermoPhysiology& StagedJointThermoPhysiology::operator=(StagedJointThermoPhysiology&& other) noexcept {
    if (this != &other) {
        this->~StagedJointThermoPhysiology();
        new (this) StagedJointThermoPhysiology(std::move(other));
    }
    return *this;
}

void StagedJointThermoPhysiology::release_to_manager() {
    device_values = nullptr;
    restore_target = nullptr;
}

void commit_joint_thermo_physiology(SceneManager& scene, StagedJointThermoPhysiology& staged) {
    scene.commit_joint_thermo_physiology(std::move(staged.state), reinterpret_cast<std::uint64_t>(staged.device_values),
                                         staged.iteration_dispatches, staged.scalar_downloads);
    staged.release_to_manager();
}

StagedJointThermoPhysiology stage_joint_thermo_physiology(Simulator& simulator, SceneManager& scene,
                                                          const OwnedJointThermoPhysiologyRequest& q) {
    backend::validate_joint_arrays(q);
    if (!scene.is_built()) {
        throw std::runtime_error("OptiX joint_thermo_physiology requires a built scene. No fallback was performed.");
    }
    if (!scene.instance_lookup_tables_current()) {
        throw std::runtime_error(
            "OptiX joint_thermo_physiology requires resident instance lookup tables. No fallback was performed.");
    }
    const std::uint64_t domain_id = joint_domain(q);
    const TurbidDomainDeviceView domain = scene.turbid_domain_device_view(domain_id);

    const auto primitives = static_cast<std::size_t>(scene.n_primitives());
    const auto instances = static_cast<std::size_t>(scene.num_instances());
    if (scene.primitive_areas().size() != primitives) {
        throw std::runtime_error(
            "OptiX joint_thermo_physiology requires resident primitive areas. No fallback was performed.");
    }
    const auto media = static_cast<std::size_t>(scene.num_optical_turbid_media());
    // The owner rule of every backend: each resident owner once, by an index below the owner count.
    backend::joint_turbid_owner_elements(q, domain_id, domain.owner_count);
    const JointHostTables tables(q, primitives, instances, domain.owner_count, media);

    StagedJointThermoPhysiology staged;
    staged.previous_primitive_temperatures = scene.primitive_temperatures();
    staged.previous_primitive_emissivities = scene.primitive_emissivities();
    const std::array<std::vector<float>, 4>& instance_state = scene.instance_turbid_thermal_state();
    staged.previous_instance_temperature_sunlit = instance_state[0];
    staged.previous_instance_temperature_shaded = instance_state[1];
    staged.previous_instance_sunlit_fraction = instance_state[2];
    staged.previous_instance_emissivity = instance_state[3];
    staged.restore_target = &scene;
    scene.set_primitive_temperatures(tables.primitive_temperatures);
    scene.set_primitive_emissivities(tables.primitive_emissivities);
    scene.set_instance_turbid_thermal_state(tables.instance_sunlit, tables.instance_shaded, tables.instance_fraction,
                                            tables.instance_emissivity);

    const std::size_t n = q.elements.size();
    JointAllocations device;
    JointDeviceView view{};
    view.elements = device.upload(q.elements, "joint elements");
    view.domain_ids = device.upload(q.domain_ids, "joint domains");
    view.transport_medium_ids = device.upload(q.transport_medium_ids, "joint media");
    view.transport_instance_ids = device.upload(q.transport_instance_ids, "joint instances");
    view.terrain_primitive_indices = device.upload(q.terrain_primitive_indices, "joint terrain");
    view.primitive_areas = device.upload(scene.primitive_areas(), "joint primitive areas");
    view.emissivity = device.upload(q.emissivity, "joint emissivity");
    view.sidedness = device.upload(q.sidedness, "joint sidedness");
    view.sensible_derivative = device.upload(q.sensible_derivative, "joint sensible_derivative");
    view.latent_coefficient = device.upload(q.latent_coefficient, "joint latent_coefficient");
    view.ground_heat = device.upload(q.ground_heat, "joint ground_heat");
    view.absorbed_shortwave = device.upload(q.absorbed_shortwave, "joint absorbed_shortwave");
    view.absorbed_shortwave_sunlit = device.upload(q.absorbed_shortwave_sunlit, "joint absorbed_shortwave_sunlit");
    view.absorbed_shortwave_shaded = device.upload(q.absorbed_shortwave_shaded, "joint absorbed_shortwave_shaded");
    view.apar = device.upload(q.apar, "joint apar");
    view.apar_sunlit = device.upload(q.apar_sunlit, "joint apar_sunlit");
    view.apar_shaded = device.upload(q.apar_shaded, "joint apar_shaded");
    view.leaf_width = device.upload(q.leaf_width, "joint leaf_width");
    view.stomata_sides = device.upload(q.stomata_sides, "joint stomata_sides");
    view.vcmax25 = device.upload(q.vcmax25, "joint vcmax25");
    view.jmax25 = device.upload(q.jmax25, "joint jmax25");
    view.rd25 = device.upload(q.rd25, "joint rd25");
    view.ball_berry_slope = device.upload(q.ball_berry_slope, "joint ball_berry_slope");
    view.ball_berry_intercept = device.upload(q.ball_berry_intercept, "joint ball_berry_intercept");
    view.quantum_yield = device.upload(q.quantum_yield, "joint quantum_yield");
    view.primitive_publishers = device.upload(tables.publishers.primitives, "joint primitive publishers");
    view.instance_publishers = device.upload(tables.publishers.instances, "joint instance publishers");
    const std::size_t value_bytes = joint_column_count * n * sizeof(float);
    auto* values = static_cast<float*>(device.allocate(value_bytes, "joint values"));
    cuda::check_cuda(cudaMemset(values, 0, value_bytes), "joint values clear");
    const std::pair<JointColumn, const std::vector<float>*> seeds[] = {
        {joint_temperature, &q.initial_temperature},
        {joint_sunlit_fraction, &q.sunlit_fraction},
        {joint_temperature_sunlit, &q.initial_temperature_sunlit},
        {joint_temperature_shaded, &q.initial_temperature_shaded}};
    const char* seed_labels[] = {"joint temperature seed", "joint sunlit fraction seed", "joint sunlit temperature seed",
                                 "joint shaded temperature seed"};
    for (std::size_t k = 0; k < 4; ++k) {
        cuda::check_cuda(cudaMemcpy(values + seeds[k].first * n, seeds[k].second->data(), n * sizeof(float),
                                    cudaMemcpyHostToDevice),
                         seed_labels[k]);
    }
    view.values = values;
    view.instance_radiance = static_cast<float*>(device.allocate(instances * sizeof(float), "joint instance radiance"));
    auto* status = static_cast<JointStatusDevice*>(device.allocate(sizeof(JointStatusDevice), "joint status"));
    // The primitives' irradiance, kept from their leaf transport while the turbid one runs.
    auto* face_top = static_cast<float*>(device.allocate(primitives * sizeof(float), "joint primitive top"));
    auto* face_bottom = static_cast<float*>(device.allocate(primitives * sizeof(float), "joint primitive bottom"));
    view.element_count = static_cast<std::uint32_t>(n);
    view.terrain_count = static_cast<std::uint32_t>(q.terrain_primitive_indices.size());
    view.primitive_count = static_cast<std::uint32_t>(primitives);
    view.instance_count = static_cast<std::uint32_t>(instances);
    view.air_temperature = q.air_temperature;
    view.co2 = q.co2;
    view.relative_humidity = q.relative_humidity;
    view.vapor_pressure = q.vapor_pressure;
    view.pressure = q.pressure;
    view.wind_speed = q.wind_speed;
    view.damping = q.damping;

    const float no_sun = 0.0f;
    Simulator::TurbidLeafRRTParams leaves{};
    leaves.n_bands = 1;
    leaves.rays_per_sample = q.rays_per_element;
    leaves.max_depth = q.max_depth;
    leaves.seed = 0;
    leaves.sun_dir = float3{0.0f, 0.0f, 1.0f};
    leaves.sun_irradiance = &no_sun;
    leaves.sky_diffuse_radiance = &q.sky_lw_radiance;
    leaves.medium_reflectance = tables.medium_reflectance.data();
    leaves.medium_back_reflectance = tables.medium_reflectance.data();
    leaves.medium_transmittance = tables.medium_transmittance.data();
    leaves.thermal_mode = true;
    leaves.instance_lw_radiance_device = reinterpret_cast<std::uint64_t>(view.instance_radiance);
    // The primitives gather longwave as the CPU stage's do: one leaf-transport
    // sample per primitive, outside every medium.
    const backend::JointPrimitiveSamples samples = backend::joint_primitive_samples(scene.primitive_geometry());
    Simulator::TurbidLeafRRTParams faces = leaves;
    faces.positions = samples.positions.data();
    faces.normals = samples.normals.data();
    faces.medium_ids = samples.outside.data();
    faces.instance_ids = samples.outside.data();
    faces.active_medium_offsets = samples.active_offsets.data();
    faces.n_samples = static_cast<std::int32_t>(primitives);
    use_resident_owners(leaves, domain, tables.owner_media, tables.owner_instances, tables.active_offsets,
                        tables.active_media, tables.active_instances, domain.sample_count);
    leaves.n_samples = static_cast<std::int32_t>(domain.sample_count);

    const auto address = [](const void* pointer) { return reinterpret_cast<std::uint64_t>(pointer); };
    const auto pass = [&](bool apply) {
        const std::array<float*, 4>& overrides = scene.instance_turbid_thermal_device();
        publish_joint_sources_optix(view, address(scene.primitive_temperatures_device()), address(overrides[0]),
                                    address(overrides[1]), address(overrides[2]), address(overrides[3]));
        faces.instance_emissivity_device = address(overrides[3]);
        leaves.instance_emissivity_device = address(overrides[3]);
        const Simulator::TurbidLeafRRTDeviceResult lit = simulator.run_turbid_leaf_rrt_device(scene, faces);
        cuda::check_cuda(cudaMemcpy(face_top, lit.top, primitives * sizeof(float), cudaMemcpyDeviceToDevice),
                         "joint primitive top copy");
        cuda::check_cuda(cudaMemcpy(face_bottom, lit.bottom, primitives * sizeof(float), cudaMemcpyDeviceToDevice),
                         "joint primitive bottom copy");
        const Simulator::TurbidLeafRRTDeviceResult crowns = simulator.run_turbid_leaf_rrt_device(scene, leaves);
        solve_joint_elements_optix(view, address(face_top), address(face_bottom), address(crowns.top),
                                   address(crowns.bottom), domain.d_samples, domain.d_owner_offsets, address(status),
                                   apply);
    };

    physiology::CouplingHistory& history = staged.state.history;
    for (std::int32_t j = 0; j < q.max_iterations; ++j) {
        pass(true);
        JointStatusDevice result{};
        cuda::check_cuda(cudaMemcpy(&result, status, sizeof result, cudaMemcpyDeviceToHost), "joint status download");
        ++staged.iteration_dispatches;
        ++staged.scalar_downloads;
        physiology::CouplingIterationRecord record;
        record.max_temperature_change = result.max_temperature_change;
        record.max_energy_residual = result.max_energy_residual;
        record.max_physiology_change = result.max_physiology_change;
        physiology::append_iteration(history, record, j + 1);
        if (result.converged != 0 && result.max_temperature_change <= q.convergence_tolerance &&
            result.max_energy_residual <= q.energy_tolerance &&
            result.max_physiology_change <= q.physiology_tolerance) {
            history.converged = true;
            break;
        }
    }
    pass(false);

    std::vector<float> columns(joint_column_count * n);
    cuda::check_cuda(cudaMemcpy(columns.data(), values, value_bytes, cudaMemcpyDeviceToHost),
                     "joint final values download");
    backend::JointThermoPhysiologyState& s = staged.state;
    std::vector<float>* outputs[joint_column_count] = {
        &s.temperature,          &s.an,                   &s.gs,                   &s.absorbed_longwave,
        &s.net_radiation,        &s.sensible_heat,        &s.latent_heat,          &s.sunlit_fraction,
        &s.temperature_sunlit,   &s.temperature_shaded,   &s.an_sunlit,            &s.an_shaded,
        &s.gs_sunlit,            &s.gs_shaded,            &s.net_radiation_sunlit, &s.net_radiation_shaded,
        &s.sensible_heat_sunlit, &s.sensible_heat_shaded, &s.latent_heat_sunlit,   &s.latent_heat_shaded};
    for (std::size_t c = 0; c < joint_column_count; ++c) {
        outputs[c]->assign(columns.begin() + static_cast<std::ptrdiff_t>(c * n),
                           columns.begin() + static_cast<std::ptrdiff_t>((c + 1) * n));
    }
    s.ground_heat = q.ground_heat;
    refresh_host_overrides(scene);
    s.state_id = backend::next_joint_state_id();
    device.release(values);
    staged.device_values = values;
    return staged;
}

}  // namespace vora::optix
