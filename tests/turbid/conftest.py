import importlib.util
import pathlib
import types

import numpy as np
import pytest
from turbid_shapes import uv_sphere


def load_test_module(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The device fixtures of the backends' own test folders (a failure in CI without a device).
TESTS = pathlib.Path(__file__).parents[1]
_vulkan = load_test_module("turbid_vulkan_conftest", TESTS / "vulkan" / "conftest.py")
vulkan_context, shader_dir, trace_shader = _vulkan.vulkan_context, _vulkan.shader_dir, _vulkan.trace_shader

# Cube corner i sits at (x, y, z) = bits (4, 2, 1) of i; triangles wound outward.
CUBE_TRIANGLES = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                           [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.uint32)
TETRA_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float32)
TETRA_TRIANGLES = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], np.uint32)


def cube_vertices(lo=0.0, hi=1.0):
    return np.array([[x, y, z] for x in (lo, hi) for y in (lo, hi) for z in (lo, hi)], np.float32)


def cube(lo=0.0, hi=1.0):
    return cube_vertices(lo, hi), CUBE_TRIANGLES.copy()


def tetrahedron():
    return TETRA_VERTICES.copy(), TETRA_TRIANGLES.copy()


def merge(*shells, reverse=()):
    """One vertex and triangle table of several shells; shells listed in reverse are wound inward."""
    vertices, triangles, base = [], [], 0
    for i, (v, t) in enumerate(shells):
        t = t[:, ::-1] if i in reverse else t
        vertices.append(v)
        triangles.append(t + base)
        base += len(v)
    return np.concatenate(vertices).astype(np.float32), np.concatenate(triangles).astype(np.uint32)


def component(**overrides):
    c = dict(instance_id=1, component_id=2, medium_id=3, geometry_id=4, bounds_min=[0, 0, 0],
             bounds_max=[1, 1, 1], leaf_area_density=1.0, leaf_length=0.1, leaf_width=0.05,
             leaf_angle_distribution="spherical")
    c.update(overrides)
    return c


def request(vertices, triangles, *components, **keys):
    r = dict(vertices=vertices, triangles=triangles, components=list(components) or [component()])
    r.update(keys)
    return r


def config(budget=256, seed=7, quality="standard", **overrides):
    c = dict(quality=quality, sample_budget=budget, seed=seed, orientation_theta_bins=4,
             orientation_phi_bins=8, max_samples_per_leaf_cell=64)
    c.update(overrides)
    return c


def affine(linear=np.eye(3), translation=(0, 0, 0)):
    m = np.zeros((3, 4))
    m[:, :3] = linear
    m[:, 3] = translation
    return [float(x) for x in m.reshape(12)]


@pytest.fixture(scope="session")
def shapes():
    return types.SimpleNamespace(cube=cube, cube_vertices=cube_vertices, tetrahedron=tetrahedron, merge=merge, uv_sphere=uv_sphere,
                                 component=component, request=request, config=config, affine=affine)


@pytest.fixture
def scene(vora):
    return vora.EmbreeSceneManager()


STATE_FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
                "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
                "emitted_longwave"]


@pytest.fixture(scope="session")
def state_fields():
    return STATE_FIELDS


@pytest.fixture(scope="session")
def make_branch():
    """A branch dict of n samples: zeros except the given columns, every flag converged."""
    def make(n, **columns):
        values = {name: np.zeros(n, np.float32) for name in STATE_FIELDS}
        values.update({k: np.asarray(v, np.float32) for k, v in columns.items()})
        values["converged"] = np.ones(n, np.uint8)
        return values
    return make


CROWN_KEY = 55
CROWN_COMPONENT = [1, 2, 3, 11, 12, 13, 14]  # instance, component, medium, four property ids


