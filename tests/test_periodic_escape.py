"""Paths that leave a periodic scene's heights stop crossing tiles, on every backend: above the scene heading up
(or below it heading down) no later tile holds anything to meet. A repetition count of 5000 then takes no longer
than one of 6 and changes no result. The turbid photon walks, and the plain camera paths of the Vulkan and OptiX
backends, once wrapped such paths on up to the count (the turbid walks casting for enclosing media at every tile
face): 20 to 300 times slower at 5000 here."""
import math
import time

import numpy as np
import pytest

from test_cross_backend import backend_of
from test_tall_periodic_scenes import GROUND, SKY, SUN, scene, square
from turbid_shapes import box

TILE = 2.0
UP = np.float32([0, 0, 1])


def grey_scene(manager, repetitions, turbid):
    """A grey ground and a grey box (a medium of grey leaves, or a surface) on a 2 m tile, sun 30 degrees off
    the zenith and a sky; a nadir camera over the tile."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([0.2, 0.4, 0.4, 0.3, 0.5, 1000.0, 40.0]))
    manager.add_material(0, 0, [])
    manager.add_material(13, 1, [0.4, 0.3]) if turbid else manager.add_material(0, 4, [])
    ground = np.float32([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]])
    for material, (vertices, triangles) in enumerate([(ground, np.int32([[0, 1, 2], [0, 2, 3]])),
                                                      box((0.5, 0.5, 0.0), (1.5, 1.5, 1.0))]):
        mesh = manager.add_mesh(vertices, np.tile(UP, (len(vertices), 1)), triangles, material)
        manager.add_instance(mesh, 0.0, 0.0, 0.0)
    manager.set_emitter(0, np.float32([0.5, 0.0, 0.8660254]), 5)
    manager.set_sky(6)
    camera = np.eye(4, dtype=np.float32)
    camera[:3, 3] = [TILE / 2, TILE / 2, 5.0]
    manager.set_sensor(0, 32, 32, TILE, TILE, camera.ravel())
    manager.set_repetitive(repetitions, TILE, TILE)
    manager.set_measurement_plane(1.5)
    if turbid:
        manager.set_optical_turbid_media([1.5], [0], [1], [0.05], [-1, 0])
    manager.build()
    return manager


# walk: (turbid scene, run(backend, scene) -> result compared)
WALKS = {
    "turbid forward": (True, lambda b, s: b.forward(s, 200000, 0.6)["escaped"]),
    "turbid flux": (True, lambda b, s: b.flux(s, 200000, 0.6)["upwelling"]),
    "camera paths": (False, lambda b, s: b.backward(s, 1024, 8)[0]),
}


@pytest.mark.parametrize("walk", WALKS.keys())
@pytest.mark.parametrize("backend", ["cpu", "vulkan", "optix"])
def test_paths_above_a_periodic_scene_stop_crossing_tiles(vora, hooks, backend, walk):
    b = backend_of(backend, vora, hooks)
    turbid, run = WALKS[walk]
    seconds, results = {}, {}
    for repetitions in (6, 5000):
        s = grey_scene(b.manager(), repetitions, turbid)
        runs = []
        for _ in range(4):  # the first one builds pipelines and caches
            start = time.perf_counter()
            results[repetitions] = np.asarray(run(b, s), np.float64)
            runs.append(time.perf_counter() - start)
        seconds[repetitions] = min(runs[1:])
    assert seconds[5000] < 2.5 * seconds[6], seconds
    np.testing.assert_allclose(results[5000], results[6], rtol=0.02, atol=1e-6 * np.abs(results[6]).max())


def tall_level_scene(manager, count):
    """Black roof strips over half of a 0.1 m tile 40 km up, over a grey ground, and a sun 89.7 degrees off the
    zenith, within 0.57 degrees of the level, which gains too little height per tile face up there for the faces
    over the strips to be free (5.2e-4 m per face against a float step of 3.9e-3 m): its photons pass the count
    before they meet anything; built."""
    tile = 0.1
    strips = (square(0, 0, tile / 2, tile, 40000.0), 0.0)
    return scene(manager, [(square(0, 0, tile, tile, 0.0), GROUND), strips], count, tile, 89.7)


@pytest.mark.parametrize("count", [1, 8])
@pytest.mark.parametrize("backend", ["cpu", "vulkan", "optix"])
def test_paths_past_the_count_are_counted_as_escaped(vora, hooks, backend, count):
    """Absorbed + escaped = incident: a path that passes the count leaves the scene with its energy escaped."""
    b = backend_of(backend, vora, hooks)
    s = tall_level_scene(b.manager(), count)
    sun = SUN * math.cos(math.radians(89.7)) * 0.1 * 0.1
    result = b.forward(s, 20_000, 1.0, per_leaf=True)
    absorbed = float(np.asarray(result["leaf"], np.float64).sum())
    escaped = float(np.asarray(result["escaped"], np.float64).sum())
    # Vulkan's fixed-point tallies hold this 40 km scene's photons to 2e-4 of their energy; its own incident
    # tally closes the balance exactly.
    incident = float(np.asarray(result["incident"], np.float64).sum()) if "incident" in result else sun
    assert incident / sun == pytest.approx(1.0, abs=1e-3)
    assert (absorbed + escaped) / incident == pytest.approx(1.0, abs=1e-4), (absorbed, escaped, incident)
    assert escaped / incident > 0.9


@pytest.mark.parametrize("backend", ["cpu", "vulkan"])
def test_the_flux_walk_counts_paths_past_the_count_as_escaped(vora, hooks, backend):
    """The flux render loses what the forward render loses."""
    b = backend_of(backend, vora, hooks)
    s = tall_level_scene(b.manager(), 8)
    photons = 20_000
    shares = []
    for result in (b.forward(s, photons, 1.0), b.flux(s, photons, 1.0)):
        shares.append(float(np.sum(result["escaped"], dtype=np.float64)) / float(np.sum(result["incident"],
                                                                                          dtype=np.float64)))
    sigma = math.sqrt(2 * shares[0] * (1 - shares[0]) / photons) + 1e-6
    assert shares[1] > 0.9 and abs(shares[1] - shares[0]) < 4 * sigma, shares


def horizon_scene(manager, tile, turbid):
    """grey_scene's ground and box scaled to a tile of the given size, the sun on the horizon as a user computes
    it (zenith pi / 2: z = 6.1e-17) and the largest repetition count."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([0.2, 0.4, 0.4, 0.3, 0.5, 1000.0]))
    manager.add_material(0, 0, [])
    manager.add_material(13, 1, [0.4, 0.3]) if turbid else manager.add_material(0, 4, [])
    ground = np.float32([[0, 0, 0], [tile, 0, 0], [tile, tile, 0], [0, tile, 0]])
    for material, (vertices, triangles) in enumerate([(ground, np.int32([[0, 1, 2], [0, 2, 3]])),
                                                      box((0.25 * tile, 0.25 * tile, 0.0),
                                                          (0.75 * tile, 0.75 * tile, 0.5 * tile))]):
        mesh = manager.add_mesh(vertices, np.tile(UP, (len(vertices), 1)), triangles, material)
        manager.add_instance(mesh, 0.0, 0.0, 0.0)
    manager.set_emitter(0, np.float32([math.sin(math.pi / 2), 0.0, math.cos(math.pi / 2)]), 5)
    manager.set_repetitive(2**31 - 1, tile, tile)
    if turbid:
        manager.set_optical_turbid_media([1.5], [0], [1], [0.05], [-1, 0])
    manager.build()
    return manager


