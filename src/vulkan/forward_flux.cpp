// Forward photon flux maps and layered radiation grids of a
// VulkanSceneManager: the host side of "forward_flux.spv".

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/interrupt.h"
#include "core/photon_grid_extent_check.h"
#include "core/photon_request_checks.h"
#include "physics/sky_radiance.h"
#include "vulkan/fixed_point.h"
#include "vulkan/packed_scene_arrays.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vora::vulkan {
namespace {

// Parameter block that the shader reads at the start of binding slot 10. Each three-float vector
// is followed by a reserved float, so every group of four words fills 16 bytes and the block comes
// to exactly 192 bytes. The static_assert below checks that size. The bands' tally scales are
// written from that offset on.
struct ForwardFluxParams {
    std::uint32_t batch_photons;
    std::int32_t bands, nx, ny;
    std::uint32_t photon_offset;
    std::int32_t max_depth, rr_depth, max_bounces;
    float extent_x, extent_y, plane_height, area_per_photon;
    float sun_direction[3], reserved0;
    float hw_sky_sun[3], reserved1;
    float tile_x, tile_y, scene_top, tile_count;
    std::int32_t sun_offset, sky_offset, hw_sky_offset;
    std::uint32_t decompose;
    float prob_sun, reserved2, device_tallies_totals, reserved3;
    std::uint32_t mode;
    std::int32_t layers, terrain_instance;
    std::uint32_t per_leaf, primitive_count;
    std::int32_t directional_sky_code, medium_count, medium_map_length;
    float bounds_min[3], reserved4;
    float bounds_max[3], reserved5;
};
// The block binds with the bands' tally scales after it: byte 192 + 4 b holds band b's.
static_assert(sizeof(ForwardFluxParams) == 192);

// The cap is 2^32 - 1 because batch_photons and photon_offset are 32-bit unsigned. The running
// photon offset is always below the run's count, so it always fits in those fields.
constexpr std::int64_t max_photons_per_run = 4294967295LL;
// Photons between two progress reports.
constexpr std::int64_t photons_per_report = 2097152;
// Photons per submit, between two asks whether to stop: a fixed count, so that
// the tallies never depend on the machine's speed.
constexpr std::int64_t photons_per_piece = 32768;
// Bands per invocation (BAND_CHUNK of the shader).
constexpr std::int32_t band_chunk = 64;
// The largest signed 32-bit value. Every grid's element count, including bands, must stay within
// it so that the device can index the grid with signed ints.
constexpr std::int64_t max_grid_elements = 2147483647;
// Storage bindings of the flux row: the run's own, the scene's primitive
// order, then the run's voxel lattices, their cell table and the sparse boxes.
constexpr std::uint32_t flux_run_bindings = 23;
// The row has 27 storage buffers. They are the 23 run bindings, then primitive order, lattices,
// lattice cells and sparse boxes, in the order that run_forward_photons writes them.
constexpr std::uint32_t flux_storage_bindings = flux_run_bindings + 4;
constexpr std::uint32_t flux_usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

// Messages of one simulation; the flux and radiation calls refuse with their own words.
struct FluxMessages {
    const char* normals;
    const char* materials;
    const char* descriptor_row;
};

// Makes a host-coherent storage buffer of at least 4 bytes, so that an empty array still gets a
// bindable buffer. With no data, or zero bytes, it fills the whole buffer with zeros. For example,
// (nullptr, 0) gives one zero word.
std::unique_ptr<Buffer> make_call_buffer(VulkanContext& context, const void* data, std::uint64_t bytes) {
    const std::uint64_t size = std::max<std::uint64_t>(bytes, 4);
    auto buffer = std::make_unique<Buffer>(context, size, flux_usage, host_coherent_memory, 0);
    if (data != nullptr && bytes > 0) {
        buffer->upload(data, bytes, 0);
    } else {
        const std::vector<std::uint8_t> zeros(size, 0);
        buffer->upload(zeros.data(), size, 0);
    }
    return buffer;
}

// An empty array is stored as one placeholder element, so the shader always reads a defined value.
// For example, lattice_cells gets a single -1.
template <typename T>
std::unique_ptr<Buffer> make_array_buffer(VulkanContext& context, const std::vector<T>& values, const T& placeholder) {
    if (values.empty()) return make_call_buffer(context, &placeholder, sizeof(T));
    return make_call_buffer(context, values.data(), values.size() * sizeof(T));
}

// Zeroed fixed-point counters.
std::unique_ptr<Buffer> make_counters(VulkanContext& context, std::uint64_t counters) {
    // Each counter takes 8 bytes, its two 32-bit words. Zero counters still give the 4-byte zero
    // buffer.
    return make_call_buffer(context, nullptr, counters * 8);
}

// Refuses, with the caller's message, at the first material that is not diffuse, RPV or
// diffuse-transmitting. An empty list passes.
void check_flux_materials(const std::vector<MaterialData>& materials, const char* message) {
    for (const MaterialData& m : materials) {
        if (m.type != MaterialType::Diffuse && m.type != MaterialType::RPV &&
            m.type != MaterialType::DiffuseTransmitting) {
            throw std::runtime_error(message);
        }
    }
}

// The words of n counters.
std::vector<std::uint32_t> download_words(const Buffer& buffer, std::uint64_t n) {
    // Holds 2n words, low word first. The download is skipped for n = 0 so that an empty read
    // never touches the buffer.
    std::vector<std::uint32_t> words(2 * n);
    if (n > 0) buffer.download(words.data(), n * 8, 0);
    return words;
}

}  // namespace

