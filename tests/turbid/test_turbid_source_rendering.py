"""Thermal renders of a turbid crown whose leaves emit through its thermal source field."""
import importlib.util
import pathlib

import numpy as np
import pytest

WAVELENGTH = 10000.0
LO, HI = (-50.0, -50.0, 0.1), (50.0, 50.0, 1.1)
SLAB_INSTANCE = 1  # the soil is instance 0



@pytest.fixture(scope="module")
def bs():
    path = pathlib.Path(__file__).parents[1] / "cpu" / "backward_scenes.py"
    spec = importlib.util.spec_from_file_location("backward_scenes", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def slab_domain(vora, shapes, scene):
    """The slab's box as a resident turbid domain whose part is the slab instance."""
    vertices = shapes.cube_vertices().astype(np.float64) * (np.array(HI) - LO) + LO
    vertices = vertices.astype(np.float32)
    triangles = shapes.cube()[1]
    component = shapes.component(bounds_min=list(LO), bounds_max=list(HI))
    part = dict(part_id=200, owner_id=100, medium_id=3, alias_medium_id=2**64 - 1, domain_key=1,
                backend_instance_id=SLAB_INSTANCE, bounds_min=list(LO), bounds_max=list(HI),
                volume=float(np.prod(vertices.max(0).astype(np.float64) - vertices.min(0))), vertex_offset=0, vertex_count=8, triangle_offset=0,
                triangle_count=12)
    relations = dict(contract_revision=1, relation_revision=1,
                     owners=[dict(owner_id=100, instance_id=1, component_id=2, medium_id=3, domain_key=1)],
                     parts=[part], overlaps=np.zeros((0, 2), np.uint64), vertices=vertices, triangles=triangles)
    request = shapes.request(vertices, triangles, component, domain_key=1)
    out = vora._build_turbid_domains_embree(scene, [dict(request=request, config=shapes.config(64))], relations)
    return out[0]["domain_id"]


def slab_scene(vora, bs, bands):
    """An optically thick slab (leaf area 20, G 0.5) of black leaves over black soil."""
    b = bs.SceneBuilder(vora, bands)
    soil = b.material(bs.DIFFUSE, 0.0)
    leaf = b.material(bs.THIN_LEAF, 0.0, 0.0, 0.0, scalars=(0.0, 0.0))
    b.mesh(bs.quad(200.0), soil)
    b.mesh(bs.box(LO, HI), leaf)
    b.sun(1.0, (0.0, 0.0, 1.0))
    bs.nadir_camera(b.scene, size=4.0, pixels=16)
    scene = b.build()
    scene.set_optical_turbid_media(np.float32([20.0]), np.int32([0]), np.int32([1]), np.float32([0.05]),
                                   np.int32([-1, 0]))
    return scene


@pytest.fixture
def crown(vora, hooks, bs, shapes, make_branch):
    """The slab with everything at 300 K, whose per-instance thermal settings say 280 K."""
    def make(bands=1):
        scene = slab_scene(vora, bs, bands)
        scene.set_thermal_mode(True, [WAVELENGTH + 500.0 * b for b in range(bands)])
        scene.set_primitive_temperatures(np.full(scene.n_primitives(), 300.0, np.float32))
        scene.set_instance_turbid_thermal_state(np.float32([0, 280]), np.float32([0, 280]), np.float32([0, 0.5]),
                                                np.float32([0, 1]))
        domain = slab_domain(vora, shapes, scene)

        def commit_state(temperature):
            n = 64
            state = {"p_sun": np.full(n, 0.4), "sunlit": make_branch(n, temperature=np.full(n, temperature)),
                     "shaded": make_branch(n, temperature=np.full(n, temperature))}
            return hooks.commit_turbid_state_embree(scene, domain, state, 3, 1)
        return scene, commit_state
    return make


def render(vora, scene):
    return vora.simulate_cpu(scene, 4, 4, None, ["standard_error"], 0)["payload"]


def test_thick_isothermal_crown_emits_the_black_body_radiance_of_its_field(vora, crown, black_body):
    scene, commit_state = crown()
    token = commit_state(300.0)
    vora._build_turbid_thermal_source_embree(scene, token, [WAVELENGTH], [1.0], 1 << 22)
    # Soil seen through the slab adds e^-10 of its own 300 K radiance at most.
    np.testing.assert_allclose(render(vora, scene), black_body(WAVELENGTH, 300.0), rtol=1e-3)


def test_crown_without_its_field_falls_back_to_the_instance_settings(vora, crown, black_body):
    scene, commit_state = crown()
    token = commit_state(300.0)
    vora._build_turbid_thermal_source_embree(scene, token, [WAVELENGTH], [1.0], 1 << 22)
    commit_state(310.0)  # a new state removes the field built from the old one
    assert vora._debug_turbid_field_residency_embree(scene)["fields"] == []
    np.testing.assert_allclose(render(vora, scene), black_body(WAVELENGTH, 280.0), rtol=1e-3)


def test_a_failing_lookup_on_a_worker_reaches_the_caller(vora, crown, black_body):
    scene, commit_state = crown(bands=2)
    token = commit_state(300.0)
    vora._build_turbid_thermal_source_embree(scene, token, [WAVELENGTH], [1.0], 1 << 22)  # one band of two
    with pytest.raises(ValueError, match="^Turbid collision has no compatible resident spectral source$"):
        render(vora, scene)
    vora._build_turbid_thermal_source_embree(scene, token, [WAVELENGTH, WAVELENGTH + 500.0], [1.0], 1 << 22)
    np.testing.assert_allclose(render(vora, scene), black_body(np.array([WAVELENGTH, WAVELENGTH + 500.0]), 300.0)
                               * np.ones((16, 16, 1)), rtol=1e-3)
