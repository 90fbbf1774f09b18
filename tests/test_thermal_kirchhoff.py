"""Thermal images on every backend against Planck's law.

Isothermal enclosure: every surface and leaf at one temperature T under a sky of radiance B(T) must read B(T)
in every pixel whatever the materials (Kirchhoff: what a surface does not emit it reflects or transmits). The
scenes mix every material model, thin leaves of several optics seen from both faces, a closed box of leaves
seen only through its walls, a periodic stand of the README's kind, a turbid crown, and per-primitive and
per-instance emissivity overrides. A plate under a 0 K sky reads its emissivity times B(T) exactly.
B(T) comes from Planck's law with CODATA constants, in double precision."""
import math

import numpy as np
import pytest
from scipy import constants

from test_cross_backend import backend_of
from cpu.untiled_scenes import box, rectangle

WAVELENGTHS = (8000.0, 11000.0)  # nm
BACKENDS = ("cpu", "vulkan", "optix")
SPP, DEPTH = 256, 2000  # (1 - eps)^DEPTH is below 1e-17 for the least emissive leaf here
EPS_LEAST = 0.02

DIFFUSE, RPV, LEAF = 0, 1, 13
# Spectral parameters per band: one tuple of parameters for each of the two bands.
SOIL = (DIFFUSE, [(0.95,), (0.6,)])
BARK = (DIFFUSE, [(0.9,), (0.97,)])
RPV_SOIL = (RPV, [(0.6, 0.7, -0.25, 0.3), (0.85, 1.2, 0.2, 0.9)])
GREY_LEAF = (0.5, 0.1, 0.3)  # front and back reflectance, transmittance of band 1 of every leaf below
LEAVES = {  # band 0: dark, bright, transmitting past what it may in thermal mode, back-bright
    "dark": (0.02, 0.02, 0.01),
    "bright": (0.97, 0.97, 0.0),
    "mixed": (0.45, 0.3, 0.4),
    "transmitting": (0.1, 0.5, 0.95),
}


def planck(wavelength_nm, temperature):
    """Spectral radiance, W m-2 sr-1 nm-1."""
    h, c, k = constants.h, constants.c, constants.k
    lam = wavelength_nm * 1e-9
    return 2 * h * c**2 / lam**5 / math.expm1(h * c / (lam * k * temperature)) * 1e-9


def sky_of(temperature):
    return np.float64([planck(w, temperature) for w in WAVELENGTHS])


def leaf(front):
    return (LEAF, [front, GREY_LEAF])


def tilted_leaves(count, seed, lo=(0.3, 0.3, 0.5), hi=(3.7, 3.7, 2.5), size=0.6):
    """3 x 4 transforms of square leaves of side `size`, turned every way (faces up and down)."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        a, b = rng.uniform(0, 2 * math.pi), rng.uniform(0, math.pi)
        rz = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])
        rx = np.array([[1, 0, 0], [0, math.cos(b), -math.sin(b)], [0, math.sin(b), math.cos(b)]])
        out.append(np.c_[rz @ rx * size, rng.uniform(lo, hi)])
    return out


SQUARE = rectangle(-0.5, -0.5, 0.5, 0.5, 0.0)
IDENTITY = np.eye(3, 4)


def sphere(radius, rings=8, sectors=12):
    """Closed UV sphere, outward normals."""
    verts = []
    for i in range(rings + 1):
        th = math.pi * i / rings
        for j in range(sectors):
            ph = 2 * math.pi * j / sectors
            verts.append((math.sin(th) * math.cos(ph), math.sin(th) * math.sin(ph), math.cos(th)))
    unit = np.float32(verts)
    tris = []
    for i in range(rings):
        for j in range(sectors):
            a, b = i * sectors + j, i * sectors + (j + 1) % sectors
            c, d = a + sectors, b + sectors
            if i > 0:
                tris.append([a, c, b])
            if i < rings - 1:
                tris.append([b, c, d])
    return unit * radius, unit, np.int32(tris)


class Layout:
    """A one-temperature scene: meshes (mesh, material, transforms), optional turbid medium filling one
    material, optional periodic tile, camera footprint."""

    def __init__(self, materials, meshes, footprint=(4.0, 4.0), tile=None, medium=None):
        self.materials, self.meshes, self.footprint, self.tile, self.medium = (materials, meshes, footprint, tile,
                                                                               medium)

    def build(self, manager, temperature, sky):
        """sky: radiance per band, or None for a 0 K sky."""
        if hasattr(manager, "set_populate_primitive_soa"):
            manager.set_populate_primitive_soa(True)
        manager.set_num_bands(2)
        params, ids = [], []
        for kind, bands in self.materials:
            offset = len(params)
            params.extend(float(bands[b][j]) for j in range(len(bands[0])) for b in (0, 1))
            if kind == LEAF:
                front = [bands[b][0] for b in (0, 1)]
                tau = [bands[b][2] for b in (0, 1)]
                scalars = [float(np.mean(front)), float(np.mean(tau)), temperature]
            else:
                scalars = [0.0, 0.0, temperature]
            ids.append(manager.add_material(kind, offset, scalars))
        for mesh, material, transforms in self.meshes:
            mesh_id = manager.add_mesh(*mesh, ids[material])
            manager.add_instances_xform(mesh_id, np.float32([np.asarray(m, np.float64).reshape(12)
                                                             for m in transforms]))
        sun = len(params)
        params.extend([0.0, 0.0])
        manager.set_emitter(0, np.float32([0.3, 0.2, 0.93]), sun)
        if sky is not None:
            manager.set_sky(len(params))
            params.extend(float(s) for s in sky)
        if self.medium is not None:
            material, density = self.medium
            medium_ids = [-1] * len(ids)
            medium_ids[material] = 0
            manager.set_optical_turbid_media([density], [0], [1], [0.05], medium_ids)
        if self.tile is not None:
            manager.set_repetitive(8, *self.tile)
        w, h = self.footprint
        camera = np.float32([1, 0, 0, w / 2, 0, 1, 0, h / 2, 0, 0, 1, 50, 0, 0, 0, 1])
        manager.set_sensor(0, 4, 4, w, h, camera)
        manager.upload_spectral_params(np.float32(params))
        manager.set_thermal_mode(True, list(WAVELENGTHS))
        manager.build()
        return manager


GROUND = rectangle(-6, -6, 10, 10, 0.0)


def leaves_over_soil(front):
    return Layout([SOIL, leaf(front)], [(GROUND, 0, [IDENTITY]), (SQUARE, 1, tilted_leaves(14, 5))])


SCENES = {
    "diffuse ground": Layout([SOIL], [(GROUND, 0, [IDENTITY])]),
    # One leaf with sky all round: emission, reflection and transmission in one look.
    **{f"lone {name} leaf": Layout([leaf(LEAVES[name])], [(rectangle(-4, -4, 8, 8, 1.0), 0, [IDENTITY])])
       for name in ("dark", "bright")},
    **{f"{name} leaves": leaves_over_soil(front) for name, front in LEAVES.items()},
    # Seen only through its walls: every path inside reaches the camera by transmission.
    "closed box of leaves": Layout([SOIL, leaf(LEAVES["mixed"])],
                                   [(GROUND, 0, [IDENTITY]), (box((0.5, 0.5, 0.2), (3.5, 3.5, 2.0)), 1, [IDENTITY])]),
    "rpv ground and plates": Layout([RPV_SOIL, BARK], [(GROUND, 0, [IDENTITY]),
                                                       (SQUARE, 1, tilted_leaves(6, 9, size=1.2))]),
    # The README's kind: a leaf crown over soil on a periodic tile, here with a bark trunk.
    "periodic stand": Layout([SOIL, leaf(LEAVES["mixed"]), BARK],
                             [(rectangle(0, 0, 10, 10, 0.0), 0, [IDENTITY]),
                              (sphere(1.5), 1, [np.c_[np.eye(3), (5.0, 5.0, 3.0)]]),
                              (box((4.8, 4.8, 0.0), (5.2, 5.2, 1.6)), 2, [IDENTITY])],
                             footprint=(10.0, 10.0), tile=(10.0, 10.0)),
    "turbid crown": Layout([SOIL, leaf(LEAVES["mixed"])],
                           [(GROUND, 0, [IDENTITY]), (box((0.5, 0.5, 0.3), (3.5, 3.5, 2.3)), 1, [IDENTITY])],
                           medium=(1, 1.5)),
}


def agree_with(what, image, se, expected):
    """Every pixel and band within 4 standard errors (plus float32 rounding) of expected[band]."""
    image, se = np.asarray(image, np.float64), np.asarray(se, np.float64)
    expected = np.broadcast_to(np.asarray(expected, np.float64), image.shape)
    bound = 4 * se + 2e-5 * np.abs(expected)
    worst = np.unravel_index(np.argmax(np.abs(image - expected) - bound), image.shape)
    assert np.all(np.abs(image - expected) <= bound), (
        f"{what}: {image[worst]} against {expected[worst]} (4 se {4 * se[worst]}) at {worst}; "
        f"image mean / expected per band {image.reshape(-1, 2).mean(0) / expected.reshape(-1, 2)[0]}")


def emissivity_override(manager, seed):
    """Random emissivities in [0.3, 1] for every primitive."""
    values = np.random.default_rng(seed).uniform(0.3, 1.0, manager.n_primitives()).astype(np.float32)
    manager.set_primitive_emissivities(values)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("overridden", [False, True], ids=["material emissivity", "emissivity override"])
@pytest.mark.parametrize("name", list(SCENES))
@pytest.mark.parametrize("temperature", [250.0, 300.0, 330.0])
def test_isothermal_enclosure_reads_planck_radiance(vora, hooks, backend, name, overridden, temperature):
    b = backend_of(backend, vora, hooks)
    sky = sky_of(temperature)
    s = SCENES[name].build(b.manager(), temperature, sky)
    if overridden:
        if name == "turbid crown":
            # The crown's instance states an emissivity of its own for its leaves.
            count = s.num_instances()
            full = np.full(count, temperature, np.float32)
            s.set_instance_turbid_thermal_state(full, full, np.full(count, 0.5, np.float32),
                                                np.float32(np.linspace(0.35, 0.6, count)))
        else:
            emissivity_override(s, 17)
    image, se = b.backward(s, SPP, DEPTH)
    agree_with(f"{backend} {name} at {temperature} K", image, se, sky)


@pytest.mark.parametrize("backend", BACKENDS)
def test_material_code_without_optical_model_reflects_what_it_does_not_emit(vora, hooks, backend):
    """Black in optical mode; the Vulkan renders refuse such a code."""
    b = backend_of(backend, vora, hooks)
    sky = sky_of(300.0)
    s = Layout([(7, [(0.7,), (0.4,)])], [(GROUND, 0, [IDENTITY])]).build(b.manager(), 300.0, sky)
    if backend == "vulkan":
        with pytest.raises(RuntimeError, match="supports diffuse, RPV, and diffuse-transmitting materials"):
            b.backward(s, SPP, DEPTH)
        return
    image, se = b.backward(s, SPP, DEPTH)
    agree_with(f"{backend} material code 7", image, se, sky)


PLATES = {  # material, primitive emissivity override or None, emissivity per band
    "diffuse": (SOIL, None, (0.95, 0.6)),
    "thin leaf": (leaf(LEAVES["transmitting"]), None, (0.1, 0.5)),
    "rpv": (RPV_SOIL, None, (0.6, 0.85)),
    "black body": ((DIFFUSE, [(1.0,), (1.0,)]), None, (1.0, 1.0)),
    "thin leaf, override": (leaf(LEAVES["dark"]), 0.4, (0.4, 0.4)),
    "diffuse, override": (SOIL, 0.25, (0.25, 0.25)),
}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", list(PLATES))
def test_plate_under_cold_sky_reads_emissivity_times_planck(vora, hooks, backend, name):
    b = backend_of(backend, vora, hooks)
    material, override, emissivity = PLATES[name]
    s = Layout([material], [(rectangle(-4, -4, 8, 8, 1.0), 0, [IDENTITY])]).build(b.manager(), 310.0, None)
    if override is not None:
        s.set_primitive_emissivities(np.full(2, override, np.float32))
    image, se = b.backward(s, 4, 8)
    agree_with(f"{backend} {name} plate", image, se, np.float64(emissivity) * sky_of(310.0))


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("wavelengths", [[10.0], [10000.0, 99.9], [0.0], [float("nan")], [-11000.0]])
def test_thermal_wavelengths_below_100_nm_are_refused(vora, hooks, backend, wavelengths):
    s = backend_of(backend, vora, hooks).manager()
    with pytest.raises(ValueError, match=r"wavelengths are band centres in nm, each at least 100 nm.*wavelengths\[\d\]"):
        s.set_thermal_mode(True, wavelengths)
    s.set_thermal_mode(True, [100.0, 11000.0])
    assert s.band_wavelengths() == [100.0, 11000.0]


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_refused_wavelength_next_to_the_bound_shows_as_given(vora, hooks, backend):
    s = backend_of(backend, vora, hooks).manager()
    with pytest.raises(ValueError, match=r"wavelengths\[1\] is 99\.999992$"):
        s.set_thermal_mode(True, [10000.0, 99.999992])