@pytest.mark.parametrize("turbid", [False, True])
@pytest.mark.parametrize("tile", [0.01, 10.0])
@pytest.mark.parametrize("backend", ["cpu", "vulkan", "optix"])
def test_a_sun_on_the_horizon_returns_at_once_at_the_largest_count(vora, hooks, backend, tile, turbid):
    """Its photons run level above the scene: each would cross 2**31 - 1 counted tile faces before it left (no
    result within 90 s at this count); they leave at once, lighting nothing, and all their energy escapes."""
    b = backend_of(backend, vora, hooks)
    s = horizon_scene(b.manager(), tile, turbid)
    incident = 1000.0 * float(np.float32(math.cos(math.pi / 2))) * tile * tile
    for run in (lambda: b.forward(s, 2000, 1.0, per_leaf=True), lambda: b.flux(s, 2000, 1.0)):
        run()  # builds pipelines and caches
        start = time.perf_counter()
        result = run()
        assert time.perf_counter() - start < 5.0
        assert not any(np.any(result[k]) for k in ("grid", "leaf", "downwelling", "upwelling") if k in result)
        if "escaped" in result:
            escaped = float(np.sum(result["escaped"], dtype=np.float64))
            # The Vulkan tallies count in units of the sun's power over the tile, far above this light's.
            launched = float(np.sum(result["incident"], dtype=np.float64)) if "incident" in result else incident
            assert escaped == pytest.approx(launched, rel=1e-6, abs=0.0)
            if backend != "vulkan":
                assert escaped == pytest.approx(incident, rel=1e-6)
            else:
                # A unit of 2^-k W, 2^52 of them about the most the run can launch (the sun's power over the
                # tile): the light of this sun, 6e-17 of that, lies within one unit of what the tallies hold.
                unit = 1000.0 * tile * tile * 2.0**-52
                assert 0.0 < incident < unit and abs(escaped - incident) <= unit and abs(launched - incident) <= unit
