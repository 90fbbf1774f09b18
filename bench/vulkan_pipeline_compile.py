"""Processor time lavapipe spends compiling each Vulkan pipeline, cold (an empty shader cache) and warm (the same
cache again), one line per stop of the test suite's pipeline tour (tests/vulkan_pipeline_tour.py): each stop runs
in a fresh process, cold on a cache that holds only what the stops before it compiled, then warm. A stop's figure
is its whole process (start-up, scene, a tiny render); the "trace" stop's warm figure is that overhead alone.

    PYTHONPATH=build python bench/vulkan_pipeline_compile.py [STOP ...]
"""
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import vulkan_pipeline_tour as tour  # noqa: E402


def main(names):
    with tempfile.TemporaryDirectory() as cache:
        environment = dict(os.environ, MESA_SHADER_CACHE_DIR=cache)
        print(f"{'stop':<28}{'cold s':>9}{'warm s':>9}")
        for name in names or tour.STOPS:
            cold, error = tour.run_in_child(name, environment)
            if error:
                print(f"{name:<28} failed: {error.splitlines()[-1]}")
                continue
            warm, _ = tour.run_in_child(name, environment)
            print(f"{name:<28}{cold:9.1f}{warm:9.1f}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