// Counter i uses units[i % bands]. For example, with low = 3, high = 1 and unit 2^-10, the value
// is (2^32 + 3) x 2^-10 = 4194304.0029, which rounds to the float 4194304.
std::vector<float> decode_fixed_point(const std::uint32_t* words, std::uint64_t n, const std::vector<double>& units) {
    std::vector<float> out(n);
    const std::uint64_t bands = units.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        const double low = static_cast<double>(words[2 * i]);
        const double high = static_cast<double>(words[2 * i + 1]);
        out[i] = static_cast<float>((high * 0x1p32 + low) * units[i % bands]);
    }
    return out;
}

// A single unit becomes a one-element vector, so i % 1 picks it for every counter.
std::vector<float> decode_fixed_point(const std::uint32_t* words, std::uint64_t n, double unit) {
    return decode_fixed_point(words, n, std::vector<double>{unit});
}

// Reads n counters from byte 0 of the buffer.
std::vector<float> download_fixed_point(const Buffer& buffer, std::uint64_t n, const std::vector<double>& units) {
    return decode_fixed_point(download_words(buffer, n).data(), n, units);
}

namespace {

// The sums of two arrays of n counters, decoded: the absorbed grid from its
// direct and diffuse tallies, exactly the counters that adding each
// contribution once more would have given.
std::vector<float> decode_fixed_point_sum(const std::uint32_t* a, const std::uint32_t* b, std::uint64_t n,
                                          const std::vector<double>& units) {
    // The two tallies are added as 64-bit integers before one conversion to double and float. This
    // gives a single rounding, where adding the two decoded floats would round twice.
    std::vector<std::uint32_t> words(2 * n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t sum = ((std::uint64_t{a[2 * i + 1]} << 32) | a[2 * i]) +
                                  ((std::uint64_t{b[2 * i + 1]} << 32) | b[2 * i]);
        words[2 * i] = static_cast<std::uint32_t>(sum);
        words[2 * i + 1] = static_cast<std::uint32_t>(sum >> 32);
    }
    return decode_fixed_point(words.data(), n, units);
}

// The unit of each band's counters.
std::vector<double> tally_units(const std::vector<float>& scales) {
    // Each scale is a power of two, so 1 / scale is exact in double. For example, a scale of 2^33
    // gives a unit of exactly 2^-33.
    std::vector<double> units;
    for (const float scale : scales) units.push_back(1.0 / scale);
    return units;
}

// The shader marks a tally whose sum or increment passed its counter's range.
void check_tally_overflow(std::uint32_t flag) {
    // Any nonzero first word of the shader's overflow counter refuses the whole run, so a wrapped
    // tally is never decoded.
    if (flag != 0) {
        throw std::runtime_error(
            "Vulkan photon tallies overflowed: a band's total passed its 64-bit counter (more than about 4096 times "
            "the energy the run launches in the band, as surfaces that return more light than they receive can give)");
    }
}

// Largest radiance of the scene's sky in band b, as the shader reads it: the
// directional table's largest entry, the parametric sky's peak over a grid of
// directions and the sun's, or the uniform sky.
float sky_peak(const VulkanSceneManager& scene, std::int32_t band) {
    // The branches are taken in this order: the directional table first, then the parametric sky,
    // then the uniform sky. A sky whose band block does not fit in the array gives 0.
    const std::vector<float>& params = scene.spectral_params();
    // Whether the array holds the band's values of a sky of `count` values per band at offset.
    const auto holds = [&](std::int32_t offset, std::int64_t count) {
        // Checks that the band's block of `count` values ends inside the array, in 64-bit
        // arithmetic. For example, offset 100, count 512 and band 2 need 100 + 512 x 3 = 1636
        // values.
        return static_cast<std::int64_t>(offset) + count * (band + 1) <= static_cast<std::int64_t>(params.size());
    };
    if (scene.directional_sky_offset() >= 0) {
        if (!holds(scene.directional_sky_offset(), 512)) return 0.0f;
        // The table holds 512 values per band, one band after another. A negative peak is clamped
        // to 0.
        const float* table = params.data() + scene.directional_sky_offset() + 512 * band;
        return std::max(0.0f, *std::max_element(table, table + 512));
    }
    if (scene.hw_sky_spectral_offset() >= 0) {
        if (!holds(scene.hw_sky_spectral_offset(), 10)) return 0.0f;
        const float3 sun = scene.hw_sky_sun();
        const auto radiance = [&](float3 d) {
            return embree::hw_sky_radiance(params.data(), scene.hw_sky_spectral_offset(), d, band, sun);
        };
        // Starts from the radiance toward the sun, so a sun brighter than every grid direction is
        // still counted.
        float peak = radiance(sun);
        // The grid has 33 rings of height z from the horizon to the zenith, each with 64 azimuths.
        // r = sqrt(1 - z^2) keeps every direction unit length, and the last ring (z = 1, r = 0)
        // evaluates the zenith 64 times.
        for (int i = 0; i <= 32; ++i) {
            // Raises the lowest ring from z = 0 to z = 0.001, just above the horizon.
            const float z = std::max(1e-3f, static_cast<float>(i) / 32.0f);
            const float r = std::sqrt(1.0f - z * z);
            for (int j = 0; j < 64; ++j) {
                // The azimuth step is 2π / 64.
                const float a = static_cast<float>(j) * (6.2831855f / 64.0f);
                peak = std::max(peak, radiance(float3{r * std::cos(a), r * std::sin(a), z}));
            }
        }
        return peak;
    }
    // The uniform sky has one value per band at offset + band. It is clamped at 0 like the table.
    if (scene.sky_spectral_offset() >= 0 && holds(scene.sky_spectral_offset(), 1)) {
        return std::max(0.0f, params[static_cast<std::size_t>(scene.sky_spectral_offset() + band)]);
    }
    return 0.0f;
}

// Each band's tallies count units of 2^-k (passed to the shader as the scale
// 2^k): the most a run can launch in the band, the tile's area (or the scene
// box's surface when larger) under the band's sun or brightest sky, is about
// 2^52 units. Every band's totals are then kept to about double precision
// whatever the other bands hold, every increment of 2^24 units or more is
// exact, and 2^12 remain for photons counted more than once; a tally beyond
// that is refused, not wrapped.
std::vector<float> tally_scales(const VulkanSceneManager& scene, std::int32_t bands, float extent_x, float extent_y,
                                float prob_sun) {
    // This reads the sun spectrum at emitter offset + b. The flux call checks that range before
    // calling here.
    const float* params = scene.spectral_params().data();
    const bool sky = scene.directional_sky_offset() >= 0 || scene.hw_sky_spectral_offset() >= 0 ||
                     scene.sky_spectral_offset() >= 0;
    // The area used is the tile's area or the box's surface, whichever is larger. For example, a
    // 10 x 10 x 5 box has a surface of 2(100 + 50 + 50) = 400, which is more than the 10 x 10
    // tile's 100, so 400 is used.
    const double area = static_cast<double>(extent_x) * extent_y;
    const float3 size = scene.bounds_max() - scene.bounds_min();
    const double surface = 2.0 * (static_cast<double>(size.x) * size.y + static_cast<double>(size.y) * size.z +
                                  static_cast<double>(size.x) * size.z);
    std::vector<float> scales(static_cast<std::size_t>(bands), 1.0f);
    for (std::int32_t b = 0; b < bands; ++b) {
        double weight = 0.0;
        // The sun counts when there is no sky or some photons go to the sun. The sky counts, as π
        // times its peak radiance, when some photons go to the sky. With both, the larger of the
        // two is used.
        if (!sky || prob_sun > 0.0f) weight = std::max<double>(weight, params[scene.emitter().spectral_offset + b]);
        if (sky && prob_sun < 1.0f) weight = std::max<double>(weight, 3.141592653589793 * sky_peak(scene, b));
        const double power = std::max(area, surface) * weight;
        // A zero, negative or non-finite power keeps the scale at 1.
        if (power > 0.0 && std::isfinite(power)) {
            // For example, a power of 400 x 1000 = 400000 has log2 of about 18.6, which rounds up
            // to 19, so k = 33. Then 400000 x 2^33 is about 2^51.6 units, within 2^52. The clamp
            // to ±120 keeps 2^k inside float range.
            const int k = std::clamp(52 - static_cast<int>(std::ceil(std::log2(power))), -120, 120);
            scales[static_cast<std::size_t>(b)] = std::ldexp(1.0f, k);
        }
    }
    return scales;
}

// A flux pipeline's place in its row: plain, turbid, turbid with lattices.
std::size_t flux_slot(bool turbid, bool lattices) { return turbid ? (lattices ? 2 : 1) : 0; }

}  // namespace

