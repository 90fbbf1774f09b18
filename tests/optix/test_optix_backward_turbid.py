"""Backward rendering of optical turbid media on the OptiX backend: closed forms of a leaf slab,
agreement with the CPU backend, and repeated renders on one reused Simulator."""

import gc
import importlib.util
import math

import numpy as np
import pytest


def periodic_slab(vora, bs, scene, leaf_area_density, leaf_size, height, leaf=(0.0, 0.0, 0.0), sun=(0.0, 0.0, 1.0),
                  sky=None):
    """One tile of white soil filled by a leaf slab (black leaves by default), repeated; sun and
    camera at nadir unless given."""
    b = bs.SceneBuilder(vora, 1, scene)
    soil = b.material(bs.DIFFUSE, 1.0)
    leaf = b.material(bs.THIN_LEAF, *leaf, scalars=(leaf[0], leaf[2]))
    b.mesh(bs.quad(0.5, center=(0.5, 0.5)), soil)
    b.mesh(bs.box((0.0, 0.0, 0.1), (1.0, 1.0, 0.1 + height)), leaf)
    b.sun(1.0, sun)
    if sky is not None:
        b.sky(sky)
    bs.nadir_camera(b.scene, size=3.0, pixels=12, center=(0.5, 0.5))
    scene = b.build()
    scene.set_repetitive(20, 1.0, 1.0)
    scene.set_optical_turbid_media(np.float32([leaf_area_density]), np.int32([0]), np.int32([1]),
                                   np.float32([leaf_size]), np.int32([-1, 0]))
    scene.build()
    return scene


@pytest.mark.parametrize("periodic", [False, True])
@pytest.mark.parametrize("leaf_size,attenuation", [(0.1, 0.5), (0.0, 1.0)])
def test_black_leaf_slab_over_white_soil(vora, context, simulator, bs, periodic, leaf_size, attenuation):
    """Sun and view at nadir over spherical leaves (G = 0.5): leaves of finite size let the sun
    through the gaps the view ray passed (rho E / pi exp(-0.5 u H)); point leaves attenuate it
    again (rho E / pi exp(-u H))."""
    u, height = 1.2, 1.0
    scene = vora.SceneManager(context)
    if periodic:
        periodic_slab(vora, bs, scene, u, leaf_size, height)
    else:
        bs.turbid_slab(vora, u, leaf_size, height, scene=scene).build()
    mean, se = bs.mean_and_error(simulator.simulate(scene, spp=64, max_depth=8, outputs=["standard_error"]))
    expected = 1.0 / math.pi * math.exp(-attenuation * u * height)
    assert abs(mean[0] - expected) < 4 * se[0]
    assert se[0] < 0.03 * expected


def turbid_crown(vora, bs, scene, bands):
    """Soil, an opaque sphere, a thin leaf and a box crown of leaves under sun and sky."""
    b = bs.SceneBuilder(vora, bands, scene)
    ramp = np.linspace(0.0, 1.0, bands)
    b.mesh(bs.quad(20.0), b.material(bs.DIFFUSE, 0.2 + 0.1 * ramp))
    sphere = vora.make_sphere(1.0, np.float32([0.5, 0.0, 1.5]), 2)
    b.scene.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"],
                     b.material(bs.DIFFUSE, 0.5 + 0.1 * ramp))
    b.scene.add_instance(1)
    b.meshes += 1
    b.mesh(bs.quad(0.6, z=0.8, center=(-1.0, 0.5)), b.material(bs.THIN_LEAF, 0.4 + 0.05 * ramp, 0.3,
                                                                 0.4 - 0.05 * ramp))
    b.mesh(bs.box((-2.0, -2.0, 0.2), (0.0, 2.0, 1.2)), b.material(bs.THIN_LEAF, 0.3, 0.25 + 0.1 * ramp, 0.3))
    b.sun(1.0 - 0.3 * ramp, bs.unit(30.0, 40.0))
    b.sky(0.05 + 0.05 * ramp)
    bs.nadir_camera(b.scene, size=5.0, pixels=7)
    built = b.build()
    built.set_optical_turbid_media(np.float32([1.5]), np.int32([1]), np.int32([1]), np.float32([0.05]),
                                   np.int32([-1, -1, -1, 0]))
    built.build()
    return built


