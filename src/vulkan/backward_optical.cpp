// Backward optical simulation and BRF of a VulkanSceneManager: the host side
// of the "backward_optical_<N>.spv" shaders.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/interrupt.h"
#include "cpu/material_value_checks.h"
#include "physics/brf_views.h"
#include "process/request_checks.h"
#include "vulkan/packed_scene_arrays.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

// Parameter block that is uploaded to binding slot 9 and read by the shader. Most words are set
// once per call. batch_samples, sample_offset, row_start and row_count are rewritten before every
// dispatch. Any field change must keep the order and size in step with the shader's block.
struct OpticalParams {
    std::int32_t width, height, bands, batch_samples;
    float ortho_width, ortho_height, fov, sensor_reserved;
    std::int32_t sensor_type, projection;
    std::uint32_t terrain_following;
    std::int32_t directional_sky_offset;
    float camera[16];
    float sun_direction[3], reserved0;
    float hw_sky_sun[3], reserved1;
    float tile_x, tile_y, scene_top, tile_count;
    std::uint32_t emission_mode;
    std::int32_t wavelength_offset;
    std::uint32_t has_primitive_temperatures, instance_count;
    std::uint32_t has_primitive_sif, primitive_count;
    std::int32_t sif_bands;
    std::uint32_t source_flags;
    std::int32_t sun_offset, sky_offset, max_depth, hw_sky_offset;
    std::uint32_t sample_offset;
    std::int32_t total_samples;
    std::uint32_t row_start, row_count;
    std::int32_t rr_depth, medium_count, medium_map_length;
    // The turbid walks keep the medium faces their rays pass (where media
    // crowd: a repeated scene, or a medium without clear exits).
    std::uint32_t keeps_crossings;
    std::uint32_t product_flags;
    std::int32_t max_output_order;
    std::uint32_t order_slots;
    float scene_bottom;
};
// All 64 members are 4-byte words and there is no padding, so the block is exactly 256 bytes;
// adding a field means dropping another or changing the shader's layout too.
static_assert(sizeof(OpticalParams) == 256);

// Equals the last entry of the capacities table in optical_variant, so any accepted band count has
// a shader variant.
constexpr std::int32_t max_optical_bands = 128;
constexpr std::uint32_t optical_usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
constexpr std::uint32_t accumulation_usage =
    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
// Workgroup sizes per shader variant, indexed like the capacities in optical_variant. The 64-band
// variant uses 8x4 and the 128-band variant uses 4x4. The dispatch group counts divide the image
// by these, so they must match the shaders' local sizes.
constexpr std::uint32_t group_x[6] = {8, 8, 8, 8, 8, 4};
constexpr std::uint32_t group_y[6] = {8, 8, 8, 8, 4, 4};

// Returns the index of the smallest capacity that holds the band count. For example, 10 bands
// skips 4 and 8 and returns 2, the 16-band variant. Counts above 128 fall back to 5, but
// simulate_backward rejects them first.
std::size_t optical_variant(std::int32_t bands) {
    const std::int32_t capacities[6] = {4, 8, 16, 32, 64, 128};
    for (std::size_t v = 0; v < 6; ++v) {
        if (bands <= capacities[v]) return v;
    }
    return 5;
}

// Throws when the offset is negative or when offset + span runs past size. For example, offset 10,
// span 8 and size 16 throws, while offset 8 passes. The sum is formed in 64 bits after the sign
// test.
void check_range(std::int32_t offset, std::uint64_t span, std::uint64_t size, const char* message) {
    if (offset < 0 || static_cast<std::uint64_t>(offset) + span > size) throw std::out_of_range(message);
}

// Per-mesh checks of the backward simulation, made while packing.
void check_optical_mesh(const VulkanSceneManager& scene, std::size_t mesh_index) {
    // Passed to pack_scene_arrays and run per mesh. The material id must index the material table
    // before it is read.
    const std::int32_t id = scene.meshes()[mesh_index]->material_id;
    if (id < 0 || static_cast<std::size_t>(id) >= scene.materials().size()) {
        throw std::out_of_range("Vulkan: mesh material id is outside the material table");
    }
    const MaterialData& material = scene.materials()[static_cast<std::size_t>(id)];
    // Values per band that each material type keeps in the spectral buffer. For example, an RPV
    // material with 3 bands needs 12 floats starting at param_offset.
    std::uint64_t stride = 0;
    switch (material.type) {
    case MaterialType::Diffuse: stride = 1; break;
    case MaterialType::RPV: stride = 4; break;
    case MaterialType::DiffuseTransmitting: stride = 3; break;
    default:
        throw std::runtime_error(
            "Vulkan optical prototype supports diffuse, RPV, and diffuse-transmitting materials");
    }
    check_range(material.param_offset, stride * static_cast<std::uint64_t>(scene.num_bands()),
                scene.spectral_params().size(), "Vulkan: material spectrum is outside the spectral parameter buffer");
}

// Uploads a vector into a workspace slot, growing the slot's buffer through
// ensure_buffer_capacity. An empty vector is replaced by one placeholder element, so every binding
// gets a buffer of nonzero size. The returned reference points into the slot and stays valid while
// the slot keeps that buffer.
template <typename T>
Buffer& upload_binding(VulkanContext& context, BufferSlot& slot, const std::vector<T>& values, const T& placeholder,
                       std::uint32_t usage = optical_usage) {
    const std::vector<T> one{placeholder};
    const std::vector<T>& data = values.empty() ? one : values;
    Buffer& buffer = ensure_buffer_capacity(context, usage, slot, data.size() * sizeof(T));
    buffer.upload(data.data(), data.size() * sizeof(T), 0);
    return buffer;
}

// Builds the zeros on the host and uploads them from offset 0, so optional product buffers start
// each call empty.
void upload_zeros(Buffer& buffer, std::uint64_t bytes) {
    const std::vector<std::uint8_t> zeros(bytes, 0);
    buffer.upload(zeros.data(), bytes, 0);
}

}  // namespace

// Validates the scene and request, packs the scene, and uploads every binding. It then dispatches
// the backward shader in sample batches and row windows, and reads back radiance and the requested
// products. Workspace buffers persist in optical_workspace_ between calls.
OpticalProductResult VulkanSceneManager::simulate_backward(int spp, int max_depth,
                                                           const OpticalProductRequest& request,
                                                           const ProgressCallback& progress) {
    // 1. Validate.
    if (!is_built()) {
        // Runs check_traced_geometry before the generic throw, so any error it raises is reported
        // first.
        check_traced_geometry();
        throw std::runtime_error("Vulkan: build the scene before simulating an image");
    }
    check_periodic_geometry();
    const SensorData& s = sensor_;
    // Only sensor types 0, 1, 3 and 4 reach the shader; every other type value is rejected.
    if (s.type != 0 && s.type != 1 && s.type != 3 && s.type != 4) {
        throw std::runtime_error("Vulkan optical prototype supports orthographic, perspective, pushbroom, and fisheye sensors");
    }
    if (s.width <= 0 || s.height <= 0) throw std::invalid_argument("Vulkan: sensor image dimensions must be positive");
    // The negated comparisons also reject NaN extents and NaN fields of view.
    if (s.type == 0 && !(s.ortho_w > 0.0f && s.ortho_h > 0.0f)) {
        throw std::invalid_argument("Vulkan: orthographic sensor extent must be positive");
    }
    if (s.type != 0 && !(s.fov > 0.0f)) throw std::invalid_argument("Vulkan: sensor field of view must be positive");
    const std::int32_t bands = num_bands_;
    if (bands <= 0) throw std::invalid_argument("Vulkan: number of bands must be positive");
    // The largest shader variant holds 128 bands per invocation.
    if (bands > max_optical_bands) {
        throw std::invalid_argument("Vulkan: the backward optical simulation supports at most 128 bands");
    }
    if (spp <= 0) throw std::invalid_argument("Vulkan: samples per pixel must be positive");
    if (max_depth <= 0) throw std::invalid_argument("Vulkan: maximum path depth must be positive");
    if (request.scattering_order && request.max_output_order < 0) {
        throw std::invalid_argument("max_output_order must be non-negative");
    }
    // The size check of the OptiX backward render: the image and its largest
    // product (four event planes, or the scattering-order planes) must stay
    // within signed 32-bit device indexing; the shader indexes them in 32 bits.
    const auto pixels = static_cast<std::uint64_t>(s.width) * static_cast<std::uint64_t>(s.height);
    // For example, 1000x1000 pixels with 128 bands gives 1.28e8 elements, and four event planes
    // give 5.12e8. With max_output_order 14 there are 16 order planes, giving 2.048e9, which still
    // fits. Order 15 gives 17 planes and 2.176e9, which fails.
    check_native_index(pixels, "backward image");
    const std::uint64_t image_elements = pixels * static_cast<std::uint64_t>(bands);
    check_native_index(image_elements, "backward image");
    const std::uint64_t order_planes =
        request.scattering_order ? static_cast<std::uint64_t>(request.max_output_order) + 2 : 0;
    check_native_index(image_elements * std::max<std::uint64_t>(4, order_planes), "backward image");
    if (materials_.empty()) throw std::runtime_error("Vulkan: scene has no optical materials");
    if (spectral_params_.empty()) throw std::runtime_error("Vulkan: spectral parameter buffer is empty");
    if (thermal_mode_ && band_wavelengths_.size() != static_cast<std::size_t>(bands)) {
        throw std::invalid_argument("Vulkan: thermal mode requires one wavelength per band");
    }
    if (!primitive_sif_spectra_.empty() && n_sif_bands_ != bands) {
        throw std::invalid_argument("Vulkan: primitive SIF band count must match the simulation bands");
    }
    const std::uint64_t n_params = spectral_params_.size();
    const auto ubands = static_cast<std::uint64_t>(bands);
    // The sun spectrum needs one value per band from its offset. The sky tables below are checked
    // only when their offset is non-negative: 10 coefficients per band for Hosek-Wilkie and 512
    // per band for the directional table.
    check_range(emitter_.spectral_offset, ubands, n_params, "Vulkan: sun spectrum is outside the spectral parameter buffer");
    if (sky_spectral_offset_ >= 0) {
        check_range(sky_spectral_offset_, ubands, n_params, "Vulkan: sky spectrum is outside the spectral parameter buffer");
    }
    if (hw_sky_spectral_offset_ >= 0) {
        check_range(hw_sky_spectral_offset_, 10 * ubands, n_params,
                    "Vulkan: Hosek-Wilkie coefficients are outside the spectral parameter buffer");
    }
    if (directional_sky_offset_ >= 0) {
        check_range(directional_sky_offset_, 512 * ubands, n_params,
                    "Vulkan: directional sky table is outside the spectral parameter buffer");
    }

    // 2-3. Pack the scene and the static parameter words.
    PackedSceneArrays packed =
        pack_scene_arrays(*this, "Vulkan optical prototype requires one normal per vertex", &check_optical_mesh);
    // The sun's depth across a grid of several media reads the sums of its columns' extinctions along the sun.
    append_sun_column_sums(
        packed, material_turbid_extinctions(optical_turbid_media_, material_medium_ids_, emitter_.direction.z));
    // Value-initialised, so reserved words and the per-dispatch fields start at zero.
    OpticalParams params{};
    params.width = s.width;
    params.height = s.height;
    params.bands = bands;
    params.ortho_width = s.ortho_w;
    params.ortho_height = s.ortho_h;
    params.fov = s.fov;
    params.sensor_reserved = s.reserved0[1];
    params.sensor_type = s.type;
    params.projection = s.projection_type;
    params.terrain_following = terrain_following_ ? 1u : 0u;
    params.directional_sky_offset = directional_sky_offset_;
    std::copy(s.cam_xform, s.cam_xform + 16, params.camera);
    params.sun_direction[0] = emitter_.direction.x;
    params.sun_direction[1] = emitter_.direction.y;
    params.sun_direction[2] = emitter_.direction.z;
    params.hw_sky_sun[0] = hw_sky_sun_.x;
    params.hw_sky_sun[1] = hw_sky_sun_.y;
    params.hw_sky_sun[2] = hw_sky_sun_.z;
    params.tile_x = repetitive_scene_x_size_;
    params.tile_y = repetitive_scene_y_size_;
    params.scene_top = bounds_max_.z;
    params.scene_bottom = bounds_min_.z;
    params.tile_count = static_cast<float>(repetitive_count_);
    // Tiling needs a count of at least one and both tile extents positive. The flag also selects
    // the pipeline below.
    const bool tiled = repetitive_count_ >= 1 && repetitive_scene_x_size_ > 0.0f && repetitive_scene_y_size_ > 0.0f;
    params.keeps_crossings = tiled || packed.crowded_media ? 1u : 0u;
    params.emission_mode = emission_mode_;
    // -1 means no wavelength table; only thermal mode replaces it.
    params.wavelength_offset = -1;
    // The shader indexes per-primitive tables by the current primitive count: a
    // table set before more primitives were added is not read (as on the CPU).
    const std::uint64_t primitives = packed.primitive_count;
    // Per-primitive emissivities are used only in thermal mode and only when there is exactly one
    // per current primitive.
    const bool primitive_emissivities =
        thermal_mode_ && !primitive_emissivities_.empty() && primitive_emissivities_.size() == primitives;
    if (thermal_mode_) {
        // One wavelength per band (the list may hold more), then the
        // primitive emissivities.
        params.wavelength_offset = static_cast<std::int32_t>(packed.spectral_params.size());
        // Zero-filled to exactly one entry per band, so the emissivities always begin bands
        // entries after the offset.
        std::vector<float> wavelengths(ubands, 0.0f);
        std::copy_n(band_wavelengths_.begin(), std::min<std::size_t>(band_wavelengths_.size(), ubands),
                    wavelengths.begin());
        packed.spectral_params.insert(packed.spectral_params.end(), wavelengths.begin(), wavelengths.end());
        if (primitive_emissivities) {
            packed.spectral_params.insert(packed.spectral_params.end(), primitive_emissivities_.begin(),
                                          primitive_emissivities_.end());
        }
    }
    // Like the emissivities, temperatures and SIF spectra count only on an exact length match. For
    // example, SIF with 100 primitives and 4 bands needs 400 values.
    params.has_primitive_temperatures =
        !primitive_temperatures_.empty() && primitive_temperatures_.size() == primitives ? 1u : 0u;
    params.instance_count = static_cast<std::uint32_t>(instances_.size());
    params.has_primitive_sif =
        !primitive_sif_spectra_.empty() && primitive_sif_spectra_.size() == primitives * ubands ? 1u : 0u;
    params.primitive_count = packed.primitive_count;
    params.sif_bands = bands;
    const bool instance_thermal = !instance_temperature_sunlit_.empty() && !instance_temperature_shaded_.empty() &&
                                  !instance_sunlit_fraction_.empty() && !instance_emissivity_.empty();
    // Bit 1 means all four per-instance thermal arrays are present, bit 2 means instance SIF
    // spectra exist, and bit 8 means primitive emissivities. Bit 4 is added below when turbid
    // observation tables exist.
    params.source_flags = (instance_thermal ? 1u : 0u) | (instance_sif_spectra_.empty() ? 0u : 2u) |
                          (primitive_emissivities ? 8u : 0u);
    // In emission mode 1, surface materials are checked only when there are no per-primitive
    // temperatures, and medium materials only when there is no per-instance thermal data. Each
    // list holds one entry per instance or per medium.
    if (emission_mode_ == 1) {
        std::vector<std::int32_t> surfaces;
        if (params.has_primitive_temperatures == 0u) {
            for (const SceneInstance& instance : instances_) {
                surfaces.push_back(meshes_[static_cast<std::size_t>(instance.mesh_id)]->material_id);
            }
        }
        std::vector<std::int32_t> leaves;
        if (!instance_thermal) {
            for (const OpticalTurbidMediumData& medium : optical_turbid_media_) leaves.push_back(medium.material_id);
        }
        embree::check_material_temperatures(materials_, surfaces, leaves);
    }
    // When non-empty, its first six tables fill six descriptor bindings through table(k).
    // Otherwise the sunlit buffer fills those bindings.
    const std::vector<std::shared_ptr<Buffer>> observed = turbid_observation_tables(params.emission_mode, bands);
    if (!observed.empty()) params.source_flags |= 4u;
    params.sun_offset = emitter_.spectral_offset;
    params.sky_offset = sky_spectral_offset_;
    params.max_depth = max_depth;
    params.hw_sky_offset = hw_sky_spectral_offset_;
    params.total_samples = spp;
    params.rr_depth = 3;
    params.medium_count = static_cast<std::int32_t>(optical_turbid_media_.size());
    params.medium_map_length = static_cast<std::int32_t>(material_medium_ids_.size());
    // Bit 1 is standard error, bit 2 is event AOV, and bit 4 is scattering order; the product
    // buffers below follow the same flags.
    params.product_flags = (request.standard_error ? 1u : 0u) | (request.event_aov ? 2u : 0u) |
                           (request.scattering_order ? 4u : 0u);
    params.max_output_order = request.max_output_order;
    // Computed in int after the request check; max_output_order is known non-negative whenever the
    // flag is set.
    params.order_slots = request.scattering_order ? static_cast<std::uint32_t>(request.max_output_order + 2) : 0u;

    OpticalProductResult result;
    result.width = s.width;
    result.height = s.height;
    result.bands = bands;
    result.identity = make_identity(NativeBackend::vulkan, NativeWorkflow::optical_backward,
                                    executors::vulkan_optical_backward);
    // The image holds width x height x bands floats; image_bytes is four times that.
    const std::uint64_t elements =
        static_cast<std::uint64_t>(s.width) * static_cast<std::uint64_t>(s.height) * ubands;
    const std::uint64_t image_bytes = elements * sizeof(float);

    // 8. Workspace buffers and uploads.
    if (!optical_workspace_) optical_workspace_ = std::make_unique<OpticalWorkspace>();
    auto& slot = optical_workspace_->bindings;
    VulkanContext& ctx = context_;
    const float zero = 0.0f;
    // The descriptor order is fixed by the list passed to whole_buffer_ranges below, not by these
    // slot indices.
    Buffer& vertices = upload_binding(ctx, slot[1], packed.vertices, zero);
    Buffer& normals = upload_binding(ctx, slot[2], packed.normals, zero);
    Buffer& triangles = upload_binding(ctx, slot[3], packed.triangles, 0u);
    Buffer& meshes = upload_binding(ctx, slot[4], packed.meshes, DeviceMeshRecord{});
    Buffer& instances = upload_binding(ctx, slot[5], packed.instances, DeviceInstanceRecord{});
    Buffer& materials = upload_binding(ctx, slot[6], packed.materials, DeviceMaterialRecord{});
    Buffer& spectra = upload_binding(ctx, slot[7], packed.spectral_params, zero);
    // Device-local, and a transfer source and destination, so it can be cleared by vkCmdFillBuffer
    // and copied into the readback buffer.
    Buffer& accumulation = ensure_buffer_capacity(ctx, accumulation_usage, slot[8], image_bytes,
                                                  VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    Buffer& parameter_block = ensure_buffer_capacity(ctx, optical_usage, slot[9], sizeof(OpticalParams));
    Buffer& offsets = upload_binding(ctx, slot[10], packed.instance_primitive_offsets, 0u);
    Buffer& temperatures = upload_binding(ctx, slot[11], primitive_temperatures_, zero);
    Buffer& sif = upload_binding(ctx, slot[12], primitive_sif_spectra_, zero);
    Buffer& media = upload_binding(ctx, slot[13], packed.media, OpticalTurbidMediumData{});
    Buffer& medium_map = upload_binding(ctx, slot[14], packed.material_medium_ids, std::int32_t{-1});
    // Unrequested products keep pointing at the accumulation buffer, so all four product bindings
    // always name a real buffer.
    Buffer* products[4] = {&accumulation, &accumulation, &accumulation, &accumulation};
    const bool wanted[4] = {request.standard_error, request.standard_error, request.event_aov,
                            request.scattering_order};
    // For example, 640x480 with 4 bands gives image_bytes 4,915,200, and the event AOV needs four
    // times that: 19,660,800 bytes.
    const std::uint64_t product_bytes[4] = {image_bytes, image_bytes, 4 * image_bytes,
                                            params.order_slots * image_bytes};
    for (int k = 0; k < 4; ++k) {
        BufferSlot& product = slot[static_cast<std::size_t>(15 + k)];
        if (!wanted[k]) {
            // Releases a product buffer left from an earlier call that requested it.
            product.reset();
            continue;
        }
        products[k] = &ensure_buffer_capacity(ctx, optical_usage, product, product_bytes[k]);
        upload_zeros(*products[k], product_bytes[k]);
    }
    // The shader reads one value per instance (and band): arrays set before
    // instances were added are padded with zeros.
    auto per_instance = [&](const std::vector<float>& values, bool wanted, std::uint64_t per) {
        std::vector<float> out = wanted ? values : std::vector<float>{};
        if (!out.empty()) out.resize(instances_.size() * per, 0.0f);
        return out;
    };
    Buffer& sunlit = upload_binding(ctx, slot[19], per_instance(instance_temperature_sunlit_, instance_thermal, 1), zero);
    Buffer& shaded = upload_binding(ctx, slot[20], per_instance(instance_temperature_shaded_, instance_thermal, 1), zero);
    Buffer& fraction = upload_binding(ctx, slot[21], per_instance(instance_sunlit_fraction_, instance_thermal, 1), zero);
    Buffer& emissivity = upload_binding(ctx, slot[22], per_instance(instance_emissivity_, instance_thermal, 1), zero);
    Buffer& instance_sif = upload_binding(ctx, slot[23], packed_instance_sif(ubands), zero);
    Buffer& lattices = upload_binding(ctx, slot[24], packed.lattices, embree::TurbidLattice{});
    Buffer& lattice_cells = upload_binding(ctx, slot[25], packed.lattice_cells, std::int32_t{-1});
    Buffer& sparse_boxes = upload_binding(ctx, slot[26], packed.sparse_boxes, 0.0f);
    Buffer& readback = ensure_buffer_capacity(ctx, VK_BUFFER_USAGE_TRANSFER_DST_BIT, optical_workspace_->readback,
                                              image_bytes, 0);

    // 9. Clear the accumulation buffer.
    ctx.immediate_submit([&](VkCommandBuffer cb) {
        vkCmdFillBuffer(cb, accumulation.buffer, 0, image_bytes, 0);
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier,
                             0, nullptr, 0, nullptr);
    });

    // 10-11. Pipeline and descriptor set.
    const std::size_t variant = optical_variant(bands);
    const bool turbid = params.medium_count > 0 && params.medium_map_length > 0;
    const bool with_lattices = !packed.lattices.empty();
    // optical_pipeline_slot returns a reference to the cached handle for this combination of keys,
    // and create_optical_pipeline fills it when it is null. The copy into pipeline must come after
    // creation, or it would hold VK_NULL_HANDLE.
    VkPipeline& kept = optical_pipeline_slot(variant, turbid, params.emission_mode, tiled, with_lattices);
    if (kept == VK_NULL_HANDLE) create_optical_pipeline(variant, turbid, params.emission_mode, tiled, with_lattices);
    const VkPipeline pipeline = kept;
    // A pool per call, from which the one descriptor set for every dispatch of this call is
    // allocated.
    CallDescriptorPool pool(ctx, {true, optical_storage_bindings, 0}, "optical");
    const auto table = [&](std::size_t k) { return observed.empty() ? sunlit.buffer : observed[k]->buffer; };
    const VkDescriptorSet set = pool.allocate(optical_set_layout_, "optical");
    std::vector<VkDescriptorBufferInfo> ranges = whole_buffer_ranges(
        {vertices.buffer, normals.buffer, triangles.buffer, meshes.buffer, instances.buffer, materials.buffer,
         spectra.buffer, accumulation.buffer, parameter_block.buffer, offsets.buffer, temperatures.buffer,
         sif.buffer, media.buffer, medium_map.buffer, products[0]->buffer, products[1]->buffer, products[2]->buffer,
         products[3]->buffer, sunlit.buffer, shaded.buffer, fraction.buffer, emissivity.buffer, instance_sif.buffer,
         table(0), table(1), table(2), table(3), table(4), table(5), primitive_order_.buffer});
    // Unlike the other bindings, the lattice binding uses a range computed by
    // lattice_binding_range, not VK_WHOLE_SIZE.
    ranges.push_back({lattices.buffer, 0, lattice_binding_range(packed)});
    ranges.push_back({lattice_cells.buffer, 0, VK_WHOLE_SIZE});
    ranges.push_back({sparse_boxes.buffer, 0, VK_WHOLE_SIZE});
    // walk_tlas() supplies the acceleration structure that the shader's ray queries trace.
    write_descriptor_ranges(ctx, set, walk_tlas(), ranges);

    // 12. Sample batches and row windows.
    const auto start = std::chrono::steady_clock::now();
    // Bands are handled four at a time, so 10 bands make 3 groups.
    const std::int64_t band_groups = (bands + 3) / 4;
    // Samples go in batches of at most 16; for example, spp 40 runs batches of 16, 16 and 8.
    for (std::int32_t sample_offset = 0; sample_offset < spp; sample_offset += 16) {
        const std::int32_t batch = std::min(16, spp - sample_offset);
        // Each submission covers about 4,194,304 band-group samples. For example, width 1024, 3
        // band groups and batch 16 give a divisor of 49,152, so each window holds 85 rows. At
        // least one row is always taken, and the window is capped at the image height.
        const std::int64_t divisor = static_cast<std::int64_t>(s.width) * band_groups * batch;
        const std::int64_t rows_per_submit = std::max<std::int64_t>(1, 4194304 / (divisor > 0 ? divisor : 1));
        const std::int64_t window = rows_per_submit < s.height ? rows_per_submit : s.height;
        for (std::int64_t row = 0; row < s.height; row += window) {
            // The last window takes whatever rows remain.
            const std::int64_t rows = std::min<std::int64_t>(window, s.height - row);
            params.batch_samples = batch;
            params.sample_offset = static_cast<std::uint32_t>(sample_offset);
            params.row_start = static_cast<std::uint32_t>(row);
            params.row_count = static_cast<std::uint32_t>(rows);
            // One parameter block serves every window. It is rewritten only after the previous
            // immediate_submit call has returned, so the shader never reads a half-updated block.
            parameter_block.upload(&params, sizeof(params), 0);
            // These are rounded-up divisions. For example, width 1000 with the 4-wide variant
            // gives 250 groups, and 85 rows with group height 4 give 22.
            const std::uint32_t gx = (static_cast<std::uint32_t>(s.width) + group_x[variant] - 1) / group_x[variant];
            const std::uint32_t gy = (static_cast<std::uint32_t>(rows) + group_y[variant] - 1) / group_y[variant];
            ctx.immediate_submit([&](VkCommandBuffer cb) {
                bind_compute(ctx, cb, pipeline);
                vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, optical_pipeline_layout_, 0, 1, &set, 0,
                                        nullptr);
                vkCmdDispatch(cb, gx, gy, 1);
            });
            // Polled after every window, so a long batch can stop between submissions.
            check_interrupt();
        }
        // Progress is reported once per batch as samples done so far, the total spp, and
        // milliseconds since the loop began.
        if (progress) {
            const float elapsed = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
            progress(sample_offset + batch, spp, elapsed);
        }
    }

    // 13. Readback through the transfer buffer.
    ctx.immediate_submit([&](VkCommandBuffer cb) {
        // The barrier makes the shader writes visible to the copy and to the host before the
        // accumulation buffer is copied into the host-readable buffer.
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr,
                             0, nullptr);
        const VkBufferCopy copy{0, 0, image_bytes};
        vkCmdCopyBuffer(cb, accumulation.buffer, readback.buffer, 1, &copy);
        record_host_read_barrier(cb);
    });
    result.radiance.resize(elements);
    readback.download(result.radiance.data(), image_bytes, 0);

    // 14-15. Products.
    if (request.standard_error) {
        std::vector<float> squares(elements);
        products[1]->download(squares.data(), image_bytes, 0);
        result.standard_error.assign(elements, 0.0f);
        if (spp > 1) {
            const double scale = 1.0 / (static_cast<double>(spp - 1) * static_cast<double>(spp));
            for (std::uint64_t j = 0; j < elements; ++j) {
                const double v = squares[j] > 0.0f ? static_cast<double>(squares[j]) : 0.0;
                result.standard_error[j] = static_cast<float>(std::sqrt(v * scale));
            }
        }
    }
    if (request.event_aov) {
        // Four planes of the image size, downloaded as one block.
        result.event_aov.resize(4 * elements);
        products[2]->download(result.event_aov.data(), 4 * image_bytes, 0);
    }
    if (request.scattering_order) {
        // The reported order count equals the slot count, max_output_order + 2.
        result.num_orders = static_cast<std::int32_t>(params.order_slots);
        result.scattering_order.resize(params.order_slots * elements);
        products[3]->download(result.scattering_order.data(), params.order_slots * image_bytes, 0);
    }
    return result;
}

