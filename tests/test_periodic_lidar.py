"""Lidar does not follow the periodic tiling: on every backend, in the plain walk and in the walk through turbid
media, a scene set on a tile returns the waveforms of the same scene without a tile, whatever crosses the tile
faces (no copy of it is met)."""
import numpy as np
import pytest

from periodic_tiles import add_mesh, box
from test_cross_backend import backend_of

BACKENDS = ["cpu", "vulkan", "optix"]
TILE = 4.0
GROUND = (np.float32([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]]), np.int32([[0, 1, 2], [0, 2, 3]]))
# A turbid box and a plate crossing the x = 0 face: their copies reach into x > 3.
CROSSING_BOX = box((-1.0, 1.0, 0.5), (1.0, 3.0, 2.5))
CROSSING_PLATE = (np.float32([[-0.5, 1, 1], [0.5, 1, 1], [0.5, 3, 1], [-0.5, 3, 1]]), np.int32([[0, 1, 2], [0, 2, 3]]))
# A medium away from every beam: it only switches the beams to the walk through media.
UNUSED = box((2.0, 0.1, 0.1), (2.05, 0.15, 0.15))


def unit(*v):
    v = np.float64(v)
    return v / np.linalg.norm(v)


# Pulses inside the copy of the box or the plate's copy region, through it, and through the box itself.
PULSES = [((3.5, 2.0, 1.5), unit(0, 0, -1)),
          ((3.5, 2.0, 1.5), unit(-0.6, 0, -0.8)),
          ((3.5, 2.0, 1.5), unit(0, 0.3, -1)),
          ((3.75, 2.0, 3.0), unit(0, 0, -1)),
          ((3.9, 1.5, 3.0), unit(0.05, 0, -1)),
          ((0.3, 2.0, 3.0), unit(0, 0, -1)),
          ((2.0, 2.0, 3.0), unit(-0.5, 0, -1))]


def build(manager, tiled, extra):
    """The ground with the extra meshes ((vertices, triangles), each filled by a medium of the given leaf area
    density, or a grey surface when None); on a 4 m tile when tiled."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([0.3, 0.5, 0.4, 0.4, 0.1]))
    ground = manager.add_material(0, 0)
    surface = manager.add_material(0, 1)
    medium_of = [-1, -1]
    densities = []
    for shape, density in [(GROUND, None)] + extra:
        material = ground if shape is GROUND else surface
        if density is not None:
            material = manager.add_material(13, 2, [0.4, 0.1])
            medium_of.append(len(densities))
            densities.append(density)
        manager.add_instance(add_mesh(manager, shape, material, vertex_normals=True), 0.0, 0.0, 0.0)
    if densities:
        n = len(densities)
        manager.set_optical_turbid_media(densities, [0] * n, [1] * n, [0.05] * n, medium_of)
    manager.set_emitter(0, np.float32([0, 0, 1]), 0)
    if tiled:
        manager.set_repetitive(100, TILE, TILE)
    manager.build()
    return manager


@pytest.mark.parametrize("extra", [
    [(CROSSING_BOX, 1.0)],
    [(CROSSING_PLATE, None)],
    [(CROSSING_PLATE, None), (UNUSED, 1e-6)],
], ids=["turbid_box", "plate", "plate_and_unused_medium"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_waveforms_on_a_tile_are_those_without_a_tile(vora, hooks, backend, extra):
    b = backend_of(backend, vora, hooks)
    origins = np.float32([o for o, _ in PULSES]).ravel()
    directions = np.float32([d for _, d in PULSES]).ravel()
    kw = dict(beam_half_angle_rad=0.03, beam_samples_per_dim=4, range_resolution=0.1, max_range=12.0)
    tiled, untiled = (b.lidar(build(b.manager(), t, extra), origins, directions, **kw)["waveform"]
                      for t in (True, False))
    assert np.max(untiled) > 0.0
    np.testing.assert_allclose(tiled, untiled, rtol=1e-5, atol=1e-6 * np.max(untiled))
