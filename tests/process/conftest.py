import importlib.util
import os
from pathlib import Path

import numpy as np
import pytest


@pytest.fixture(scope="session")
def ref():
    """Textbook leaf physiology of leaf_reference.py (tests import in importlib mode)."""
    path = Path(__file__).with_name("leaf_reference.py")
    spec = importlib.util.spec_from_file_location("leaf_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class CpuProcesses:
    """The leaf processes of the CPU module, run on one scene manager."""

    def __init__(self, vora):
        self.scene = vora.EmbreeSceneManager()
        self.vora = vora

    def solve_physiology(self, request):
        return self.vora.solve_physiology_cpu(self.scene, request)

    def execute_photosynthesis_process_static(self, request):
        return self.vora.execute_photosynthesis_process_static_cpu(self.scene, request)

    def finalize_sif_process(self, request):
        return self.vora.finalize_sif_process_cpu(self.scene, request)

    def assemble_sif_source(self, request):
        return self.vora.assemble_sif_source_cpu(scene=self.scene, request=request)

    def execute_photosynthesis_process_dynamic(self, request):
        return self.vora.execute_photosynthesis_process_dynamic_cpu(self.scene, request)

    def execute_energy_balance_process(self, request):
        return self.vora.execute_energy_balance_process_cpu(self.scene, request)


@pytest.fixture
def cpu(vora):
    return CpuProcesses(vora)


class VulkanProcesses:
    """The same leaf processes on a Vulkan scene manager."""

    def __init__(self, vora, context):
        shaders = Path(vora.__file__).resolve().parent / "shaders"
        self.scene = vora.VulkanSceneManager(context, str(shaders / "trace_closest.spv"))
        self.vora = vora

    def solve_physiology(self, request):
        return self.vora.solve_physiology_vulkan(self.scene, request)

    def execute_photosynthesis_process_static(self, request):
        return self.vora.execute_photosynthesis_process_static_vulkan(self.scene, request)

    def finalize_sif_process(self, request):
        return self.vora.finalize_sif_process_vulkan(self.scene, request)

    def assemble_sif_source(self, request):
        return self.vora.assemble_sif_source_vulkan(scene=self.scene, request=request)

    def execute_photosynthesis_process_dynamic(self, request):
        return self.vora.execute_photosynthesis_process_dynamic_vulkan(self.scene, request)

    def execute_energy_balance_process(self, request):
        return self.vora.execute_energy_balance_process_vulkan(self.scene, request)


@pytest.fixture(scope="session")
def vulkan_device(vora):
    """The first compatible Vulkan device; skipped locally without one, a failure in CI."""
    try:
        return vora.VulkanContext()
    except RuntimeError as error:
        if os.environ.get("CI", "").lower() == "true":
            pytest.fail(f"CI requires a Vulkan ray-query device: {error}")
        pytest.skip(f"no Vulkan ray-query device: {error}")


@pytest.fixture(params=["cpu", "vulkan"])
def leaf_backend(request, vora):
    """Each backend's leaf processes in turn, for tables that must hold on both."""
    if request.param == "cpu":
        return CpuProcesses(vora)
    return VulkanProcesses(vora, request.getfixturevalue("vulkan_device"))


def horizontal_square(center, half, up=True):
    """Square of side 2 half in a horizontal plane as (vertices, triangles); normal +z when up, else -z."""
    cx, cy, cz = center
    vertices = np.array([[cx - half, cy - half, cz], [cx + half, cy - half, cz], [cx + half, cy + half, cz],
                         [cx - half, cy + half, cz]], np.float32)
    triangles = np.array([[0, 1, 2], [0, 2, 3]] if up else [[0, 2, 1], [0, 3, 2]], np.int32)
    return vertices, triangles


ONE_TRIANGLE = (np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32), np.array([[0, 1, 2]], np.int32))


@pytest.fixture
def scene_of(vora):
    """A scene manager holding one instance of each (vertices, triangles) mesh, in order; built unless asked not."""
    def make(*meshes, build=True):
        scene = vora.EmbreeSceneManager()
        for k, (vertices, triangles) in enumerate(meshes):
            scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles)
            scene.add_instance(k)
        if build:
            scene.build()
        return scene
    return make


@pytest.fixture(scope="session")
def shapes():
    import types
    return types.SimpleNamespace(square=horizontal_square, triangle=ONE_TRIANGLE)
