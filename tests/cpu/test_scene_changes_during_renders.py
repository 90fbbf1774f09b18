"""A scene being rendered is read by worker threads and sizes the result
buffers: any change to it meanwhile, from a progress callback or another
thread, is refused with RuntimeError and the render's result stays as it was."""
import threading
import time

import numpy as np
import pytest

REFUSAL = "the scene cannot change while a render of it is running"
SQUARE = np.float32([[0, 0, 0], [4, 0, 0], [4, 4, 0], [0, 4, 0]])
TRIANGLES = np.int32([[0, 1, 2], [0, 2, 3]])
NO_NORMALS = np.zeros((0, 3), np.float32)
CAMERA = np.float32([1, 0, 0, 2, 0, 1, 0, 2, 0, 0, 1, 10, 0, 0, 0, 1])


def make_scene(vora):
    """A grey ground under a two-sided leaf, sun, sky, camera and periodic tile; two primitives per square."""
    scene = vora.EmbreeSceneManager()
    scene.set_num_bands(2)
    # ground reflectance, leaf r, rb, t, sun, sky (two bands each)
    scene.upload_spectral_params(np.float32([0.3, 0.2, 0.4, 0.3, 0.1, 0.1, 0.3, 0.2, 1.0, 0.8, 0.05, 0.04]))
    scene.add_material(0, 0)
    scene.add_material(13, 2, [0.4, 0.3])
    scene.add_instance(scene.add_mesh(SQUARE, NO_NORMALS, TRIANGLES, 0))
    scene.add_instance(scene.add_mesh(SQUARE * np.float32([0.5, 0.5, 1]), NO_NORMALS, TRIANGLES, 1), 1, 1, 1)
    scene.set_emitter(0, np.float32([0.3, 0.1, 0.9]), 8)
    scene.set_sky(10)
    scene.set_sensor(0, 4, 4, 4.0, 4.0, CAMERA)
    scene.set_repetitive(4, 4.0, 4.0)
    scene.set_measurement_plane(2.0)
    scene.build()
    return scene


RENDERERS = {
    "backward": lambda v, s, cb: v.simulate_cpu(s, 4, 4, progress=cb)["payload"],
    "brf": lambda v, s, cb: v.simulate_brf_cpu(s, np.float32([0, 0, 1, 0.5, 0, 0.8]), 20000, 4, cb)["brf"],
    "forward": lambda v, s, cb: v.simulate_forward_cpu(s, 2, 2, np.float32([0.0, 1.5]), num_photons=2000,
                                                       num_bands=2, progress=cb)["grid"],
    "flux": lambda v, s, cb: v.simulate_flux_cpu(s, 2, 2, 2000, 2, progress=cb)["downwelling"],
}

