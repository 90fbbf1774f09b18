/*
 * Renders the sensor image backwards: it validates the request and the scene, sizes double
 * accumulators for the radiance and the optional standard-error, event and scattering-order
 * images, and resolves one read-only BackwardRenderContext. It then runs spp passes over the image
 * rows on worker threads, each worker with its own scratch tallies. Scenes without optical turbid
 * media go through the surface tracer, which may trace eight passes of a pixel as packets; with
 * turbid media each pass goes through the turbid tracer. At the end every double sum is divided by
 * spp into the float result images.
 */
#include "cpu/backward_renderer.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/physical_memory.h"
#include "cpu/backward_path.h"
#include "cpu/directional_occlusion_grid.h"
#include "cpu/max_depth_override.h"
#include "cpu/row_pass_workers.h"
#include "cpu/spectral_ranges.h"
#include "cpu/turbid_backward_tracer.h"
#include "turbid/state/resident_turbid_domains.h"

namespace vora::embree {

OpticalProductResult render_backward(EmbreeSceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                                     std::int32_t rr_depth, std::int32_t threads, ProgressCallback progress,
                                     const OpticalProductRequest& request, RayShortcuts shortcuts) {
    const SceneRenderScope rendering(scene);
    if (spp <= 0) {
        throw std::invalid_argument("spp must be positive");
    }
    // check_traced_geometry runs before the generic refusal, so any error it raises is the one the
    // caller sees.
    if (!scene.is_built()) {
        scene.check_traced_geometry();
        throw std::runtime_error("Embree: build the scene before tracing rays");
    }
    if (request.scattering_order && request.max_output_order < 0) {
        throw std::invalid_argument("max_output_order must be non-negative");
    }
    apply_max_depth_override(max_depth, "bwd");
    const SensorData& sensor = scene.sensor();
    const std::int32_t bands = scene.num_bands();
    if (sensor.width < 0 || sensor.height < 0 || bands < 0) {
        throw std::invalid_argument("sensor extents and band count must not be negative");
    }
    check_spectral_ranges(scene, bands, scene.render_mode());
    scene.check_periodic_geometry();

    OpticalProductResult result;
    result.width = sensor.width;
    result.height = sensor.height;
    result.bands = bands;
    result.identity = make_identity(NativeBackend::embree, NativeWorkflow::optical_backward,
                                    executors::embree_optical_backward);
    const std::int64_t pixels = static_cast<std::int64_t>(sensor.width) * sensor.height;
    // Keeps 4 × pixels × bands within int64, the largest count used for the four event planes; for
    // example, with 10 bands the image may hold at most max/40 pixels.
    if (bands > 0 && pixels > std::numeric_limits<std::int64_t>::max() / 4 / bands) {
        throw std::length_error("backward image is too large");
    }
    const std::int64_t n = pixels * bands;
    // One plane per reported order plus two more; max_output_order 3 gives 5 planes, matching
    // num_orders below.
    const std::int64_t order_planes = request.scattering_order ? std::int64_t{request.max_output_order} + 2 : 0;
    // Keeps order_planes × n, and that product times 8, within int64, so the order buffer's size
    // cannot overflow.
    if (n > 0 && order_planes > std::numeric_limits<std::int64_t>::max() / 8 / n) {
        throw std::length_error("backward image is too large");
    }
    // Radiance, the double sums and the float results of the optional outputs.
    refuse_beyond_physical_memory(static_cast<long double>(n) *
                                  (12.0L + (request.standard_error ? 12.0L : 0.0L) +
                                   (request.event_aov ? 48.0L : 0.0L) + 12.0L * order_planes));
    // Both products were checked above, so this conversion and the 4 × size below cannot wrap.
    const auto size = static_cast<std::size_t>(n);
    result.radiance.assign(size, 0.0f);
    const std::int32_t workers = resolve_worker_count(threads);

    // Buffers that are not requested stay empty; with no scattering order, order_planes is 0 and
    // so is the order buffer.
    std::vector<double> sum(size, 0.0);
    std::vector<double> sumsq(request.standard_error ? size : 0, 0.0);
    std::vector<double> events(request.event_aov ? 4 * size : 0, 0.0);
    std::vector<double> orders(static_cast<std::size_t>(order_planes) * size, 0.0);
    BackwardAccumulators sums;
    sums.sum = sum.data();
    // A null pointer is what tells the path tallies that an output is not wanted, so the empty
    // buffers are never written.
    sums.sumsq = request.standard_error ? sumsq.data() : nullptr;
    sums.events = request.event_aov ? events.data() : nullptr;
    sums.orders = request.scattering_order ? orders.data() : nullptr;
    sums.image_values = n;

    const float3 sun = scene.emitter().direction;
    // An all-zero emitter direction means there is no sun: no sun irradiance in the context and no
    // occlusion grid.
    const bool has_sun = sun.x != 0.0f || sun.y != 0.0f || sun.z != 0.0f;
    const std::vector<float>& params = scene.spectral_params();
    const std::vector<float>& primitive_sif = scene.primitive_sif_spectra();
    const std::int32_t n_primitives = scene.n_primitives();
    // The per-primitive SIF table is used only when its band count matches and it holds exactly
    // bands × n_primitives values; for 3 bands and 100 primitives, 300. Otherwise the context gets
    // null.
    const bool sif_usable = scene.primitive_sif_band_count() == bands &&
                            primitive_sif.size() == static_cast<std::size_t>(bands) * n_primitives;
    // Source fields are resolved once per render; commits happen only between renders.
    const bool turbid = scene.num_optical_turbid_media() > 0;
    std::optional<backend::TurbidObservationFields> observed;
    // Source fields are built only for turbid scenes in thermal or SIF mode; in optical mode the
    // context carries null.
    if (turbid && scene.render_mode() != RenderMode::optical) {
        observed.emplace(scene.turbid_fields(), backend::ResidentTurbidDomains(scene.turbid_domains()),
                         scene.turbid_states(),
                         scene.render_mode() == RenderMode::thermal ? TurbidObservationSourceKind::thermal
                                                                    : TurbidObservationSourceKind::sif);
    }
    // Sun rays: one per surface hit of each path, about.
    std::unique_ptr<DirectionalOcclusionGrid> sun_grid;
    // The grid is considered only without turbid media and outside sif_only mode; pixels × spp is
    // the number of paths it would serve.
    if (has_sun && !turbid && scene.render_mode() != RenderMode::sif_only) {
        sun_grid = occlusion_grid_for(scene, sun, pixels * spp, shortcuts, workers);
    }
    // The context holds references and pointers into locals of this function (params, observed,
    // sun_grid, the scene's tables), which stay alive until the sums are read after
    // run_row_passes.
    const BackwardRenderContext ctx{
        scene,
        request,
        params.data(),
        scene.materials(),
        sensor,
        bands,
        max_depth,
        rr_depth,
        scene.render_mode(),
        sun,
        has_sun && scene.render_mode() == RenderMode::optical ? params.data() + scene.emitter().spectral_offset
                                                              : nullptr,
        sif_usable && !primitive_sif.empty() ? primitive_sif.data() : nullptr,
        n_primitives,
        scene.repetition_count() > 0 && scene.tile_size_x() > 0.0f && scene.tile_size_y() > 0.0f,
        scene.repetition_count(),
        scene.tile_size_x(),
        scene.tile_size_y(),
        observed ? &*observed : nullptr,
        // Copies of the geometry reaching into a periodic tile are traced ray by ray.
        shortcuts != RayShortcuts::none && !scene.has_tile_copies(),
        sun_grid.get(),
    };
    // One scratch per worker, all copied from the same prototype; trace_row picks it by worker
    // index t, so no two workers write the same tallies.
    std::vector<BackwardThreadScratch> scratch(static_cast<std::size_t>(workers), BackwardThreadScratch(bands, request));
    // A unit's passes are traced pixel by pixel: one pixel's paths start close together.
    const auto trace_row = [&](std::int32_t t, std::int32_t first, std::int32_t end, std::int32_t y) {
        BackwardThreadScratch& own = scratch[static_cast<std::size_t>(t)];
        for (std::int32_t x = 0; x < sensor.width; ++x) {
            // The surface tracer gets the whole pass range of a pixel so it can group eight passes
            // into a packet; the turbid tracer takes one pass at a time.
            if (!turbid) {
                trace_backward_pixel_passes(ctx, x, y, first, end, own, sums);
                continue;
            }
            for (std::int32_t pass = first; pass < end; ++pass) {
                trace_backward_pixel_turbid(ctx, x, y, pass, own, sums);
            }
        }
    };
    run_row_passes(workers, spp, sensor.height, progress, trace_row);

    // Each result is the mean over the passes: sum / spp.
    const double inv = 1.0 / spp;
    for (std::size_t j = 0; j < size; ++j) {
        result.radiance[j] = static_cast<float>(sum[j] * inv);
    }
    if (request.standard_error) {
        result.standard_error.assign(size, 0.0f);
        if (spp > 1) {
            for (std::size_t j = 0; j < size; ++j) {
                // Sample variance (Σx² − (Σx)²/spp)/(spp − 1), and the standard error is √(v/spp);
                // for spp 4 with values 1, 1, 3, 3: sum 8, sumsq 20, v = 4/3, error ≈ 0.577.
                // Rounding can push v below zero, hence the clamp.
                const double v = (sumsq[j] - inv * sum[j] * sum[j]) / (spp - 1);
                result.standard_error[j] = v < 0.0 ? 0.0f : static_cast<float>(std::sqrt(v * inv));
            }
        }
    }
    if (request.event_aov) {
        // Four event planes per image value, averaged the same way as the radiance.
        result.event_aov.resize(events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            result.event_aov[i] = static_cast<float>(events[i] * inv);
        }
    }
    if (request.scattering_order) {
        result.num_orders = request.max_output_order + 2;
        result.scattering_order.resize(orders.size());
        for (std::size_t i = 0; i < orders.size(); ++i) {
            result.scattering_order[i] = static_cast<float>(orders[i] * inv);
        }
    }
    return result;
}

}  // namespace vora::embree
