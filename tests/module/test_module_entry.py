import glob
import os
import subprocess
import sys
import textwrap

import pytest

import child_limits


def test_attributes(vora):
    assert vora.__version__ == "3.0.0rc1"
    assert vora.__doc__ == "VORA - multi-backend 3D Radiative Transfer Model"
    for flag in ("HAS_VULKAN", "HAS_OPTIX", "HAS_EMBREE"):
        assert getattr(vora, flag) is True
    assert vora.TURBID_MAX_SAMPLE_BUDGET == 4194303
    assert type(vora.TURBID_MAX_SAMPLE_BUDGET) is int


def test_reimport_returns_the_same_module(vora):
    before = sys.modules.pop("vora_gpu")
    try:
        import vora_gpu as again

        assert again is before
        assert again.__version__ == "3.0.0rc1"
    finally:
        sys.modules["vora_gpu"] = before


def test_isolated_subinterpreter_is_refused(vora):
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create(isolated=True)
    try:
        with pytest.raises(interpreters.RunFailedError, match="does not support loading in subinterpreters"):
            interpreters.run_string(interp, "import vora_gpu")
    finally:
        interpreters.destroy(interp)


def test_import_needs_no_gpu_driver(vora):
    # The module must load on machines without libcuda or an OptiX driver.
    needed = subprocess.run(["ldd", vora.__file__], capture_output=True, text=True, check=True).stdout
    assert "libcuda" not in needed
    assert "libnvoptix" not in needed


def test_library_search_path(vora):
    dynamic = subprocess.run(["readelf", "-d", vora.__file__], capture_output=True, text=True, check=True).stdout
    assert "$ORIGIN/../vora3d.libs" in dynamic


def other_interpreters():
    found = sorted(glob.glob("/root/.pyenv/versions/3.1[013]*/bin/python3.1[013]"))
    return [path for path in found if os.access(path, os.X_OK)]


def probe_import(interpreter, path, lazy):
    # Newer interpreters drop private symbols the module was linked against,
    # so with immediate binding the loader may fail before the version check
    # runs; lazy binding reaches the module's own check.
    script = textwrap.dedent(
        f"""
        import importlib.machinery, importlib.util, os, sys
        if {lazy!r}:
            sys.setdlopenflags(os.RTLD_LAZY)
        loader = importlib.machinery.ExtensionFileLoader("vora_gpu", {path!r})
        spec = importlib.util.spec_from_file_location("vora_gpu", {path!r}, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as error:
            print(error)
            sys.exit(0)
        sys.exit(1)
        """
    )
    done = child_limits.run([interpreter, "-c", script], capture_output=True, text=True, limit=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("interpreter", other_interpreters() or [None])
def test_other_interpreter_versions_are_refused(vora, interpreter):
    if interpreter is None:
        pytest.skip("no other CPython version installed")
    version = subprocess.run([interpreter, "-c", "import sys; print(sys.version)"],
                             capture_output=True, text=True, check=True).stdout.strip()
    probe_import(interpreter, vora.__file__, lazy=False)
    assert probe_import(interpreter, vora.__file__, lazy=True) == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )
