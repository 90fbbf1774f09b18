"""Every workflow on every backend against the CPU, over scenes chosen to break shortcuts.

Scenes (one fixture each, none on a periodic tile):
- mirrored: thin leaves over a grey ground under sun and sky; the leaves carry per-vertex normals tilted
  against their faces and are placed by mirrors, non-uniform scales and rotations;
- rpv: an RPV ground with an RPV box and a tilted grey plate on it, under the sun alone;
- crown: a turbid crown of thin leaves beside a mesh wall, both over a terrain, under sun and sky.

A row runs one workflow on one scene and compares the backend with the CPU: a Monte Carlo statistic within
4 combined standard errors plus a float32 floor, a deterministic one to float rounding. Where backends share
random streams, the "independent" rows run the backend on streams of its own: the scene turned a quarter turn
about the grid's axis (results turned back), every primitive id moved by a far decoy quad built first, or
other seeds; agreement then shows the physics and not shared code. The CPU column runs every row that way
against its own reference. Each workflow's docstring names the statistic it compares."""
import importlib.util
import itertools
import math
import os
from pathlib import Path

import numpy as np
import pytest
from scipy import constants, stats

import mirrored_leaf
import joint_requests as jr
import rpv_scenes
import turbid_residency_requests as residency
from coupled_process_requests import leaf_request


def _load(name, relative):
    found = importlib.util.spec_from_file_location(name, Path(__file__).parent / relative)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


tp = _load("turbid_processes", "turbid/turbid_processes.py")

SIGMA = constants.Stefan_Boltzmann
NONE = 2**32 - 1
LAYERS = np.float32([-1.0, 0.5, 2.0])
IRRADIANCE = 1000.0

# --- scenes ---------------------------------------------------------------------------------------------------

THIN = (0.5, 0.1, 0.3)  # front and back reflectance, transmittance: a leaf turned over shows
MATERIALS = {  # kind, spectral values, scalars
    "mirrored": [(0, (0.2,), ()), (13, THIN, (0.5, 0.3))],
    "rpv": [(1, rpv_scenes.RPV_PARAMS, ()), (0, (0.3,), ())],
    "crown": [(0, (0.2,), ()), (0, (0.4,), ()), (13, THIN, (0.5, 0.3))],
}
# Front and back reflectance and transmittance in two bands, as the energy-balance renderers take them.
GROUND = [(0.2, 0.15), (0.2, 0.15), (0.0, 0.0)]
LEAF = [(0.5, 0.1), (0.1, 0.05), (0.3, 0.05)]
WALL = [(0.4, 0.3), (0.4, 0.3), (0.0, 0.0)]
CROWN_LO, CROWN_HI = (2.2, 1.0, 0.6), (3.4, 3.0, 2.2)
CROWN_INSTANCE = 2
SUN_AZIMUTH = 20.0


class Scene:
    """A scene built alike on any scene manager. build(manager, turns, decoy) builds first, when asked, a tiny
    quad 900 m away (every primitive id moves up by two, and with it each primitive's random streams), turns
    the rest a number of quarter turns about the grid's vertical axis, and builds. `optics[m]` holds material
    m's optics for the energy-balance renderers."""

    def __init__(self, untiled, name, meshes, sky, optics, medium=None):
        self.untiled, self.name, self.meshes, self.sky, self.optics, self.medium = (untiled, name, meshes, sky,
                                                                                     optics, medium)

    def build(self, manager, turns=0, decoy=False):
        u = self.untiled
        if hasattr(manager, "set_populate_primitive_soa"):
            manager.set_populate_primitive_soa(True)
        b = u.Builder(manager, turns)
        materials = [b.material(kind, *values, scalar=scalar) for kind, values, scalar in MATERIALS[self.name]]
        if decoy:
            far = np.float32([1, 0, 0, 900, 0, 1, 0, 900, 0, 0, 1, 0])
            manager.add_instance_xform(manager.add_mesh(*u.rectangle(0, 0, 0.01, 0.01, 0.0), materials[0]), far)
        for mesh, material, transforms in self.meshes:
            b.add(mesh, materials[material], transforms)
        medium = None if self.medium is None else (materials[self.medium[0]], self.medium[1])
        b.finish(sky=self.sky, medium=medium)
        manager.update_emitter_direction(np.float32(self.sun(turns)))
        return manager

    def sun(self, turns=0):
        """30 degrees off the zenith, off every axis: no face lies parallel to it."""
        u, a = self.untiled, math.radians(SUN_AZIMUTH + 90.0 * turns)
        return (u.SIN * math.cos(a), u.SIN * math.sin(a), u.COS)

    def primitive_optics(self, manager):
        """[3, 2 bands, primitives]: front and back reflectance and transmittance."""
        ids = np.asarray(manager.get_primitive_mat_ids())
        return np.float32([[[self.optics[m][k][band] for m in ids] for band in (0, 1)] for k in range(3)])


@pytest.fixture(scope="session")
def mirrored(untiled):
    rng = np.random.default_rng(11)
    names = list(mirrored_leaf.PLACEMENTS)
    places = []
    for i in range(10):
        turn = mirrored_leaf.rotation("z", rng.uniform(0, 360)) @ mirrored_leaf.rotation("x", rng.uniform(-50, 50))
        places.append(np.c_[turn @ mirrored_leaf.PLACEMENTS[names[i % len(names)]],
                            rng.uniform([0.3, 0.3, 0.4], [3.7, 3.7, 1.6])])
    # Vertex normals tilted one way against the face: a backend shading with them would not average it out.
    tilted = np.tile(np.float32([0.35, 0.2, 1.0]) / np.linalg.norm([0.35, 0.2, 1.0]), (4, 1))
    leaf = (mirrored_leaf.SQUARE * 0.3, tilted, mirrored_leaf.TRIANGLES)
    return Scene(untiled, "mirrored", [(untiled.rectangle(-2, -2, 6, 6, 0.0), 0, [np.eye(3, 4)]), (leaf, 1, places)],
                 sky=60.0, optics=[GROUND, LEAF])


@pytest.fixture(scope="session")
def rpv(untiled):
    plate = np.c_[mirrored_leaf.rotation("y", 40), (0.8, 2.9, 1.2)]
    return Scene(untiled, "rpv", [(untiled.rectangle(-2, -2, 6, 6, 0.0), 0, [np.eye(3, 4)]),
                                  (untiled.box((1.4, 1.0, 0.02), (2.6, 2.2, 1.0)), 0, [np.eye(3, 4)]),
                                  (untiled.rectangle(-0.5, -0.5, 0.5, 0.5, 0.0), 1, [plate])],
                 sky=None, optics=[GROUND, WALL])


@pytest.fixture(scope="session")
def crown(untiled):
    return Scene(untiled, "crown", [(untiled.rectangle(-2, -2, 6, 6, 0.0), 0, [np.eye(3, 4)]),
                                    (untiled.box((1.0, 0.5, 0.02), (1.2, 3.5, 2.5)), 1, [np.eye(3, 4)]),
                                    (untiled.box(CROWN_LO, CROWN_HI), 2, [np.eye(3, 4)])],
                 sky=60.0, optics=[GROUND, WALL, LEAF], medium=(2, 1.2))


# --- backends -------------------------------------------------------------------------------------------------


def device(make, what):
    """A backend's device; skipped locally without one, a failure in CI."""
    try:
        return make()
    except RuntimeError as error:
        if os.environ.get("CI", "").lower() == "true":
            pytest.fail(f"CI requires {what}: {error}")
        pytest.skip(f"no {what}: {error}")


