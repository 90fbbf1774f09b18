"""Renders of freshly built identical scenes on one reused Simulator are identical: nothing of an
earlier scene, launch or call leaks into the next (same random streams, so the images match bit for bit)."""

import gc
import importlib.util
from pathlib import Path

import numpy as np
import pytest


@pytest.fixture(scope="module")
def context(vora):
    return vora.OptiXContext()


@pytest.fixture(scope="module")
def simulator(vora, context, ptx_dir):
    return vora.Simulator(context, str(ptx_dir))


@pytest.fixture(scope="module")
def bs():
    path = Path(__file__).parent.parent / "cpu" / "backward_scenes.py"
    spec = importlib.util.spec_from_file_location("optix_repeat_backward_scenes", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def canopy(vora, bs, context, turbid):
    """Soil, an opaque sphere and a thin leaf, optionally under a box crown of leaves."""
    b = bs.SceneBuilder(vora, 3, vora.SceneManager(context))
    ramp = np.linspace(0.0, 1.0, 3)
    b.mesh(bs.quad(20.0), b.material(bs.DIFFUSE, 0.2 + 0.1 * ramp))
    sphere = vora.make_sphere(1.0, np.float32([0.5, 0.0, 1.5]), 2)
    b.scene.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"],
                     b.material(bs.DIFFUSE, 0.5 + 0.1 * ramp))
    b.scene.add_instance(1)
    b.meshes += 1
    b.mesh(bs.quad(0.6, z=0.8, center=(-1.0, 0.5)), b.material(bs.THIN_LEAF, 0.4, 0.3, 0.4 - 0.05 * ramp))
    if turbid:
        b.mesh(bs.box((-2.0, -2.0, 0.2), (0.0, 2.0, 1.2)), b.material(bs.THIN_LEAF, 0.3, 0.25, 0.3))
    b.sun(1.0 - 0.3 * ramp, bs.unit(30.0, 40.0))
    b.sky(0.05 + 0.05 * ramp)
    bs.nadir_camera(b.scene, size=5.0, pixels=12)
    scene = b.build()
    if turbid:
        scene.set_optical_turbid_media(np.float32([1.5]), np.int32([1]), np.int32([1]), np.float32([0.05]),
                                       np.int32([-1, -1, -1, 0]))
        scene.build()
    return scene


@pytest.mark.parametrize("turbid", [False, True])
def test_fresh_identical_scenes_render_identically(vora, bs, context, simulator, turbid):
    outputs = ["standard_error", "event_aov", "scattering_order"]
    first = simulator.simulate(canopy(vora, bs, context, turbid), spp=8, max_depth=6, outputs=outputs)
    assert first["payload"].mean() > 1e-3
    for round_ in range(12):
        # Earlier scenes die at different moments, so their device memory is reused in varying order.
        if round_ % 3 == 0:
            gc.collect()
        keep = canopy(vora, bs, context, turbid)
        again = simulator.simulate(canopy(vora, bs, context, turbid), spp=8, max_depth=6,
                                   outputs=outputs[round_ % 3:])
        np.testing.assert_array_equal(again["payload"], first["payload"], err_msg=f"round {round_}")
        if round_ % 2:
            np.testing.assert_array_equal(simulator.simulate(keep, spp=8, max_depth=6)["payload"], first["payload"])
