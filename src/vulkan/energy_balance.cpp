// Scene energy balance of a VulkanSceneManager: the host side of
// "energy_balance.spv".

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/interrupt.h"
#include "core/split_optics_check.h"
#include "process/request_checks.h"
#include "vulkan/push_pipeline.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

// Push-constant block of energy_balance.spv. Its field order and 4-byte fields must match the
// shader's block exactly. Its size is also the push range given to create_push_pipeline.
struct EnergyBalancePush {
    std::uint32_t n_primitives;
    std::int32_t n_samples, n_bands, band_type;
    std::uint32_t two_sided;
    std::int32_t tile_count;
    std::uint32_t stream, groups_x;
    float sun_x, sun_y, sun_z, tile_x, tile_y, has_sun, has_table, max_depth;
    std::uint32_t first_group;
    std::uint32_t first_item, end_item, carry_mode;
};
// There are twenty 4-byte fields: 8 integers, 8 floats and 4 more integers, giving 80 bytes with
// no padding.
static_assert(sizeof(EnergyBalancePush) == 80);

// Samples per submit: whole triangles (one workgroup each) while a triangle
// has at most this many, else pieces of one triangle's loop items.
constexpr std::uint64_t energy_balance_piece_samples = 16384;
// The shader's carry_mode bits and its carried pairs per invocation
// (8 invocations, top and bottom of 32 bands and the sunlit share).
constexpr std::uint32_t carry_in = 1;
constexpr std::uint32_t carry_out = 2;
// 8 invocations x 65 pairs x 2 floats x 4 bytes gives 4160 bytes for the single carry buffer,
// which is shared by every piece.
constexpr std::uint64_t carry_bytes = 8 * (2 * 32 + 1) * 2 * sizeof(float);

// This is the most bands one dispatch handles. run_energy_balance_multiband_gpu splits larger band
// counts into chunks of this size.
constexpr std::int32_t max_fused_bands = 32;
// Emissivity uploaded for every primitive when no per-primitive emissivities are set.
constexpr float default_emissivity = 0.97f;
constexpr std::uint32_t energy_balance_usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
// Storage bindings after the top-level structure at binding 0. These are the 16 buffers written in
// the descriptor set below, in that order.
constexpr std::uint32_t energy_balance_bindings = 16;

// Lets an optional array be either absent (empty) or exactly n long; any other length fails the
// callers' checks.
bool empty_or(const std::vector<float>& values, std::uint64_t n) { return values.empty() || values.size() == n; }

// The slot grown to `bytes` (at least 4); `replaced` when it is a new buffer
// whose content is undefined.
struct GrownSlot {
    Buffer& buffer;
    bool replaced;
};

// Replacement is detected by comparing the buffer's address before and after growth. The minimum
// of 4 bytes keeps empty data bindable.
GrownSlot grow_slot(VulkanContext& context, BufferSlot& slot, std::uint64_t bytes) {
    const Buffer* before = slot.get();
    Buffer& buffer = ensure_buffer_capacity(context, energy_balance_usage, slot, std::max<std::uint64_t>(bytes, 4));
    return {buffer, &buffer != before};
}

// The slot grown to the data and filled with it; an empty vector writes one zero.
template <typename T>
Buffer& upload_slot(VulkanContext& context, BufferSlot& slot, const std::vector<T>& values) {
    // An empty vector still gets a 4-byte buffer, and one zero word is written so that the binding
    // never holds undefined content.
    Buffer& buffer = grow_slot(context, slot, values.size() * sizeof(T)).buffer;
    if (values.empty()) {
        const std::uint32_t zero = 0;
        buffer.upload(&zero, 4, 0);
    } else {
        buffer.upload(values.data(), values.size() * sizeof(T), 0);
    }
    return buffer;
}

// The slot grown to `count` values, each `value`.
Buffer& filled_slot(VulkanContext& context, BufferSlot& slot, std::uint64_t count, float value) {
    // The values are built on the host and uploaded in full. A count of 0 falls back to the single
    // zero word.
    return upload_slot(context, slot, std::vector<float>(count, value));
}

