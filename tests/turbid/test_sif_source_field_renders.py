"""SIF-only renders of a leaf crown whose instance emits through its SIF source fields
(spatial, orientation, joint and direct joint): the Vulkan and OptiX images equal the CPU's."""
import importlib.util
import pathlib

import numpy as np
import pytest

TESTS = pathlib.Path(__file__).parents[1]
BANDS, INSTANCES = 2, 2           # soil (instance 0) and the crown (instance 1)
STRIDE, THETA_BINS, PHI_BINS = 5, 2, 3
GRID = (2, 1, 2)                  # crown cells along x, y, z (4 of the stride's 5 used)
CROWN_LO, CROWN_HI = (0.6, 0.3, 0.2), (1.8, 1.3, 1.1)
SPECTRA = np.float32([0.0, 0.002, 0.0, 0.004])  # band-major [bands][instances]
SUN = np.float32(np.array([0.1, 0.07, 0.99]) / np.linalg.norm([0.1, 0.07, 0.99]))


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


box = _load("sif_fields_scenes", TESTS / "cpu" / "backward_scenes.py").box


def crown_scene(scene):
    """Soil and a box crown of grey leaves (leaf size 0.05, so the camera ray's gaps let the
    sun through near the hot spot), sun 7 degrees off nadir, every mesh with vertex normals."""
    scene.set_num_bands(BANDS)
    scene.add_material(0, 0, [])
    scene.add_material(13, BANDS, [0.35, 0.3])
    scene.set_emitter(0, SUN, 4 * BANDS)
    scene.upload_spectral_params(np.float32([0.2, 0.3] + [0.3, 0.4] + [0.3, 0.35] + [0.3, 0.25] + [1.0, 1.0]))
    soil = np.float32([[-1, -1, 0], [3, -1, 0], [3, 3, 0], [-1, 3, 0]])
    for vertices, triangles, material in ((soil, np.int32([[0, 1, 2], [0, 2, 3]]), 0), (*box(CROWN_LO, CROWN_HI), 1)):
        normals = np.tile(np.float32([0, 0, 1]), (len(vertices), 1))
        scene.add_instance(scene.add_mesh(vertices, normals, triangles, material), 0.0, 0.0, 0.0)
    scene.build()
    scene.set_optical_turbid_media(np.float32([1.5]), np.int32([0]), np.int32([1]), np.float32([0.05]),
                                   np.int32([-1, 0]))
    scene.set_sif_only_mode(True)
    scene.set_instance_sif_spectra(SPECTRA, BANDS)
    cam = np.float32([1, 0, 0, 1.2, 0, 1, 0, 0.8, 0, 0, 1, 10.0, 0, 0, 0, 1])
    scene.set_sensor(0, 6, 6, 1.6, 1.6, cam)
    scene.build()
    return scene


def fields(kinds, bands=BANDS):
    """Source fields whose entries vary by band, instance, cell and bin; the kinds not listed are zero."""
    rng = np.random.default_rng(7)
    sizes = {"spatial": bands * INSTANCES * STRIDE, "orientation": bands * INSTANCES * THETA_BINS * PHI_BINS,
             "joint": bands * INSTANCES * STRIDE * THETA_BINS * PHI_BINS}
    sizes["direct_joint"] = sizes["joint"]
    arrays = {}
    for kind, size in sizes.items():
        values = rng.uniform(0.01, 0.2, size) if kind in kinds else np.zeros(size)
        if kind == "joint" and "negative" in kinds:
            values -= 0.1  # max(direct x direct joint + joint, 0) clamps
        arrays[kind] = np.float32(values)
    bounds_min = np.float32([-1, -1, 0] + list(CROWN_LO))
    bounds_max = np.float32([3, 3, 0.01] + list(CROWN_HI))
    grid = np.int32([1, 1, 1] + list(GRID))
    return (arrays["spatial"], arrays["orientation"], arrays["joint"], arrays["direct_joint"], bounds_min,
            bounds_max, grid, bands, STRIDE, THETA_BINS, PHI_BINS)


