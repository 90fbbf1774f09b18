"""PyPI's packaged nvcc, the build's compiler on a machine without a CUDA toolkit, compiles a ray program to PTX."""

import os
import re
import sys
from pathlib import Path

import pytest

import child_limits

ROOT = Path(__file__).resolve().parents[2]
# Downloaded once per environment: the compiler and the packages it requires are about 125 MB.
WHEELS = Path(sys.prefix) / "cache" / "nvidia-cuda-nvcc"


def pip(*arguments):
    return child_limits.run([sys.executable, "-m", "pip", "-q", *arguments], capture_output=True, text=True,
                            limit=1800)


def nvcc_flags():
    """The PTX rule's nvcc options, read from the build definition."""
    text = (ROOT / "CMakeLists.txt").read_text()
    flags = re.search(r"set\(VORA_NVCC_FLAGS (.*?)\)", text, re.S).group(1).split()
    return [f.replace("${PROJECT_SOURCE_DIR}", str(ROOT)) for f in flags]


@pytest.fixture(scope="module")
def packaged_nvcc(tmp_path_factory):
    if not any(WHEELS.glob("nvidia_cuda_nvcc-*.whl")):
        fetched = pip("download", "--dest", str(WHEELS), "nvidia-cuda-nvcc")
        if fetched.returncode != 0:
            if os.environ.get("CI", "").lower() == "true":
                pytest.fail(f"CI must build PTX with the packaged nvcc: {fetched.stderr[-2000:]}")
            pytest.skip("the package index cannot be reached")
    target = tmp_path_factory.mktemp("packaged-nvcc")
    installed = pip("install", "--no-index", "--find-links", str(WHEELS), "--target", str(target), "nvidia-cuda-nvcc")
    assert installed.returncode == 0, installed.stderr[-2000:]
    # Where the build looks: site-packages/nvidia/cu*/bin.
    found = sorted(target.glob("nvidia/cu*/bin/nvcc"))
    assert found
    return found[-1]


def test_packaged_nvcc_builds_a_ray_program(packaged_nvcc, tmp_path):
    output = tmp_path / "miss.ptx"
    # Only the package's own toolkit: no CUDA directory on the search path.
    path = os.pathsep.join(p for p in os.environ.get("PATH", "").split(os.pathsep) if "cuda" not in p)
    done = child_limits.run([str(packaged_nvcc), *nvcc_flags(), str(ROOT / "ptx" / "miss.cu"), "-o", str(output)],
                            capture_output=True, text=True, limit=600, env=dict(os.environ, PATH=path))
    assert done.returncode == 0, done.stderr[-4000:]
    ptx = output.read_text()
    assert ".entry __miss__radiance(" in ptx
    assert ".entry __miss__shadow(" in ptx