// One sun and one sky value per band, and a directional sky of 16 x 32
// values per band when one is given.
void check_light_lengths(const std::vector<float>& sun_irradiance, const std::vector<float>& sky_diffuse_radiance,
                         const std::vector<float>& sky_directional_table, std::uint64_t bands) {
    // Each length must equal the band count. The key is used only to name the failing array in the
    // message.
    for (const auto& [values, key] : {std::pair{&sun_irradiance, "sun_irradiance"},
                                      std::pair{&sky_diffuse_radiance, "sky_diffuse_radiance"}}) {
        if (values->size() != bands) {
            throw std::invalid_argument("Vulkan energy balance sun and sky arrays must match n_bands: " +
                                        std::string(key) + " must hold n_bands (" + std::to_string(bands) +
                                        ") values, not " + std::to_string(values->size()));
        }
    }
    // 512 is 16 x 32 values per band, so 3 bands need 1536 values or an empty table.
    if (!empty_or(sky_directional_table, bands * 512)) {
        throw std::invalid_argument("Vulkan directional sky must have n_bands * 16 * 32 values");
    }
}

}  // namespace

// The new row is installed before the old one is destroyed, so the slot never holds a half-built
// pipeline.
void VulkanSceneManager::create_energy_balance_pipeline() {
    replace_pipeline(context_, energy_balance_pipeline_,
                     create_push_pipeline(context_, energy_balance_bindings, sizeof(EnergyBalancePush),
                                          shader_path("energy_balance.spv"), "energy balance"));
}

