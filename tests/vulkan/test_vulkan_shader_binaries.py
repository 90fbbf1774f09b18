"""Compute programs kept as shader objects whose binaries are stored beside Mesa's shader cache: a later process
creates each from its stored binary (lavapipe then skips translating and optimising the SPIR-V, 2 to 4 processor
seconds for the largest kernels), one whose binary is damaged falls back to the SPIR-V and stores it again, and a
cache turned off or a folder that cannot be written stores nothing and still renders. lavapipe runs 2 lanes unless
the user chose a width, and a binary of one width is never given to a process of another."""
import shutil

import pytest

TRACE = """
    import numpy as np, vora_gpu
    from pathlib import Path
    from vulkan.test_vulkan_backward import lambertian_plane
    context = vora_gpu.VulkanContext()
    scene = vora_gpu.VulkanSceneManager(context, str(Path(vora_gpu.__file__).resolve().parent / "shaders"
                                                     / "trace_closest.spv"))
    lambertian_plane(scene, [0.5], [1.0], 30.0)
    hits = scene.trace_closest(np.float32([[0.2, 0.2, 10.0], [0.3, 0.4, 5.0]]), np.float32([[0, 0, -1], [0, 0, -1]]))
    report(*hits["t"], *hits["hit"])
"""


def trace(run_child, cache, **variables):
    """Hit distances and flags of two rays down onto a plane, in a child whose shader cache is the folder cache."""
    return run_child(TRACE, limit=60, MESA_SHADER_CACHE_DIR=str(cache), **variables)


def binaries(cache):
    """{file name: (bytes, modification time in ns)} of the stored binaries."""
    folder = cache / "vora_gpu_shaders"
    return {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in folder.glob("*.bin")} if folder.is_dir() else {}


ANSWER = ["10.0 5.0 True True"]


@pytest.fixture
def stored(run_child, tmp_path):
    """A cache folder after one process has created the trace program: Mesa's code and the stored binary."""
    cache = tmp_path / "warm"
    assert trace(run_child, cache) == ANSWER
    assert binaries(cache), "no binary stored"
    return cache


def damage(cache):
    for p in (cache / "vora_gpu_shaders").glob("*.bin"):
        p.write_bytes(bytes(len(p.read_bytes()) // 2))


# How the folder is left before a second process runs, and whether its binaries are then as the first stored them
# (loaded, not written again) or written again whole.
SECOND_RUNS = {
    "as stored": (lambda cache: None, "kept"),
    "damaged": (damage, "written again"),
}


@pytest.mark.parametrize("case", SECOND_RUNS.keys())
def test_a_later_process_creates_its_programs_from_the_stored_binaries(run_child, stored, tmp_path, case):
    """The second process gives the same hits; it loads a sound binary without writing it, and replaces a damaged
    one (half its length of zeros, which the driver refuses) by the one the SPIR-V gives."""
    cache = tmp_path / "second"
    shutil.copytree(stored, cache)
    prepare, outcome = SECOND_RUNS[case]
    first = binaries(cache)
    prepare(cache)
    before = binaries(cache)
    assert trace(run_child, cache) == ANSWER
    after = binaries(cache)
    assert after.keys() == first.keys()
    for name, (data, written) in after.items():
        assert data == first[name][0], name
        if outcome == "kept":
            assert written == before[name][1], name
        else:
            assert written != before[name][1], name


def test_a_cache_turned_off_or_a_folder_that_cannot_be_written_stores_nothing_and_renders(run_child, tmp_path):
    off = tmp_path / "off"
    assert trace(run_child, off, MESA_SHADER_CACHE_DISABLE="true") == ANSWER
    assert not (off / "vora_gpu_shaders").exists()
    blocked = tmp_path / "blocked"
    blocked.mkdir()
    (blocked / "vora_gpu_shaders").write_text("not a folder")
    assert trace(run_child, blocked) == ANSWER
    assert (blocked / "vora_gpu_shaders").read_text() == "not a folder"


LANES = """
    import ctypes, os
    given = {given!r}
    if given is None:
        os.environ.pop("LP_NATIVE_VECTOR_WIDTH", None)
    else:
        os.environ["LP_NATIVE_VECTOR_WIDTH"] = given
    import vora_gpu
    vora_gpu.VulkanContext()
    getenv = ctypes.CDLL(None).getenv
    getenv.restype = ctypes.c_char_p
    report(getenv(b"LP_NATIVE_VECTOR_WIDTH").decode())
"""


@pytest.mark.parametrize("given, used", [(None, "64"), ("256", "256"), ("128", "128")])
def test_lavapipe_runs_two_lanes_unless_the_user_chose_a_width(run_child, given, used):
    assert run_child(LANES.format(given=given), limit=60) == [used]


def test_binaries_of_another_lane_count_are_stored_apart(run_child, tmp_path):
    """A process of 8 lanes neither loads nor overwrites the binaries a process of 4 lanes stored, and the reverse."""
    cache = tmp_path / "lanes"
    assert trace(run_child, cache, LP_NATIVE_VECTOR_WIDTH="128") == ANSWER
    four = binaries(cache)
    assert trace(run_child, cache, LP_NATIVE_VECTOR_WIDTH="256") == ANSWER
    both = binaries(cache)
    assert {name: both[name] for name in four} == four
    eight = {name: value for name, value in both.items() if name not in four}
    assert len(eight) == len(four)
    assert trace(run_child, cache, LP_NATIVE_VECTOR_WIDTH="128") == ANSWER
    assert binaries(cache) == both


def test_the_raw_ray_query_bench_binds_its_program_as_the_renderers_do(vora, hooks, vk_scene):
    """The benches' raw ray-query hook makes its program through the same store, so it binds it the same way: rays
    down onto a plane all hit it."""
    from pathlib import Path
    import numpy as np
    from vulkan.test_vulkan_backward import lambertian_plane
    lambertian_plane(vk_scene, [0.5], [1.0], 30.0)
    rays = np.float32([[0.2, 0.2, 10.0, 0.0, 0.0, -1.0]] * 256)
    shader = Path(vora.__file__).resolve().parent / "bench" / "raw_ray_query.spv"
    assert 0.0 < hooks.vulkan_raw_ray_query_seconds(vk_scene, str(shader), rays, 2) < 10.0