def crown_domain(domain_id=9, n=8, revisions=(1, 1, 1, 1, 1, 1), sampling_revision=1, bins=(4, 8), cap=4,
                 positions=None, normals=None, weights=None, sample_ids=None):
    """One owner's leaf samples inside the unit cube, as a resident domain."""
    rng = np.random.default_rng(domain_id + 100 * sampling_revision)
    positions = rng.uniform(0.05, 0.95, (n, 3)) if positions is None else np.asarray(positions)
    normals = np.tile([0.0, 0.0, 1.0], (n, 1)) if normals is None else np.asarray(normals)
    return {"domain_id": domain_id, "domain_key": CROWN_KEY, "revisions": list(revisions),
            "sampling": [revisions[0], revisions[1], sampling_revision], "bins": list(bins), "cap": cap,
            "positions": positions, "normals": normals,
            "weights": np.full(n, 0.5) if weights is None else weights,
            "sample_ids": (7 << 32) + np.arange(n, dtype=np.uint64) if sample_ids is None else sample_ids,
            "property_ids": np.tile(CROWN_COMPONENT[3:], (n, 1)), "components": [CROWN_COMPONENT],
            "offsets": [0, n]}


@pytest.fixture
def storages(hooks):
    """State and field storages over one resident crown whose part is backend instance 7."""
    s = hooks.TurbidStorages()
    s.set_domain(crown_domain())
    s.set_relations([[101, 1, 2, 3, CROWN_KEY]],
                    [{"owner_id": 101, "domain_key": CROWN_KEY, "backend_instance_id": 7,
                      "bounds_min": [0, 0, 0], "bounds_max": [1, 1, 1]}])
    return s


@pytest.fixture
def crown_state(make_branch):
    """A state dict for the crown's n samples with the given temperatures."""
    def make(n=8, p_sun=0.5, sunlit_temperature=300.0, shaded_temperature=300.0, **columns):
        return {"p_sun": np.full(n, p_sun),
                "sunlit": make_branch(n, temperature=np.full(n, sunlit_temperature), **columns),
                "shaded": make_branch(n, temperature=np.full(n, shaded_temperature), **columns)}
    return make


@pytest.fixture(scope="session")
def crown():
    return {"domain": crown_domain, "key": CROWN_KEY, "component": CROWN_COMPONENT}


def unit_cube_relations(backend_instance_id=0, key=1):
    v, t = cube()
    part = dict(part_id=200, owner_id=100, medium_id=3, alias_medium_id=2**64 - 1, domain_key=key,
                backend_instance_id=backend_instance_id, bounds_min=[0, 0, 0], bounds_max=[1, 1, 1], volume=1.0,
                vertex_offset=0, vertex_count=8, triangle_offset=0, triangle_count=12)
    return dict(contract_revision=1, relation_revision=1,
                owners=[dict(owner_id=100, instance_id=1, component_id=2, medium_id=3, domain_key=key)],
                parts=[part], overlaps=np.zeros((0, 2), np.uint64), vertices=v, triangles=t)


@pytest.fixture
def cube_crown(vora, shapes):
    """A manager with one resident unit-cube crown of 64 samples (leaf cells of at most 16) and its relations."""
    def build(scene, budget=64, seed=7, backend_instance_id=0, **config):
        v, t = cube()
        request = shapes.request(v, t, shapes.component(), domain_key=1)
        cfg = shapes.config(budget, seed=seed, max_samples_per_leaf_cell=16)
        cfg.update(config)
        out = vora._build_turbid_domains_embree(scene, [dict(request=request, config=cfg)],
                                                unit_cube_relations(backend_instance_id))
        return out[0]["domain_id"]
    return build


@pytest.fixture(scope="session")
def black_body():
    """Black-body spectral radiance, W m-2 sr-1 nm-1, from SciPy's CODATA constants."""
    from scipy import constants

    def radiance(wavelength_nm, temperature):
        lam = np.asarray(wavelength_nm, np.float64) * 1e-9
        h, c, k = constants.h, constants.c, constants.k
        return 2 * h * c**2 / lam**5 / np.expm1(h * c / (lam * k * temperature)) * 1e-9
    return radiance
