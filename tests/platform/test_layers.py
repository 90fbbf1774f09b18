"""The simulator builds without Python: its sources include neither pybind11 nor the Python layer,
backend-neutral folders include no backend, and the build's own check refuses a file that does."""

from pathlib import Path

import pytest

import child_limits

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "cmake" / "check_layers.cmake"


def check(tree, stamp):
    done = child_limits.run(["cmake", f"-DROOT={tree}", f"-DSTAMP={stamp}", "-P", str(CHECK)],
                            capture_output=True, text=True, limit=120)
    return done.returncode == 0 and stamp.is_file(), done.stderr


def test_the_source_tree_passes_the_layer_check(tmp_path):
    ok, message = check(ROOT, tmp_path / "stamp")
    assert ok, message


@pytest.mark.parametrize("path, line, allowed", [
    ("src/physics/a.h", "#include <pybind11/pybind11.h>", False),
    ("src/cpu/a.cpp", "#  include <Python.h>", False),
    ("src/vulkan/a.cpp", '#include "python/module/progress.h"', False),
    ("ptx/a.cu", "#include <pybind11/numpy.h>", False),
    ("src/process/a.cpp", '#include "cpu/embree_scene_manager.h"', False),
    ("src/turbid/state/a.h", '#include "vulkan/vulkan_scene_manager.h"', False),
    ("src/core/a.h", '#include "optix/simulator.h"', False),
    ("src/python/module/a.cpp", "#include <pybind11/pybind11.h>", True),
    ("src/python/turbid/a.cpp", '#include "optix/scene_manager.h"', True),
    ("src/optix/a.cpp", '#include "cpu/instance_transform.h"', True),
    ("src/process/a.cpp", '#include "process/request_checks.h"  // cpu/ is not named here', True),
])
def test_the_check_refuses_an_include_that_reaches_up(tmp_path, path, line, allowed):
    source = tmp_path / path
    source.parent.mkdir(parents=True)
    source.write_text(f"#pragma once\n{line}\n")
    ok, message = check(tmp_path, tmp_path / "stamp")
    assert ok == allowed, message
    if not allowed:
        assert path in message


def test_the_core_library_compiles_without_python_headers(vora):
    tree = Path(vora.__file__).resolve().parent
    if not (tree / "build.ninja").is_file():
        pytest.skip("not a Ninja build tree")
    commands = child_limits.run(["ninja", "-C", str(tree), "-t", "commands", "vora_core"], capture_output=True,
                                text=True, limit=120, check=True).stdout.splitlines()
    compiles = [c for c in commands if " -c " in c and "/src/" in c]
    assert compiles
    leaking = [c for c in compiles if "pybind11" in c or "python3" in c.lower() or "/src/python/" in c]
    assert not leaking, leaking[:3]
