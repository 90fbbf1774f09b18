// Joint thermo-physiology of a VulkanSceneManager: the host side of
// "joint_thermo_physiology.spv" and its two longwave transports.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "vulkan/joint_thermo_physiology.h"
#include "vulkan/push_pipeline.h"
#include "vulkan/vulkan_context.h"

namespace vora::vulkan {

namespace {

using backend::OwnedJointThermoPhysiologyRequest;

// Number of descriptor bindings of the joint shader. Stage_joint_thermo_physiology fills each slot
// 0 to 38 of `bound` by index before the set is written.
constexpr std::uint32_t joint_bindings = 39;
// The element state holds twenty float columns of n values each, stored column after column.
// Column c is read back into targets[c] at the end. Among them, column 0 is temperature, 7 is
// sunlit fraction, 8 is sunlit temperature and 9 is shaded temperature.
constexpr std::uint32_t joint_columns = 20;
// Workgroup width used to size each dispatch. For example, 300 elements give (300 + 127) / 128 = 3
// groups.
constexpr std::uint32_t joint_group = 128;
// In W m^-2 K^-4. Multiplied by inv_pi, it turns a Lambertian exitance into a radiance.
constexpr float stefan_boltzmann = 5.6703744e-8f;
constexpr float inv_pi = 0.31830987f;
// Name passed to pipeline creation, descriptor pool creation and set allocation for this stage.
const char* const joint_row = "joint thermo physiology";

// Every refusal in this file goes through here. It throws std::runtime_error with the stage prefix
// and the no-fallback sentence appended.
[[noreturn]] void no_fallback(const char* what) {
    throw std::runtime_error(std::string("Vulkan joint_thermo_physiology ") + what + " No fallback was performed.");
}

// Every buffer of one stage call; only the element state outlives it.
class JointCallBuffers {
public:
    // Keeps a reference only, so the context must outlive the object.
    explicit JointCallBuffers(VulkanContext& context) : context_(context) {}

    // Creates a host-coherent buffer holding `values` and keeps it alive until this object is
    // destroyed. The returned reference stays valid for that long, which is what lets `bound` hold
    // raw pointers.
    template <typename T>
    Buffer& upload(const std::vector<T>& values) {
        return *keep(make_shared_uploaded_buffer(context_, staging_usage, host_coherent_memory, values.data(),
                                                 values.size() * sizeof(T)));
    }
    // Rounds the size up to at least 4 bytes, so that make(0), for n = 0, still yields a bindable
    // buffer.
    std::shared_ptr<Buffer> make(std::uint64_t bytes) {
        return keep(std::make_shared<Buffer>(context_, std::max<std::uint64_t>(bytes, 4), staging_usage,
                                             host_coherent_memory, device_local_host_memory));
    }

private:
    // Shares ownership of the buffer so that it outlives every raw pointer taken from it during
    // the call.
    std::shared_ptr<Buffer> keep(std::shared_ptr<Buffer> buffer) {
        buffers_.push_back(buffer);
        return buffer;
    }
    VulkanContext& context_;
    std::vector<std::shared_ptr<Buffer>> buffers_;
};

// Sources of the two transports that the joint passes rewrite (bindings 26 to 32).
struct JointSceneSources {
    // Per-primitive longwave sources: temperature in kelvin and emissivity. Each vector has at
    // least one entry.
    std::vector<float> primitive_temperature, primitive_emissivity;
    // Per-instance sources. Radiance is derived from the other four, and fraction is the sunlit
    // share used to weight the two temperatures.
    std::vector<float> instance_radiance, instance_emissivity, instance_sunlit, instance_shaded, instance_fraction;
};

// Builds defaults, then overrides them per element. Primitives start at air temperature with
// emissivity 0.96. Instances start at air temperature, emissivity 0.98 and fraction 1. The max(1,
// ...) keeps every vector non-empty even for an empty scene. Element code 0 writes its own
// primitive, and at() throws std::out_of_range on a bad index. Only the first code-2 element is
// applied, across all terrain primitives. Code 1 writes its transport instance after a bounds
// check. Any other code is ignored.
JointSceneSources joint_scene_sources(const OwnedJointThermoPhysiologyRequest& q, std::uint64_t primitives,
                                      std::uint64_t instances) {
    JointSceneSources s;
    const std::size_t p = std::max<std::uint64_t>(1, primitives);
    const std::size_t m = std::max<std::uint64_t>(1, instances);
    s.primitive_temperature.assign(p, q.air_temperature);
    s.primitive_emissivity.assign(p, 0.96f);
    s.instance_sunlit.assign(m, q.air_temperature);
    s.instance_shaded.assign(m, q.air_temperature);
    s.instance_emissivity.assign(m, 0.98f);
    s.instance_fraction.assign(m, 1.0f);
    std::vector<bool> named(m, false);
    bool terrain_done = false;
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        const auto& e = q.elements[i];
        if (e.representation_code == 0) {
            s.primitive_temperature.at(e.local_index) = q.initial_temperature[i];
            s.primitive_emissivity.at(e.local_index) = q.emissivity[i];
        } else if (e.representation_code == 2 && !terrain_done) {
            terrain_done = true;
            for (const std::uint32_t t : q.terrain_primitive_indices) {
                s.primitive_temperature.at(t) = q.initial_temperature[i];
                s.primitive_emissivity.at(t) = q.emissivity[i];
            }
        } else if (e.representation_code == 1) {
            const std::int32_t k = q.transport_instance_ids[i];
            if (k < 0 || static_cast<std::uint64_t>(k) >= instances) {
                throw std::invalid_argument("Vulkan joint Turbid instance is outside the scene");
            }
            s.instance_sunlit[k] = q.initial_temperature_sunlit[i];
            s.instance_shaded[k] = q.initial_temperature_shaded[i];
            s.instance_fraction[k] = q.sunlit_fraction[i];
            s.instance_emissivity[k] = q.emissivity[i];
            named[k] = true;
        }
    }
    // Only leaves emit as an instance: the surfaces of every other instance
    // emit at their primitives' temperatures.
    s.instance_radiance.assign(m, 0.0f);
    // Radiance is emissivity times sigma times ((1-f)*T_shaded^4 + f*T_sunlit^4), divided by pi.
    // For example, emissivity 0.98, f = 1 and T_sunlit = 300 K give 0.98 * 5.67e-8 * 8.1e9 / pi ≈
    // 143.3. Instances no element named keep radiance 0.
    for (std::size_t k = 0; k < m; ++k) {
        if (!named[k]) continue;
        const float f = s.instance_fraction[k];
        const float t1 = s.instance_sunlit[k], t0 = s.instance_shaded[k];
        s.instance_radiance[k] =
            s.instance_emissivity[k] * stefan_boltzmann * ((1.0f - f) * t0 * t0 * t0 * t0 + f * t1 * t1 * t1 * t1) *
            inv_pi;
    }
    return s;
}

// The longwave transport record of the turbid elements: each owner's medium
// and instance (its element's), one active medium per owner that has one, and
// per medium a front and back reflectance of 1 - emissivity of the last
// element naming it.
backend::TurbidRadiationOwnerTransport joint_turbid_transport_record(const OwnedJointThermoPhysiologyRequest& q,
                                                                    const std::vector<std::uint64_t>& owner_offsets,
                                                                    const std::vector<std::size_t>& element_of,
                                                                    std::size_t media) {
    // `element_of` maps each owner to its element index. active_media_offsets is a running count
    // with owners + 1 entries. Owner media [3, -1, 5] give offsets [0, 1, 1, 2] and active ids [3,
    // 5]. expanded_active_media adds each active owner's sample count, taken from consecutive
    // owner_offsets.
    backend::TurbidRadiationOwnerTransport t;
    const std::size_t owners = element_of.size();
    t.active_media_offsets.push_back(0);
    for (std::size_t o = 0; o < owners; ++o) {
        const std::size_t i = element_of[o];
        const std::int32_t medium = q.transport_medium_ids[i];
        t.owner_transport_medium_ids.push_back(medium);
        t.owner_transport_instance_ids.push_back(q.transport_instance_ids[i]);
        if (medium >= 0) {
            t.active_medium_ids.push_back(medium);
            t.active_instance_ids.push_back(q.transport_instance_ids[i]);
            t.expanded_active_media += owner_offsets.at(o + 1) - owner_offsets.at(o);
        }
        t.active_media_offsets.push_back(static_cast<std::int32_t>(t.active_medium_ids.size()));
    }
    // Reflectance starts at 0 for every medium. Media that no turbid element names keep 0, and a
    // later element naming the same medium overwrites an earlier one.
    t.medium_reflectance.assign(media, 0.0f);
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        if (q.elements[i].representation_code == 1) {
            t.medium_reflectance.at(static_cast<std::size_t>(q.transport_medium_ids[i])) = 1.0f - q.emissivity[i];
        }
    }
    // The back face copies the front reflectance, and transmittance is 0 for every medium. The sky
    // is a single longwave band.
    t.medium_back_reflectance = t.medium_reflectance;
    t.medium_transmittance.assign(media, 0.0f);
    t.sky_radiance = {q.sky_lw_radiance};
    return t;
}

