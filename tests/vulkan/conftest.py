import os
from pathlib import Path

import numpy as np
import pytest

NO_NORMALS = np.zeros((0, 3), np.float32)
# Unit square in the z = 0 plane, counter-clockwise seen from +z.
SQUARE_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
SQUARE_TRIANGLES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP_NORMALS = np.tile(np.array([0, 0, 1], np.float32), (4, 1))


def affine(linear=np.eye(3), translation=(0, 0, 0)):
    """Row-major 3 x 4 transform as the 12 float32 values a scene takes."""
    m = np.zeros((3, 4), np.float64)
    m[:, :3] = linear
    m[:, 3] = translation
    return m.astype(np.float32).reshape(12)


@pytest.fixture(scope="session")
def shader_dir(vora):
    return Path(vora.__file__).resolve().parent / "shaders"


@pytest.fixture(scope="session")
def trace_shader(shader_dir):
    path = shader_dir / "trace_closest.spv"
    assert path.is_file(), f"shaders were not built: {path}"
    return str(path)


@pytest.fixture(scope="session")
def turbid_sampler(shader_dir):
    """The leaf-sampling shader handed to the Vulkan turbid domain functions."""
    path = shader_dir / "turbid_sampling.spv"
    assert path.is_file(), f"shaders were not built: {path}"
    return str(path)


@pytest.fixture(scope="session")
def vulkan_context(vora):
    """The first compatible device; skipped locally without one, a failure in CI."""
    try:
        return vora.VulkanContext()
    except RuntimeError as error:
        if os.environ.get("CI", "").lower() == "true":
            pytest.fail(f"CI requires a Vulkan ray-query device: {error}")
        pytest.skip(f"no Vulkan ray-query device: {error}")


@pytest.fixture
def vk_scene(vora, vulkan_context, trace_shader):
    return vora.VulkanSceneManager(vulkan_context, trace_shader)


@pytest.fixture
def square_at_5(vk_scene):
    """A unit square lifted to z = 5, built."""
    vk_scene.add_mesh(SQUARE_VERTICES, UP_NORMALS, SQUARE_TRIANGLES, 0)
    vk_scene.add_instance(0, 0.0, 0.0, 5.0)
    vk_scene.build()
    return vk_scene


@pytest.fixture(scope="session")
def geo():
    """Shared geometry helpers (test modules cannot import conftest)."""
    import types
    return types.SimpleNamespace(NO_NORMALS=NO_NORMALS, SQUARE_VERTICES=SQUARE_VERTICES,
                                 SQUARE_TRIANGLES=SQUARE_TRIANGLES, UP_NORMALS=UP_NORMALS, affine=affine)
