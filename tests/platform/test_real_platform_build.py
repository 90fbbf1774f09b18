"""The real-platform configuration compiles the process kernels with nvcc and links them.

The default build compiles every kernel with the same nvcc rule into build/cuda_check; this
configures a real-platform tree (no driver or OptiX SDK is needed to configure) and checks that
it builds the same objects with the same command and archives them into the module's library.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import child_limits

ROOT = Path(__file__).resolve().parents[2]
KERNELS = sorted(path.stem for path in (ROOT / "src" / "cuda").glob("*.cu"))


def configured_nvcc(tree):
    """The nvcc the tree was configured with; the same compiler must build the real tree."""
    cache = tree / "CMakeCache.txt"
    found = re.search(r"^VORA_NVCC:FILEPATH=(.+)$", cache.read_text(), re.M) if cache.is_file() else None
    return found.group(1) if found and not found.group(1).endswith("-NOTFOUND") else None


def run(*args, cwd=None):
    done = child_limits.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True, limit=600)
    assert done.returncode == 0, (done.stdout + done.stderr)[-4000:]
    return done.stdout


@pytest.fixture(scope="module")
def default_tree(vora):
    tree = Path(vora.__file__).resolve().parent
    if not (tree / "build.ninja").is_file() or configured_nvcc(tree) is None:
        if os.environ.get("CI") == "true":
            pytest.fail("CI must build the module in a Ninja tree with nvcc")
        pytest.skip("not a Ninja build tree with nvcc")
    return tree


@pytest.fixture(scope="module")
def real_tree(default_tree, tmp_path_factory):
    import pybind11
    tree = tmp_path_factory.mktemp("real_platform")
    run("cmake", "-S", ROOT, "-B", tree, "-G", "Ninja", "-DVORA_REAL_GPU_PLATFORM=ON",
        f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
        f"-DVORA_NVCC={configured_nvcc(default_tree)}")
    return tree


def commands(tree):
    return run("ninja", "-C", tree, "-t", "commands").splitlines()


def nvcc_command(lines, kernel):
    found = [line for line in lines if re.search(rf"/nvcc -c .*/src/cuda/{kernel}\.cu ", line)]
    assert len(found) == 1, f"{kernel}.cu: {found}"
    return found[0]


def defined_symbols(path):
    out = run("nm", "-C", "--defined-only", path)
    return {line.split(" ", 2)[2] for line in out.splitlines() if line.split(" ")[1:2] == ["T"]}


def test_real_platform_links_the_nvcc_objects_built_by_the_checked_rule(default_tree, real_tree):
    real, default = commands(real_tree), commands(default_tree)
    archive = next(line for line in real if " qc libvora_core.a " in line)
    for kernel in KERNELS:
        command = nvcc_command(real, kernel)
        assert command.endswith(f"-o {real_tree}/cuda_objects/{kernel}.o")
        assert f" cuda_objects/{kernel}.o " in archive
        assert f"/src/cuda/{kernel}.cu.o" not in archive
        # The check in the default build runs the very same compile.
        checked = nvcc_command(default, kernel)
        assert checked.replace(str(default_tree), "TREE").replace("cuda_check", "OBJ") == \
            command.replace(str(real_tree), "TREE").replace("cuda_objects", "OBJ")
    assert not any(re.search(r"/src/cuda/\w+\.cu\.o\b", line) for line in real if "nvcc" not in line)


@pytest.mark.parametrize("kernel", KERNELS)
def test_checked_objects_define_every_entry_the_module_links(default_tree, kernel):
    checked = default_tree / "cuda_check" / f"{kernel}.o"
    assert ".nv_fatbin" in run("readelf", "-S", checked)
    host_twin = default_tree / "CMakeFiles" / "vora_core.dir" / "src" / "cuda" / f"{kernel}.cu.o"
    wanted = {s for s in defined_symbols(host_twin) if s.startswith("vora::")}
    assert wanted
    assert wanted <= defined_symbols(checked)


def test_real_platform_tree_compiles_a_kernel_object(real_tree):
    kernel = min(KERNELS, key=lambda k: (ROOT / "src" / "cuda" / f"{k}.cu").stat().st_size)
    run("ninja", "-C", real_tree, f"cuda_objects/{kernel}.o")
    assert ".nv_fatbin" in run("readelf", "-S", real_tree / "cuda_objects" / f"{kernel}.o")


def test_kernel_objects_need_only_the_cuda_runtime_and_the_core_library(default_tree, real_tree, tmp_path):
    # No device-link step: linked with the runtime the module links, what remains undefined is host code
    # of the core library.
    module_link = next(line for line in commands(real_tree) if " -shared " in line and "vora_gpu" in line)
    cudart = re.search(r"(\S*libcudart\S*)", module_link).group(1)
    objects = sorted((default_tree / "cuda_check").glob("*.o"))
    assert [o.stem for o in objects] == KERNELS
    done = subprocess.run(["c++", "-shared", "-o", str(tmp_path / "kernels.so"),
                           *map(str, objects), cudart, "-Wl,--no-undefined"], capture_output=True, text=True)
    missing = set(re.findall(r"undefined reference to `([^']+)'", done.stderr))
    assert done.returncode == 0 or missing, done.stderr[-4000:]
    assert missing <= defined_symbols(default_tree / "libvora_core.a")
