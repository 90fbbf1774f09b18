"""Microwave rays on a periodic tile see the geometry lying in a tile face, and the tile copies of geometry that
crosses one, as the other walks do: on OptiX and Vulkan, seen 40 degrees off the nadir from either side, a soil wall
in the face x = 0 reads as the wall 1 mm inside, and a soil box across that face as the box moved by half a tile
(mean brightness of one period of the view, both polarisations)."""
import math
from pathlib import Path

import numpy as np
import pytest

import microwave_tables as mt
from periodic_tiles import add_mesh, box
from test_cross_backend import backend_of

TILE = 1.0
COUNT = 8
ZENITH = math.radians(40.0)
N = 32  # samples across a period each way
FREQUENCY = 1.4e9
QUAD = np.int32([[0, 1, 2], [0, 2, 3]])
SOIL_GROUND = (np.float32([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]]), QUAD)


def wall(x):
    """A wall 1 m tall across the tile in the plane x."""
    return np.float32([[x, 0, 0], [x, TILE, 0], [x, TILE, 1], [x, 0, 1]]), QUAD


# (the case, the same scene with nothing in a tile face): the mean of one period is the same.
CASES = {
    "wall_in_face": (wall(0.0), wall(0.001)),
    "box_across_face": (box((-0.2, 0.3, 0.0), (0.2, 0.7, 0.5)), box((0.3, 0.3, 0.0), (0.7, 0.7, 0.5))),
}


def soil_scene(manager, shape):
    """The soil ground and shape (soil too) on the tile, count 8."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([0.3, 1.0]))
    material = manager.add_material(0, 0)
    for part in (SOIL_GROUND, shape):
        manager.add_instance(add_mesh(manager, part, material, vertex_normals=True), 0.0, 0.0, 0.0)
    manager.set_repetitive(COUNT, TILE, TILE)
    return manager


def optix_brightness(b, vora, shape, side):
    """Mean (TB_H, TB_V) of an orthographic view of one period (cos 40 degrees by one tile across the view)
    looking along (-side sin 40, 0, -cos 40), each run drawing the same pixel samples."""
    c, s = math.cos(ZENITH), side * math.sin(ZENITH)
    scene = soil_scene(b.manager(), shape)
    scene.set_sensor(0, N, N, c * TILE, TILE, np.float32([c, 0, s, 0.5 + 20 * s / c, 0, 1, 0, 0.5, -s, 0, c, 20,
                                                          0, 0, 0, 1]))
    scene.build()
    simulator = vora.Simulator(b.context, str(Path(vora.__file__).resolve().parent / "ptx"))
    soil = np.float32([[0.4, 0.2, 0.25, 0, 0, 0, 0, 290.0, 290.0, 1, 0.01, 0.04]])
    image = simulator.simulate_microwave(scene, frequency=FREQUENCY, n_channels=2, spp=1, air_temperature=280.0,
                                         atm_tau=0.0, mw_soil_params=soil, material_map=np.int32([0]))
    return image.reshape(-1, 2).mean(axis=0)


def vulkan_brightness(b, vora, shape, side):
    """Mean (TB_H, TB_V) of rays along (-side sin 40, 0, -cos 40) aimed at an N x N grid over the tile's ground."""
    scene = soil_scene(b.manager(), shape)
    scene.build()
    d = np.float32([-side * math.sin(ZENITH), 0.0, -math.cos(ZENITH)])
    targets = np.float32([[(i + 0.5) / N, (j + 0.5) / N, 0.0] for i in range(N) for j in range(N)]) * TILE
    origins = np.concatenate([targets - 25.0 * d, np.zeros((len(targets), 1), np.float32)], axis=1)
    soil = np.float32([0.5, 0.2, 0.2, 0, 0, 0, 0, 290.0, 290.0, 1, 0.01, 0])
    passive, active, smooth, ground = mt.soil_tables(vora, FREQUENCY, [soil], 101)
    info, mueller, cosine, azimuth = mt.lut_arrays([])
    out = scene.run_microwave_wavefront(
        active_mode=False, max_depth=4, air_temperature=280.0, atmosphere_tau=0.0, soil_count=1, vegetation_count=0,
        trunk_count=0, response_table_size=101, origins=origins.astype(np.float32),
        directions=np.tile(np.float32([*d, 0]), (len(targets), 1)), material_map=np.int32([0]),
        passive_soil_table=passive, active_soil_table=active, smooth_soil_table=smooth,
        vegetation_parameters=np.float32([]), trunk_parameters=np.float32([]),
        trunk_response_table=np.float32([]), trunk_dihedral_scattering=np.float32([]),
        dihedral_ground_table=ground, lut_info=info, mueller_lut=mueller, cosine_cdf=cosine, azimuth_cdf=azimuth)
    return out[:, :2].mean(axis=0)


BRIGHTNESS = {"optix": optix_brightness, "vulkan": vulkan_brightness}


@pytest.mark.parametrize("side", [1.0, -1.0], ids=["from_plus_x", "from_minus_x"])
@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("backend", list(BRIGHTNESS))
def test_geometry_in_a_tile_face_reads_as_the_same_geometry_inside_the_tile(vora, hooks, backend, case, side):
    b = backend_of(backend, vora, hooks)
    in_face, inside = (BRIGHTNESS[backend](b, vora, shape, side) for shape in CASES[case])
    np.testing.assert_allclose(in_face, inside, atol=0.5)
