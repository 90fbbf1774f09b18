"""Calls that used to crash the interpreter or return garbage on the OptiX backend refuse cleanly."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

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
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-2000:]