// Builds a fresh layout and pipeline. If either step throws, the new layout is destroyed and the
// error rethrown, so the slot and flux_layout_ stay as they were. Only after both succeed is the
// slot's old pipeline destroyed and replaced.
void VulkanSceneManager::create_flux_pipeline(bool turbid, bool lattices) {
    ComputePipeline layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const std::size_t slot = flux_slot(turbid, lattices);
    try {
        create_pipeline_layout(context_, {true, flux_storage_bindings, 0}, "flux", layout);
        // Constant 0: 1 for scenes with optical turbid media; constant 1: 1 where they hold voxel lattices.
        const std::int32_t constants[2] = {turbid ? 1 : 0, turbid && lattices ? 1 : 0};
        // A plain scene passes only constant 0 (value 0). Turbid scenes pass both constants.
        const VkSpecializationInfo specialization = leading_constants(constants, turbid ? 2 : 1);
        pipeline = create_compute_pipeline(context_, layout.pipeline_layout, shader_path("forward_flux.spv"), "main",
                                           "flux", &specialization);
    } catch (...) {
        destroy_pipeline(context_, layout);
        throw;
    }
    destroy_pipeline(context_, flux_pipelines_[slot]);
    flux_layout_ = layout;
    flux_pipelines_[slot] = pipeline;
}

// Builds the slot's pipeline on first use and reuses it afterwards.
VkPipeline VulkanSceneManager::flux_pipeline(bool turbid, bool lattices) {
    const std::size_t slot = flux_slot(turbid, lattices);
    if (flux_pipelines_[slot] == VK_NULL_HANDLE) create_flux_pipeline(turbid, lattices);
    return flux_pipelines_[slot];
}

