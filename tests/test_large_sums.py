"""Sums that outgrow a float32 or 32-bit accumulator, on every backend, against closed forms.

- A grey plane kilometres wide under full sun: a forward flux run's totals pass 2^32 W.
- A black plane under a faint sun: a million small photon increments, none of which a tally may round away.
- A lone triangle, and a camera over a lone plane, at sample counts where a float32 sum no longer grows by
  each sample. They see only a uniform sky and the unshadowed sun, so every sample gives the same value and
  the closed form holds to float rounding.
- A grey plane under a sun of 1e-9 or 1e9 in the caller's unit: every flux total scales with the sun."""
import math

import numpy as np
import pytest

from test_cross_backend import backend_of

BACKENDS = ["cpu", "vulkan", "optix"]
ZENITH = math.radians(30.0)
SUN = np.float32([math.sin(ZENITH), 0.0, math.cos(ZENITH)])
DIFFUSE = 0


def lone_scene(manager, vertices, triangles, side, spectral, sky=False, normals=None):
    """One band; a Lambertian mesh of reflectance spectral[0] (normals: its per-vertex normals, up by default),
    sun of irradiance spectral[1], the uniform sky spectral[2] when asked; a 4 x 4 nadir sensor over the square
    [0, side]^2, built."""
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    manager.set_num_bands(1)
    material = manager.add_material(DIFFUSE, 0, [])
    if normals is None:
        normals = np.tile(np.float32([0, 0, 1]), (len(vertices), 1))
    normals = np.float32(normals)
    mesh = manager.add_mesh(np.float32(vertices), normals, np.int32(triangles), material)
    manager.add_instances_xform(mesh, np.float32([np.eye(3, 4).reshape(12)]))
    manager.set_emitter(0, SUN, 1)
    if sky:
        manager.set_sky(2)
    half = side / 2
    manager.set_sensor(0, 4, 4, side, side, np.float32([1, 0, 0, half, 0, 1, 0, half, 0, 0, 1, 10, 0, 0, 0, 1]))
    manager.upload_spectral_params(np.float32(spectral))
    manager.build()
    return manager


def square(side):
    return [[0, 0, 0], [side, 0, 0], [side, side, 0], [0, side, 0]], [[0, 1, 2], [0, 2, 3]]


def run(b, workflow, s, n):
    return b.forward(s, n, 1.0) if workflow == "forward" else b.flux(s, n, 1.0)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("workflow", ["forward", "flux"])
@pytest.mark.parametrize("side", [2200.0, 3000.0, 10000.0])
def test_totals_of_a_plane_kilometres_wide(vora, hooks, backend, workflow, side):
    b = backend_of(backend, vora, hooks)
    s = lone_scene(b.manager(), *square(side), side, [0.3, 1000.0])
    n = 20000
    r = run(b, workflow, s, n)
    incident = 1000.0 * math.cos(ZENITH) * side * side  # 4.19e9 W at 2.2 km, 8.66e10 W at 10 km
    # One reflection, no roulette: the plane keeps 0.7 of every photon and 0.3 leaves; the flux maps count
    # the plane as terrain, the layered grid as the lower layer's cells.
    totals = {"incident": 1.0, "terrain": 0.7, "escaped": 0.3}
    cells = {"downwelling": 1.0, "upwelling": 0.3} if workflow == "flux" else {"grid": 0.7}
    for key, share in totals.items():
        if key in r:
            assert r[key][0] == pytest.approx(share * incident, rel=1e-5), key
    # A cell holds the photons that land in it, a binomial count of a quarter of them.
    for key, share in cells.items():
        values = np.asarray(r[key], np.float64).reshape(-1, 4)
        sigma = share * incident * math.sqrt(0.25 * 0.75 / n)
        assert np.all(np.abs(values[0] - share * incident / 4) <= 4 * sigma), (key, values, share * incident / 4)
        assert np.all(values[1:] == 0.0), key


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("workflow", ["forward", "flux"])
def test_a_faint_black_plane_keeps_every_photon(vora, hooks, backend, workflow):
    b = backend_of(backend, vora, hooks)
    s = lone_scene(b.manager(), *square(2.0), 2.0, [0.0, 1.0])
    r = run(b, workflow, s, 2**20)
    incident = math.cos(ZENITH) * 4.0
    # Every photon lands on the plane and stays there: no tally may round away any of the million increments.
    landed = np.sum(r["grid" if workflow == "forward" else "downwelling"], dtype=np.float64)
    assert abs(landed - incident) <= 1e-6 * incident, landed
    for key, expected in (("incident", incident), ("terrain", incident), ("escaped", 0.0)):
        if key in r:
            assert abs(r[key][0] - expected) <= 1e-6 * incident, (key, r[key][0])


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("sun", [1e-9, 1e9])
def test_the_unit_of_irradiance_scales_every_flux_total(vora, hooks, backend, sun):
    b = backend_of(backend, vora, hooks)
    s = lone_scene(b.manager(), *square(2.0), 2.0, [0.3, sun])
    r = b.flux(s, 20000, 1.0)
    incident = sun * math.cos(ZENITH) * 4.0
    rtol = 1e-5
    down, up = (np.sum(r[key], dtype=np.float64) for key in ("downwelling", "upwelling"))
    assert down == pytest.approx(incident, rel=rtol)
    # Every photon lands on the plane and leaves with 0.3 of its weight.
    assert up == pytest.approx(0.3 * down, rel=rtol)
    for key, share in (("incident", 1.0), ("escaped", 0.3)):
        if key in r:
            assert r[key][0] == pytest.approx(share * incident, rel=rtol), key