@pytest.fixture(scope="module")
def scenes(vora, vulkan_context, trace_shader, ptx_dir):
    """The crown on each backend, built once; each case sets its own fields."""
    context = vora.OptiXContext()
    simulator = vora.Simulator(context, str(ptx_dir))
    return {
        "cpu": (crown_scene(vora.EmbreeSceneManager()), lambda s: vora.simulate_cpu(s, 64, 6, None, OUTPUTS)),
        "vulkan": (crown_scene(vora.VulkanSceneManager(vulkan_context, trace_shader)),
                   lambda s: s.simulate_backward(64, 6, OUTPUTS, 0)),
        "optix": (crown_scene(vora.SceneManager(context)),
                  lambda s: simulator.simulate(s, spp=64, max_depth=6, outputs=list(OUTPUTS[1:]))),
    }


OUTPUTS = ("radiance", "standard_error", "event_aov")
_cpu_images = {}


def render(scenes, backend, kinds):
    scene, run = scenes[backend]
    scene.clear_instance_sif_source_fields()
    if kinds is not None:
        scene.set_instance_sif_source_fields(*fields(kinds))
    return run(scene)


@pytest.mark.parametrize("backend", ["vulkan", "optix"])
@pytest.mark.parametrize("kinds,emits", [
    # Joint fields present: the spatial and orientation fields alone are not read, so the
    # resolved leaves emit the zero joint entries.
    (("spatial", "orientation"), False),
    (("joint",), True),
    # Only the camera ray's first leaves see the sun through its gaps (direct factor > 0).
    (("direct_joint",), True),
    (("spatial", "orientation", "joint", "direct_joint"), True),
    (("joint", "direct_joint", "negative"), True),
    # No fields: the instance spectrum.
    (None, True),
])
def test_sif_source_fields_render_as_on_the_cpu(scenes, backend, kinds, emits):
    key = kinds
    if key not in _cpu_images:
        _cpu_images[key] = render(scenes, "cpu", kinds)
    cpu, device = _cpu_images[key], render(scenes, backend, kinds)
    bound = 4.0 * np.sqrt(cpu["standard_error"] ** 2 + device["standard_error"] ** 2) + 1e-6
    assert (np.abs(cpu["payload"] - device["payload"]) <= bound).all()
    # The backends draw the same random numbers: the image means agree to rounding.
    assert device["payload"].mean() == pytest.approx(cpu["payload"].mean(), rel=1e-3, abs=1e-7)
    np.testing.assert_allclose(device["event_aov"]["emission"], device["payload"], rtol=1e-4, atol=1e-7)
    assert (cpu["payload"].mean() > 1e-4) if emits else not cpu["payload"].any()


def test_optix_reads_no_sif_table_with_fewer_bands_than_its_scene_record(vora, scenes):
    """The OptiX scene record carries one SIF band count, written by the primitive and the instance
    spectra alike: a table with fewer bands would be read past its end, so it is left out."""
    scene, run = scenes["optix"]
    without_fields = _cpu_images.setdefault(None, render(scenes, "cpu", None))
    try:
        scene.set_instance_sif_source_fields(*fields(("joint", "direct_joint"), bands=1))
        np.testing.assert_allclose(run(scene)["payload"], without_fields["payload"], rtol=1e-4, atol=1e-7)
        # One-band instance spectra, then two-band (zero) primitive spectra: band 1 of the instance
        # spectra does not exist.
        scene.clear_instance_sif_source_fields()
        scene.set_instance_sif_spectra(SPECTRA[:INSTANCES], 1)
        scene.set_primitive_sif_spectra(np.zeros(BANDS * scene.n_primitives(), np.float32), BANDS)
        assert not run(scene)["payload"].any()
    finally:
        scene.clear_primitive_sif_spectra()
        scene.clear_instance_sif_source_fields()
        scene.set_instance_sif_spectra(SPECTRA, BANDS)