MUTATORS = {
    "add_mesh": lambda s: s.add_mesh(SQUARE, NO_NORMALS, TRIANGLES, 0),
    "add_instance": lambda s: s.add_instance(0, 0, 0, 3),
    "add_instance_xform": lambda s: s.add_instance_xform(0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3])),
    "add_instances_xform": lambda s: s.add_instances_xform(0, np.float32([[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3]])),
    "update_instance_transform": lambda s: s.update_instance_transform(
        1, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2])),
    "refit_ias": lambda s: s.refit_ias(),
    "build": lambda s: s.build(),
    "set_num_bands": lambda s: s.set_num_bands(1),
    "add_material": lambda s: s.add_material(0, 0),
    "upload_spectral_params": lambda s: s.upload_spectral_params(np.float32([0.5])),
    "set_optical_turbid_media": lambda s: s.set_optical_turbid_media([1.0], [0], [1], [0.1], [-1, 0]),
    "set_emitter": lambda s: s.set_emitter(0, np.float32([0, 0, 1]), 8),
    "update_emitter_direction": lambda s: s.update_emitter_direction(np.float32([0, 0, 1])),
    "set_sensor": lambda s: s.set_sensor(0, 64, 64, 4.0, 4.0, CAMERA),
    "set_sky": lambda s: s.set_sky(10),
    "set_directional_sky": lambda s: s.set_directional_sky(0),
    "set_hw_sky": lambda s: s.set_hw_sky(0, 0.0, 0.0, 1.0),
    "set_thermal_mode": lambda s: s.set_thermal_mode(True, [10000.0, 11000.0]),
    "set_repetitive": lambda s: s.set_repetitive(0, 4.0, 4.0),
    "set_measurement_plane": lambda s: s.set_measurement_plane(3.0),
    "clear_for_reuse": lambda s: s.clear_for_reuse(),
    "build_reuse_gas": lambda s: s.build_reuse_gas(),
    "set_primitive_emissivities": lambda s: s.set_primitive_emissivities(np.full(4, 0.9, np.float32)),
    "set_primitive_temperatures": lambda s: s.set_primitive_temperatures(np.full(4, 300.0, np.float32)),
    "clear_primitive_temperatures": lambda s: s.clear_primitive_temperatures(),
    "set_primitive_sif_spectra": lambda s: s.set_primitive_sif_spectra(np.zeros(8, np.float32), 2),
    "clear_primitive_sif_spectra": lambda s: s.clear_primitive_sif_spectra(),
    "set_instance_turbid_thermal_state": lambda s: s.set_instance_turbid_thermal_state(
        *[np.full(2, v, np.float32) for v in (300.0, 290.0, 0.5, 0.95)]),
    "clear_instance_turbid_thermal_state": lambda s: s.clear_instance_turbid_thermal_state(),
    "set_instance_sif_spectra": lambda s: s.set_instance_sif_spectra(np.zeros(4, np.float32), 2),
    "clear_instance_sif_spectra": lambda s: s.clear_instance_sif_spectra(),
    "clear_instance_sif_source_fields": lambda s: s.clear_instance_sif_source_fields(),
    "set_sif_only_mode": lambda s: s.set_sif_only_mode(True),
}


@pytest.fixture(scope="module")
def references(vora):
    return {name: render(vora, make_scene(vora), None) for name, render in RENDERERS.items()}


@pytest.mark.parametrize("mutator", sorted(MUTATORS))
@pytest.mark.parametrize("renderer", sorted(RENDERERS))
def test_changes_from_a_progress_callback_are_refused(vora, references, renderer, mutator):
    scene = make_scene(vora)
    refusals = []

    def progress(*_):
        with pytest.raises(RuntimeError) as refused:
            MUTATORS[mutator](scene)
        refusals.append(str(refused.value))

    result = RENDERERS[renderer](vora, scene, progress)
    assert refusals and all(message.endswith(": " + REFUSAL) for message in refusals)
    np.testing.assert_allclose(result, references[renderer], rtol=1e-5, atol=1e-7)
    # Once the render is over, the same change goes through.
    MUTATORS[mutator](scene)


@pytest.mark.parametrize("renderer", sorted(RENDERERS))
def test_a_refusal_left_unhandled_ends_the_render_with_it(vora, renderer):
    scene = make_scene(vora)
    with pytest.raises(RuntimeError, match=f"^set_num_bands: {REFUSAL}$"):
        RENDERERS[renderer](vora, scene, lambda *_: scene.set_num_bands(1))
    scene.set_num_bands(1)


def test_changes_from_another_thread_are_refused_while_a_render_runs(vora, references):
    scene = make_scene(vora)
    rendering, finished = threading.Event(), threading.Event()
    outcomes = []

    def change():
        rendering.wait(10)
        while not finished.is_set():
            try:
                scene.set_sensor(0, 64, 64, 4.0, 4.0, CAMERA)
                outcomes.append("changed")
            except RuntimeError as error:
                outcomes.append(str(error))
            time.sleep(0.001)

    def progress(*_):
        rendering.set()
        time.sleep(0.02)  # lets the other thread run

    worker = threading.Thread(target=change)
    worker.start()
    try:
        result = RENDERERS["backward"](vora, scene, progress)
    finally:
        finished.set()
        worker.join(10)
    assert not worker.is_alive()
    assert f"set_sensor: {REFUSAL}" in outcomes
    np.testing.assert_allclose(result, references["backward"], rtol=1e-5, atol=1e-7)