# A white trough along y: light bounces between its walls until Russian roulette ends it.
TROUGH = ([[0, 0, 1], [1, 0, 0], [1, 2, 0], [0, 2, 1], [1, 0, 0], [2, 0, 1], [2, 2, 1], [1, 2, 0]],
          [[0, 1, 2], [0, 2, 3], [4, 5, 6], [4, 6, 7]])
TROUGH_NORMALS = np.repeat(np.float32([[1, 0, 1], [-1, 0, 1]]) / math.sqrt(2), 4, axis=0)


@pytest.mark.parametrize("backend", BACKENDS)
def test_roulette_draws_alike_whatever_the_unit_of_irradiance(vora, hooks, backend):
    """Every photon walks the same path under a sun of 1e-9, 1 or 1e9: each flux map scales with the sun."""
    b = backend_of(backend, vora, hooks)
    maps = {}
    for sun in (1e-9, 1.0, 1e9):
        s = lone_scene(b.manager(), *TROUGH, 2.0, [0.9, sun], normals=TROUGH_NORMALS)
        r = b.flux(s, 20000, 1.0)
        maps[sun] = {key: np.asarray(r[key], np.float64) for key in ("downwelling", "upwelling")}
    assert maps[1.0]["upwelling"].sum() > 0.0
    for sun in (1e-9, 1e9):
        for key, reference in maps[1.0].items():
            np.testing.assert_allclose(maps[sun][key] / sun, reference, rtol=1e-5, atol=1e-6 * reference.max(),
                                       err_msg=f"{key} at {sun}")


LONE_TRIANGLE = ([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("workflow", ["balance", "multiband"])
def test_energy_balance_of_a_lone_face_at_many_samples(vora, hooks, backend, workflow):
    b = backend_of(backend, vora, hooks)
    s = lone_scene(b.manager(), *LONE_TRIANGLE, 1.0, [0.3, 1000.0])
    n = 2**21
    if workflow == "balance":
        sun, sky = 700.0, 40.0
        top, bottom = b.balance(s, 0, n, sun, sky, 0.0, SUN, None)
        expected = [[sun * SUN[2] + math.pi * sky], [math.pi * sky]]
        np.testing.assert_allclose([top, bottom], expected, rtol=1e-5)
        return
    sun, sky = np.float32([700.0, 90.0]), np.float32([40.0, 5.0])
    optics = {"sw_albedos": np.float32([0.3, 0.3])}
    top, bottom, sunlit = b.multiband(s, n, sun, sky, SUN, optics)
    np.testing.assert_allclose(np.reshape(top, -1), sun * SUN[2] + math.pi * sky, rtol=1e-5)
    np.testing.assert_allclose(np.reshape(bottom, -1), math.pi * sky, rtol=1e-5)
    np.testing.assert_allclose(sunlit, [1.0], rtol=1e-5)


@pytest.mark.parametrize("backend", BACKENDS)
def test_backward_image_of_a_plane_at_many_samples(vora, hooks, backend):
    b = backend_of(backend, vora, hooks)
    s = lone_scene(b.manager(), *square(40.0), 40.0, [0.3, 1000.0, 20.0], sky=True)
    s.set_sensor(0, 2, 2, 4.0, 4.0, np.float32([1, 0, 0, 20, 0, 1, 0, 20, 0, 0, 1, 10, 0, 0, 0, 1]))
    image, _ = b.backward(s, 2**14, 4)
    # A Lambertian plane lit by the unshadowed sun and the whole sky.
    expected = 0.3 / math.pi * (1000.0 * math.cos(ZENITH) + math.pi * 20.0)
    np.testing.assert_allclose(np.reshape(image, -1), expected, rtol=1e-5)