std::pair<std::vector<float>, std::vector<float>> VulkanSceneManager::run_energy_balance_gpu_impl(
    int band_type, int n_samples, int n_bands, int max_depth, const std::vector<float>& sun_irradiance,
    const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table, float sun_dir_x,
    float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
    const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
    const std::vector<float>& sw_transmittance, std::vector<float>* sunlit_fraction,
    ResidentEnergyBalanceBuffers* resident, bool upload_thermal_state, const Buffer* resident_temperatures,
    const Buffer* resident_emissivities) {
    // 1. Checks.
    if (!is_built() || tlas_.handle == VK_NULL_HANDLE) {
        // check_traced_geometry runs first, so any error it raises takes precedence over the
        // generic message.
        check_traced_geometry();
        throw std::runtime_error("Vulkan: build the scene before energy-balance transport");
    }
    if (band_type != 0 && band_type != 1) throw std::invalid_argument("Vulkan energy balance band_type must be 0 or 1");
    if (n_samples < 1) throw std::invalid_argument("Vulkan energy balance n_samples must be positive");
    if (max_depth < 1) throw std::invalid_argument("Vulkan energy balance max_depth must be positive");
    // More than 32 bands is refused here. The multiband entry point is the one that chunks them.
    if (n_bands < 1 || n_bands > max_fused_bands) {
        throw std::invalid_argument("Vulkan fused energy balance supports 1 to 32 bands");
    }
    const auto bands = static_cast<std::uint64_t>(n_bands);
    check_light_lengths(sun_irradiance, sky_diffuse_radiance, sky_directional_table, bands);
    // 2. An empty scene has nothing to balance.
    const std::int32_t n_prim = n_primitives();
    // With no primitives, both outputs come back empty and the sunlit fraction is cleared. A
    // resident request is left untouched.
    if (n_prim < 1) {
        if (sunlit_fraction != nullptr) sunlit_fraction->clear();
        return {};
    }
    const auto prims = static_cast<std::uint64_t>(n_prim);
    // For example, 4 bands over 1000 primitives gives 4000 values in every band-major array.
    const std::uint64_t per_band = bands * prims;
    // The shader indexes band b of primitive p as b * n_primitives + p, and the
    // one-band path walks n_samples x faces (sample, face) items with a 32-bit
    // loop index: both must stay in the device's signed 32-bit range.
    check_native_index(per_band, "Vulkan energy balance n_bands * n_primitives");
    // Device type 2 selects the one-band shortwave closure. single_band_closure_ is set only while
    // run_energy_balance_gpu is on the stack.
    const std::int32_t device_band_type = band_type == 0 && single_band_closure_ ? 2 : band_type;
    // For example, 1.5e9 two-sided samples make 3e9 items, which fails this check even though
    // n_samples itself fits.
    if (n_bands == 1 && device_band_type != 0) {
        check_native_index(static_cast<std::uint64_t>(n_samples) * (two_sided ? 2u : 1u),
                           "Vulkan energy balance n_samples * faces");
    }
    // 3. Albedos and sun direction.
    if (!empty_or(sw_albedos, per_band)) {
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    }
    const float norm = std::sqrt(sun_dir_x * sun_dir_x + sun_dir_y * sun_dir_y + sun_dir_z * sun_dir_z);
    // The negated test also rejects a NaN norm, which compares false with 0.
    if (!(norm > 0.0f)) throw std::invalid_argument("Vulkan energy balance sun direction must be non-zero");

    // 5. Thermal state and optics.
    if (!primitive_temperatures_.empty() && primitive_temperatures_.size() != prims) {
        throw std::runtime_error("Vulkan primitive temperatures have an invalid length");
    }
    if (!primitive_emissivities_.empty() && primitive_emissivities_.size() != prims) {
        throw std::runtime_error("Vulkan primitive emissivities have an invalid length");
    }
    // Missing albedos become zeros. Reflectance falls back to the albedos and back reflectance to
    // reflectance, while transmittance defaults to zeros. Only arrays the caller supplied can fail
    // the size check below.
    const std::vector<float> albedos = sw_albedos.empty() ? std::vector<float>(per_band, 0.0f) : sw_albedos;
    const std::vector<float>& reflectance = sw_reflectance.empty() ? albedos : sw_reflectance;
    const std::vector<float>& back_reflectance = sw_back_reflectance.empty() ? reflectance : sw_back_reflectance;
    const std::vector<float> transmittance =
        sw_transmittance.empty() ? std::vector<float>(per_band, 0.0f) : sw_transmittance;
    if (reflectance.size() != per_band || back_reflectance.size() != per_band || transmittance.size() != per_band) {
        throw std::invalid_argument("Vulkan split optics have invalid dimensions");
    }
    // Resident thermal buffers are used only when both are given; a single pointer is ignored.
    // Their sizes are in bytes, at 4 per primitive.
    const bool resident_thermal = resident_temperatures != nullptr && resident_emissivities != nullptr;
    if (resident_thermal) {
        if (resident_temperatures->size < 4 * prims) {
            throw std::invalid_argument("Vulkan resident primitive temperature buffer is too small");
        }
        if (resident_emissivities->size < 4 * prims) {
            throw std::invalid_argument("Vulkan resident primitive emissivity buffer is too small");
        }
    }

    // 4, 6-7. Workspace and uploads. Triangle records and instance offsets
    // travel only when the built geometry changed since they were uploaded.
    VulkanContext& ctx = context_;
    auto& slot = energy_balance_workspace_;
    // One record is 64 bytes, made of vertex0, vertex1, vertex2 and the normal, each padded to
    // four floats. Offsets take one int32 per instance.
    const GrownSlot triangles = grow_slot(ctx, slot[0], 64 * prims);
    const GrownSlot instance_offsets = grow_slot(ctx, slot[1], 4 * instances_.size());
    if (triangles.replaced || instance_offsets.replaced ||
        energy_balance_geometry_revision_ != geometry_build_revision_) {
        // An all-ones marker is written first, so that a throw during the rebuild below does not
        // leave a revision that looks current.
        energy_balance_geometry_revision_ = ~std::uint64_t{0};
        std::vector<float> records;
        records.reserve(16 * prims);
        for (const backend::PrimitiveGeometry& g : primitive_geometry()) {
            for (const float3& v : {g.vertex0, g.vertex1, g.vertex2, g.normal}) {
                records.insert(records.end(), {v.x, v.y, v.z, 0.0f});
            }
        }
        std::vector<std::int32_t> offsets;
        // Offsets are a running sum of each instance's mesh index count. For example, meshes with
        // 6 and 9 indices give offsets 0 and 6.
        std::int32_t running = 0;
        for (const SceneInstance& instance : instances_) {
            offsets.push_back(running);
            running += static_cast<std::int32_t>(meshes_[static_cast<std::size_t>(instance.mesh_id)]->indices.size());
        }
        upload_slot(ctx, slot[0], records);
        upload_slot(ctx, slot[1], offsets);
        energy_balance_geometry_revision_ = geometry_build_revision_;
    }
    // The thermal slots keep the previous call's state when its upload is
    // skipped, unless they had to be replaced.
    const GrownSlot temperature = grow_slot(ctx, slot[2], 4 * prims);
    const GrownSlot emissivity = grow_slot(ctx, slot[3], 4 * prims);
    // With resident thermal buffers the slots are grown but neither filled nor bound. Otherwise
    // they are refilled on request, or when growth replaced them and left undefined content.
    if (!resident_thermal && (upload_thermal_state || temperature.replaced || emissivity.replaced)) {
        if (primitive_temperatures_.empty()) {
            filled_slot(ctx, slot[2], prims, 0.0f);
        } else {
            upload_slot(ctx, slot[2], primitive_temperatures_);
        }
        if (primitive_emissivities_.empty()) {
            filled_slot(ctx, slot[3], prims, default_emissivity);
        } else {
            upload_slot(ctx, slot[3], primitive_emissivities_);
        }
    }
    const Buffer& bound_temperatures = resident_thermal ? *resident_temperatures : temperature.buffer;
    const Buffer& bound_emissivities = resident_thermal ? *resident_emissivities : emissivity.buffer;
    Buffer& albedo = upload_slot(ctx, slot[4], albedos);
    Buffer& sun = upload_slot(ctx, slot[5], sun_irradiance);
    Buffer& sky = upload_slot(ctx, slot[6], sky_diffuse_radiance);
    // Outputs are reset to zero on every call, unlike the thermal slots.
    Buffer& top = filled_slot(ctx, slot[7], per_band, 0.0f);
    Buffer& bottom = filled_slot(ctx, slot[8], per_band, 0.0f);
    Buffer& table = upload_slot(ctx, slot[9], sky_directional_table);
    Buffer& refl = upload_slot(ctx, slot[10], reflectance);
    Buffer& back = upload_slot(ctx, slot[11], back_reflectance);
    Buffer& trans = upload_slot(ctx, slot[12], transmittance);
    Buffer& sunlit = filled_slot(ctx, slot[13], prims, 0.0f);
    // The carry buffer is never written from the host. A triangle's first piece sets no carry_in
    // bit, so its content is not taken in.
    Buffer& carry = grow_slot(ctx, slot[14], carry_bytes).buffer;

    // 8. Pipeline and descriptor set.
    if (energy_balance_pipeline_.pipeline == VK_NULL_HANDLE) create_energy_balance_pipeline();
    // The pool is destroyed when this function returns or throws, after every submit below.
    CallDescriptorPool pool(ctx, {true, energy_balance_bindings, 0}, "energy balance");
    const VkDescriptorSet set = pool.allocate(energy_balance_pipeline_.set_layout, "energy balance");
    // The buffer order here fixes the storage bindings 1 to 16 that the shader expects.
    write_descriptor_set(ctx, set, &tlas_.handle,
                         {triangles.buffer.buffer, instance_offsets.buffer.buffer, bound_temperatures.buffer,
                          bound_emissivities.buffer, albedo.buffer, sun.buffer, sky.buffer, top.buffer, bottom.buffer,
                          table.buffer, refl.buffer, back.buffer, trans.buffer, sunlit.buffer, primitive_order_.buffer,
                          carry.buffer});

    // 9-10. One workgroup per triangle, in pieces of whole triangles, or of
    // one triangle's loop items when it has more samples than a piece.
    EnergyBalancePush push{};
    push.n_primitives = static_cast<std::uint32_t>(n_prim);
    push.n_samples = n_samples;
    push.n_bands = n_bands;
    // The one-band entry's shortwave is the closure of the CPU one-band renderer.
    push.band_type = device_band_type;
    push.two_sided = two_sided ? 1u : 0u;
    // A negative repetition count is sent as 0.
    push.tile_count = std::max(repetitive_count_, 0);
    push.stream = 7765;
    push.sun_x = sun_dir_x / norm;
    push.sun_y = sun_dir_y / norm;
    push.sun_z = sun_dir_z / norm;
    push.tile_x = repetitive_scene_x_size_;
    push.tile_y = repetitive_scene_y_size_;
    // has_sun is set only if some band has positive sun irradiance.
    push.has_sun = std::any_of(sun_irradiance.begin(), sun_irradiance.end(), [](float v) { return v > 0.0f; })
                       ? 1.0f
                       : 0.0f;
    push.has_table = sky_directional_table.empty() ? 0.0f : 1.0f;
    push.max_depth = static_cast<float>(max_depth);
    // Host-visible barriers are needed only when results are downloaded here. Resident results
    // only need compute ordering for later device passes.
    const bool host_reads = resident == nullptr;
    const auto samples = static_cast<std::uint64_t>(n_samples);
    const bool face_items = n_bands == 1 && device_band_type != 0;
    // In the one-band face path each sample counts once per face. For example, 1000 samples
    // two-sided make 2000 items; otherwise items equal samples.
    const std::uint64_t items = samples * (face_items && two_sided ? 2 : 1);
    // Whole triangles are sent per submit, 16384 / samples of them. For example, 1000 samples
    // gives 16 triangles per piece, while 16384 samples gives 1.
    if (samples <= energy_balance_piece_samples) {
        push.end_item = static_cast<std::uint32_t>(items);
        submit_push_pieces(ctx, energy_balance_pipeline_, set, push, prims,
                           energy_balance_piece_samples / samples, host_reads);
    } else {
        // Each triangle is dispatched alone, as group first_group, over ranges of at most 16384
        // items. For example, 40000 items run as [0,16384) with mode 2, [16384,32768) with mode 3
        // and [32768,40000) with mode 1.
        push.groups_x = 1;
        for (std::uint64_t p = 0; p < prims; ++p) {
            push.first_group = static_cast<std::uint32_t>(p);
            for (std::uint64_t first = 0; first < items; first += energy_balance_piece_samples) {
                const std::uint64_t end = std::min(items, first + energy_balance_piece_samples);
                push.first_item = static_cast<std::uint32_t>(first);
                push.end_item = static_cast<std::uint32_t>(end);
                push.carry_mode = (first > 0 ? carry_in : 0) | (end < items ? carry_out : 0);
                // Every piece is its own submit. This lets check_interrupt stop a long run between
                // pieces.
                ctx.immediate_submit([&](VkCommandBuffer cb) {
                    record_push_dispatch(ctx, cb, energy_balance_pipeline_, set, &push, sizeof(push), {1, 1});
                    if (host_reads) {
                        record_compute_and_host_barrier(cb);
                    } else {
                        record_compute_barrier(cb);
                    }
                });
                check_interrupt();
            }
        }
    }

    // 11. Outputs stay on the device, or are read back.
    if (resident != nullptr) {
        *resident = ResidentEnergyBalanceBuffers{&top, &bottom, &bound_temperatures, &bound_emissivities};
        return {};
    }
    std::pair<std::vector<float>, std::vector<float>> out;
    out.first.resize(per_band);
    top.download(out.first.data(), per_band * sizeof(float), 0);
    // The bottom output is read only for two-sided runs; otherwise the second vector stays empty.
    if (two_sided) {
        out.second.resize(per_band);
        bottom.download(out.second.data(), per_band * sizeof(float), 0);
    }
    if (sunlit_fraction != nullptr) {
        sunlit_fraction->resize(prims);
        sunlit.download(sunlit_fraction->data(), prims * sizeof(float), 0);
    }
    return out;
}