// The record of the device elements: representation, mode, local index, dynamic.
std::vector<std::uint32_t> device_elements(const OwnedJointThermoPhysiologyRequest& q) {
    // Four words per element in a fixed order, so element e occupies words 4e to 4e+3. `dynamic`
    // is stored as a 32-bit word.
    std::vector<std::uint32_t> words;
    words.reserve(4 * q.elements.size());
    for (const auto& e : q.elements) {
        words.insert(words.end(), {e.representation_code, e.mode_code, e.local_index, e.dynamic});
    }
    return words;
}

// The instance each element publishes into: a turbid element's transport
// instance, or -1 when a later turbid element publishes into the same one
// (the last writer keeps the instance, as on the host).
std::vector<std::int32_t> joint_published_instances(const OwnedJointThermoPhysiologyRequest& q,
                                                    const std::vector<std::int32_t>& instance_publishers) {
    // instance_publishers is indexed by instance and holds an element index, or a negative value
    // for none. It is inverted here into a per-element instance. For example, [2, -1, 0] gives
    // element 2 → instance 0 and element 0 → instance 2. Every other element keeps -1.
    std::vector<std::int32_t> published(q.elements.size(), -1);
    for (std::size_t k = 0; k < instance_publishers.size(); ++k) {
        if (instance_publishers[k] >= 0) {
            published[static_cast<std::size_t>(instance_publishers[k])] = static_cast<std::int32_t>(k);
        }
    }
    return published;
}

// The one turbid domain the turbid elements name; a request without one is refused.
std::uint64_t joint_turbid_domain(const OwnedJointThermoPhysiologyRequest& q) {
    // Only code-1 elements are inspected. A second, different domain id throws at once. When no
    // turbid element exists, domain stays 0 and the request is refused; a turbid domain whose id
    // is 0 is refused by the same test.
    std::uint64_t domain = 0;
    bool turbid = false;
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        if (q.elements[i].representation_code != 1) {
            continue;
        }
        const std::uint64_t id = q.domain_ids[i];
        if (turbid && id != domain) {
            no_fallback("currently requires one resident Turbid domain.");
        }
        turbid = true;
        domain = id;
    }
    if (domain == 0) {
        no_fallback("requires a resident Turbid domain.");
    }
    return domain;
}

}  // namespace

// Replaces the stage pipeline with one of 39 bindings and a push block the size of JointPush,
// which is 64 bytes.
void VulkanSceneManager::create_joint_thermo_physiology_pipeline() {
    replace_pipeline(context_, joint_pipeline_,
                     create_pipeline_row(context_, {false, joint_bindings, sizeof(JointPush)},
                                         shader_path("joint_thermo_physiology.spv"), joint_row));
}

// Sets `pass` in the caller's push block, so it stays set after the call. The push block is
// recorded into the command buffer along with the dispatch. The group count is the element count
// rounded up to whole groups of 128 before dispatch_grid shapes it.
void submit_joint_pass(JointPush& push, VulkanSceneManager& scene, const ComputePipeline& pipeline,
                       VkDescriptorSet set, std::uint32_t elements, std::uint32_t pass) {
    push.pass = pass;
    const DispatchGrid grid = dispatch_grid((static_cast<std::uint64_t>(elements) + joint_group - 1) / joint_group);
    scene.context().immediate_submit([&](VkCommandBuffer cb) {
        bind_compute(scene.context(), cb, pipeline.pipeline);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline_layout, 0, 1, &set, 0,
                                nullptr);
        vkCmdPushConstants(cb, pipeline.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
        vkCmdDispatch(cb, grid.x, grid.y, 1);
        record_compute_and_host_barrier(cb);
    });
}

