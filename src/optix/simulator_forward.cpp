/*
 * Traces photons on the GPU for two workflows: a forward run that tallies absorption into an
 * x-by-y-by-layer-by-band grid (optionally split into direct and diffuse parts, and optionally
 * also per leaf, for terrain, for BRF directions and for albedo), and a flux run that tallies
 * downwelling and upwelling flux on an x-by-y-by-band grid. Both entry points follow the same
 * steps. They check the request and that every count the device indexes fits the signed 32-bit
 * range. They build the shader binding table with their own raygen record and zero the device
 * tallies. They fill the shared LaunchParams regions and hand them to run_photon_batches, which
 * uploads the parameters and launches batch after batch until every photon is traced. At the end
 * they download the double tallies as floats. Buffers kept on the Simulator are released and
 * reallocated on each call, while the buffers of a single call live in ForwardCallBuffers.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "core/interrupt.h"
#include "core/native_execution_identity.h"
#include "core/photon_grid_extent_check.h"
#include "core/photon_request_checks.h"
#include "optix/device_upload.h"
#include "optix/gpu_call_checks.h"
#include "optix/photon_launch_regions.h"
#include "optix/simulator.h"

namespace vora {
namespace {

// Upper bound on photons per launch, equal to 2048 rows of launch_width; it also caps the per-path
// buffers that allocate_buffers sizes.
constexpr std::int64_t photons_per_batch = 2097152;
// Each batch is launched as a 2D grid of this many columns and as many rows as needed, so the last
// row may be only partly used.
constexpr std::int64_t launch_width = 1024;
// Bound for every element count the device indexes, checked in 64 bits before any narrowing cast.
constexpr std::int64_t device_index_limit = std::numeric_limits<std::int32_t>::max();

// Allocates `count` zeroed doubles into `buffer` (released first).
void replace_zeroed(double*& buffer, std::int64_t count, const char* alloc_label, const char* zero_label) {
    // The old allocation is released before the new one, so each member buffer holds at most one
    // allocation at a time.
    free_device(buffer);
    void* allocated = nullptr;
    // For example, 1000 elements give 8000 bytes; callers have already bounded count by
    // device_index_limit.
    const auto bytes = static_cast<std::size_t>(count) * sizeof(double);
    check_cuda_call(cudaMalloc(&allocated, bytes), alloc_label);
    buffer = static_cast<double*>(allocated);
    // Zeroed so that the values downloaded after all batches hold only this call's contributions.
    check_cuda_call(cudaMemset(buffer, 0, bytes), zero_label);
}

// The device keeps tallies in double, while results are returned as float; count must not exceed
// the device allocation.
std::vector<float> download_floats(const double* device, std::int64_t count, const char* label) {
    std::vector<double> host(static_cast<std::size_t>(count));
    check_cuda_call(cudaMemcpy(host.data(), device, host.size() * sizeof(double), cudaMemcpyDeviceToHost), label);
    return std::vector<float>(host.begin(), host.end());
}

// The buffers of one call, freed however it ends.
struct ForwardCallBuffers {
    // Null unless the request has BRF directions; the other members are null unless their tally is
    // requested.
    float* brf_directions = nullptr;
    double* brf = nullptr;
    double* albedo = nullptr;
    double* escaped = nullptr;
    double* incident = nullptr;
    // Running on every exit, including a throw from a launch, a synchronization or an interrupt
    // check, frees the per-call buffers.
    ~ForwardCallBuffers() {
        free_device(brf_directions);
        free_device(brf);
        free_device(albedo);
        free_device(escaped);
        free_device(incident);
    }
};

}  // namespace

// Releases every persistent buffer of both the forward and the flux workflows.
void Simulator::free_forward_buffers() {
    free_device(raygen_forward_record_);
    free_device(fpar_grid_);
    free_device(fpar_direct_);
    free_device(fpar_diffuse_);
    free_device(layer_heights_);
    free_device(leaf_absorption_);
    free_device(leaf_offsets_);
    free_device(terrain_);
    free_device(raygen_flux_record_);
    free_device(flux_down_);
    free_device(flux_up_);
    free_device(flux_direct_);
    free_device(flux_diffuse_);
}

// The memset gives every field that is not set here (region pointers, counts, offsets) a zero
// value, so each caller fills only what its workflow uses.
LaunchParams Simulator::photon_launch_params(const SceneData& scene_data, std::int32_t max_depth,
                                             std::int32_t rr_depth) const {
    LaunchParams params;
    std::memset(static_cast<void*>(&params), 0, sizeof params);
    params.launch_width = static_cast<std::uint32_t>(launch_width);
    params.scene = scene_data;
    params.hits = hits_;
    params.rngs = rngs_;
    params.band_count = scene_data.band_count;
    params.tp = tp_;
    params.rad = rad_;
    params.max_depth = max_depth;
    params.rr_depth = rr_depth;
    params.samples_per_pixel = 1;
    return params;
}

// Runs batches of at most capacity photons. For example, 5,000,000 photons with capacity 2,097,152
// run as 2,097,152, 2,097,152 and 805,696 photons in 2048, 2048 and 787 rows. The last launch
// covers 805,888 paths, 192 more than batch_photons. The function returns the number of batches.
std::int64_t Simulator::run_photon_batches(LaunchParams& params, const OptixShaderBindingTable& table,
                                           std::int64_t num_photons, std::int64_t capacity,
                                           const ProgressCallback& progress, const char* upload_label,
                                           const char* launch_label, const char* sync_label) {
    // The region is a view into params, so the per-batch writes below land in the struct that is
    // uploaded.
    ForwardLaunchRegion& region = *forward_region(params);
    const auto start = std::chrono::system_clock::now();
    std::int64_t done = 0;
    std::int64_t batches = 0;
    while (done < num_photons) {
        // The remainder is never larger than capacity, which matches the size of the path buffers
        // allocated by the caller.
        const std::int64_t b = std::min(num_photons - done, capacity);
        // Ceiling division: 805,696 photons need 787 rows of 1024.
        const std::int64_t rows = (b + launch_width - 1) / launch_width;
        // Both fields take the batch index, so successive batches do not reuse the same seed.
        params.sample_offset = static_cast<std::int32_t>(batches);
        params.seed = static_cast<std::uint32_t>(batches);
        region.batch_photons = static_cast<std::int32_t>(b);
        params.launch_width = static_cast<std::uint32_t>(launch_width);
        params.launch_height = static_cast<std::uint32_t>(rows);
        // This may exceed batch_photons by up to launch_width - 1 because the last row is rounded
        // up.
        params.path_count = static_cast<std::int32_t>(rows * launch_width);
        // The parameters are uploaded before each launch because the batch fields above change
        // every iteration.
        check_cuda_call(cudaMemcpy(params_device_, &params, sizeof params, cudaMemcpyHostToDevice), upload_label);
        check_optix_call(optixLaunch(pipeline_, context_.stream(), reinterpret_cast<CUdeviceptr>(params_device_),
                                     sizeof(LaunchParams), &table, static_cast<unsigned int>(launch_width),
                                     static_cast<unsigned int>(rows), 1),
                         launch_label);
        // Waiting here keeps the next iteration's cudaMemcpy from overwriting params_device_ while
        // the launch on context_.stream() may still read it. It also makes the progress count
        // refer to finished photons.
        check_cuda_call(cudaDeviceSynchronize(), sync_label);
        done += b;
        ++batches;
        check_interrupt();
        if (progress) {
            // Milliseconds since the loop started, reported together with the running photon
            // count.
            const std::chrono::duration<float, std::milli> elapsed = std::chrono::system_clock::now() - start;
            progress(done, num_photons, elapsed.count());
        }
    }
    return batches;
}

// Validates the request, allocates and zeroes the grid and the optional tallies, and then traces
// the photons in batches. It returns the downloaded tallies with their dimensions and an execution
// identity.
ForwardResult Simulator::simulate_forward(SceneManager& scene, const ForwardParams& fp) {
    if (!scene.is_built()) {
        // The call on an unbuilt scene can raise its own error before the generic one below.
        scene.check_traced_geometry();
        throw std::runtime_error("Scene not built.");
    }
    // There is one layer between each pair of boundaries: 4 heights give 3 layers, and an empty
    // vector gives -1, which is rejected.
    const auto layers = static_cast<std::int64_t>(fp.layer_heights.size()) - 1;
    if (layers < 1) {
        throw std::runtime_error("layer_heights needs at least 2 values");
    }
    check_layer_heights(fp.layer_heights);
    if (fp.num_photons <= 0) {
        throw std::invalid_argument("forward photon count must be positive");
    }
    if (fp.nx < 1 || fp.ny < 1) {
        throw std::invalid_argument("forward grid dimensions must be positive");
    }
    // Directions are flat x,y,z triples; only the first 3 * num_brf_dirs values are used, so extra
    // values are ignored.
    if (fp.num_brf_dirs > 0 && fp.brf_directions.size() < 3 * static_cast<std::size_t>(fp.num_brf_dirs)) {
        throw std::invalid_argument("brf_directions must be a flat array with num_brf_dirs * 3 values");
    }
    scene.check_periodic_geometry();
    init();
    const SceneData scene_data = scene.get_scene_data();
    const std::int64_t bands = scene_data.band_count;
    if (bands < 1) {
        throw std::invalid_argument("num_bands must be positive");
    }
    // With optical turbid media the walk also tallies leaf collisions: by
    // source always, per medium after the leaf triangles when per leaf.
    const std::int64_t media = scene_data.optical_turbid_medium_count;
    const bool turbid = media > 0;
    // Every count the device indexes is checked in 64 bits, factor by factor.
    std::int64_t elements = 1;
    for (const std::int64_t factor : {std::int64_t{fp.nx}, std::int64_t{fp.ny}, layers, bands}) {
        elements *= factor;
        if (elements > device_index_limit) {
            throw std::overflow_error("forward grid element count exceeds signed device index range");
        }
    }
    if (static_cast<std::int64_t>(fp.num_brf_dirs) * bands > device_index_limit) {
        throw std::overflow_error("forward BRF element count exceeds signed device index range");
    }
    scene.check_render_reads(SceneManager::optical_run_mode);
    // The tile of a repetitive scene first, as the flux run and the CPU renderer take it: a
    // perspective sensor's unused orthographic size must not shrink the grid to a corner of the tile.
    const bool tiled = scene_data.tile_x > 0.0f && scene_data.tile_y > 0.0f;
    const float extent_x = tiled ? scene_data.tile_x : scene_data.sensor.ortho_w;
    const float extent_y = tiled ? scene_data.tile_y : scene_data.sensor.ortho_h;
    check_photon_grid_extent("forward", extent_x, extent_y);

    ForwardResult result;
    result.nx = fp.nx;
    result.ny = fp.ny;
    result.n_layers = static_cast<std::int32_t>(layers);
    result.n_bands = static_cast<std::int32_t>(bands);
    // A request with BRF directions reports the BRF workflow; otherwise it reports the plain
    // forward workflow.
    result.identity = fp.num_brf_dirs > 0
                          ? make_identity(NativeBackend::optix, NativeWorkflow::optical_brf, executors::optix_optical_brf)
                          : make_identity(NativeBackend::optix, NativeWorkflow::optical_forward,
                                          executors::optix_optical_forward);

    build_sbt(scene);
    free_device(raygen_forward_record_);
    // Turbid scenes use their own raygen program, and its record is re-uploaded on every call.
    const OptixProgramGroup raygen = turbid ? pg_raygen_forward_turbid_ : pg_raygen_forward_;
    raygen_forward_record_ = device_copy_of(std::vector{detail::packed_record<RaygenRecord>(raygen)}, "sbt rg fwd alloc",
                                            "sbt rg fwd upload");
    // The table is a copy of the backward table with only the raygen record swapped.
    OptixShaderBindingTable table = sbt_backward_;
    table.raygenRecord = reinterpret_cast<CUdeviceptr>(raygen_forward_record_);

    replace_zeroed(fpar_grid_, elements, "fpar grid", "fpar zero");
    // The direct and diffuse grids are released first and reallocated only when decomposition is
    // requested or the scene has turbid media.
    free_device(fpar_direct_);
    free_device(fpar_diffuse_);
    if (fp.decompose || turbid) {
        replace_zeroed(fpar_direct_, elements, "fpar direct grid", "fpar direct zero");
        replace_zeroed(fpar_diffuse_, elements, "fpar diffuse grid", "fpar diffuse zero");
    }
    replace_device_copy(layer_heights_, fp.layer_heights, "layers alloc", "layers upload");

    free_device(leaf_absorption_);
    free_device(leaf_offsets_);
    std::int64_t leaf_count = 0;
    // Leaf tallies are indexed by prefix offsets over instance triangle counts. For example,
    // counts {4,2,3} give offsets {0,4,6,9} and a total of 9. With 2 media and 3 bands, the buffer
    // holds (9 + 2) * 3 = 33 values.
    if (fp.per_leaf) {
        const std::vector<int> counts = scene.instance_triangle_counts();
        std::vector<std::int32_t> offsets(counts.size() + 1, 0);
        std::int64_t total = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            offsets[i] = static_cast<std::int32_t>(total);
            total += counts[i];
            // Because bands is at least 1, checking inside the loop also keeps total within int32
            // before the cast to offsets on the next iteration.
            if (total * bands > device_index_limit) {
                throw std::overflow_error("forward leaf element count exceeds signed device index range");
            }
        }
        offsets.back() = static_cast<std::int32_t>(total);
        if ((total + media) * bands > device_index_limit) {
            throw std::overflow_error("forward leaf element count exceeds signed device index range");
        }
        // With no leaf triangles and no media, nothing is allocated; leaf_count stays 0 and no
        // leaf result is downloaded.
        if (total + media > 0) {
            replace_zeroed(leaf_absorption_, (total + media) * bands, "leaf buf", "leaf zero");
            replace_device_copy(leaf_offsets_, offsets, "leaf off", "leaf off");
            leaf_count = total;
        }
    }
    free_device(terrain_);
    // A nonnegative instance id requests one terrain tally per band.
    if (fp.terrain_instance_id >= 0) {
        replace_zeroed(terrain_, bands, "terrain buf", "terrain zero");
    }

    // The first batch is the largest, so rounding it up to whole rows sizes the path buffers for
    // every batch: 5000 photons give 5120, and 3,000,000 photons give 2,097,152.
    const std::int64_t first_batch = std::min(fp.num_photons, photons_per_batch);
    const std::int64_t capacity = (first_batch + launch_width - 1) / launch_width * launch_width;
    allocate_buffers(static_cast<std::int32_t>(capacity), static_cast<std::int32_t>(bands));

    LaunchParams params = photon_launch_params(scene_data, fp.max_depth, 3);
    ForwardLaunchRegion& region = *forward_region(params);
    // Each photon carries an equal share of the traced area: a 10 m by 10 m extent with 1,000,000
    // photons gives 1e-4 per photon.
    region.photon_area_weight =
        static_cast<double>(extent_x) * static_cast<double>(extent_y) / static_cast<double>(fp.num_photons);
    region.prob_sun = fp.prob_sun;
    region.fpar_grid = fpar_grid_;
    region.fpar_direct = fpar_direct_;
    region.fpar_diffuse = fpar_diffuse_;
    region.grid_nx = fp.nx;
    region.grid_ny = fp.ny;
    region.layer_count = static_cast<std::int32_t>(layers);
    // For example, a 10 m extent over 50 cells gives cells of 0.2 m.
    region.cell_size_x = extent_x / static_cast<float>(fp.nx);
    region.cell_size_y = extent_y / static_cast<float>(fp.ny);
    region.layer_heights = layer_heights_;
    region.leaf_absorption = leaf_absorption_;
    region.leaf_offsets = leaf_offsets_;
    region.leaf_count = static_cast<std::int32_t>(leaf_count);
    region.per_leaf = fp.per_leaf ? 1 : 0;
    region.terrain = terrain_;
    region.terrain_instance_id = fp.terrain_instance_id;
    region.brf_dir_count = fp.num_brf_dirs;
    // The highest layer boundary is passed as the top of the grid.
    region.top_height = fp.layer_heights.back();

    ForwardCallBuffers call;
    // The check at the start guarantees enough values whenever num_brf_dirs is positive, so the
    // copy below stays within the vector.
    if (fp.num_brf_dirs > 0 && !fp.brf_directions.empty()) {
        const std::vector<float> directions(fp.brf_directions.begin(),
                                            fp.brf_directions.begin() + 3 * static_cast<std::ptrdiff_t>(fp.num_brf_dirs));
        call.brf_directions = device_copy_of(directions, "brf dirs");
        replace_zeroed(call.brf, static_cast<std::int64_t>(fp.num_brf_dirs) * bands, "brf buf", "brf zero");
    }
    if (fp.num_brf_dirs > 0) {
        replace_zeroed(call.albedo, bands, "albedo buf", "albedo zero");
    }
    replace_zeroed(call.escaped, bands, "forward escape buf", "forward escape zero");
    // The incident tally is kept whenever it is requested, and always for turbid scenes.
    if (fp.track_incident || turbid) {
        replace_zeroed(call.incident, bands, "forward incident buf", "forward incident zero");
    }
    // Buffers that were not allocated leave their region pointers null, as set by the memset in
    // photon_launch_params.
    region.brf_directions = call.brf_directions;
    region.brf = call.brf;
    region.albedo = call.albedo;
    region.escaped = call.escaped;
    region.incident = call.incident;

    const auto start = std::chrono::system_clock::now();
    const std::int64_t batches = run_photon_batches(params, table, fp.num_photons, capacity, fp.progress,
                                                    "params fwd", "launch fwd", "sync fwd");
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::system_clock::now() - start;
    std::cout << "Forward: " << fp.num_photons << " photons (" << batches << " batches), " << fp.nx << "x" << fp.ny
              << "x" << layers << " grid, " << bands << " bands = " << elapsed.count() << " ms" << std::endl;

    // Each download size must equal the size used at allocation. In particular, the leaf size is
    // rebuilt from leaf_count, which is set only when the leaf buffer was allocated.
    result.grid = download_floats(fpar_grid_, elements, "download fpar");
    if (fp.decompose || turbid) {
        result.grid_direct = download_floats(fpar_direct_, elements, "download fpar direct");
        result.grid_diffuse = download_floats(fpar_diffuse_, elements, "download fpar diffuse");
    }
    if (leaf_absorption_ != nullptr) {
        result.leaf = download_floats(leaf_absorption_, (leaf_count + media) * bands, "download leaf");
    }
    if (terrain_ != nullptr) {
        result.terrain = download_floats(terrain_, bands, "download terrain");
    }
    if (call.brf != nullptr) {
        result.brf = download_floats(call.brf, static_cast<std::int64_t>(fp.num_brf_dirs) * bands, "download brf");
    }
    if (call.albedo != nullptr) {
        result.albedo = download_floats(call.albedo, bands, "download albedo");
    }
    result.escaped = download_floats(call.escaped, bands, "download forward escape");
    if (call.incident != nullptr) {
        result.incident = download_floats(call.incident, bands, "download forward incident");
    }
    return result;
}

// Traces photons into the up and down flux grids of size nx x ny x bands. It also always returns
// the escaped and incident tallies per band.
FluxResult Simulator::simulate_flux(SceneManager& scene, const FluxParams& fp) {
    if (!scene.is_built()) {
        scene.check_traced_geometry();
        throw std::runtime_error("Scene not built.");
    }
    init();
    std::int32_t max_depth = fp.max_depth;
    // The environment variable overrides max_depth only when the whole string is a decimal integer
    // in 1..INT32_MAX. For example, "12" is accepted, while "12x", "" or "0" leave fp.max_depth
    // unchanged.
    if (const char* text = std::getenv("VORA_MAX_DEPTH"); text != nullptr) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && value > 0 && value <= std::numeric_limits<std::int32_t>::max()) {
            std::cout << "[GPU flux] VORA_MAX_DEPTH=" << value << std::endl;
            max_depth = static_cast<std::int32_t>(value);
        }
    }
    scene.check_periodic_geometry();
    const SceneData scene_data = scene.get_scene_data();
    const std::int64_t bands = scene_data.band_count;
    if (fp.num_photons < 1) {
        throw std::runtime_error("simulate_flux: num_photons must be > 0");
    }
    if (fp.nx < 1 || fp.ny < 1 || bands < 1) {
        throw std::invalid_argument("flux grid dimensions and band count must be positive");
    }
    // The division form checks nx*ny and then nx*ny*bands against the limit without computing a
    // product that could overflow.
    if (device_index_limit / fp.ny < fp.nx || device_index_limit / bands < std::int64_t{fp.nx} * fp.ny) {
        throw std::overflow_error("flux grid element count exceeds signed device index range");
    }
    const std::int64_t n = std::int64_t{fp.nx} * fp.ny * bands;

    FluxResult result;
    result.nx = fp.nx;
    result.ny = fp.ny;
    result.n_bands = static_cast<std::int32_t>(bands);
    result.identity = make_identity(NativeBackend::optix, NativeWorkflow::optical_flux, executors::optix_optical_flux);

    // Unlike the forward run, each axis picks the tile or the sensor extent on its own.
    const float extent_x = scene_data.tile_x > 0.0f ? scene_data.tile_x : scene_data.sensor.ortho_w;
    const float extent_y = scene_data.tile_y > 0.0f ? scene_data.tile_y : scene_data.sensor.ortho_h;
    check_photon_grid_extent("flux", extent_x, extent_y);
    scene.check_render_reads(SceneManager::optical_run_mode);

    build_sbt(scene);
    free_device(raygen_flux_record_);
    raygen_flux_record_ = device_copy_of(std::vector{detail::packed_record<RaygenRecord>(pg_raygen_flux_)},
                                         "sbt rg flux alloc", "sbt rg flux upload");
    OptixShaderBindingTable table = sbt_backward_;
    table.raygenRecord = reinterpret_cast<CUdeviceptr>(raygen_flux_record_);
    // This is the same per-photon area share as in the forward run.
    const double weight =
        static_cast<double>(extent_x) * static_cast<double>(extent_y) / static_cast<double>(fp.num_photons);

    replace_zeroed(flux_down_, n, "flux down alloc", "flux down zero");
    replace_zeroed(flux_up_, n, "flux up alloc", "flux up zero");
    free_device(flux_direct_);
    free_device(flux_diffuse_);
    if (fp.decompose) {
        replace_zeroed(flux_direct_, n, "flux direct alloc", "flux direct zero");
        replace_zeroed(flux_diffuse_, n, "flux diffuse alloc", "flux diffuse zero");
    }
    const std::int64_t capacity =
        (std::min(fp.num_photons, photons_per_batch) + launch_width - 1) / launch_width * launch_width;
    allocate_buffers(static_cast<std::int32_t>(capacity), static_cast<std::int32_t>(bands));

    LaunchParams params = photon_launch_params(scene_data, max_depth, fp.rr_depth);
    // These are overwritten per batch by run_photon_batches; they are set here for the
    // full-capacity launch shape.
    params.launch_height = static_cast<std::uint32_t>(capacity / launch_width);
    params.path_count = static_cast<std::int32_t>(capacity);
    // Both regions live in the same params: the forward region carries the photon weight, the sun
    // probability and the escape and incident tallies, and the flux region carries the grids.
    ForwardLaunchRegion& photons = *forward_region(params);
    photons.photon_area_weight = weight;
    photons.prob_sun = fp.prob_sun;
    ForwardCallBuffers call;
    replace_zeroed(call.escaped, bands, "flux escape buf", "flux escape zero");
    replace_zeroed(call.incident, bands, "flux incident buf", "flux incident zero");
    photons.escaped = call.escaped;
    photons.incident = call.incident;
    FluxLaunchRegion& region = *flux_region(params);
    region.flux_down = flux_down_;
    region.flux_up = flux_up_;
    region.flux_direct = flux_direct_;
    region.flux_diffuse = flux_diffuse_;
    region.flux_nx = fp.nx;
    region.flux_ny = fp.ny;
    region.flux_extent_x = extent_x;
    region.flux_extent_y = extent_y;
    region.max_bounces_record = fp.max_bounces;

    std::cout << "Forward flux (GPU): " << fp.num_photons << " photons, grid " << fp.nx << "x" << fp.ny << ", "
              << bands << " bands, max_bounces_record=" << (fp.max_bounces == 0 ? -1 : fp.max_bounces) << std::endl;
    const auto start = std::chrono::system_clock::now();
    const std::int64_t batches = run_photon_batches(params, table, fp.num_photons, capacity, fp.progress,
                                                    "params flux", "launch flux", "sync flux");
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::system_clock::now() - start;
    std::cout << "Forward flux (GPU): " << fp.num_photons << " photons (" << batches << " batches) = "
              << elapsed.count() << " ms" << std::endl;

    result.downwelling = download_floats(flux_down_, n, "download flux down");
    result.upwelling = download_floats(flux_up_, n, "download flux up");
    if (fp.decompose) {
        result.downwelling_direct = download_floats(flux_direct_, n, "download flux direct");
        result.downwelling_diffuse = download_floats(flux_diffuse_, n, "download flux diffuse");
    }
    // Unlike the forward run, the escaped and incident tallies are always allocated here, so they
    // are always downloaded.
    result.escaped = download_floats(call.escaped, bands, "download flux escape");
    result.incident = download_floats(call.incident, bands, "download flux incident");
    return result;
}

}  // namespace vora