namespace {

// Everything one forward photon run binds and reads back.
struct FluxRun {
    // Zero-initialised. Callers fill it through scene_params and their own mode fields.
    ForwardFluxParams params{};
    std::vector<float> tally_scales;  // bound after params
    std::vector<std::unique_ptr<Buffer>> keep;  // scene arrays and placeholders
    // Borrowed pointers, indexed by binding slot. Both callers fill all 23, and
    // run_forward_photons dereferences each one.
    Buffer* bindings[flux_run_bindings] = {};
    // Offset and size of a binding's window into its buffer; size 0 binds the whole buffer.
    std::pair<VkDeviceSize, VkDeviceSize> windows[flux_run_bindings] = {};
    // These three go in the last three descriptor slots, after primitive order.
    Buffer* lattices = nullptr;
    Buffer* lattice_cells = nullptr;
    Buffer* sparse_boxes = nullptr;

    // Ownership moves into keep. The returned pointer stays valid for the FluxRun's lifetime,
    // because moving the unique_ptr does not move the Buffer it points to.
    Buffer* own(std::unique_ptr<Buffer> buffer) {
        keep.push_back(std::move(buffer));
        return keep.back().get();
    }
};

// Binds the run's buffers and launches its photons in pieces, each one
// blocking submit, reporting progress after each batch of pieces; the
// accumulators hold the run's tallies afterwards.
void run_forward_photons(VulkanContext& ctx, FluxRun& run, VkAccelerationStructureKHR tlas, VkBuffer primitive_order,
                         VkPipeline pipeline, VkDescriptorSetLayout set_layout, VkPipelineLayout pipeline_layout,
                         std::int64_t num_photons, std::int32_t bands, const char* descriptor_row,
                         const ProgressCallback& progress) {
    // The pool and its set live only for this call. They are freed on return, including when
    // check_interrupt throws.
    CallDescriptorPool pool(ctx, {true, flux_storage_bindings, 0}, descriptor_row);
    const VkDescriptorSet set = pool.allocate(set_layout, descriptor_row);
    std::vector<VkDescriptorBufferInfo> ranges;
    // Run bindings 0 to 22 come first. A window size of 0 binds the whole buffer.
    for (std::uint32_t k = 0; k < flux_run_bindings; ++k) {
        const auto [offset, size] = run.windows[k];
        ranges.push_back({run.bindings[k]->buffer, offset, size > 0 ? size : VK_WHOLE_SIZE});
    }
    // Slot 23 is the scene's primitive order, and slots 24 to 26 are the lattice arrays.
    ranges.push_back({primitive_order, 0, VK_WHOLE_SIZE});
    ranges.push_back({run.lattices->buffer, 0, VK_WHOLE_SIZE});
    ranges.push_back({run.lattice_cells->buffer, 0, VK_WHOLE_SIZE});
    ranges.push_back({run.sparse_boxes->buffer, 0, VK_WHOLE_SIZE});
    write_descriptor_ranges(ctx, set, &tlas, ranges);
    // Slot 10 is the parameter block. The tally scales go in once, right after the 192-byte
    // params. The per-piece uploads rewrite only bytes 0 to 191, so the scales are never
    // overwritten.
    Buffer& parameter_block = *run.bindings[10];
    parameter_block.upload(run.tally_scales.data(), run.tally_scales.size() * sizeof(float), sizeof(run.params));
    const auto start = std::chrono::steady_clock::now();
    // Each invocation carries its photon in up to a chunk of bands.
    const auto chunks = static_cast<std::uint32_t>((bands + band_chunk - 1) / band_chunk);
    std::int64_t done = 0;
    // The outer loop reports every 2^21 photons, and the inner loop submits pieces of 32768, so 64
    // pieces go between reports. For example, with 5000000 photons the last report covers 805696:
    // 24 full pieces and one of 19264.
    while (done < num_photons) {
        const std::int64_t reported = std::min(num_photons, done + photons_per_report);
        while (done < reported) {
            const std::int64_t piece = std::min(reported - done, photons_per_piece);
            run.params.batch_photons = static_cast<std::uint32_t>(piece);
            // Each piece numbers its photons from where the previous piece stopped, so every
            // photon in the run has its own index.
            run.params.photon_offset = static_cast<std::uint32_t>(done);
            // The block is overwritten between submits. Each immediate_submit blocks until its
            // dispatch finishes, so the previous piece has already read the block.
            parameter_block.upload(&run.params, sizeof(run.params), 0);
            // One group per 64 photons, rounded up. For example, a piece of 19264 gives 301
            // groups.
            const auto groups = static_cast<std::uint32_t>((piece + 63) / 64);
            ctx.immediate_submit([&](VkCommandBuffer cb) {
                bind_compute(ctx, cb, pipeline);
                vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0, nullptr);
                vkCmdDispatch(cb, groups, chunks, 1);
                // Makes this dispatch's tally writes visible to the next piece's shader reads and
                // to the host's downloads.
                VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
                barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
                barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_HOST_READ_BIT;
                vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier,
                                     0, nullptr, 0, nullptr);
            });
            done += piece;
            // Checked between pieces, so a stop request takes effect within at most 32768 photons.
            check_interrupt();
        }
        // Elapsed time is in milliseconds since the first piece.
        if (progress) {
            const float elapsed =
                std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
            progress(done, num_photons, elapsed);
        }
    }
}

