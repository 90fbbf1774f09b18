import importlib.util
from pathlib import Path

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


@pytest.fixture
def cpu(vora):
    return CpuProcesses(vora)