// Renders one backward image per direction, with a sensor built for that view, and turns each band
// of it into one BRF value. The caller's sensor is restored afterwards.
ForwardResult VulkanSceneManager::simulate_brf(const std::vector<float3>& directions, std::int64_t num_photons,
                                               int max_depth, const ProgressCallback& progress) {
    if (!is_built()) {
        check_traced_geometry();
        throw std::runtime_error("Vulkan: build the scene before simulating BRF");
    }
    check_periodic_geometry();
    if (directions.empty()) throw std::invalid_argument("Vulkan BRF requires at least one observation direction");
    if (num_photons <= 0) throw std::invalid_argument("Vulkan BRF photon count must be positive");
    if (max_depth <= 0) throw std::invalid_argument("Vulkan BRF maximum path depth must be positive");
    // The view footprint is the repeated-scene tile, falling back to the orthographic sensor
    // extent when there is no tile.
    const float tile_x = repetitive_scene_x_size_ > 0.0f ? repetitive_scene_x_size_ : sensor_.ortho_w;
    const float tile_y = repetitive_scene_y_size_ > 0.0f ? repetitive_scene_y_size_ : sensor_.ortho_h;
    if (!(tile_x > 0.0f) || !(tile_y > 0.0f)) throw std::runtime_error("Vulkan BRF scene extent is unknown");

    // The destructor puts the caller's sensor back on every exit, including exceptions from
    // validation or from simulate_backward.
    struct SensorRestorer {
        VulkanSceneManager& scene;
        SensorData saved;
        ~SensorRestorer() { scene.sensor_ = saved; }
    } restorer{*this, sensor_};
    const SensorData& saved = restorer.saved;
    const auto n_dir = static_cast<std::int64_t>(directions.size());
    const std::int64_t pixels = brf_pixels;
    // Photons are shared evenly over directions and pixels, then clamped to 16..4096 samples. For
    // example, 1e6 photons over 1000 direction-pixels gives 1000, while 1e4 photons would be
    // raised to 16.
    const auto spp = static_cast<std::int32_t>(std::clamp<std::int64_t>(num_photons / (n_dir * pixels), 16, 4096));
    const std::int32_t bands = num_bands_;
    ForwardResult result;
    // The results are laid out direction-major: entry k * bands + b. The max guards the size
    // against a negative band count.
    result.brf.assign(static_cast<std::size_t>(n_dir) * static_cast<std::size_t>(std::max(bands, 0)), 0.0f);
    result.nx = 1;
    result.ny = 1;
    result.n_layers = 0;
    result.n_bands = bands;
    result.identity = make_identity(NativeBackend::vulkan, NativeWorkflow::optical_brf, executors::vulkan_optical_brf);
    const float plane = measurement_plane_height_;
    // The distance is at least 1, at least the scene height plus 1, and at least the gap between
    // the plane and element 11 of the saved camera transform.
    const float d0 = std::max({1.0f, (bounds_max_.z - bounds_min_.z) + 1.0f, std::fabs(saved.cam_xform[11] - plane)});
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t k = 0; k < n_dir; ++k) {
        const float3 d = directions[static_cast<std::size_t>(k)];
        const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        // The negated tests also reject NaN components.
        if (!(length > 0.0f)) throw std::invalid_argument("Vulkan BRF observation directions must be nonzero");
        const float3 u{d.x / length, d.y / length, d.z / length};
        // The test is made after normalising, so it compares the cosine of the view zenith against
        // 0.001.
        if (!(u.z > 0.001f)) throw std::invalid_argument("Vulkan BRF observation directions must point upward");
        sensor_ = brf_view_sensor(saved, u, tile_x, tile_y, plane, d0);
        // The default request asks for radiance only, and no callback is passed, so the inner
        // render reports no progress.
        const OpticalProductResult image = simulate_backward(spp, max_depth, OpticalProductRequest{}, {});
        for (std::int32_t b = 0; b < bands; ++b) {
            // Each band's BRF uses the tile area and the view cosine u.z.
            result.brf[static_cast<std::size_t>(k * bands + b)] = brf_of_view(image.radiance, bands, b, tile_x * tile_y, u.z);
        }
        if (progress) {
            const float elapsed = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
            // Reports an estimated photon count, directions done x spp x pixels, capped at the
            // requested total.
            progress(std::min<std::int64_t>(num_photons, (k + 1) * spp * pixels), num_photons, elapsed);
        }
    }
    return result;
}

}  // namespace vora::vulkan