// The leaf transport over one sample per primitive, as the CPU stage gathers
// the primitives' longwave, then over the resident turbid samples.
JointTransportOutputs run_joint_energy_balance_transport(VulkanSceneManager& scene,
                                                         const OwnedJointThermoPhysiologyRequest& q,
                                                         const JointTransportSources& sources,
                                                         const JointTurbidTransport& turbid) {
    // Empty inputs for the tables this longwave run leaves unused.
    const std::vector<float> none;
    const std::vector<std::int32_t> no_entries;
    // One sample per scene primitive, built from primitive_geometry().
    const backend::JointPrimitiveSamples& faces = turbid.primitives;
    const backend::TurbidRadiationOwnerTransport& record = turbid.record;
    // Faces lie outside every medium: no medium, no instance, no active media.
    const std::optional<TurbidLeafRRTResidentResult> primitives = scene.run_turbid_leaf_rrt_gpu_impl(
        {.positions = faces.positions,
         .normals = faces.normals,
         .medium_ids = faces.outside,
         .instance_ids = faces.outside,
         .active_offsets = faces.active_offsets,
         .active_medium_ids = no_entries,
         .active_instance_ids = no_entries,
         .n_bands = 1,
         .rays_per_sample = q.rays_per_element,
         .max_depth = q.max_depth,
         .sun_irradiance = {0.0f},
         .sky_diffuse_radiance = {q.sky_lw_radiance},
         .sky_directional_table = none,
         .medium_reflectance = record.medium_reflectance,
         .medium_back_reflectance = record.medium_back_reflectance,
         .medium_transmittance = record.medium_transmittance,
         .thermal_mode = true,
         .instance_lw_radiance = none,
         .instance_emissivity = none,
         .sun_dir_x = 0.0f,
         .sun_dir_y = 0.0f,
         .sun_dir_z = 1.0f},
        {&sources.instance_radiance, &sources.instance_emissivity, &sources.primitive_temperature,
         &sources.primitive_emissivity});
    // An empty result is refused rather than answered with host values.
    if (!primitives) {
        no_fallback("transport did not publish resident outputs.");
    }
    // The same one-band thermal setup, given positionally, over the resident turbid samples and
    // owners of the domain. It reads the same four source buffers.
    const TurbidLeafRRTResidentResult leaf = scene.run_turbid_leaf_rrt_gpu_resident_impl(
        scene.turbid_radiation_workspace(), *turbid.domain.samples, *turbid.domain.owner_offsets, record,
        turbid.samples, turbid.owners, {0.0f}, {q.sky_lw_radiance}, none, 1, q.rays_per_element, q.max_depth, 0.0f,
        0.0f, 1.0f, 0, true, nullptr, nullptr, &sources.instance_radiance, &sources.instance_emissivity,
        &sources.primitive_temperature, &sources.primitive_emissivity);
    // Order matches JointTransportOutputs: scene top, scene bottom, leaf top, leaf bottom. These
    // become bindings 17 to 20.
    return {&primitives->total_top, &primitives->total_bottom, &leaf.total_top, &leaf.total_bottom};
}