// This is the one-band entry point, with max_depth fixed at 1. For band_type 1 the sky value is
// the longwave radiance; otherwise it is the diffuse radiance.
std::pair<std::vector<float>, std::vector<float>> VulkanSceneManager::run_energy_balance_gpu(
    int band_type, int n_samples, float sun_irradiance, float sky_diffuse_radiance, float sky_lw_radiance,
    float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos) {
    const std::vector<float> none;
    // Sets the closure flag for the inner call and clears it on every exit, including a throw. The
    // flag ends false rather than at its earlier value.
    struct ClosureScope {
        bool& flag;
        explicit ClosureScope(bool& f) : flag(f) { flag = true; }
        ~ClosureScope() { flag = false; }
    } closure(single_band_closure_);
    return run_energy_balance_gpu_impl(band_type, n_samples, 1, 1, {sun_irradiance},
                                       {band_type == 1 ? sky_lw_radiance : sky_diffuse_radiance}, none, sun_dir_x,
                                       sun_dir_y, sun_dir_z, two_sided, sw_albedos, none, none, none, nullptr);
}

EnergyBalanceResult VulkanSceneManager::run_energy_balance_multiband_gpu(
    int n_bands, int n_samples, int max_depth, const std::vector<float>& sun_irradiance,
    const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table, float sun_dir_x,
    float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
    const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
    const std::vector<float>& sw_transmittance) {
    if (n_bands < 1) throw std::invalid_argument("Vulkan energy balance n_bands must be positive");
    if (max_depth < 1) throw std::invalid_argument("Vulkan energy balance max_depth must be positive");
    const auto bands = static_cast<std::uint64_t>(n_bands);
    check_light_lengths(sun_irradiance, sky_diffuse_radiance, sky_directional_table, bands);
    // prims is clamped at 0, so an empty scene gives per_band 0 and only empty optional arrays
    // pass.
    const auto prims = static_cast<std::uint64_t>(std::max(n_primitives(), 0));
    const std::uint64_t per_band = bands * prims;
    if (!empty_or(sw_albedos, per_band)) {
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    }
    check_split_optics_given_whole(!sw_reflectance.empty(), !sw_back_reflectance.empty(), !sw_transmittance.empty());
    // Split optics are all or nothing: either all three arrays are empty, or each holds bands x
    // primitives values.
    const bool no_split = sw_reflectance.empty() && sw_back_reflectance.empty() && sw_transmittance.empty();
    const bool full_split = sw_reflectance.size() == per_band && sw_back_reflectance.size() == per_band &&
                            sw_transmittance.size() == per_band;
    if (!no_split && !full_split) {
        throw std::invalid_argument("Vulkan split optics must have bands * n_primitives values");
    }
    EnergyBalanceResult result;
    // Up to 32 bands run as a single fused dispatch.
    if (n_bands <= max_fused_bands) {
        auto [top, bottom] = run_energy_balance_gpu_impl(
            0, n_samples, n_bands, max_depth, sun_irradiance, sky_diffuse_radiance, sky_directional_table, sun_dir_x,
            sun_dir_y, sun_dir_z, two_sided, sw_albedos, sw_reflectance, sw_back_reflectance, sw_transmittance,
            &result.sunlit_fraction);
        result.top = std::move(top);
        result.bot = std::move(bottom);
        return result;
    }
    result.top.assign(per_band, 0.0f);
    if (two_sided) result.bot.assign(per_band, 0.0f);
    // Chunks of at most 32 bands, each with its slices of the band-major arrays.
    const auto slice = [](const std::vector<float>& values, std::uint64_t start, std::uint64_t count) {
        if (values.empty()) return std::vector<float>{};
        return std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(start),
                                  values.begin() + static_cast<std::ptrdiff_t>(start + count));
    };
    // 70 bands run as chunks at 0, 32 and 64, the last with w = 6. The directional table is sliced
    // 512 values per band. Each chunk rewrites result.sunlit_fraction, so it ends with the last
    // chunk's values.
    for (std::uint64_t first = 0; first < bands; first += max_fused_bands) {
        const std::uint64_t w = std::min<std::uint64_t>(max_fused_bands, bands - first);
        auto [top, bottom] = run_energy_balance_gpu_impl(
            0, n_samples, static_cast<int>(w), max_depth, slice(sun_irradiance, first, w),
            slice(sky_diffuse_radiance, first, w), slice(sky_directional_table, first * 512, w * 512), sun_dir_x,
            sun_dir_y, sun_dir_z, two_sided, slice(sw_albedos, first * prims, w * prims),
            slice(sw_reflectance, first * prims, w * prims), slice(sw_back_reflectance, first * prims, w * prims),
            slice(sw_transmittance, first * prims, w * prims), &result.sunlit_fraction);
        // Chunk results land at their band-major position, starting at value first x primitives.
        std::copy(top.begin(), top.end(), result.top.begin() + static_cast<std::ptrdiff_t>(first * prims));
        if (two_sided) {
            std::copy(bottom.begin(), bottom.end(), result.bot.begin() + static_cast<std::ptrdiff_t>(first * prims));
        }
    }
    return result;
}

}  // namespace vora::vulkan
