"""A turbid layer filling a small periodic tile exactly, seen by a nadir camera 10 m over its top: black spherical
leaves (G = 0.5) of leaf area index 1 over a grey ground. The camera ray enters the layer through its top face, whose
hit point the rounding of a 10 m distance may put off the face by more than the box tests' slack on centimetre
tiles; the image is Beer's law along the sun's and the view's paths."""
import math

import numpy as np
import pytest

import test_tall_periodic_scenes as tall
from test_cross_backend import backend_of

BACKENDS = ["cpu", "vulkan", "optix"]
GROUND, ZENITH, AZIMUTH, G_LAI = 0.5, 60.0, 20.0, 0.5
# (tile, depth, height of the layer's bottom over the ground): the camera once missed the layer in the first four.
LAYERS = [(0.01, 1.0, 0.0), (0.005, 1.0, 0.0), (0.01, 0.5, 0.0), (0.01, 1.0, 0.3), (0.0099, 1.0, 0.0),
          (0.01, 2.0, 0.0), (0.02, 1.0, 0.0)]


def layer_scene(manager, tile, depth, height):
    """The ground square and the layer's box over [0, tile]^2 with a nadir camera over the tile; built."""
    soil, leaves = tall.soil_and_black_leaves(manager, GROUND)
    up = np.float32(np.tile([0, 0, 1], (4, 1)))
    manager.add_instance(manager.add_mesh(tall.square(0, 0, tile, tile, 0.0), up, tall.SQUARE, soil), 0.0, 0.0, 0.0)
    v, t = tall.box_faces((0.0, 0.0, height), (tile, tile, height + depth))
    manager.add_instance(manager.add_mesh(v, tall.flat_normals(v, t), t, leaves), 0.0, 0.0, 0.0)
    manager.set_optical_turbid_media([G_LAI / (0.5 * depth)], [0], [1], [0.0], [-1, 0])
    t, p = math.radians(ZENITH), math.radians(AZIMUTH)
    manager.set_emitter(0, np.float32([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)]), 4)
    manager.set_repetitive(8, tile, tile)
    manager.build()
    camera = np.eye(4)
    camera[:3, 3] = [tile / 2, tile / 2, height + depth + 10.0]
    manager.set_sensor(0, 8, 8, tile, tile, np.float32(camera).ravel())
    return manager


@pytest.mark.parametrize("tile, depth, height", LAYERS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_the_camera_sees_a_layer_filling_a_small_tile(vora, hooks, backend, tile, depth, height):
    """The mean nadir radiance within 4 standard errors of Beer's law through the layer along both paths, and the
    image has noise: a camera ray that passed the layer by saw the ground exp(G LAI) too bright with no noise."""
    b = backend_of(backend, vora, hooks)
    image, se = (np.asarray(x, np.float64).ravel() for x in b.backward(layer_scene(b.manager(), tile, depth, height),
                                                                          16, 4))
    mu = math.cos(math.radians(ZENITH))
    expected = GROUND * tall.SUN * mu / math.pi * math.exp(-G_LAI / mu) * math.exp(-G_LAI)
    sigma = math.sqrt(np.sum(se**2)) / image.size
    assert sigma > 0.005 * expected, (image.mean() / expected, sigma)
    assert abs(image.mean() - expected) < 4 * sigma, (image.mean() / expected, sigma / expected)
