import gc
from pathlib import Path

import pytest


@pytest.fixture(autouse=True)
def collected_garbage():
    """Frees what earlier tests left unreachable, so that a collection during a test cannot
    change the host layer's allocation counts the test compares."""
    gc.collect()


@pytest.fixture
def gpu_host(hooks):
    """The GPU host layer's test hooks, with no failure left armed afterwards."""
    hooks.gpu_clear_injected_failures()
    yield hooks
    hooks.gpu_clear_injected_failures()


@pytest.fixture(scope="session")
def scenes():
    """Scene builders shared by the CPU and OptiX scene classes (scenes.py beside this file)."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("optix_scenes", Path(__file__).with_name("scenes.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def context(vora):
    return vora.OptiXContext()


@pytest.fixture(scope="module")
def simulator(vora, context, ptx_dir):
    return vora.Simulator(context, str(ptx_dir))


@pytest.fixture(scope="session")
def bs():
    """The CPU renderer tests' scenes with known answers, built here on either scene class."""
    import importlib.util
    path = Path(__file__).parent.parent / "cpu" / "backward_scenes.py"
    spec = importlib.util.spec_from_file_location("optix_backward_scenes", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
