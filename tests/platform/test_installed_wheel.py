"""The installed wheel, not the build tree: `./run test` builds the wheel as `pip install` does,
installs it with NumPy alone into a fresh virtual environment and names that environment's
interpreter in VORA_INSTALLED_PYTHON. The module is imported there in isolated mode from a
directory outside the source tree, and renders from the files the wheel installed."""

import json
import math
import os
from pathlib import Path

import numpy as np
import pytest

import child_limits

ROOT = Path(__file__).resolve().parents[2]
DATA = "vora3d"

CHILD = r"""
import importlib.metadata
import json
import math
import sysconfig
from pathlib import Path

import numpy as np
import vora_gpu

DIFFUSE = 0
out = {"module": vora_gpu.__file__, "site": sysconfig.get_paths()["platlib"],
       "files": [str(f) for f in importlib.metadata.distribution("vora3d").files],
       "version": importlib.metadata.version("vora3d")}
data = Path(vora_gpu.__file__).resolve().parent / "vora3d"


def sun(theta):
    t, p = math.radians(theta), math.radians(30.0)
    return np.float32([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)])


def lambertian_plane(scene, rho, irradiance, theta):
    scene.set_num_bands(len(rho))
    material = scene.add_material(DIFFUSE, 0)
    scene.upload_spectral_params(np.float32(list(rho) + list(irradiance)))
    scene.add_mesh(np.float32([[-5, -5, 0], [5, -5, 0], [5, 5, 0], [-5, 5, 0]]),
                   np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]), material)
    scene.add_instance(0, 0.0, 0.0, 0.0)
    scene.set_emitter(0, sun(theta), len(rho))
    scene.set_sensor(0, 4, 4, 2.0, 2.0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1]))
    scene.build()


def render(backend, draw):
    try:
        out[backend] = draw().tolist()
    except Exception as error:
        out[backend + "_failed"] = f"{type(error).__name__}: {error}"


def vulkan():
    scene = vora_gpu.VulkanSceneManager(vulkan_context, str(data / "shaders" / "trace_closest.spv"))
    lambertian_plane(scene, rho, irradiance, theta)
    return scene.simulate_backward(2, 4)["payload"]


def optix():
    context = vora_gpu.OptiXContext()
    simulator = vora_gpu.Simulator(context, str(data / "ptx"))
    scene = vora_gpu.SceneManager(context)
    lambertian_plane(scene, rho, irradiance, theta)
    return simulator.simulate(scene, spp=4)["payload"]


rho, irradiance, theta = [0.1, 0.35, 0.6], [1.0, 1.5, 2.0], 30.0
out["plane"] = {"rho": rho, "irradiance": irradiance, "theta": theta}
try:
    vulkan_context = vora_gpu.VulkanContext()
except RuntimeError as error:
    out["vulkan_device_missing"] = str(error)
else:
    render("vulkan", vulkan)
render("optix", optix)
out["mapped"] = sorted({line.split()[-1] for line in open("/proc/self/maps") if "/" in line})
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """What the child interpreter of the installed environment reports."""
    python = os.environ.get("VORA_INSTALLED_PYTHON")
    if not python:
        if os.environ.get("CI", "").lower() == "true":
            pytest.fail("CI must test the installed wheel: `./run test` sets VORA_INSTALLED_PYTHON")
        pytest.skip("VORA_INSTALLED_PYTHON is not set (`./run test` builds and installs the wheel)")
    outside = tmp_path_factory.mktemp("installed")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    done = child_limits.run([python, "-I", "-c", CHILD], cwd=outside, env=env, capture_output=True, text=True,
                            limit=300)
    assert done.returncode == 0, f"the installed module failed: {done.stderr[-3000:]}"
    report = json.loads(done.stdout.splitlines()[-1])
    report["site"] = Path(report["site"]).resolve()
    return report


def test_the_module_and_its_files_install_into_one_folder_named_for_the_distribution(installed):
    site = installed["site"]
    module = Path(installed["module"]).resolve()
    assert module.parent == site
    assert not module.is_relative_to(ROOT)
    top = {Path(name).parts[0] for name in installed["files"]}
    assert top == {module.name, DATA, f"vora3d-{installed['version']}.dist-info"}
    data = site / DATA
    for path in ("shaders/trace_closest.spv", "shaders/backward_optical_4.spv", "ptx/raygen_backward.ptx",
                 "libvora_gpu_host.so"):
        assert (data / path).is_file(), path
    for generic in ("shaders", "ptx", "libvora_gpu_host.so"):
        assert not (site / generic).exists(), generic
    assert not any("_vora_testing" in name for name in installed["files"])


def test_the_host_layer_loads_from_the_installed_folder(installed):
    hosts = [Path(p) for p in installed["mapped"] if Path(p).name == "libvora_gpu_host.so"]
    assert hosts == [installed["site"] / DATA / "libvora_gpu_host.so"]
    assert not [p for p in installed["mapped"] if Path(p).is_relative_to(ROOT)]


@pytest.mark.parametrize("backend", ["vulkan", "optix"])
def test_a_lambertian_plane_renders_rho_e_cos_over_pi_from_the_installed_programs(installed, backend):
    if backend == "vulkan" and "vulkan_device_missing" in installed:
        message = f"no Vulkan ray-query device: {installed['vulkan_device_missing']}"
        if os.environ.get("CI", "").lower() == "true":
            pytest.fail(f"CI requires a Vulkan ray-query device: {message}")
        pytest.skip(message)
    assert backend + "_failed" not in installed, installed.get(backend + "_failed")
    plane = installed["plane"]
    image = np.asarray(installed[backend])
    expected = np.float32(plane["rho"]) * np.float32(plane["irradiance"]) * math.cos(math.radians(plane["theta"]))
    assert image.shape == (4, 4, 3)
    np.testing.assert_allclose(image, np.broadcast_to(expected / math.pi, image.shape), rtol=1e-5)