def assert_images_agree(ours, reference):
    a, b = ours["payload"], reference["payload"]
    assert a.shape == b.shape
    assert b.mean() > 1e-3
    combined = np.sqrt(ours["standard_error"] ** 2 + reference["standard_error"] ** 2)
    assert np.all(np.abs(a - b) <= 4 * combined + 1e-5 * np.abs(b) + 1e-7)


@pytest.mark.parametrize("bands", [1, 5])
def test_turbid_crown_renders_as_on_the_cpu(vora, context, simulator, bs, bands):
    gpu = turbid_crown(vora, bs, vora.SceneManager(context), bands)
    cpu = turbid_crown(vora, bs, vora.EmbreeSceneManager(), bands)
    outputs = ["standard_error", "event_aov"]
    ours = simulator.simulate(gpu, spp=24, outputs=outputs)
    reference = vora.simulate_cpu(cpu, spp=24, outputs=outputs)
    assert_images_agree(ours, reference)
    # Light scattered by the crown's leaves is the medium component on both backends.
    assert ours["event_aov"]["medium"].mean() > 0
    np.testing.assert_allclose(ours["event_aov"]["medium"].mean(), reference["event_aov"]["medium"].mean(),
                               rtol=0.25)


def test_oblique_sun_through_a_periodic_slab_renders_as_on_the_cpu(vora, context, simulator, bs):
    """Paths and sun rays that leave the tile sideways re-enter the slab from the opposite face."""
    results = []
    for scene in (vora.SceneManager(context), vora.EmbreeSceneManager()):
        periodic_slab(vora, bs, scene, 1.0, 0.05, 1.0, leaf=(0.4, 0.3, 0.35), sun=bs.unit(55.0, 30.0), sky=0.1)
        run = simulator.simulate if isinstance(scene, vora.SceneManager) else vora.simulate_cpu
        results.append(run(scene, spp=24, max_depth=8, outputs=["standard_error"]))
    assert_images_agree(*results)


@pytest.mark.parametrize("mode", ["thermal", "sif_only"])
def test_leaf_emission_renders_as_on_the_cpu(vora, context, simulator, bs, mode):
    """Two-temperature leaves from the per-instance thermal state, or the leaf instance's SIF
    spectrum, on a slab under a cold sky."""
    results = []
    for scene in (vora.SceneManager(context), vora.EmbreeSceneManager()):
        bs.turbid_slab(vora, 1.5, 0.05, soil=0.5, leaf=(0.1, 0.1, 0.05), sky=0.001, scene=scene)
        if mode == "thermal":
            scene.set_thermal_mode(True, [11000.0])
            scene.set_instance_turbid_thermal_state(np.float32([0, 305]), np.float32([0, 290]),
                                                    np.float32([0, 0.5]), np.float32([0, 0.9]))
            scene.set_primitive_temperatures(np.full(scene.n_primitives(), 295, np.float32))
        else:
            scene.set_sif_only_mode(True)
            scene.set_instance_sif_spectra(np.float32([5.0, 0.02]), 1)
        scene.build()
        run = simulator.simulate if isinstance(scene, vora.SceneManager) else vora.simulate_cpu
        results.append(run(scene, spp=32, max_depth=8, outputs=["standard_error", "event_aov"]))
    ours, reference = results
    assert_images_agree(ours, reference)
    assert ours["event_aov"]["emission"].mean() > 0



