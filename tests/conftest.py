import importlib
import os
import sys
import textwrap
import time
from pathlib import Path

import pytest

import child_limits

# Shared outcome checks report their operands like the test modules' asserts.
pytest.register_assert_rewrite("rpv_scenes", "periodic_tiles")


@pytest.fixture(scope="session")
def vora():
    return importlib.import_module("vora_gpu")


@pytest.fixture(scope="session")
def ptx_dir(vora):
    """Directory of the PTX files nvcc compiled from ptx/ in this build."""
    path = Path(vora.__file__).resolve().parent / "ptx"
    if not (path / "raygen_backward.ptx").is_file():
        if os.environ.get("CI") == "true":
            pytest.fail(f"no PTX files in {path}: nvcc must compile ptx/ in CI")
        pytest.skip("nvcc did not compile the ray programs on this machine")
    return path


@pytest.fixture(scope="session")
def hooks():
    return importlib.import_module("_vora_testing")


@pytest.fixture
def run_child(request):
    """Runs code in a child interpreter with this one's import path and the test
    folder's modules, so that a crash fails the test instead of ending the run;
    returns what the code passed to report(...), one line per call."""
    path = os.pathsep.join([str(request.path.parent), *sys.path])

    def run(code, debug_malloc=False, limit=300, **variables):
        """debug_malloc: with Python's debug allocator (over malloc when this interpreter uses malloc, as
        under the sanitizers); limit: the child's time limit in idle-machine seconds (child_limits); variables:
        environment variables of the child."""
        script = "def report(*values):\n    print('@', *values, flush=True)\n" + textwrap.dedent(code)
        env = dict(os.environ, PYTHONPATH=path, **variables)
        if debug_malloc:
            env["PYTHONMALLOC"] = "malloc_debug" if os.environ.get("PYTHONMALLOC") == "malloc" else "debug"
        done = child_limits.run([sys.executable, "-c", script], capture_output=True, text=True, limit=limit, env=env)
        assert done.returncode == 0, f"the child ended with {done.returncode}: {done.stderr[-2000:]}"
        return [line[2:] for line in done.stdout.splitlines() if line.startswith("@ ")]
    return run


@pytest.fixture(scope="session")
def untiled():
    """Scenes without a periodic tile and their closed forms (tests/cpu/untiled_scenes.py)."""
    import importlib.util
    import pathlib
    path = pathlib.Path(__file__).parent / "cpu" / "untiled_scenes.py"
    spec = importlib.util.spec_from_file_location("untiled_scenes", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def peak_memory_growth():
    """Growth (KiB) of this process's peak resident memory while run() runs."""
    def status(key):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(key))

    def measure(run):
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak becomes the current size
        before = status("VmRSS:")
        run()
        return status("VmHWM:") - before

    return measure


@pytest.hookimpl(tryfirst=True)
def pytest_sessionstart(session):
    """Before any test (and before the xdist workers start): every Vulkan pipeline the tests use is compiled once
    into the shader cache, several at once, so that the workers find them compiled."""
    if hasattr(session.config, "workerinput"):
        return
    import vulkan_pipeline_tour
    start = time.monotonic()
    stops = vulkan_pipeline_tour.warm()
    failed = {name: error for name, (_, error) in stops.items() if error}
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        longest = max(stops, key=lambda name: stops[name][0])
        reporter.write_line(f"Vulkan pipelines compiled or found cached: {len(stops)} tour stops in "
                            f"{time.monotonic() - start:.1f} s (longest: {longest}, {stops[longest][0]:.1f} s)")
        for name, error in failed.items():
            reporter.write_line(f"tour stop {name!r} failed (its tests will show why): {error.splitlines()[-1]}")