// Validates the request, requires a built scene with a top-level acceleration structure, and
// checks indices against the primitive, instance and medium counts. A negative primitive count is
// read as 0. The primitive areas must match that count one for one.
VulkanSceneManager::StagedJointThermoPhysiology VulkanSceneManager::stage_joint_thermo_physiology(
    const OwnedJointThermoPhysiologyRequest& q) {
    // 1-3. Request, scene and primitive areas.
    backend::validate_joint_arrays(q);
    if (!is_built() || tlas_.handle == VK_NULL_HANDLE) {
        no_fallback("requires a built scene.");
    }
    backend::check_joint_scene_indices(q, static_cast<std::uint64_t>(std::max(n_primitives(), 0)), num_instances(),
                                       num_optical_turbid_media());
    const auto primitives = static_cast<std::uint64_t>(std::max(n_primitives(), 0));
    const std::vector<float> areas = primitive_areas();
    if (areas.size() != primitives) {
        no_fallback("requires resident primitive areas.");
    }
    // 4-5. The one resident turbid domain of the turbid elements.
    const std::uint64_t domain_id = joint_turbid_domain(q);
    // The turbid domain must also have resident sample and owner-offset buffers. These become
    // bindings 21 and 22.
    const TurbidDomainStorage::Resident& resident = turbid_domains_.resident(domain_id);
    const auto found = turbid_tables_.turbid_domain_buffers.find(domain_id);
    if (found == turbid_tables_.turbid_domain_buffers.end() || !found->second.samples ||
        !found->second.owner_offsets) {
        no_fallback("requires resident Turbid sample buffers.");
    }
    const TurbidDomainBuffers& domain_buffers = found->second;
    // The element count is narrowed to 32 bits for the push block and for column sizing.
    const auto n = static_cast<std::uint32_t>(q.elements.size());
    const auto instances = static_cast<std::uint64_t>(num_instances());
    const auto media = static_cast<std::size_t>(num_optical_turbid_media());
    const JointSceneSources sources = joint_scene_sources(q, primitives, instances);
    const auto& sampling = resident.sampling;
    const auto owners = static_cast<std::uint32_t>(sampling.owners.size());
    // Maps each owner of the domain's sampling to the element that drives it. This feeds the
    // transport record.
    const std::vector<std::size_t> element_of = backend::joint_turbid_owner_elements(q, domain_id, owners);
    const backend::TurbidRadiationOwnerTransport record =
        joint_turbid_transport_record(q, sampling.owner_offsets, element_of, media);
    // Holds references to domain_buffers and record, which live until this function returns.
    const JointTurbidTransport turbid{backend::joint_primitive_samples(primitive_geometry()), domain_buffers, record,
                                      static_cast<std::uint32_t>(sampling.samples.size()), owners};
    turbid_radiation_workspace();

    // 6-8. Element records, per-element arrays, element state, index arrays.
    JointCallBuffers call(context_);
    // Slots: 0 elements, 1-15 per-element arrays, 16 element state, 17-20 exchange outputs, 21-22
    // domain buffers, 23 terrain indices, 24 areas, 25 published instances, 26-32 sources, 33
    // status, 34-37 sunlit and shaded shortwave and APAR, 38 primitive publishers. All of them
    // must be set before write_set, which dereferences every entry.
    std::vector<const Buffer*> bound(joint_bindings, nullptr);
    bound[0] = &call.upload(device_elements(q));
    // The order of this table is the binding order 1 to 15.
    const std::vector<float> OwnedJointThermoPhysiologyRequest::* const element_arrays[15] = {
        &OwnedJointThermoPhysiologyRequest::emissivity,          &OwnedJointThermoPhysiologyRequest::sidedness,
        &OwnedJointThermoPhysiologyRequest::sensible_derivative, &OwnedJointThermoPhysiologyRequest::latent_coefficient,
        &OwnedJointThermoPhysiologyRequest::ground_heat,         &OwnedJointThermoPhysiologyRequest::absorbed_shortwave,
        &OwnedJointThermoPhysiologyRequest::apar,                &OwnedJointThermoPhysiologyRequest::leaf_width,
        &OwnedJointThermoPhysiologyRequest::stomata_sides,       &OwnedJointThermoPhysiologyRequest::vcmax25,
        &OwnedJointThermoPhysiologyRequest::jmax25,              &OwnedJointThermoPhysiologyRequest::rd25,
        &OwnedJointThermoPhysiologyRequest::ball_berry_slope,    &OwnedJointThermoPhysiologyRequest::ball_berry_intercept,
        &OwnedJointThermoPhysiologyRequest::quantum_yield};
    for (std::size_t k = 0; k < 15; ++k) {
        bound[1 + k] = &call.upload(q.*element_arrays[k]);
    }
    bound[34] = &call.upload(q.absorbed_shortwave_sunlit);
    bound[35] = &call.upload(q.absorbed_shortwave_shaded);
    bound[36] = &call.upload(q.apar_sunlit);
    bound[37] = &call.upload(q.apar_shaded);
    // For example, n = 100 gives 400-byte columns and an 8000-byte state buffer, with the sunlit
    // fraction at offset 7 * 400 = 2800.
    const std::uint64_t column_bytes = 4 * static_cast<std::uint64_t>(n);
    std::shared_ptr<Buffer> element_state = call.make(joint_columns * column_bytes);
    // The whole buffer is zeroed first and the fill is submitted before the uploads. Columns 0 and
    // 7-9 therefore carry the request's values and every other column starts at 0.
    context_.immediate_submit([&](VkCommandBuffer cb) {
        vkCmdFillBuffer(cb, element_state->buffer, 0, joint_columns * column_bytes, 0);
        record_host_read_barrier(cb);
    });
    element_state->upload(q.initial_temperature.data(), column_bytes, 0);
    element_state->upload(q.sunlit_fraction.data(), column_bytes, 7 * column_bytes);
    element_state->upload(q.initial_temperature_sunlit.data(), column_bytes, 8 * column_bytes);
    element_state->upload(q.initial_temperature_shaded.data(), column_bytes, 9 * column_bytes);
    bound[16] = element_state.get();
    bound[23] = &call.upload(q.terrain_primitive_indices);
    bound[24] = &call.upload(areas);
    // Decides which element writes each primitive and each instance. Instance publishers are
    // inverted per element for binding 25, and primitive publishers are bound as they are.
    const backend::JointPublishers publishers = backend::joint_publishers(q, primitives, instances);
    bound[25] = &call.upload(joint_published_instances(q, publishers.instances));
    bound[38] = &call.upload(publishers.primitives);

    // 9. The transports' sources and the status record.
    bound[26] = &call.upload(sources.primitive_temperature);
    bound[27] = &call.upload(sources.primitive_emissivity);
    bound[28] = &call.upload(sources.instance_radiance);
    bound[29] = &call.upload(sources.instance_emissivity);
    bound[30] = &call.upload(sources.instance_sunlit);
    bound[31] = &call.upload(sources.instance_shaded);
    bound[32] = &call.upload(sources.instance_fraction);
    const std::shared_ptr<Buffer> status = call.make(16);
    bound[33] = status.get();
    bound[21] = domain_buffers.samples.get();
    bound[22] = domain_buffers.owner_offsets.get();

    // 11-12. The first exchange, the pipeline and the descriptor set.
    const auto exchange = [&]() {
        const JointTransportOutputs out =
            run_joint_energy_balance_transport(*this, q, {*bound[26], *bound[27], *bound[28], *bound[29]}, turbid);
        bound[17] = out.scene_top;
        bound[18] = out.scene_bottom;
        bound[19] = out.leaf_top;
        bound[20] = out.leaf_bottom;
    };
    // Must run before the first write_set, because slots 17-20 are null until an exchange has
    // filled them.
    exchange();
    if (joint_pipeline_.pipeline == VK_NULL_HANDLE) create_joint_thermo_physiology_pipeline();
    // The pool and set belong to this call and are written from `bound`.
    CallDescriptorPool pool(context_, {false, joint_bindings, 0}, joint_row);
    const VkDescriptorSet set = pool.allocate(joint_pipeline_.set_layout, joint_row);
    const auto write_set = [&]() {
        std::vector<VkBuffer> handles;
        handles.reserve(joint_bindings);
        for (const Buffer* buffer : bound) handles.push_back(buffer->buffer);
        write_descriptor_set(context_, set, nullptr, handles);
    };
    write_set();
    // A transport whose workspace grew publishes other buffers: bind them again.
    const auto exchange_and_bind = [&]() {
        const std::array<const Buffer*, 4> before{bound[17], bound[18], bound[19], bound[20]};
        exchange();
        if (before != std::array<const Buffer*, 4>{bound[17], bound[18], bound[19], bound[20]}) write_set();
    };

    // 13-14. The coupled iteration.
    JointPush push{};
    push.n = n;
    push.owners = owners;
    push.terrain = static_cast<std::uint32_t>(q.terrain_primitive_indices.size());
    push.primitives = static_cast<std::uint32_t>(primitives);
    push.instances = static_cast<std::uint32_t>(instances);
    push.columns = joint_columns;
    push.air_temperature = q.air_temperature;
    push.co2 = q.co2;
    push.relative_humidity = q.relative_humidity;
    push.vapor_pressure = q.vapor_pressure;
    push.pressure = q.pressure;
    push.wind_speed = q.wind_speed;
    push.damping = q.damping;
    StagedJointThermoPhysiology staged;
    backend::JointThermoPhysiologyState& s = staged.state;
    auto& h = s.history;
    // Before each status pass the record becomes three zero words, read as 0.0f, followed by
    // all_converged = 1.
    const auto reset_status = [&]() {
        const std::uint32_t start[4] = {0, 0, 0, 1};
        status->upload(start, sizeof(start), 0);
    };
    // Layout of the 16-byte status buffer written by pass 1.
    struct Status {
        float temperature_change, energy_residual, physiology_change;
        std::uint32_t all_converged;
    };
    static_assert(sizeof(Status) == 16);
    std::int32_t k = 0;
    // Each iteration runs pass 0, then an exchange, then a status reset, then pass 1, then a
    // 16-byte read. The loop stops when the shader's flag is set and all three maxima are within
    // their tolerances. For example, a change of 0.004 against a tolerance of 0.01 passes. With
    // max_iterations ≤ 0 no iteration runs and converged is not set here.
    while (k < q.max_iterations) {
        submit_joint_pass(push, *this, joint_pipeline_, set, n, 0);
        exchange_and_bind();
        reset_status();
        submit_joint_pass(push, *this, joint_pipeline_, set, n, 1);
        Status record{};
        status->download(&record, sizeof(record), 0);
        ++k;
        ++staged.iteration_dispatches;
        ++staged.scalar_downloads;
        physiology::CouplingIterationRecord maxima;
        maxima.max_temperature_change = record.temperature_change;
        maxima.max_energy_residual = record.energy_residual;
        maxima.max_physiology_change = record.physiology_change;
        physiology::append_iteration(h, maxima, k);
        if (record.all_converged != 0 && record.temperature_change <= q.convergence_tolerance &&
            record.energy_residual <= q.energy_tolerance && record.physiology_change <= q.physiology_tolerance) {
            h.converged = true;
            break;
        }
    }

    // 15-16. Final evaluation and the one element-state download.
    submit_joint_pass(push, *this, joint_pipeline_, set, n, 0);
    exchange_and_bind();
    reset_status();
    submit_joint_pass(push, *this, joint_pipeline_, set, n, 2);
    // Column c is elements c*n to (c+1)*n of the download.
    std::vector<float> columns(joint_columns * static_cast<std::size_t>(n));
    element_state->download(columns.data(), joint_columns * column_bytes, 0);
    std::vector<float>* const targets[joint_columns] = {
        &s.temperature,          &s.an,                   &s.gs,                  &s.absorbed_longwave,
        &s.net_radiation,        &s.sensible_heat,        &s.latent_heat,         &s.sunlit_fraction,
        &s.temperature_sunlit,   &s.temperature_shaded,   &s.an_sunlit,           &s.an_shaded,
        &s.gs_sunlit,            &s.gs_shaded,            &s.net_radiation_sunlit, &s.net_radiation_shaded,
        &s.sensible_heat_sunlit, &s.sensible_heat_shaded, &s.latent_heat_sunlit,  &s.latent_heat_shaded};
    for (std::size_t c = 0; c < joint_columns; ++c) {
        targets[c]->assign(columns.begin() + static_cast<std::ptrdiff_t>(c * n),
                           columns.begin() + static_cast<std::ptrdiff_t>((c + 1) * n));
    }
    // Ground heat is copied from the request, not read from the device.
    s.ground_heat = q.ground_heat;
    // 17. Identity; the buffer moves into the staged result.
    s.state_id = backend::next_joint_state_id();
    // The `call` buffers are released at return. Element_state survives through the staged
    // shared_ptr.
    staged.element_state = std::move(element_state);
    return staged;
}

// Cannot throw. The joint, mesh and turbid generations are all set to the old joint generation
// plus 1, and the dispatch and download counts accumulate. Staged is left default-constructed.
void VulkanSceneManager::commit_joint_thermo_physiology(StagedJointThermoPhysiology&& staged) noexcept {
    const std::uint64_t g = joint_counters_.joint_generation;
    joint_state_ = std::move(staged.state);
    joint_element_state_ = std::move(staged.element_state);
    joint_counters_.joint_generation = g + 1;
    joint_counters_.mesh_generation = g + 1;
    joint_counters_.turbid_generation = g + 1;
    joint_counters_.iteration_dispatches += staged.iteration_dispatches;
    joint_counters_.scalar_downloads += staged.scalar_downloads;
    staged = StagedJointThermoPhysiology{};
}

}  // namespace vora::vulkan
