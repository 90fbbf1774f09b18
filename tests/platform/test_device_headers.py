"""The physics headers shared with GPU code compile as CUDA device code."""

import shutil
from pathlib import Path

import pytest

import child_limits

SRC = Path(__file__).resolve().parents[2] / "src"
NVCC = shutil.which("nvcc") or next(iter(sorted(Path("/usr/local").glob("cuda*/bin/nvcc"))), None)


def shared_headers():
    return sorted(path for path in SRC.rglob("*.h") if "VORA_HD" in path.read_text() and path.name != "portability.h")


@pytest.mark.skipif(NVCC is None, reason="no CUDA compiler on this machine")
def test_shared_headers_compile_for_the_device(tmp_path):
    headers = shared_headers()
    assert headers
    source = tmp_path / "device_headers.cu"
    source.write_text("".join(f'#include "{h.relative_to(SRC)}"\n' for h in headers)
                      + "__global__ void device_headers_compile() {}\n")
    done = child_limits.run([str(NVCC), "-std=c++20", "-arch=sm_80", "-I", str(SRC), "-c", str(source),
                             "-o", str(tmp_path / "device_headers.o")], capture_output=True, text=True, limit=600)
    assert done.returncode == 0, done.stderr[-4000:]
