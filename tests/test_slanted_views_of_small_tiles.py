"""Slanted orthographic views of a striped ground on tiles of 1 mm to 1 m, on every backend, against the exact
projection: a camera ray comes into the tile through a face and starts there, so a ground point next to the face is
seen however small the tile. The camera stands 10 tiles up, so that the float32 rounding of its own rays stays far
below a column's width at every tile size."""
import math

import numpy as np
import pytest

from test_cross_backend import backend_of
from test_tall_periodic_scenes import COLUMNS, GROUND, SUN, assert_columns_are, scene, square

BACKENDS = ["cpu", "vulkan", "optix"]


def striped_view(manager, tile, zenith, side):
    """A grey stripe (x < tile / 2) and a black one under a nadir sun, seen by a camera tilted by zenith about y,
    its rays running along +x (side 1) or -x (side -1), 64 columns over one tile of ground around x = 0.3 tile;
    returns the scene and each column's exact value."""
    scene(manager, [(square(0, 0, tile / 2, tile, 0.0), GROUND), (square(tile / 2, 0, tile, tile, 0.0), 0.0)], 1,
          tile=tile)
    th = math.radians(zenith)
    c, s, height, x0 = math.cos(th), -side * math.sin(th), 10.0 * tile, 0.3 * tile
    camera = np.float32([[c, 0, s, x0 + height * s / c], [0, 1, 0, tile / 2], [-s, 0, c, height], [0, 0, 0, 1]])
    manager.set_sensor(0, COLUMNS, 4, tile * c, tile * c / 16, camera.ravel())
    edges = x0 + (np.arange(COLUMNS + 1) / COLUMNS - 0.5) * tile
    x = edges[:-1, None] + np.diff(edges)[:, None] * (np.arange(10_000) + 0.5) / 10_000
    return manager, GROUND * SUN / math.pi * np.mean(x % tile < tile / 2, axis=1)


@pytest.mark.parametrize("side", [1, -1], ids=["along_+x", "along_-x"])
@pytest.mark.parametrize("zenith", [30.0, 50.0, 70.0])
@pytest.mark.parametrize("tile", [0.001, 0.01, 1.0])
@pytest.mark.parametrize("backend", BACKENDS)
def test_every_column_of_a_slanted_view_is_the_exact_projection(vora, hooks, backend, tile, zenith, side):
    b = backend_of(backend, vora, hooks)
    s, expected = striped_view(b.manager(), tile, zenith, side)
    assert_columns_are(b.backward(s, 64, 2), expected)