// The words both runs fill alike; the caller sets mode, layers, terrain,
// per_leaf and max_bounces.
ForwardFluxParams scene_params(const VulkanSceneManager& scene, const PackedSceneArrays& packed, int nx, int ny,
                               int bands, int max_depth, int rr_depth, float extent_x, float extent_y,
                               std::int64_t num_photons, float prob_sun, bool decompose) {
    // Mode, layers, terrain, per_leaf and max_bounces stay zero here; the caller sets them.
    ForwardFluxParams p{};
    p.bands = bands;
    p.nx = nx;
    p.ny = ny;
    p.max_depth = max_depth;
    p.rr_depth = rr_depth;
    p.extent_x = extent_x;
    p.extent_y = extent_y;
    p.plane_height = scene.measurement_plane_height();
    // Tile area divided by the photon count. For example, a 10 x 10 tile with 1000000 photons
    // gives 0.0001 per photon.
    p.area_per_photon = static_cast<float>(static_cast<double>(extent_x) * extent_y / static_cast<double>(num_photons));
    const float3 sun = scene.emitter().direction;
    const float3 hw_sun = scene.hw_sky_sun();
    p.sun_direction[0] = sun.x;
    p.sun_direction[1] = sun.y;
    p.sun_direction[2] = sun.z;
    p.hw_sky_sun[0] = hw_sun.x;
    p.hw_sky_sun[1] = hw_sun.y;
    p.hw_sky_sun[2] = hw_sun.z;
    p.tile_x = extent_x;
    p.tile_y = extent_y;
    p.scene_top = scene.bounds_max().z;
    p.tile_count = static_cast<float>(scene.repetition_count());
    p.sun_offset = scene.emitter().spectral_offset;
    p.sky_offset = scene.sky_spectral_offset();
    p.hw_sky_offset = scene.hw_sky_spectral_offset();
    p.decompose = decompose ? 1u : 0u;
    p.prob_sun = prob_sun;
    // Incident and escaped are the device's tallies of the photons launched and lost.
    p.device_tallies_totals = 1.0f;
    p.primitive_count = packed.primitive_count;
    // Stored as offset + 1, so 0 means there is no directional sky and offset 0 becomes code 1.
    p.directional_sky_code = scene.directional_sky_offset() >= 0 ? scene.directional_sky_offset() + 1 : 0;
    p.medium_count = static_cast<std::int32_t>(scene.optical_turbid_media().size());
    p.medium_map_length = static_cast<std::int32_t>(scene.material_medium_ids().size());
    const float3 lo = scene.bounds_min();
    const float3 hi = scene.bounds_max();
    p.bounds_min[0] = lo.x;
    p.bounds_min[1] = lo.y;
    p.bounds_min[2] = lo.z;
    p.bounds_max[0] = hi.x;
    p.bounds_max[1] = hi.y;
    p.bounds_max[2] = hi.z;
    return p;
}

// Scene arrays of bindings 1 to 6, 16, 17, 25 to 27 and the parameter block
// of binding 11 with room for the bands' tally scales.
void bind_scene_arrays(VulkanContext& ctx, FluxRun& run, const PackedSceneArrays& packed, std::int32_t bands) {
    // Slot k of run.bindings is the binding that the comment above numbers k + 1.
    const float zero = 0.0f;
    auto own = [&run](std::unique_ptr<Buffer> b) { return run.own(std::move(b)); };
    run.bindings[0] = own(make_array_buffer(ctx, packed.normals, zero));
    run.bindings[1] = own(make_array_buffer(ctx, packed.triangles, 0u));
    run.bindings[2] = own(make_array_buffer(ctx, packed.meshes, DeviceMeshRecord{}));
    run.bindings[3] = own(make_array_buffer(ctx, packed.instances, DeviceInstanceRecord{}));
    run.bindings[4] = own(make_array_buffer(ctx, packed.materials, DeviceMaterialRecord{}));
    run.bindings[5] = own(make_array_buffer(ctx, packed.spectral_params, zero));
    // The parameter block is zero-filled: 192 bytes plus one float per band. For example, 3 bands
    // give 204 bytes.
    run.bindings[10] = own(make_call_buffer(ctx, nullptr, sizeof(ForwardFluxParams) + 4 * std::uint64_t(bands)));
    run.bindings[15] = own(make_array_buffer(ctx, packed.instance_primitive_offsets, 0u));
    // The shader derives geometric normals from the vertices, so both runs pack them.
    run.bindings[16] = own(make_array_buffer(ctx, packed.vertices, zero));
    run.lattices = own(make_array_buffer(ctx, packed.lattices, embree::TurbidLattice{}));
    // An empty cell table still holds one -1.
    run.lattice_cells = own(make_array_buffer(ctx, packed.lattice_cells, std::int32_t{-1}));
    run.sparse_boxes = own(make_array_buffer(ctx, packed.sparse_boxes, zero));
}

}  // namespace

