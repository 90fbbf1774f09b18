"""Calls that used to crash the interpreter or return garbage on the OptiX backend refuse cleanly."""

import os
import sys
import textwrap

import numpy as np
import pytest

import child_limits

LAYERS = np.float32([-0.5, 2.5])


@pytest.fixture
def plane(vora, scenes):
    scene = vora.SceneManager(vora.OptiXContext())
    scene.set_populate_primitive_soa(True)
    scenes.lambertian_plane(scene, [0.3, 0.2, 0.1], [1.0, 1.0, 1.0], 30.0, bands=3)
    return scene


@pytest.mark.parametrize("num_bands", [1, 2, 4, 64])
def test_forward_and_flux_refuse_a_band_count_other_than_the_scene(simulator, plane, num_bands):
    with pytest.raises(ValueError, match=r"num_bands \(\d+\) must equal the scene's band count \(3\)"):
        simulator.simulate_forward(plane, nx=1, ny=1, layer_heights=LAYERS, num_photons=1000, num_bands=num_bands)
    with pytest.raises(ValueError, match="num_bands"):
        simulator.simulate_flux(plane, 1, 1, 1000, num_bands)
    forward = simulator.simulate_forward(plane, nx=1, ny=1, layer_heights=LAYERS, num_photons=1000, num_bands=3)
    flux = simulator.simulate_flux(plane, 1, 1, 1000, 3)
    assert forward["grid"].shape == (1, 1, 1, 3) and np.isfinite(forward["grid"]).all()
    assert flux["downwelling"].shape == (1, 1, 3)


@pytest.mark.parametrize("count", [0, 1, 2, 3])
def test_energy_balance_refuses_albedos_of_the_wrong_length(simulator, plane, count):
    albedos = np.full(count, 0.3, np.float32)
    if count in (0, plane.n_primitives()):
        top, _ = simulator.run_energy_balance(plane, 0, 16, 900.0, 40.0, 0.0, 0.0, 0.0, 1.0, True, albedos)
        assert np.isfinite(top).all() and top.max() < 2000.0
    else:
        with pytest.raises(ValueError, match="sw_albedos must hold n_primitives values"):
            simulator.run_energy_balance(plane, 0, 16, 900.0, 40.0, 0.0, 0.0, 0.0, 1.0, True, albedos)


def test_energy_balance_from_two_threads_on_one_simulator(vora, ptx_dir):
    # Both threads share the simulator's launch buffers: the call holds the interpreter lock.
    code = textwrap.dedent(f"""
        import sys, threading
        import numpy as np
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import scenes, vora_gpu
        sim = vora_gpu.Simulator(vora_gpu.OptiXContext(), {str(ptx_dir)!r})
        plane = vora_gpu.SceneManager(vora_gpu.OptiXContext())
        plane.set_populate_primitive_soa(True)
        scenes.lambertian_plane(plane, 0.3, 1.0, 30.0)
        want = sim.run_energy_balance(plane, 0, 64, 900.0, 40.0, 0.0, 0.0, 0.0, 1.0, True)[0]
        out = []
        def run():
            for _ in range(20):
                out.append(sim.run_energy_balance(plane, 0, 64, 900.0, 40.0, 0.0, 0.0, 0.0, 1.0, True)[0])
        threads = [threading.Thread(target=run) for _ in range(3)]
        [t.start() for t in threads]; [t.join() for t in threads]
        assert len(out) == 60 and all(np.array_equal(o, want) for o in out)
        print("ok")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = child_limits.run([sys.executable, "-c", code], capture_output=True, text=True, limit=300, env=env)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-2000:]


# The CPU call, and the same call of the OptiX simulator.
PHOTON_RENDERS = {
    "forward": (lambda vora, scene: vora.simulate_forward_cpu(scene, layer_heights=LAYERS, num_photons=100),
                "simulate_forward(scene, layer_heights=np.float32([-0.5, 2.5]), num_photons=100)"),
    "flux": (lambda vora, scene: vora.simulate_flux_cpu(scene, 1, 1, 100, 1), "simulate_flux(scene, 1, 1, 100, 1)"),
}


@pytest.mark.parametrize("render", sorted(PHOTON_RENDERS))
@pytest.mark.parametrize("spectra", [None, [0.3]], ids=["none_uploaded", "too_short"])
def test_photon_renders_refuse_a_sun_outside_the_spectral_array_as_the_cpu(vora, scenes, run_child, ptx_dir, render,
                                                                           spectra):
    cpu_call, optix_call = PHOTON_RENDERS[render]
    with pytest.raises(IndexError) as cpu:
        cpu_call(vora, scenes.sunlit_plane(vora.EmbreeSceneManager(), spectra))
    got = run_child(f"""
        import numpy as np, vora_gpu, scenes
        simulator = vora_gpu.Simulator(vora_gpu.OptiXContext(), {str(ptx_dir)!r})
        scene = scenes.sunlit_plane(vora_gpu.SceneManager(vora_gpu.OptiXContext()), {spectra!r})
        try:
            simulator.{optix_call}
        except Exception as error:
            report(type(error).__name__, error)
    """)
    assert str(cpu.value) == "sun spectral parameters lie outside the spectral array"
    assert got == [f"IndexError {cpu.value}"]


@pytest.mark.parametrize("method", ["simulate_microwave", "simulate_active_microwave"])
@pytest.mark.parametrize("width, height, message", [
    (65536, 65536, "microwave image exceeds native device indexing"),
    (46341, 46341, "microwave image exceeds native device indexing"),
    (-4, 4, "sensor width and height must be positive"),
    (4, 0, "sensor width and height must be positive"),
])
def test_microwave_refuses_an_image_the_launch_cannot_index(run_child, ptx_dir, method, width, height, message):
    got = run_child(f"""
        import numpy as np, vora_gpu, scenes
        simulator = vora_gpu.Simulator(vora_gpu.OptiXContext(), {str(ptx_dir)!r})
        scene = vora_gpu.SceneManager(vora_gpu.OptiXContext())
        scenes.lambertian_plane(scene, 0.3, 1.0, 30.0)
        camera = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1])
        scene.set_sensor(0, {width}, {height}, 2.0, 2.0, camera)
        try:
            simulator.{method}(scene, spp=1)
        except ValueError as error:
            report(error)
        scene.set_sensor(0, 3, 2, 2.0, 2.0, camera)
        report(simulator.{method}(scene, spp=1).shape)
    """)
    channels = 2 if method == "simulate_microwave" else 4
    assert got == [message, str((2, 3, channels))]


# Changes whose device copies only a build makes: a render refuses the scene until then (media and a sun set on a
# built scene are copied at once, as the other backends take them).
CHANGES_BEFORE_A_BUILD = {
    "material": lambda scene: scene.add_material(0, 2),
}


@pytest.mark.parametrize("change", sorted(CHANGES_BEFORE_A_BUILD))
def test_a_change_after_the_build_is_refused_until_the_next_build(simulator, plane, change):
    CHANGES_BEFORE_A_BUILD[change](plane)
    assert not plane.is_built()
    for render in (lambda: simulator.simulate(plane, spp=1),
                   lambda: simulator.simulate_forward(plane, layer_heights=LAYERS, num_photons=100, num_bands=3),
                   lambda: simulator.simulate_flux(plane, 1, 1, 100, 3),
                   lambda: simulator.simulate_microwave(plane, spp=1)):
        with pytest.raises(RuntimeError, match="^Scene not built"):
            render()
    plane.build_reuse_gas()
    assert np.isfinite(simulator.simulate(plane, spp=1)["payload"]).all()


def test_materials_added_after_the_media_have_none_on_the_device(vora, hooks, context):
    scene = vora.SceneManager(context)
    scene.add_material(0, 0)
    scene.set_optical_turbid_media([1.0], [0], [1], [0.05], [0])
    scene.add_material(0, 0)
    scene.add_material(0, 0)
    v = np.float32([[0, 0, 0], [1, 0, 0], [0, 1, 0]])
    scene.add_instance(scene.add_mesh(v, np.zeros((0, 3), np.float32), np.int32([[0, 1, 2]]), 2))
    scene.build()
    assert scene.material_medium_ids() == [0]
    assert hooks.optix_material_medium_map(scene).tolist() == [0, -1, -1]


def stacked_planes(scene, heights):
    """Grey 10 x 10 planes at the given heights, with the per-primitive tables."""
    scene.set_populate_primitive_soa(True)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.5]))
    v = np.float32([[-5, -5, 0], [5, -5, 0], [5, 5, 0], [-5, 5, 0]])
    mesh = scene.add_mesh(v, np.zeros((0, 3), np.float32), np.int32([[0, 1, 2], [0, 2, 3]]), scene.add_material(0, 0))
    for z in heights:
        scene.add_instance(mesh, 0.0, 0.0, z)
    scene.build()
    return scene


OVERRIDES = {"temperatures": [300.0, 300.0, 280.0, 280.0], "emissivities": [0.9, 0.9, 0.6, 0.6]}


@pytest.mark.parametrize("table", sorted(OVERRIDES))
def test_primitive_overrides_follow_the_scene_as_it_grows(vora, context, simulator, gpu_host, table):
    def longwave(scene):
        return simulator.run_energy_balance(scene, 1, 64, 0.0, 0.0, 90.0, 0.0, 0.0, 1.0, True)

    def override(scene, values):
        getattr(scene, "set_primitive_" + table)(np.float32(values))
        if table == "emissivities":
            scene.set_primitive_temperatures(np.float32(OVERRIDES["temperatures"][:len(values)]))

    grown = stacked_planes(vora.SceneManager(context), [0.0])
    override(grown, OVERRIDES[table][:2])
    grown.add_instance(0, 0.0, 0.0, 1.0)
    grown.build()
    override(grown, OVERRIDES[table])
    fresh = stacked_planes(vora.SceneManager(context), [0.0, 1.0])
    override(fresh, OVERRIDES[table])
    want = longwave(fresh)
    assert 150.0 < want[0][:2].mean() < 500.0
    for got, expected in zip(longwave(grown), want):
        np.testing.assert_allclose(got, expected, rtol=1e-6)
    # A failed upload for a grown scene leaves the table and its device copy as they were.
    grown.add_instance(0, 0.0, 0.0, 2.0)
    grown.build()
    before, live = longwave(grown), gpu_host.gpu_live_allocations()
    gpu_host.gpu_inject_failure("cudaMalloc", 2)
    with pytest.raises(RuntimeError, match=f"^CUDA: primitive {table} alloc - "):
        getattr(grown, "set_primitive_" + table)(np.float32([0.0] * 6))
    assert gpu_host.gpu_live_allocations() == live
    for got, expected in zip(longwave(grown), before):
        np.testing.assert_allclose(got, expected, rtol=1e-6)
    np.testing.assert_array_equal(grown.get_primitive_temperatures(), OVERRIDES["temperatures"])


DEGENERATE_PLACEMENTS = {
    "zero": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1],
    "flat": [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1],
    "tiny": [1e-12, 0, 0, 0, 0, 1e-12, 0, 0, 0, 0, 1e-12, 1],
    "skewed": [1e-20, 0, 0, 0, 0, 1e10, 0, 0, 0, 0, 1e10, 1],
    "far": [-1.9, -3.08, 0.39, -3.08, 0, 0, -3.61, 0.33, 0.56, 0.27, 1.4e-45, 6.87e16],
}


@pytest.mark.parametrize("how", ["added", "refitted"])
@pytest.mark.parametrize("placement", sorted(DEGENERATE_PLACEMENTS))
def test_every_launch_on_a_degenerate_instance_returns(run_child, ptx_dir, placement, how):
    # The traversal leaves out instances it cannot invert, as the CPU scene does.
    got = run_child(f"""
        import numpy as np, vora_gpu, scenes
        from api_properties import well_formed
        simulator = vora_gpu.Simulator(vora_gpu.OptiXContext(), {str(ptx_dir)!r})
        scene = vora_gpu.SceneManager(vora_gpu.OptiXContext())
        scene.set_populate_primitive_soa(True)
        xform = np.float32({DEGENERATE_PLACEMENTS[placement]})
        scenes.lambertian_plane(scene, 0.3, 1.0, 30.0)
        # A singular placement is refused, added or moved: the instance stays 1 m up.
        if {how!r} == "added":
            try:
                scene.add_instance_xform(0, xform)
            except ValueError as error:
                assert "must be invertible, not singular (instance 1)" in str(error)
                scene.add_instance(0, 0.0, 0.0, 1.0)
            scene.build()
        else:
            scene.add_instance(0, 0.0, 0.0, 1.0)
            scene.build()
            try:
                scene.update_instance_transform(1, xform)
            except ValueError as error:
                assert "must be invertible, not singular (instance 1)" in str(error)
            scene.refit_ias()
        layers = np.float32([-0.5, 2.5])
        launches = {{
            "backward": lambda: simulator.simulate(scene, spp=2, max_depth=4),
            "forward": lambda: simulator.simulate_forward(scene, layer_heights=layers, num_photons=500),
            "flux": lambda: simulator.simulate_flux(scene, 1, 1, 500, 1),
            "lidar": lambda: simulator.simulate_lidar(scene, np.float32([0.2, 0.2, 5]), np.float32([0, 0, -1]), 1),
            "energy_balance": lambda: simulator.run_energy_balance(scene, 0, 8, 900.0, 40.0, 0.0, 0.0, 0.0, 1.0, True),
            "multiband": lambda: simulator.run_energy_balance_multiband(scene, 1, 8, sun_irradiance=np.float32([900]),
                                                                        sky_diffuse_radiance=np.float32([40])),
            "microwave": lambda: simulator.simulate_microwave(scene, spp=2),
            "active_microwave": lambda: simulator.simulate_active_microwave(scene, spp=2),
        }}
        for name, launch in launches.items():
            well_formed(launch())
            report(name)
        report(scene.min_height(), scene.max_height())
    """)
    assert got[:-1] == ["backward", "forward", "flux", "lidar", "energy_balance", "multiband", "microwave",
                        "active_microwave"]
    # Bounds follow the instances the traversal keeps, after a build as after a refit.
    top = {"far": 6.87e16, "zero": 1.0, "flat": 1.0}.get(placement, 0.0)
    assert [float(h) for h in got[-1].split()] == pytest.approx([0.0, top])


@pytest.mark.parametrize("new_scene", [lambda v: v.EmbreeSceneManager(), lambda v: v.SceneManager(v.OptiXContext())],
                         ids=["cpu", "optix"])
def test_a_material_whose_scalars_do_not_convert_is_not_added(vora, new_scene):
    scene = new_scene(vora)
    assert scene.add_material(0, 0) == 0
    with pytest.raises((TypeError, RuntimeError)):
        scene.add_material(13, 0, [0.3, "x"])
    assert scene.add_material(13, 0, [0.3, 0.2]) == 1