@pytest.mark.parametrize("mode", ["thermal", "sif_only"])
def test_per_instance_tables_set_before_more_instances_are_left_out(vora, context, simulator, bs, mode):
    """Per-instance thermal and SIF tables that do not cover an instance added after them
    are not read: no SIF is emitted from them, and the thermal render stays finite."""
    scene = vora.SceneManager(context)
    bs.turbid_slab(vora, 1.5, 0.05, soil=0.5, leaf=(0.1, 0.1, 0.05), sky=0.001, scene=scene)
    if mode == "thermal":
        scene.set_thermal_mode(True, [11000.0])
        scene.set_primitive_temperatures(np.full(scene.n_primitives(), 295, np.float32))
        scene.set_instance_turbid_thermal_state(np.float32([0, 305]), np.float32([0, 290]),
                                                np.float32([0, 0.5]), np.float32([0, 0.9]))
    else:
        scene.set_sif_only_mode(True)
        scene.set_instance_sif_spectra(np.float32([5.0, 0.02]), 1)
    scene.add_instance(0, 100.0, 100.0, 0.0)
    scene.set_populate_primitive_soa(True)
    scene.build()
    result = simulator.simulate(scene, spp=4, max_depth=4, outputs=["event_aov"])
    assert np.isfinite(result["payload"]).all()
    if mode == "sif_only":
        assert not result["event_aov"]["emission"].any()


@pytest.mark.parametrize("table", ["temperatures", "sif_spectra"])
def test_per_primitive_tables_set_before_more_instances_are_left_out(vora, context, simulator, bs, table):
    """A per-primitive table that no longer covers every primitive is not read (it
    would be read past its end): repeated renders are equal, and equal to the CPU's."""
    def render(scene, backend_render):
        bs.turbid_slab(vora, 1.5, 0.05, soil=0.5, leaf=(0.1, 0.1, 0.05), sky=0.001, scene=scene)
        if table == "temperatures":
            scene.set_thermal_mode(True, [11000.0])
            scene.set_primitive_temperatures(np.full(scene.n_primitives(), 350, np.float32))
        else:
            scene.set_sif_only_mode(True)
            scene.set_primitive_sif_spectra(np.full(scene.n_primitives(), 5.0, np.float32), 1)
        scene.add_instance(0, 100.0, 100.0, 0.0)
        scene.set_populate_primitive_soa(True)
        scene.build()
        return backend_render(scene)

    optix = [render(vora.SceneManager(context), lambda s: simulator.simulate(s, spp=4, max_depth=4)["payload"])
             for _ in range(4)]
    cpu = render(vora.EmbreeSceneManager(), lambda s: vora.simulate_cpu(s, spp=4, max_depth=4)["payload"])
    for image in optix:
        np.testing.assert_array_equal(image, optix[0])
    np.testing.assert_allclose(optix[0], cpu, rtol=1e-5, atol=1e-9)


@pytest.mark.parametrize("turbid", [False, True])
def test_fresh_identical_scenes_render_identically(vora, context, simulator, bs, scenes, turbid):
    """Nothing of an earlier scene, launch or call leaks into the next on one reused Simulator: the
    same random streams give the same image bit for bit, whenever the earlier scenes are freed."""
    def build():
        if turbid:
            return turbid_crown(vora, bs, vora.SceneManager(context), 3)
        scene = scenes.canopy(vora.SceneManager(context), 3, pixels=12)
        scene.build()
        return scene

    outputs = ["standard_error", "event_aov", "scattering_order"]
    first = simulator.simulate(build(), spp=8, max_depth=6, outputs=outputs)
    assert first["payload"].mean() > 1e-3
    for round_ in range(12):
        if round_ % 3 == 0:
            gc.collect()
        keep = build()
        again = simulator.simulate(build(), spp=8, max_depth=6, outputs=outputs[round_ % 3:])
        np.testing.assert_array_equal(again["payload"], first["payload"], err_msg=f"round {round_}")
        if round_ % 2:
            np.testing.assert_array_equal(simulator.simulate(keep, spp=8, max_depth=6)["payload"], first["payload"])