// Runs one flux simulation. It validates the request, packs the scene, binds every tally buffer,
// runs the photons, checks the overflow flag and then decodes each tally with the bands' units.
FluxResult VulkanSceneManager::simulate_flux(int nx, int ny, std::int64_t num_photons, int num_bands, float prob_sun,
                                             int max_bounces, int max_depth, int rr_depth, bool decompose,
                                             const ProgressCallback& progress) {
    // 1. Validate.
    if (!is_built()) {
        check_traced_geometry();
        throw std::runtime_error("Vulkan: build the scene before simulating flux");
    }
    check_periodic_geometry();
    if (nx <= 0 || ny <= 0) throw std::invalid_argument("Vulkan flux grid dimensions must be positive");
    if (num_photons <= 0) throw std::invalid_argument("Vulkan flux photon count must be positive");
    if (num_photons > max_photons_per_run) {
        throw std::invalid_argument("Vulkan flux currently supports at most 2^32-1 photons per run");
    }
    check_photon_band_count(num_bands, num_bands_);
    // Checked by division, so the check itself cannot overflow. For example, a 1000 x 1000 grid
    // with 3000 bands is refused, since 1000000 > 2147483647 / 3000 = 715827.
    if (max_grid_elements / ny < nx || max_grid_elements / num_bands < static_cast<std::int64_t>(nx) * ny) {
        throw std::overflow_error("flux grid element count exceeds signed device index range");
    }
    if (max_depth < 1 || rr_depth < 0) throw std::invalid_argument("Vulkan flux path depths are invalid");
    if (materials_.empty() || spectral_params_.empty()) {
        throw std::runtime_error("Vulkan flux requires optical scene data");
    }
    const std::int32_t sun_offset = emitter_.spectral_offset;
    // Checked in 64-bit. Success here is what makes tally_scales' read of the sun spectrum stay in
    // range.
    if (sun_offset < 0 || static_cast<std::uint64_t>(sun_offset) + static_cast<std::uint64_t>(num_bands) >
                              spectral_params_.size()) {
        throw std::out_of_range("Vulkan flux sun spectrum is invalid");
    }
    // Uses the repeated scene's tile size if one is set, otherwise the sensor's orthographic size.
    const float extent_x = repetitive_scene_x_size_ > 0.0f ? repetitive_scene_x_size_ : sensor_.ortho_w;
    const float extent_y = repetitive_scene_y_size_ > 0.0f ? repetitive_scene_y_size_ : sensor_.ortho_h;
    check_photon_grid_extent("flux", extent_x, extent_y);

    // 2. Pack the scene.
    const PackedSceneArrays packed = pack_scene_arrays(*this, "Vulkan flux requires one normal per vertex", nullptr);
    check_flux_materials(materials_, "Vulkan flux supports diffuse, RPV, and diffuse-transmitting materials");

    // 3-4. Buffers, pipelines, parameters.
    const std::uint64_t g2 = static_cast<std::uint64_t>(nx) * static_cast<std::uint64_t>(ny) *
                             static_cast<std::uint64_t>(num_bands);
    // One leaf counter per primitive and per turbid medium, in each band.
    const std::uint64_t entries = packed.primitive_count + optical_turbid_media_.size();
    // At least one entry, so the leaf buffer is never empty.
    const std::uint64_t leaf_counters = std::max<std::uint64_t>(1, entries) * static_cast<std::uint64_t>(num_bands);
    const auto ubands = static_cast<std::uint64_t>(num_bands);
    VulkanContext& ctx = context_;
    FluxRun run;
    bind_scene_arrays(ctx, run, packed, num_bands);
    auto own = [&run](std::unique_ptr<Buffer> b) { return run.own(std::move(b)); };
    const float zero = 0.0f;
    // One layer running from 1 below to 1 above the scene box. It is bound in slot 14, where the
    // radiation run binds its layer heights.
    const std::vector<float> height_range{bounds_min_.z - 1.0f, bounds_max_.z + 1.0f};
    Buffer* downwelling = run.bindings[6] = own(make_counters(ctx, g2));
    Buffer* upwelling = run.bindings[7] = own(make_counters(ctx, g2));
    Buffer* down_direct = run.bindings[8] = own(make_counters(ctx, g2));
    Buffer* down_diffuse = run.bindings[9] = own(make_counters(ctx, g2));
    // The shader's overflow flag; the grid is formed on the host.
    Buffer* overflow = run.bindings[11] = own(make_counters(ctx, 1));
    Buffer* leaf = run.bindings[12] = own(make_counters(ctx, leaf_counters));
    Buffer* terrain = run.bindings[13] = own(make_counters(ctx, ubands));
    run.bindings[14] = own(make_array_buffer(ctx, height_range, zero));
    run.bindings[17] = own(make_array_buffer(ctx, packed.media, OpticalTurbidMediumData{}));
    run.bindings[18] = own(make_array_buffer(ctx, packed.material_medium_ids, std::int32_t{-1}));
    Buffer* escaped = run.bindings[19] = own(make_counters(ctx, ubands));
    Buffer* incident = run.bindings[20] = own(make_counters(ctx, ubands));
    Buffer* grid_direct = run.bindings[21] = own(make_counters(ctx, g2));
    Buffer* grid_diffuse = run.bindings[22] = own(make_counters(ctx, g2));
    const bool turbid = !optical_turbid_media_.empty();
    const VkPipeline pipeline = flux_pipeline(turbid, !packed.lattices.empty());

    ForwardFluxParams& p = run.params;
    p = scene_params(*this, packed, nx, ny, num_bands, max_depth, rr_depth, extent_x, extent_y, num_photons, prob_sun,
                     decompose);
    run.tally_scales = tally_scales(*this, num_bands, extent_x, extent_y, prob_sun);
    // A negative bounce limit becomes 0.
    p.max_bounces = std::max(max_bounces, 0);
    p.mode = 0;
    p.layers = 1;
    p.terrain_instance = 0;
    p.per_leaf = 1;

    // 5. Batches.
    run_forward_photons(ctx, run, *walk_tlas(), primitive_order_.buffer, pipeline, flux_layout_.set_layout,
                        flux_layout_.pipeline_layout, num_photons, num_bands, "flux", progress);

    // 6-8. Decode.
    check_tally_overflow(download_words(*overflow, 1)[0]);
    const std::vector<double> unit = tally_units(run.tally_scales);
    FluxResult result;
    result.nx = nx;
    result.ny = ny;
    result.n_bands = num_bands;
    result.identity = make_identity(NativeBackend::vulkan, NativeWorkflow::optical_flux, executors::vulkan_optical_flux);
    result.downwelling = download_fixed_point(*downwelling, g2, unit);
    result.upwelling = download_fixed_point(*upwelling, g2, unit);
    // Without decompose, the two downwelling parts are neither downloaded nor set.
    if (decompose) {
        result.downwelling_direct = download_fixed_point(*down_direct, g2, unit);
        result.downwelling_diffuse = download_fixed_point(*down_diffuse, g2, unit);
    }
    const std::vector<std::uint32_t> direct_words = download_words(*grid_direct, g2);
    const std::vector<std::uint32_t> diffuse_words = download_words(*grid_diffuse, g2);
    result.grid = decode_fixed_point_sum(direct_words.data(), diffuse_words.data(), g2, unit);
    // The leaf download is skipped when there are no primitives or media, even though the buffer
    // still holds its placeholder band row.
    if (entries > 0) result.leaf = download_fixed_point(*leaf, entries * ubands, unit);
    result.terrain = download_fixed_point(*terrain, ubands, unit);
    result.escaped = download_fixed_point(*escaped, ubands, unit);
    result.incident = download_fixed_point(*incident, ubands, unit);
    result.grid_direct = decode_fixed_point(direct_words.data(), g2, unit);
    result.grid_diffuse = decode_fixed_point(diffuse_words.data(), g2, unit);
    return result;
}