class Cpu:
    """The CPU calls; the device backends override what they do differently."""
    name = "cpu"
    brf_method = "view"

    def __init__(self, vora, hooks):
        self.vora, self.hooks = vora, hooks

    def manager(self):
        return self.vora.EmbreeSceneManager()

    def backward(self, s, spp, depth):
        r = self.vora.simulate_cpu(s, spp, depth, None, ("radiance", "standard_error"))
        return r["payload"], r["standard_error"]

    def brf(self, s, directions, photons, method):
        if method == "view":
            return self.vora.simulate_brf_cpu(s, directions, photons, 8)["brf"]
        return self.forward(s, photons, 1.0, brf_directions=directions, num_brf_dirs=len(directions) // 3)["brf"]

    def forward(self, s, n, prob_sun, **kw):
        return self.vora.simulate_forward_cpu(s, 2, 2, LAYERS, n, 1, prob_sun=prob_sun, max_depth=8, **kw)

    def flux(self, s, n, prob_sun):
        return self.vora.simulate_flux_cpu(s, 2, 2, n, 1, prob_sun=prob_sun, max_depth=8)

    def lidar(self, s, origins, directions, **kw):
        return self.vora.simulate_lidar_cpu(s, origins, directions, len(origins) // 3, **kw)

    def balance(self, s, band, n, sun, sky, lw, d, albedos):
        return np.stack(self.vora.run_energy_balance_cpu(s, n, 8, band, sun, sky, lw, *d, True, albedos)[:2])

    def multiband(self, s, n, sun, sky, d, optics):
        top, bottom, sunlit = self.vora.run_energy_balance_multiband_cpu(s, 2, n, 4, sun, sky, None, *d, True,
                                                                         **optics)["payload"]
        return np.reshape(top, (2, -1)), np.reshape(bottom, (2, -1)), sunlit

    def process(self, s, name, request):
        return getattr(self.vora, f"execute_{name}_cpu")(s, request)["payload"]

    def resident(self, s, host, domain):
        return host

    def turbid(self, s, stage, domain, request):
        return getattr(self.vora, f"_execute_turbid_{stage}_embree")(s, domain, request)

    def samples(self, s, token, fields, ids):
        return self.vora._aggregate_turbid_state_embree(s, token, fields, "samples", ids)["samples"]

    def joint(self, s, request):
        return self.vora._execute_joint_thermo_physiology_embree(s, request)


class Vulkan(Cpu):
    name = "vulkan"

    def __init__(self, vora, hooks):
        super().__init__(vora, hooks)
        self.context = device(vora.VulkanContext, "a Vulkan ray-query device")
        self.shader = str(Path(vora.__file__).resolve().parent / "shaders" / "trace_closest.spv")

    def manager(self):
        return self.vora.VulkanSceneManager(self.context, self.shader)

    def backward(self, s, spp, depth):
        r = s.simulate_backward(spp, depth, ("radiance", "standard_error"))
        return r["payload"], r["standard_error"]

    def brf(self, s, directions, photons, method):
        return s.simulate_brf(directions, photons, 8)["brf"]

    def forward(self, s, n, prob_sun, **kw):
        return s.simulate_forward_radiation(2, 2, LAYERS, n, 1, prob_sun=prob_sun, max_depth=8, **kw)

    def flux(self, s, n, prob_sun):
        return s.simulate_flux(2, 2, n, 1, prob_sun=prob_sun, max_depth=8)

    def lidar(self, s, origins, directions, **kw):
        return s.simulate_lidar(origins, directions, len(origins) // 3, **kw)

    def balance(self, s, band, n, sun, sky, lw, d, albedos):
        albedos = np.float32([]) if albedos is None else albedos
        return np.stack(s.run_energy_balance_gpu(band, n, sun, sky, lw, *d, True, albedos)[:2])

    def multiband(self, s, n, sun, sky, d, optics):
        return tuple(s.run_energy_balance_multiband_gpu(2, n, sun, sky, *d, True, max_depth=4, **optics)["payload"])

    def process(self, s, name, request):
        return getattr(self.vora, f"execute_{name}_vulkan")(s, request)["payload"]

    def resident(self, s, host, domain):
        self.hooks.vulkan_commit_turbid_domains(s, host, [domain])
        return s

    def turbid(self, s, stage, domain, request):
        return getattr(self.vora, f"_execute_turbid_{stage}_vulkan")(s, domain, request)

    def samples(self, s, token, fields, ids):
        return self.vora._aggregate_turbid_state_vulkan(s, token, fields, "samples", ids)["samples"]

    def joint(self, s, request):
        return self.vora._execute_joint_thermo_physiology_vulkan(s, request)


class OptiX(Cpu):
    name = "optix"
    brf_method = "forward"  # the OptiX simulator's BRF comes with its forward photons

    def __init__(self, vora, hooks):
        super().__init__(vora, hooks)
        ptx = Path(vora.__file__).resolve().parent / "ptx"

        def programs():
            if not (ptx / "raygen_backward.ptx").is_file():
                raise RuntimeError(f"nvcc compiled no ray programs into {ptx}")
            context = vora.OptiXContext(0)
            return context, vora.Simulator(context, str(ptx))

        self.context, self.simulator = device(programs, "an OptiX device and its ray programs")

    def manager(self):
        return self.vora.SceneManager(self.context)

    def backward(self, s, spp, depth):
        r = self.simulator.simulate(s, spp, depth, outputs=["standard_error"])
        return r["payload"], r["standard_error"]

    def brf(self, s, directions, photons, method):
        return self.forward(s, photons, 1.0, brf_directions=directions, num_brf_dirs=len(directions) // 3)["brf"]

    def forward(self, s, n, prob_sun, **kw):
        return self.simulator.simulate_forward(s, nx=2, ny=2, layer_heights=LAYERS, num_photons=n,
                                               prob_sun=prob_sun, max_depth=8, **kw)

    def flux(self, s, n, prob_sun):
        return self.simulator.simulate_flux(s, 2, 2, n, 1, prob_sun=prob_sun, max_depth=8)

    def lidar(self, s, origins, directions, **kw):
        return self.simulator.simulate_lidar(s, origins, directions, len(origins) // 3, **kw)

    def balance(self, s, band, n, sun, sky, lw, d, albedos):
        return np.stack(self.simulator.run_energy_balance(s, band, n, sun, sky, lw, *d, True, albedos)[:2])

    def multiband(self, s, n, sun, sky, d, optics):
        return tuple(self.simulator.run_energy_balance_multiband(s, 2, n, 4, sun, sky, None, *d, True,
                                                                 **optics)["payload"])

    def process(self, s, name, request):
        return getattr(self.vora, f"execute_{name}_optix")(self.simulator, s, request)["payload"]

    def resident(self, s, host, domain):
        self.hooks.optix_commit_turbid_domains(s, host, [domain])
        return s

    def turbid(self, s, stage, domain, request):
        return getattr(self.vora, f"_execute_turbid_{stage}_optix")(self.simulator, s, domain, request)

    def samples(self, s, token, fields, ids):
        return self.vora._aggregate_turbid_state_optix(s, token, fields, "samples", ids)["samples"]

    def joint(self, s, request):
        return self.vora._execute_joint_thermo_physiology_optix(self.simulator, s, request)


_backends = {}


def backend_of(name, vora, hooks):
    if name not in _backends:
        _backends[name] = {"cpu": Cpu, "vulkan": Vulkan, "optix": OptiX}[name](vora, hooks)
    return _backends[name]


# --- statistics -----------------------------------------------------------------------------------------------


def agree(what, a, se_a, b, se_b=None, rtol=2e-5, atol=1e-6):
    """|a - b| <= 4 sqrt(se_a^2 + se_b^2) + rtol |a| + atol element by element; se_b defaults to se_a (both
    backends' estimators have one spread)."""
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    assert a.shape == b.shape, (what, a.shape, b.shape)
    se_a = np.broadcast_to(np.asarray(se_a, np.float64), a.shape)
    se_b = se_a if se_b is None else np.broadcast_to(np.asarray(se_b, np.float64), a.shape)
    bound = 4 * np.sqrt(se_a**2 + se_b**2) + rtol * np.abs(a) + atol
    worst = np.unravel_index(np.argmax(np.abs(a - b) - bound), a.shape)
    assert np.all(np.abs(a - b) <= bound), f"{what}: cpu {a[worst]} backend {b[worst]} bound {bound[worst]} at {worst}"


def chunked(run, n, chunks=16, span=0.0):
    """(mean, standard error) of run(n): draws depend on the sample's index only, so run(k n / chunks) holds the
    first k chunks and the differences of the cumulated totals are independent chunk means. A draw's value lies
    in a range of width `span`: where n draws never met a rarer event, its probability may still be up to 3 / n,
    so the standard error is at least span sqrt(3) / n. An error estimated from a few chunks is itself uncertain:
    it is widened by Student's t over the normal quantile, so that 4 of them are exceeded as rarely as 4 true
    ones (over a table of faces, 4 raw errors of 16 chunks failed about once in 20 runs)."""
    step = n // chunks
    totals = [np.zeros(1)] + [np.asarray(run(k * step), np.float64) * k for k in range(1, chunks + 1)]
    parts = np.array([totals[k] - totals[k - 1] for k in range(1, chunks + 1)])
    tail = 2 * stats.norm.sf(4.0)
    se = parts.std(axis=0, ddof=1) / math.sqrt(chunks) * stats.t.isf(tail / 2, chunks - 1) / 4.0
    return totals[-1] / chunks, np.maximum(se, np.asarray(span) * math.sqrt(3) / (step * chunks))


class Faces:
    """The planar faces of a built scene: its triangles grouped by plane (every face here is a quad)."""

    def __init__(self, manager):
        g = manager.primitive_geometry()
        normals, vertices = np.asarray(g["normals"], np.float64), np.asarray(g["vertices"], np.float64)
        planes = np.c_[normals, np.einsum("ij,ij->i", normals, vertices.reshape(len(normals), 3, 3)[:, 0])]
        _, self.label = np.unique(np.round(planes, 4), axis=0, return_inverse=True)
        self.area = np.asarray(g["areas"], np.float64)
        self.count = self.label.max() + 1

    def mean(self, values, se=False):
        """Area-weighted means over each face along the last axis; with se, the standard errors of those means
        from the triangles' standard errors."""
        v = np.asarray(values, np.float64)
        w = self.area**2 if se else self.area
        total = np.zeros(v.shape[:-1] + (self.count,))
        np.add.at(total.T, self.label, ((v**2 if se else v) * w).T)
        weight = np.bincount(self.label, self.area, self.count)
        return (np.sqrt(total) if se else total) / weight


def without_decoy(values, decoy):
    return np.asarray(values)[..., 2:] if decoy else np.asarray(values)


_references = {}


def reference(key, make):
    """CPU references and their standard errors, computed once per process for the three backends."""
    if key not in _references:
        _references[key] = make()
    return _references[key]


# --- optical workflows ----------------------------------------------------------------------------------------


def backward(cpu, other, scene, independent, untiled):
    """Radiance image of a nadir camera over the grid, 8 x 8 pixels of 64 samples: pixel means pooled into 4 x 4
    blocks of 2 x 2 pixels, with each backend's own standard errors."""
    def render(backend, turns):
        s = scene.build(backend.manager(), turns)
        middle = untiled.GRID / 2
        s.set_sensor(0, 8, 8, untiled.GRID, untiled.GRID,
                     np.float32([1, 0, 0, middle, 0, 1, 0, middle, 0, 0, 1, 10, 0, 0, 0, 1]))
        image, error = (np.rot90(x, turns) for x in backend.backward(s, 64, 8))
        shape = (4, 2, 4, 2, -1)
        return image.reshape(shape).mean(axis=(1, 3)), np.sqrt((error.reshape(shape) ** 2).sum(axis=(1, 3))) / 4

    a, se_a = reference(("backward", scene.name), lambda: render(cpu, 0))
    b, se_b = render(other, int(independent))
    assert a.min() > 0.0
    agree("radiance", a, se_a, b, se_b)


VIEWS = np.float32([[0, 0, 1], [0.5, 0, 0.8], [-0.3, 0.4, 0.7]])


def brf(cpu, other, scene, independent, untiled):
    """BRF in three views: the backward views on CPU and Vulkan (128 samples a pixel), forward photons on
    OptiX (40000); standard errors from 8 chunks of the CPU's samples or photons."""
    method = other.brf_method
    photons = 128 * 1024 * len(VIEWS) if method == "view" else 40000

    def make():
        s = scene.build(cpu.manager())
        return chunked(lambda n: cpu.brf(s, VIEWS.ravel(), n, method), photons, chunks=8)

    a, se = reference(("brf", scene.name, method), make)
    turns = int(independent)
    views = np.float32(VIEWS @ untiled.quarter_turn(turns)[:, :3].T)
    b = other.brf(scene.build(other.manager(), turns), views.ravel(), photons, method)
    assert a.min() > 0.0
    agree("brf", a, se, b)


def forward(cpu, other, scene, independent, untiled):
    """Forward photons (20000): the 2 x 2 x 2 absorption grid, the terrain's absorption and that of every other
    surface and medium; standard errors from 16 chunks of the CPU's photons."""
    prob_sun = 0.7 if scene.sky else 1.0

    def run(backend, s, n, turns):
        r = backend.forward(s, n, prob_sun, per_leaf=True, terrain_instance_id=0)
        return np.concatenate([untiled.unturn(r["grid"], turns, axes=(1, 2)).ravel(), r["terrain"], [r["leaf"].sum()]])

    def make():
        s = scene.build(cpu.manager())
        return chunked(lambda n: run(cpu, s, n, 0), 20000)

    a, se = reference(("forward", scene.name), make)
    turns = int(independent)
    b = run(other, scene.build(other.manager(), turns), 20000, turns)
    assert a.max() > 0.0
    agree("grid cells, terrain, other absorbers", a, se, b, atol=1e-6 * a.max())


def flux(cpu, other, scene, independent, untiled):
    """Flux photons (20000): the 2 x 2 downwelling and upwelling grids; standard errors from 16 photon chunks."""
    prob_sun = 0.7 if scene.sky else 1.0

    def run(backend, s, n, turns):
        r = backend.flux(s, n, prob_sun)
        return untiled.unturn(np.stack([r["downwelling"], r["upwelling"]]), turns, axes=(1, 2))

    def make():
        s = scene.build(cpu.manager())
        return chunked(lambda n: run(cpu, s, n, 0), 20000)

    a, se = reference(("flux", scene.name), make)
    turns = int(independent)
    b = run(other, scene.build(other.manager(), turns), 20000, turns)
    assert a.min() > 0.0
    agree("downwelling and upwelling", a, se, b, atol=1e-6 * a.max())


def lidar(cpu, other, scene, independent, untiled):
    """Waveforms and points of 16 vertical pulses over the grid, which draw no random numbers: equal to float
    rounding. The beam footprint is symmetric under a quarter turn, so the turned scene under pulses turned
    alike returns the same."""
    centres = (np.arange(4) + 0.5) * untiled.GRID / 4
    origins = np.float64([[x, y, 9.0] for x in centres for y in centres])
    directions = np.tile(np.float32([0, 0, -1]), len(origins))
    turns = int(independent)
    turn = untiled.quarter_turn(turns)
    turned = np.float32(origins @ turn[:, :3].T + turn[:, 3]).ravel()
    for direct in (False, True):
        kw = dict(beam_half_angle_rad=0.03, beam_samples_per_dim=4, range_resolution=0.1, max_range=12.0,
                  direct_mode=direct)
        a = reference(("lidar", scene.name, direct),
                      lambda: cpu.lidar(scene.build(cpu.manager()), np.float32(origins).ravel(), directions, **kw))
        b = other.lidar(scene.build(other.manager(), turns), turned, directions, **kw)
        assert (b["num_bins"], b["num_returns"]) == (a["num_bins"], a["num_returns"]) and a["num_returns"] >= 16
        np.testing.assert_allclose(b["waveform"], a["waveform"], rtol=1e-4, atol=1e-6 * a["waveform"].max())
        order = lambda p: p[np.lexsort((p[:, 6], p[:, 7]))]  # noqa: E731  by pulse, then range
        pa, pb = order(a["points"]), order(b["points"]).astype(np.float64)
        pb[:, :3] = (pb[:, :3] - turn[:, 3]) @ turn[:, :3]  # back into the unturned scene
        np.testing.assert_allclose(pb, pa, rtol=1e-4, atol=1e-4)


# --- energy balance and leaf processes ------------------------------------------------------------------------

def shortwave_span(albedo, sun, sky):
    """Width of one sample's shortwave irradiance: the direct sun, and pi times a radiance between the darkest
    and the brightest surface or sky (a sunlit surface reflects up to albedo (sky + sun / pi), with bounces up
    to the sun and the sky themselves at albedo 1)."""
    return sun + math.pi * max(sky, albedo * (sky + sun / math.pi))


def longwave_span(temperatures, emissivity, sky):
    """Width of one sample's longwave irradiance: pi times the spread of the emitters' and the sky's radiance."""
    radiance = np.concatenate([np.ravel(emissivity * SIGMA * np.asarray(temperatures, np.float64) ** 4 / math.pi),
                               [sky]])
    return math.pi * (radiance.max() - radiance.min())


TEMPERATURES = (285.0, 315.0)  # per-primitive temperatures of the longwave runs, in primitive order
FACE_SAMPLES = 2048


def balance(cpu, other, scene, independent, untiled):
    """Single-band energy balance, 2048 samples a face: shortwave from the sun (and sky) with each primitive's
    albedo, and longwave under a sky from per-primitive temperatures; top and bottom irradiance of each face,
    with standard errors from 16 sample chunks of the CPU renderer on one worker (the same draws every run)."""
    sky = scene.sky or 0.0

    def longwave_scene(s, decoy):
        t = np.linspace(*TEMPERATURES, s.n_primitives() - 2 * decoy)
        s.set_primitive_temperatures(np.float32(np.concatenate([[300.0] * 2 * decoy, t])))
        return s

    def make():
        s = scene.build(cpu.manager())
        faces, albedos = Faces(s), scene.primitive_optics(s)[0, 0]
        render = cpu.hooks.render_energy_balance
        sw = chunked(lambda n: np.stack(render(s, n, 0, IRRADIANCE, sky, 0.0, scene.sun(), True, albedos)[:2]),
                     FACE_SAMPLES, span=shortwave_span(albedos.max(), IRRADIANCE, sky))
        longwave_scene(s, False)
        lw = chunked(lambda n: np.stack(render(s, n, 1, None, None, 90.0, (0.0, 0.0, 1.0), True)[:2]), FACE_SAMPLES,
                     span=longwave_span(np.float32(TEMPERATURES), 0.97, 90.0))
        return [(faces.mean(m), faces.mean(e, se=True)) for m, e in (sw, lw)], faces

    (sw, lw), faces = reference(("balance", scene.name), make)
    turns, decoy = int(independent), independent
    s = scene.build(other.manager(), turns, decoy)
    albedos = scene.primitive_optics(s)[0, 0]
    shortwave = other.balance(s, 0, FACE_SAMPLES, IRRADIANCE, sky, 0.0, scene.sun(turns), albedos)
    longwave = other.balance(longwave_scene(s, decoy), 1, FACE_SAMPLES, 0.0, 0.0, 90.0, (0.0, 0.0, 1.0), None)
    agree("shortwave top and bottom", *sw, faces.mean(without_decoy(shortwave, decoy)))
    agree("longwave top and bottom", *lw, faces.mean(without_decoy(longwave, decoy)))


def multiband(cpu, other, scene, independent, untiled):
    """Two-band energy balance with split reflectance and transmittance, 2048 samples a face and 4 bounces: top
    and bottom irradiance per band and the sunlit fraction of each face; standard errors from 16 sample chunks
    of the CPU renderer on one worker."""
    sun = np.float32([IRRADIANCE, 0.6 * IRRADIANCE])
    sky = np.float32([scene.sky or 0.0, 0.5 * (scene.sky or 0.0)])

    def optics(s):
        r, back, t = scene.primitive_optics(s)
        return dict(sw_reflectance=r.ravel(), sw_back_reflectance=back.ravel(), sw_transmittance=t.ravel())

    def make():
        s = scene.build(cpu.manager())

        def run(n):
            top, bottom, sunlit = cpu.hooks.render_energy_balance_multiband(
                s, 2, n, 4, sun, sky, None, sun=scene.sun(), **optics(s))
            return np.concatenate([np.reshape(top, (2, -1)), np.reshape(bottom, (2, -1)), [sunlit]])

        faces = Faces(s)
        bands = [shortwave_span(1.0, e, l) for e, l in zip(sun, sky)]
        mean, se = chunked(run, FACE_SAMPLES, span=np.float64(bands + bands + [1.0])[:, None])
        return faces.mean(mean), faces.mean(se, se=True), faces

    a, se, faces = reference(("multiband", scene.name), make)
    turns, decoy = int(independent), independent
    s = scene.build(other.manager(), turns, decoy)
    top, bottom, sunlit = other.multiband(s, FACE_SAMPLES, sun, sky, scene.sun(turns), optics(s))
    b = faces.mean(without_decoy(np.concatenate([top, bottom, [sunlit]]), decoy))
    agree("top and bottom per band, sunlit fraction", a, se, b)


def element_tables(n):
    """Energy-balance tables of n materials: the first (the ground) one-sided, the others of two sides."""
    ground = np.float64([1.0] + [0.0] * (n - 1))
    return {"material_active": np.ones(n, np.uint8), "material_initial_temperature": np.full(n, 295.0),
            "material_emissivity": np.linspace(0.97, 0.93, n), "material_sidedness": 2.0 - ground,
            "material_sensible_derivative": np.linspace(15.0, 25.0, n), "material_latent_coefficient": np.full(n, 0.01),
            "material_ground_heat": 20.0 * ground, "material_sw_albedo": np.linspace(0.2, 0.4, n)}


LEAF_SAMPLES = 4096
SKY_LONGWAVE = 100.0 / math.pi


def leaf(cpu, other, scene, independent, untiled):
    """Leaf processes coupled to the scene, one element per primitive and 4096 samples a face: the energy-balance
    process (its shortwave traced from the sun and sky with the materials' albedos) and dynamic photosynthesis.
    Per face: absorbed shortwave within 4 combined standard errors (16 sample chunks of the CPU renderer on one
    worker). The absorbed longwave's own noise is that of the longwave renderer at the CPU's final temperatures;
    a temperature moves by the noise of the heat it absorbs over the slope of its emission and sensible heat;
    and what a neighbour's moved temperature adds to an element's longwave is at most its emission's change,
    seen by every side: absorbed longwave and temperatures within 4 combined standard errors of those."""
    tables = element_tables(len(MATERIALS[scene.name]))

    def energy(s, turns):
        d = scene.sun(turns)
        return dict(tables, primitive_material_ids=np.asarray(s.get_primitive_mat_ids(), np.int32),
                    absorbed_shortwave_top=np.zeros(0), absorbed_shortwave_bottom=np.zeros(0),
                    precomputed_shortwave=False, air_temperature=293.0, vapor_pressure=1000.0,
                    sky_lw_radiance=SKY_LONGWAVE, sw_direct=IRRADIANCE, sw_diffuse_radiance=scene.sky or 0.0,
                    sun_dir_x=d[0], sun_dir_y=d[1], sun_dir_z=d[2], n_samples=LEAF_SAMPLES, max_iterations=12,
                    convergence_tolerance=0.01, damping=1.0, newton_max_iterations=60, newton_tolerance=1e-4)

    def photosynthesis(s):
        r = leaf_request(n_samples=LEAF_SAMPLES, max_iterations=12, convergence_tolerance=0.01,
                         sky_lw_radiance=SKY_LONGWAVE)
        return {k: np.resize(v, s.n_primitives()) if isinstance(v, np.ndarray) and v.shape == (2,) else v
                for k, v in r.items()}

    def run(backend, s, turns, decoy):
        """Per process: the payload's values, each element's emissivity, sides and sensible-heat slope."""
        ids = np.asarray(s.get_primitive_mat_ids())
        out = {}
        for name, r in (("energy_balance_process", energy(s, turns)),
                        ("photosynthesis_process_dynamic", photosynthesis(s))):
            p = backend.process(s, name, r)
            # The slope of the sensible heat: its value over the leaf-air difference, where that is clear.
            excess = np.asarray(p["temperature"], np.float64) - r["air_temperature"]
            sensible = np.where(np.abs(excess) > 0.5, p["sensible_heat"] / np.where(excess == 0, 1, excess), 0.0)
            values = dict(temperature=p["temperature"], absorbed_longwave=p["absorbed_longwave"],
                          sensible=np.maximum(sensible, 0.0))
            if "primitive_material_ids" in r:
                values.update(absorbed_shortwave=p["absorbed_shortwave"], emissivity=r["material_emissivity"][ids],
                              sidedness=r["material_sidedness"][ids])
            else:
                values.update(emissivity=r["emissivity"], sidedness=r["sidedness"])
            out[name] = {k: np.asarray(without_decoy(v, decoy), np.float64) for k, v in values.items()}
        return out

    def make():
        s = scene.build(cpu.manager())
        faces = Faces(s)
        out = run(cpu, s, 0, False)
        render = cpu.hooks.render_energy_balance
        albedo = tables["material_sw_albedo"][s.get_primitive_mat_ids()]
        _, sw = chunked(lambda n: np.stack(render(s, n, 0, IRRADIANCE, scene.sky or 0.0, 0.0, scene.sun(), True,
                                                  np.float32(albedo))[:2]), LEAF_SAMPLES,
                        span=shortwave_span(albedo.max(), IRRADIANCE, scene.sky or 0.0))
        noise = {}
        for name, v in out.items():
            two = v["sidedness"] > 1
            s.set_primitive_temperatures(np.float32(v["temperature"]))
            s.set_primitive_emissivities(np.float32(v["emissivity"]))
            _, lw = chunked(lambda n: np.stack(render(s, n, 1, None, None, SKY_LONGWAVE, (0, 0, 1), True)[:2]),
                            LEAF_SAMPLES, span=longwave_span(v["temperature"], v["emissivity"], SKY_LONGWAVE))
            own_lw = v["emissivity"] * np.sqrt(lw[0] ** 2 + two * lw[1] ** 2)
            own_sw = (1 - albedo) * np.sqrt(sw[0] ** 2 + two * sw[1] ** 2) if "absorbed_shortwave" in v else 0.0
            emission = 4 * v["emissivity"] * SIGMA * v["temperature"] ** 3
            slope = emission * v["sidedness"] + v["sensible"]
            exchange = v["emissivity"] * v["sidedness"] * np.max(emission * (own_lw + own_sw) / slope)
            noise[name] = dict(absorbed_shortwave=own_sw, absorbed_longwave=own_lw + exchange,
                               temperature=(own_lw + own_sw + exchange) / slope)
        return out, noise, faces

    a, noise, faces = reference(("leaf", scene.name), make)
    turns, decoy = int(independent), independent
    b = run(other, scene.build(other.manager(), turns, decoy), turns, decoy)
    for name, values in a.items():
        for key, se in noise[name].items():
            if key in values:
                agree(f"{name} {key}", faces.mean(values[key]), faces.mean(se, se=True), faces.mean(b[name][key]),
                      rtol=1e-4)


# --- turbid workflows -----------------------------------------------------------------------------------------


STAGE_FIELDS = {
    "radiation_field": ["absorbed_sw_top", "absorbed_sw_bottom", "apar"],
    "static_physiology": ["an", "gs"],
    "energy_balance": ["temperature", "absorbed_lw_top", "absorbed_lw_bottom"],
}


def turbid_chain(backend, vora, scene, domain_seed, seed):
    """Radiation, static physiology and energy balance of the crown on one backend, each stage from the last;
    per stage, the sample-weighted means of its fields (both branches, and the sunlit probability after the
    radiation) over four blocks of samples: near the wall or not, low or high in the crown."""
    host = scene.build(vora.EmbreeSceneManager())
    request = residency.crown_request(1)
    lo, hi = np.float32(CROWN_LO), np.float32(CROWN_HI)
    request["vertices"] = lo + residency.CUBE * (hi - lo)
    request["components"][0].update(bounds_min=[float(x) for x in lo], bounds_max=[float(x) for x in hi],
                                    leaf_area_density=1.2)
    domain = vora._build_turbid_domain_embree(host, request, residency.config(48, domain_seed))["domain_id"]
    s = backend.resident(host if backend.name == "cpu" else scene.build(backend.manager()), host, domain)
    samples = vora._debug_turbid_domain_samples_embree(host, domain)
    position, weight = np.asarray(samples["position"], np.float64), np.asarray(samples["weight"], np.float64)
    centre = (lo + hi) / 2
    block = 2 * (position[:, 0] > centre[0]) + (position[:, 2] > centre[2])
    ids = list(samples["sample_id"])

    def means(values):
        v = np.asarray(values, np.float64)
        return [np.sum(weight[block == k] * v[block == k]) / np.sum(weight[block == k]) for k in range(4)]

    sky = scene.sky or 0.0
    owner = dict(tp.OWNER_ID, transport_medium_id=0, transport_instance_id=CROWN_INSTANCE,
                 reflectance=[THIN[0]], back_reflectance=[THIN[1]], transmittance=[THIN[2]])
    requests = {
        "radiation_field": lambda token: tp.radiation_request(
            owners=[owner], wavelengths=[550.0], band_widths=[300.0], direct_irradiance=[IRRADIANCE],
            sky_radiance=[sky], sun_direction=list(scene.sun()), rays_per_sample=32, max_depth=6, seed=seed),
        "static_physiology": tp.physiology_request,
        "energy_balance": lambda token: tp.energy_request(
            token, owners=[tp.energy_owner(transport_instance_id=CROWN_INSTANCE)], rays_per_sample=64)}
    out, token = {}, None
    for stage, request in requests.items():
        # Each stage commits the next revision of the crown's state: read it before the next stage runs.
        token = backend.turbid(s, stage, domain, request(token))["state_token"]
        values = backend.samples(s, token, STAGE_FIELDS[stage], ids)
        stats = [means(values["p_sun"])] if stage == "radiation_field" else []
        stats += [means(values[f][b]) for f in STAGE_FIELDS[stage] for b in ("sunlit", "shaded")]
        out[stage] = np.array(stats)
    return out


def turbid(stage):
    def run(cpu, other, scene, independent, untiled):
        vora = cpu.vora
        a, se = reference(("turbid", independent), lambda: turbid_reference(vora, cpu, scene, independent))
        b = turbid_chain(other, vora, scene, *(seeds(SEEDS + 1) if independent else seeds(0)))
        agree(f"block means of {', '.join(STAGE_FIELDS[stage])}", a[stage], se[stage], b[stage], rtol=2e-5)
    run.__doc__ = f"""The turbid {stage.replace('_', ' ')} of the crown (48 samples), radiation, static physiology
    and energy balance run each from the last on the backend: {', '.join(STAGE_FIELDS[stage])} of both branches
    {'and the sunlit probability ' if stage == 'radiation_field' else ''}averaged over four blocks of samples;
    standard errors from the spread of {SEEDS} CPU runs with other radiation seeds (and, for the independent row,
    other sampling seeds: the backend then holds other samples)."""
    return run


SEEDS = 24


def seeds(k):
    """The k-th (sampling, radiation) seed pair."""
    return 7 + (k << 22), 3 + (k << 22)


def turbid_reference(vora, cpu, scene, independent):
    a = turbid_chain(cpu, vora, scene, *seeds(0))
    runs = [turbid_chain(cpu, vora, scene, seeds(k)[0] if independent else seeds(0)[0], seeds(k)[1])
            for k in range(1, SEEDS + 1)]
    return a, {stage: np.std([r[stage] for r in runs], axis=0, ddof=1) for stage in a}


# --- joint ----------------------------------------------------------------------------------------------------

JOINT_RAYS = 1024


def joint_elements(s, domain, decoy):
    """Every wall triangle a mesh element (the first two Farquhar leaves), the ground (not the decoy) one terrain
    element and the crown a turbid element."""
    ids = np.asarray(s.get_primitive_mat_ids())
    rows = [(2, 1, 0)] + [(0, 3 if k < 2 else 1, p) for k, p in enumerate(np.flatnonzero(ids == 1))] + [(1, 1, 0)]
    n = len(rows)
    codes, modes, local = (np.array(c) for c in zip(*rows))
    farquhar = np.where(modes == 3, np.cumsum(modes == 3) - 1, NONE).astype(np.uint32)
    r = jr.joint_request(n, representation_codes=np.uint8(codes), mode_codes=np.uint8(modes),
                         local_indices=np.uint32(local), farquhar_indices=farquhar, dynamic=np.ones(n, np.uint8),
                         terrain_primitive_indices=np.flatnonzero(ids == 0)[2 * decoy:].astype(np.uint32),
                         domain_ids=np.full(n, domain, np.uint64),
                         transport_medium_ids=np.int32(np.where(codes == 1, 0, -1)),
                         transport_instance_ids=np.int32(np.where(codes == 1, CROWN_INSTANCE + decoy, -1)),
                         max_iterations=60, convergence_tolerance=0.01, energy_tolerance=0.5,
                         physiology_tolerance=0.01, damping=0.7, rays_per_element=JOINT_RAYS, max_depth=2,
                         sky_lw_radiance=100.0)
    rng = np.random.default_rng(3)
    leafy = (modes == 3).astype(np.float32)
    r.update(absorbed_shortwave_sunlit=np.float32(rng.uniform(300, 600, n)),
             absorbed_shortwave_shaded=np.float32(rng.uniform(50, 150, n)),
             apar_sunlit=900 * leafy, apar_shaded=200 * leafy, sensible_derivative=np.float32(12 * (1 - leafy)),
             latent_coefficient=np.float32(0.005 * (1 - leafy)), sidedness=np.float32(np.where(codes == 2, 1.0, 2.0)),
             sunlit_fraction=np.float32(rng.uniform(0.3, 0.8, n)), emissivity=np.float32(rng.uniform(0.94, 0.98, n)),
             ground_heat=np.float32(np.where(codes == 2, 30.0, 0.0)), vcmax25=60 * leafy, jmax25=110 * leafy,
             rd25=leafy, ball_berry_slope=9 * leafy, ball_berry_intercept=0.02 * leafy)
    return r


def joint(cpu, other, scene, independent, untiled):
    """Joint thermo-physiology of the crown, the wall's triangles and the terrain, 1024 rays an element: absorbed
    longwave and temperatures of every element. A ray returns a radiance between the coldest and the hottest
    emitter (the sky and surfaces at air temperature included), so a face's irradiance has a standard error of
    at most pi (L_max - L_min) / (2 sqrt(rays)); temperatures within that over the slope of the element's
    emission and sensible heat, doubled for the exchange between elements."""
    def run(backend, turns, decoy, domain_seed):
        host = scene.build(cpu.manager(), turns, decoy)
        request = residency.crown_request(1)
        lo, hi = np.float32(CROWN_LO), np.float32(CROWN_HI)
        turn = untiled.quarter_turn(turns)
        request["vertices"] = np.float32((lo + residency.CUBE * (hi - lo)) @ turn[:, :3].T + turn[:, 3])
        request["components"][0].update(bounds_min=[float(x) for x in request["vertices"].min(0)],
                                        bounds_max=[float(x) for x in request["vertices"].max(0)],
                                        leaf_area_density=1.2)
        domain = cpu.vora._build_turbid_domain_embree(host, request, residency.config(24, domain_seed))["domain_id"]
        s = backend.resident(host if backend.name == "cpu" else scene.build(backend.manager(), turns, decoy), host,
                             domain)
        r = joint_elements(s, domain, decoy)
        return backend.joint(s, r), r

    a, request = reference(("joint", scene.name), lambda: run(cpu, 0, False, seeds(0)[0]))
    b, _ = run(other, int(independent), independent, seeds(SEEDS + 1 if independent else 0)[0])
    assert a["converged"] and b["converged"]
    e = request["emissivity"]
    emitters = np.concatenate([e * SIGMA * np.concatenate([a["temperature"], b["temperature"]]).reshape(2, -1) ** 4,
                               [[SIGMA * request["microclimate"]["air_temperature"] ** 4] * len(e)]]) / math.pi
    radiance = np.concatenate([emitters.ravel(), [request["sky_lw_radiance"]]])
    face = math.pi * (radiance.max() - radiance.min()) / (2 * math.sqrt(JOINT_RAYS))
    se = e * face * np.sqrt(request["sidedness"])
    agree("absorbed longwave", a["absorbed_longwave"], se, b["absorbed_longwave"], rtol=1e-4)
    slope = 4 * e * request["sidedness"] * SIGMA * np.minimum(a["temperature"], b["temperature"]) ** 3 + \
        request["sensible_derivative"]
    for key in ("temperature", "temperature_sunlit", "temperature_shaded"):
        agree(key, a[key], 2 * se / slope, b[key], rtol=1e-5)


# --- the table ------------------------------------------------------------------------------------------------

WORKFLOWS = {"backward": backward, "brf": brf, "forward": forward, "flux": flux, "lidar": lidar,
             "balance": balance, "multiband": multiband, "leaf": leaf,
             "turbid_radiation": turbid("radiation_field"), "static_physiology": turbid("static_physiology"),
             "turbid_balance": turbid("energy_balance"), "joint": joint}
SCENES = ("mirrored", "rpv", "crown")
BACKENDS = ("cpu", "vulkan", "optix")
# Cells that cannot apply, with the reason in one word.
NOT_APPLICABLE = {
    ("turbid_radiation", "mirrored"): "crownless", ("turbid_radiation", "rpv"): "crownless",
    ("static_physiology", "mirrored"): "crownless", ("static_physiology", "rpv"): "crownless",
    ("turbid_balance", "mirrored"): "crownless", ("turbid_balance", "rpv"): "crownless",
    ("joint", "mirrored"): "crownless", ("joint", "rpv"): "crownless",  # the devices' joint solve needs a crown
}
# One row per workflow that the device backends run on streams of their own (lidar draws none).
INDEPENDENT = {"backward": "mirrored", "brf": "mirrored", "forward": "crown", "flux": "mirrored",
               "balance": "mirrored", "multiband": "crown", "leaf": "mirrored", "turbid_radiation": "crown",
               "static_physiology": "crown", "turbid_balance": "crown", "joint": "crown"}


def rows():
    for (workflow, scene), backend in itertools.product(itertools.product(WORKFLOWS, SCENES), BACKENDS):
        if (workflow, scene) in NOT_APPLICABLE:
            continue
        streams = [False] if backend == "cpu" else [False] + ([True] if INDEPENDENT.get(workflow) == scene else [])
        for independent in streams:
            name = f"{workflow}-{scene}{'-independent' if independent else ''}-{backend}"
            yield pytest.param(workflow, scene, backend, independent or backend == "cpu", id=name)


def test_the_table_leaves_out_exactly_the_cells_that_cannot_apply():
    covered = {(p.values[0], p.values[1]) for p in rows()}
    assert covered | set(NOT_APPLICABLE) == set(itertools.product(WORKFLOWS, SCENES))
    assert not covered & set(NOT_APPLICABLE)
    assert all(len(reason.split()) == 1 for reason in NOT_APPLICABLE.values())


@pytest.mark.parametrize("workflow, scene, backend, independent", list(rows()))
def test_backend_agrees_with_the_cpu(request, vora, hooks, untiled, workflow, scene, backend, independent):
    WORKFLOWS[workflow](backend_of("cpu", vora, hooks), backend_of(backend, vora, hooks),
                        request.getfixturevalue(scene), independent, untiled)


@pytest.mark.parametrize("backend", BACKENDS)
def test_geometry_added_after_a_build_is_not_reused_unseen(vora, hooks, untiled, backend):
    """A box added over a built plane: reusing the built geometry would trace the plane alone, so the reuse is
    refused; the next build shows the box. Every pixel sees a sunlit Lambertian top under an empty sky:
    radiance rho E cos(theta) / pi."""
    b, u = backend_of(backend, vora, hooks), untiled
    builder = u.Builder(b.manager())
    ground, top = builder.material(u.DIFFUSE, 0.3), builder.material(u.DIFFUSE, 0.9)
    builder.add(u.rectangle(u.GROUND[0], u.GROUND[0], u.GROUND[1], u.GROUND[1], 0.0), ground)
    s = builder.finish()

    def radiance(rho):
        return rho * u.IRRADIANCE * u.COS / math.pi

    np.testing.assert_allclose(b.backward(s, 4, 2)[0], radiance(0.3), rtol=1e-4)
    builder.add(u.box((u.GROUND[0], u.GROUND[0], 0.0), (u.GROUND[1], u.GROUND[1], 1.0)), top)
    with pytest.raises(RuntimeError, match=r"^cannot reuse the built geometry: meshes or instances were added "
                                           r"after the last build\. Call build\(\) first\.$"):
        s.build_reuse_gas()
    s.build()
    np.testing.assert_allclose(b.backward(s, 4, 2)[0], radiance(0.9), rtol=1e-4)


def shifted(dx, dy):
    return np.float32(np.c_[np.eye(3), (dx, dy, 0.0)].reshape(12))


# Changes to a built scene of a black ground under a grey 2 m plate at z = 1 over the grid cell (0, 0):
# moving the plate to (0, 2), adding a plate at (2, 2) as an instance of the plate mesh or as a mesh of its own,
# moving the added plate (the instance or the mesh) to (2, 0).
def stack_plates_one_refit_each(s, builder, grey, u):
    """Grey plates stacked over the cell (2, 2), from 1.1 m to 2.9 m, each added by a refit of its own (every
    refit that added a mesh once kept three more buffers on Vulkan)."""
    for k in range(1, 20):
        builder.add(u.rectangle(2, 2, 4, 4, 1.0 + 0.1 * k), grey)
        s.refit_ias()


GEOMETRY_CHANGES = {
    "move": lambda s, builder, grey, u: s.update_instance_transform(1, shifted(0, 2)),
    "move_added_instance": lambda s, builder, grey, u: s.update_instance_transform(2, shifted(2, 0)),
    "move_added_mesh": lambda s, builder, grey, u: s.update_instance_transform(2, shifted(0, -2)),
    "add_instance": lambda s, builder, grey, u: s.add_instance_xform(1, shifted(2, 2)),
    "add_mesh": lambda s, builder, grey, u: builder.add(u.rectangle(2, 2, 4, 4, 1.0), grey),
    "stack_plates": stack_plates_one_refit_each,
}
ADDED = r"meshes or instances were added after the last build\. Call build\(\) first\.$"
REFIT_NEEDED = (r"^cannot trace the built geometry: instance transforms changed after the last build\. "
                r"Call refit_ias\(\) first\.$")
BUILD_NEEDED = "^cannot trace the built geometry: " + ADDED
REUSE_REFUSED = "^cannot reuse the built geometry: " + ADDED


def reuse_after_clearing(s, u):
    """The reuse cycle: the settings cleared and described again (the ones the test scene was built with)."""
    s.clear_for_reuse()
    s.set_num_bands(1)
    s.add_material(u.DIFFUSE, 0, [])
    s.add_material(u.DIFFUSE, 1, [])
    s.upload_spectral_params(np.float32([0.0, 0.9, u.IRRADIANCE]))
    s.set_emitter(0, np.float32([u.SIN, 0.0, u.COS]), 2)
    s.build_reuse_gas()


GEOMETRY_CALLS = {"refit_ias": lambda s, u: s.refit_ias(), "build_reuse_gas": lambda s, u: s.build_reuse_gas(),
                  "clear_for_reuse": reuse_after_clearing}
# (changes, then the call before the render or None, then the plates' corners traced or the refusal's text).
GEOMETRY_SEQUENCES = {
    "move-refit": (["move"], "refit_ias", [(0, 2)]),
    "move-reuse": (["move"], "build_reuse_gas", [(0, 2)]),
    "move-clear_and_reuse": (["move"], "clear_for_reuse", [(0, 2)]),
    "move-render": (["move"], None, REFIT_NEEDED),
    "add_instance-refit": (["add_instance"], "refit_ias", [(0, 0), (2, 2)]),
    "add_mesh-refit": (["add_mesh"], "refit_ias", [(0, 0), (2, 2)]),
    "move_and_add-refit": (["move", "add_instance"], "refit_ias", [(0, 2), (2, 2)]),
    "add_instance_and_move_it-refit": (["add_instance", "move_added_instance"], "refit_ias", [(0, 0), (2, 0)]),
    "add_mesh_and_move_it-refit": (["add_mesh", "move_added_mesh"], "refit_ias", [(0, 0), (2, 0)]),
    "stack_plates_and_add-refit": (["stack_plates", "add_mesh"], "refit_ias", [(0, 0), (2, 2)]),
    "add_instance_and_move_it-render": (["add_instance", "move_added_instance"], None, BUILD_NEEDED),
    "add_instance-render": (["add_instance"], None, BUILD_NEEDED),
    "add_mesh-render": (["add_mesh"], None, BUILD_NEEDED),
    "move_and_add-render": (["move", "add_mesh"], None, BUILD_NEEDED),
    "add_instance-reuse": (["add_instance"], "build_reuse_gas", REUSE_REFUSED),
}


def plate_over_black_ground(b, u):
    """A grey 2 m plate 1 m over a black ground; the builder, the plate's material and the built scene."""
    builder = u.Builder(b.manager())
    ground, grey = builder.material(u.DIFFUSE, 0.0), builder.material(u.DIFFUSE, 0.9)
    builder.add(u.rectangle(u.GROUND[0], u.GROUND[0], u.GROUND[1], u.GROUND[1], 0.0), ground)
    builder.add(u.rectangle(0, 0, 2, 2, 1.0), grey)
    return builder, grey, builder.finish()


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("sequence", GEOMETRY_SEQUENCES)
def test_renders_trace_the_geometry_as_described_or_name_the_call_needed(vora, hooks, untiled, sequence, backend):
    """A render after changes to a built scene shows the plates where they are now, or is refused with the call
    that brings the structures up to date; is_built tells which. Under an empty sky a pixel that sees a plate sees its
    sunlit Lambertian top, radiance rho E cos(theta) / pi, and every other pixel the black ground, shadows or not."""
    changes, call, expected = GEOMETRY_SEQUENCES[sequence]
    b, u = backend_of(backend, vora, hooks), untiled
    builder, grey, s = plate_over_black_ground(b, u)
    for change in changes:
        GEOMETRY_CHANGES[change](s, builder, grey, u)
    assert not s.is_built()
    if isinstance(expected, str):
        with pytest.raises(RuntimeError, match=expected):
            GEOMETRY_CALLS[call](s, u) if call else b.backward(s, 4, 2)
        assert not s.is_built()
        return
    GEOMETRY_CALLS[call](s, u)
    assert s.is_built()
    # Pixel (j, i) covers x in [i, i + 1], y in [j, j + 1].
    image = np.zeros((4, 4))
    for x, y in expected:
        image[y:y + 2, x:x + 2] = 0.9 * u.IRRADIANCE * u.COS / math.pi
    np.testing.assert_allclose(b.backward(s, 4, 2)[0][..., 0], image, rtol=1e-4, atol=1e-3)


# Energy balances of one band and of two, given albedos for no scene, for the scene as built (4 triangles) or as
# described (6): none may read albedos against the built geometry of a scene that has changed since.
BALANCES = {
    "balance": lambda b, s, albedos: b.balance(s, 0, 4, 1000.0, 30.0, 300.0, (0.0, 0.0, 1.0), albedos),
    "multiband": lambda b, s, albedos: b.multiband(s, 4, np.float32([1000.0] * 2), np.float32([30.0] * 2),
                                                   (0.0, 0.0, 1.0),
                                                   {} if albedos is None else {"sw_albedos": np.tile(albedos, 2)}),
}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("albedos", [None, 4, 6], ids=["no_albedos", "built_count", "described_count"])
@pytest.mark.parametrize("balance", BALANCES)
def test_an_energy_balance_after_an_addition_asks_for_a_build(vora, hooks, untiled, backend, balance, albedos):
    b, u = backend_of(backend, vora, hooks), untiled
    _, _, s = plate_over_black_ground(b, u)
    s.add_instance_xform(1, shifted(2, 2))
    given = None if albedos is None else np.full(albedos, 0.5, np.float32)
    with pytest.raises(RuntimeError, match=BUILD_NEEDED):
        BALANCES[balance](b, s, given)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("render", ["flux", "forward"])
def test_photon_tallies_beyond_the_float_range_are_refused(vora, hooks, untiled, monkeypatch, backend, render):
    """A sun of 3e38 over the 4 m tile launches about 5e39, past the float range: refused instead of returned as
    infinities. A floor reflecting 1e20 under a layer reflecting 0.9, which returned 1e18 times what it received at
    each round trip, is refused before any photon as a reflectance outside [0, 1]."""
    b, u = backend_of(backend, vora, hooks), untiled
    leaf = (u.THIN_LEAF, 0.9, 0.9, 0.05)
    with pytest.raises(ValueError, match=r"material 0 reflectance .* must be within \[0, 1\] \(a fraction, not "
                                         r"percent\), not 1e\+20$"):
        getattr(b, render)(floor_under_layer(b, u, (u.DIFFUSE, 1e20), leaf), 20_000, 1.0)
    monkeypatch.setattr(u, "IRRADIANCE", 3e38)
    with pytest.raises(RuntimeError, match=r"photon tallies overflowed: a total passed the float range"):
        getattr(b, render)(floor_under_layer(b, u, (u.DIFFUSE, 0.99), leaf), 20_000, 1.0)


def floor_under_layer(b, u, floor, leaf):
    """A 4 m periodic tile (one repetition): a floor of material floor and 1 m over it a layer of thin leaf of
    material leaf (type, front and back reflectance, transmittance), built."""
    builder = u.Builder(b.manager())
    floor_material = builder.material(*floor)
    layer = builder.material(*leaf, scalar=(leaf[1], leaf[3]))
    builder.add(u.rectangle(0, 0, 4, 4, 0.0), floor_material)
    builder.add(u.rectangle(0, 0, 4, 4, 1.0), layer)
    s = builder.finish()
    s.set_repetitive(1, 4.0, 4.0)
    s.build()
    return s


@pytest.mark.parametrize("render", ["flux", "forward"])
def test_vulkan_refuses_tallies_past_their_64_bit_counters(vora, hooks, untiled, render):
    """A flat RPV floor of rho0 1000 (an amplitude, not a fraction) returns 1000 times what it receives, and a layer
    reflecting 0.95 and transmitting 0.05 over it sends all of that back: within 8 scatterings a band's total passes
    2^12 times what the run launches, its counters' range, far below the float range. Refused, never wrapped."""
    b, u = backend_of("vulkan", vora, hooks), untiled
    s = floor_under_layer(b, u, (1, 1000.0, 1.0, 0.0, 1.0), (u.THIN_LEAF, 0.95, 0.95, 0.05))  # rho0, k, Theta, rho_c
    with pytest.raises(RuntimeError, match=r"^Vulkan photon tallies overflowed: a band's total passed its 64-bit "
                                           r"counter"):
        getattr(b, render)(s, 20_000, 1.0)


def random_leaves(n, seed, tolerance, dynamic):
    """A physiology request of n leaves with every input drawn over its working range, 500 passes."""
    rng = np.random.default_rng(seed)
    r = dict(apar=rng.uniform(0, 2000, (n, 1)), temperature=rng.uniform(270, 320, n), co2=rng.uniform(100, 1200, n),
             relative_humidity=rng.uniform(0.2, 1.0, n), vpd=np.full(n, 1000.0), pressure=np.full(n, 101.325),
             wind=rng.uniform(0.05, 3, n), vcmax25=rng.uniform(10, 150, n), jmax25=rng.uniform(20, 300, n),
             rd25=rng.uniform(0.1, 3, n), ball_berry_slope=rng.uniform(3, 15, n),
             ball_berry_intercept=rng.uniform(0.0, 0.1, n), quantum_yield=rng.uniform(0, 1, n), max_iterations=500,
             tolerance=tolerance, dynamic_energy_balance=dynamic)
    if dynamic:
        r.update(absorbed_shortwave=rng.uniform(0.0, 800.0, n), absorbed_longwave=rng.uniform(300, 700, n),
                 air_temperature=rng.uniform(270, 320, n), vapor_pressure=rng.uniform(300, 3000, n),
                 emissivity=np.full(n, 0.96), sidedness=rng.choice([1.0, 2.0], n),
                 leaf_width=rng.uniform(0.01, 0.2, n), stomata_sides=rng.choice([1.0, 2.0], n))
    return r


@pytest.mark.parametrize("tolerance", [1e-5, 1e-7])
@pytest.mark.parametrize("dynamic", [False, True], ids=["fixed_temperature", "energy_balance"])
def test_physiology_flags_agree_on_random_leaves_below_float32_resolution(vora, hooks, dynamic, tolerance):
    """4,000 random leaves at tolerances finer than float32 resolves: internal CO2 that rounding keeps cycling
    a few float steps apart, on one platform or the other, is settled on every backend alike; only leaves whose
    iteration swings far wider stay unconverged."""
    request = random_leaves(4000, 0, tolerance, dynamic)
    cpu = vora.solve_physiology_cpu(vora.EmbreeSceneManager(), request)["payload"]["converged"]
    vulkan, optix = backend_of("vulkan", vora, hooks), backend_of("optix", vora, hooks)
    flags = {"vulkan": vora.solve_physiology_vulkan(vulkan.manager(), request)["payload"]["converged"],
             "optix": vora.solve_physiology_optix(optix.simulator, request)["payload"]["converged"]}
    for name, device in flags.items():
        assert np.flatnonzero(device != cpu).tolist() == [], name
    assert 0.98 < cpu.mean() < 1.0
