/*
 * Builds the emission view of a CPU scene and turns it into the starting state of one photon.
 * emit_source_photon copies the sun direction, spectral parameters, sky offsets, tiling and bounds
 * into a PhotonSourceScene, sizes the weights to the band count and lets emit_photon choose
 * origin, direction, scale and weights.
 */
#include "cpu/photon_source.h"

#include "physics/photon_emission.h"

namespace vora::embree {

PhotonSourceScene photon_source_scene(const EmbreeSceneManager& scene) {
    PhotonSourceScene s;
    s.sun = scene.emitter().direction;
    s.params = scene.spectral_params().data();
    s.irradiance_offset = scene.emitter().spectral_offset;
    s.directional_sky_offset = scene.directional_sky_offset();
    s.hw_sky_offset = scene.hw_sky_offset();
    s.sky_offset = scene.sky_offset();
    s.hw_sky_sun = scene.hw_sky_sun();
    s.repetitions = scene.repetition_count();
    s.tile_x = scene.tile_size_x();
    s.tile_y = scene.tile_size_y();
    s.measurement_plane = scene.measurement_plane();
    const SceneBounds& b = scene.bounds();
    s.min_x = b.x_min;
    s.min_y = b.y_min;
    s.min_z = b.min_height;
    s.max_x = b.x_max;
    s.max_y = b.y_max;
    s.max_z = b.max_height;
    return s;
}

bool emit_source_photon(const EmbreeSceneManager& scene, std::int64_t photon_index, std::int32_t bands, RNG& rng,
                        SourcePhoton& photon, float extent_x, float extent_y, double area_per_photon,
                        float prob_sun) {
    // The view is rebuilt on every call, before the band check.
    const PhotonSourceScene s = photon_source_scene(scene);
    // With bands zero or less the photon record is left untouched and the photon counts as
    // carrying nothing.
    if (bands <= 0) {
        return false;
    }
    // Zeroed to bands entries, so weights of the previous photon, whose record trace_batch_photons
    // reuses, never carry over.
    photon.weights.assign(static_cast<std::size_t>(bands), 0.0);
    photon.periodic = s.periodic();
    photon.periodic_count = s.repetitions;
    PhotonStart start;
    const bool emitted = emit_photon(s, static_cast<std::uint64_t>(photon_index), bands, rng, photon.weights.data(),
                                     start, extent_x, extent_y, area_per_photon, prob_sun);
    // On failure origin, direction, scale, direct and crossings keep the previous photon's values;
    // only weights and the periodic fields are fresh.
    if (emitted) {
        photon.origin = start.origin;
        photon.direction = start.direction;
        photon.scale = start.scale;
        photon.direct = start.direct;
        photon.crossings = start.crossings;
    }
    return emitted;
}

}  // namespace vora::embree