// Runs one layered radiation simulation. It shares the flux run's parameters and shader but uses
// mode 1 and layer heights. It packs all its tallies into one arena buffer and reads them back
// with a single download.
ForwardResult VulkanSceneManager::simulate_forward_radiation(int nx, int ny, const std::vector<float>& layer_heights,
                                                             std::int64_t num_photons, int num_bands, bool per_leaf,
                                                             float prob_sun, int max_depth, int rr_depth,
                                                             int terrain_instance_id, bool decompose,
                                                             const ProgressCallback& progress) {
    (void)decompose;
    // 1. Validate.
    if (!is_built()) {
        check_traced_geometry();
        throw std::runtime_error("Vulkan: build the scene before simulating a radiation field");
    }
    check_periodic_geometry();
    if (nx <= 0 || ny <= 0) {
        throw std::invalid_argument("Vulkan radiation-field grid is invalid");
    }
    check_layer_height_count(layer_heights);
    check_layer_heights(layer_heights);
    if (num_photons < 1 || num_photons > max_photons_per_run) {
        throw std::invalid_argument("Vulkan radiation-field photon count must be in [1, 2^32-1]");
    }
    check_photon_band_count(num_bands, num_bands_);
    if (max_depth < 1 || rr_depth < 0) throw std::invalid_argument("Vulkan radiation-field path depths are invalid");
    // A negative id means no terrain. It is sent to the shader as -1, and the terrain tally is
    // then not returned.
    if (terrain_instance_id >= num_instances()) throw std::out_of_range("Vulkan terrain instance id is invalid");
    const float extent_x = repetitive_scene_x_size_ > 0.0f ? repetitive_scene_x_size_ : sensor_.ortho_w;
    const float extent_y = repetitive_scene_y_size_ > 0.0f ? repetitive_scene_y_size_ : sensor_.ortho_h;
    // The negated test also refuses NaN extents.
    if (!(extent_x > 0.0f) || !(extent_y > 0.0f)) {
        throw std::runtime_error(std::string("Vulkan radiation-field scene extent is unknown") + photon_grid_extent_hint);
    }
    const PackedSceneArrays packed =
        pack_scene_arrays(*this, "Vulkan radiation field requires one normal per vertex", nullptr);
    check_flux_materials(materials_, "Vulkan radiation field supports diffuse, RPV, and diffuse-transmitting materials");
    if (materials_.empty() || spectral_params_.empty()) {
        throw std::runtime_error("Vulkan radiation field requires optical scene data");
    }
    const std::int32_t sun_offset = emitter_.spectral_offset;
    if (sun_offset < 0 || static_cast<std::uint64_t>(sun_offset) + static_cast<std::uint64_t>(num_bands) >
                              spectral_params_.size()) {
        throw std::out_of_range("Vulkan radiation-field sun spectrum is invalid");
    }
    const auto layers = static_cast<std::int32_t>(layer_heights.size() - 1);
    const std::uint64_t g3 = static_cast<std::uint64_t>(layers) * static_cast<std::uint64_t>(ny) *
                             static_cast<std::uint64_t>(nx) * static_cast<std::uint64_t>(num_bands);
    // Layers, rows, columns and bands together must fit the signed device index range.
    if (g3 > static_cast<std::uint64_t>(max_grid_elements)) {
        throw std::overflow_error("radiation grid element count exceeds signed device index range");
    }
    const auto ubands = static_cast<std::uint64_t>(num_bands);
    const std::uint64_t entries = packed.primitive_count + optical_turbid_media_.size();
    // At least one entry per band, so the leaf window is never empty.
    const std::uint64_t leaf_counters = std::max<std::uint64_t>(1, entries) * ubands;

    VulkanContext& ctx = context_;
    FluxRun run;
    bind_scene_arrays(ctx, run, packed, num_bands);
    auto own = [&run](std::unique_ptr<Buffer> b) { return run.own(std::move(b)); };
    const float zero = 0.0f;
    // One 4-byte zero buffer fills the four downwelling slots 6 to 9 and, without media, slots 17
    // and 18.
    Buffer* placeholder = own(make_call_buffer(ctx, nullptr, 4));
    for (int k = 6; k < 10; ++k) run.bindings[k] = placeholder;
    run.bindings[14] = own(make_array_buffer(ctx, layer_heights, zero));
    const bool media = !optical_turbid_media_.empty();
    run.bindings[17] = media ? own(make_array_buffer(ctx, packed.media, OpticalTurbidMediumData{})) : placeholder;
    run.bindings[18] = media ? own(make_array_buffer(ctx, packed.material_medium_ids, std::int32_t{-1})) : placeholder;
    // The overflow flag and the six accumulators share one zeroed arena, each
    // array at the end of the previous one rounded up to the storage offset
    // alignment; the grid is formed on the host from its direct and diffuse parts.
    enum Tally { overflow, leaf, terrain, escaped, incident, grid_direct, grid_diffuse, tallies };
    // The number of 8-byte counters for each tally, in arena order.
    const std::uint64_t counts[tallies] = {1, leaf_counters, ubands, ubands, ubands, g3, g3};
    const std::uint32_t tally_bindings[tallies] = {11, 12, 13, 19, 20, 21, 22};
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(ctx.physical_device, &properties);
    // At least 4, so every offset divided by 4 is a whole word index.
    const std::uint64_t alignment = std::max<VkDeviceSize>(4, properties.limits.minStorageBufferOffsetAlignment);
    std::uint64_t offsets[tallies] = {};
    std::uint64_t arena_bytes = 0;
    // Each tally starts at the previous end, rounded up to the alignment. For example, with
    // alignment 64, 3 bands and 30 leaf counters: overflow at 0, leaf at 64 (ending at 304),
    // terrain at 320, escaped at 384, incident at 448, grid_direct at 512.
    for (int k = 0; k < tallies; ++k) {
        offsets[k] = (arena_bytes + alignment - 1) / alignment * alignment;
        arena_bytes = offsets[k] + 8 * counts[k];
    }
    // One buffer, zeroed, so every counter starts at 0.
    Buffer* arena = own(make_call_buffer(ctx, nullptr, arena_bytes));
    for (int k = 0; k < tallies; ++k) {
        run.bindings[tally_bindings[k]] = arena;
        // Each window restricts its binding to that tally's own counters inside the shared arena.
        run.windows[tally_bindings[k]] = {offsets[k], 8 * counts[k]};
    }
    const VkPipeline pipeline = flux_pipeline(media, !packed.lattices.empty());

    ForwardFluxParams& p = run.params;
    p = scene_params(*this, packed, nx, ny, num_bands, max_depth, rr_depth, extent_x, extent_y, num_photons, prob_sun,
                     decompose);
    run.tally_scales = tally_scales(*this, num_bands, extent_x, extent_y, prob_sun);
    p.mode = 1;
    p.layers = layers;
    p.terrain_instance = terrain_instance_id < 0 ? -1 : terrain_instance_id;
    p.per_leaf = per_leaf ? 1u : 0u;

    run_forward_photons(ctx, run, *walk_tlas(), primitive_order_.buffer, pipeline, flux_layout_.set_layout,
                        flux_layout_.pipeline_layout, num_photons, num_bands, "radiation", progress);

    ForwardResult result;
    result.nx = nx;
    result.ny = ny;
    result.n_layers = layers;
    result.n_bands = num_bands;
    result.identity =
        make_identity(NativeBackend::vulkan, NativeWorkflow::optical_forward, executors::vulkan_optical_forward);
    // One download of the whole arena.
    std::vector<std::uint32_t> words(arena_bytes / 4);
    arena->download(words.data(), arena_bytes, 0);
    // offsets[overflow] / 4 is the word index of the flag, its low word.
    check_tally_overflow(words[offsets[overflow] / 4]);
    const std::vector<double> unit = tally_units(run.tally_scales);
    const auto decode = [&](Tally k, std::uint64_t n) {
        return decode_fixed_point(words.data() + offsets[k] / 4, n, unit);
    };
    result.grid = decode_fixed_point_sum(words.data() + offsets[grid_direct] / 4,
                                         words.data() + offsets[grid_diffuse] / 4, g3, unit);
    // The leaf tallies are decoded only when per-leaf output was asked for and there are
    // primitives or media.
    if (per_leaf && entries > 0) result.leaf = decode(leaf, entries * ubands);
    const bool with_terrain = terrain_instance_id >= 0;
    if (with_terrain) result.terrain = decode(terrain, ubands);
    result.escaped = decode(escaped, ubands);
    result.incident = decode(incident, ubands);
    result.grid_direct = decode(grid_direct, g3);
    result.grid_diffuse = decode(grid_diffuse, g3);
    return result;
}

}  // namespace vora::vulkan
