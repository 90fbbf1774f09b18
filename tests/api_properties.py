"""Hypothesis strategies and outcome checks of the public API property tests,
shared by the CPU, Vulkan and OptiX backends."""
import math
import re

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

# Derandomized, so every CI run tries the same examples; no example database.
BOUNDED = settings(max_examples=25, deadline=None, derandomize=True, database=None,
                   suppress_health_check=list(HealthCheck))

INT32_EXTREMES = [-2**31, -2**31 + 1, -1, 0, 1, 2, 3, 2**31 - 2, 2**31 - 1]
NO_NORMALS = np.zeros((0, 3), np.float32)

finite = st.floats(-4.0, 4.0, allow_nan=False, width=32)
unit_interval = st.floats(0.0, 1.0, width=32)
any_float = st.floats(width=32) | st.sampled_from([0.0, -0.0, 1e30, -1e30, 3e38, float("inf"), float("nan")])


def well_formed(value, finite_input=True):
    """Walks a result: arrays are numeric, and finite whenever the input was."""
    if isinstance(value, dict):
        for item in value.values():
            well_formed(item, finite_input)
    elif isinstance(value, (list, tuple)):
        for item in value:
            well_formed(item, finite_input)
    elif isinstance(value, np.ndarray):
        if finite_input and value.dtype.kind == "f":
            assert np.isfinite(value).all()
    elif isinstance(value, float) and finite_input:
        assert math.isfinite(value)


def outcome(call, finite_input=True):
    """Runs call; a Python exception is an acceptable answer, a result must be well formed."""
    try:
        result = call()
    except (ValueError, TypeError, IndexError, RuntimeError, MemoryError, OverflowError) as error:
        assert str(error) or isinstance(error, MemoryError)
        return None
    well_formed(result, finite_input)
    return result


@st.composite
def transforms(draw, finite_only):
    linear = np.array(draw(st.lists(finite, min_size=9, max_size=9)), np.float64).reshape(3, 3)
    kind = draw(st.sampled_from(["random", "identity", "mirror", "singular", "extreme"]))
    if kind == "identity":
        linear = np.eye(3)
    elif kind == "mirror":
        linear = np.diag(draw(st.lists(st.sampled_from([-1.0, 1.0]), min_size=3, max_size=3)))
    elif kind == "singular":
        linear[2] = 0.0
    m = np.zeros((3, 4), np.float32)
    m[:, :3] = linear
    m[:, 3] = draw(st.lists(finite, min_size=3, max_size=3))
    if kind == "extreme" and not finite_only:
        m.flat[draw(st.integers(0, 11))] = draw(any_float)
    return m.reshape(12)


@st.composite
def scenes(draw, new_scene, finite_only=True):
    """A small scene of new_scene(): random triangles, instances, materials, bands, sun, sky, sensor and tiling."""
    scene = new_scene()
    bands = draw(st.integers(1, 3))
    scene.set_num_bands(bands)
    params = np.float32(draw(st.lists(unit_interval, min_size=6 * bands, max_size=6 * bands)))
    scene.upload_spectral_params(params)
    materials = draw(st.integers(1, 3))
    for _ in range(materials):
        kind = draw(st.sampled_from([0, 13]))
        scene.add_material(kind, draw(st.integers(0, 2)) * bands, [0.3, 0.2] if kind == 13 else [])
    for _ in range(draw(st.integers(1, 3))):
        n = draw(st.integers(3, 6))
        vertices = np.float32(draw(st.lists(finite, min_size=3 * n, max_size=3 * n))).reshape(n, 3)
        normals = NO_NORMALS
        if draw(st.booleans()):
            normals = np.float32(draw(st.lists(finite, min_size=3 * n, max_size=3 * n))).reshape(n, 3)
        triangles = np.int32(draw(st.lists(st.integers(0, n - 1), min_size=3, max_size=9)))
        triangles = triangles[: len(triangles) // 3 * 3].reshape(-1, 3)
        mesh = scene.add_mesh(vertices, normals, triangles, draw(st.integers(0, materials - 1)))
        for _ in range(draw(st.integers(1, 2))):
            outcome(lambda: scene.add_instance_xform(mesh, draw(transforms(finite_only))))
    sun = np.float32(draw(st.lists(finite, min_size=3, max_size=3)))
    outcome(lambda: scene.set_emitter(0, sun, 3 * bands))
    if draw(st.booleans()):
        scene.set_sky(4 * bands)
    size = draw(st.sampled_from([0.0, 1.0, 5.0]))
    camera = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5, 0, 0, 0, 1])
    scene.set_sensor(draw(st.sampled_from([0, 1])), draw(st.integers(0, 6)), draw(st.integers(0, 6)),
                     max(size, 1.0), max(size, 1.0), camera)
    if size > 0:
        scene.set_repetitive(draw(st.integers(0, 3)), size, size)
    scene.set_measurement_plane(draw(finite))
    scene.build()
    return scene, bands


CAMERA = np.float32([1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 5, 0, 0, 0, 1])


def lit_triangle(scene):
    """Builds a one-band grey triangle of side 4 at z = 0 under a nadir sun, an
    orthographic camera over it and a measurement plane at 1 in scene."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.5, 1.0]))
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(np.float32([[0, 0, 0], [4, 0, 0], [0, 4, 0]]), NO_NORMALS,
                                      np.int32([[0, 1, 2]])), 0.0, 0.0, 0.0)
    scene.set_emitter(0, np.float32([0, 0, 1]), 1)
    scene.set_sensor(0, 2, 2, 4.0, 4.0, CAMERA)
    scene.set_measurement_plane(1.0)
    scene.build()
    return scene


def check_random_scenes(new_scene, renders):
    """Random small scenes of new_scene(), each rendered by up to three of renders(scene, bands)."""
    @BOUNDED
    @given(st.data())
    def check(data):
        scene, bands = data.draw(scenes(new_scene, finite_only=True))
        table = renders(scene, bands)
        for name in data.draw(st.lists(st.sampled_from(sorted(table)), min_size=1, max_size=3, unique=True)):
            outcome(table[name])

    check()


def check_extreme_transforms(new_scene, renders):
    """Scenes whose transforms hold infinities, NaN, huge or singular values, refitted and rendered."""
    @BOUNDED
    @given(st.data())
    def check(data):
        scene, bands = data.draw(scenes(new_scene, finite_only=False))
        extra = data.draw(transforms(False))
        outcome(lambda: scene.update_instance_transform(0, extra), False)
        outcome(lambda: scene.refit_ias(), False)
        table = renders(scene, bands)
        for name in data.draw(st.lists(st.sampled_from(sorted(table)), min_size=1, max_size=2, unique=True)):
            outcome(table[name], False)

    check()


def check_extreme_counts(calls, reset):
    """Each call(n, k) with n an int32 extreme and k a small count; reset() after each."""
    @BOUNDED
    @given(st.sampled_from(range(len(calls))), st.sampled_from(INT32_EXTREMES),
           st.sampled_from([-2**31, -1, 0, 1, 2]))
    def check(index, n, k):
        outcome(lambda: calls[index](n, k))
        reset()

    check()


GEOMETRY_STEPS = ["move", "add_instance", "add_mesh", "refit_ias", "build_reuse_gas", "build"]


def check_geometry_changes(new_scene, renders, untraced=()):
    """Random small scenes changed after their build by moves, additions, refits, reuses and builds: is_built()
    tells whether the built structures hold the scene as described; a render of a scene whose structures do not
    is refused, and a refusal for the changed geometry names refit_ias() after moves alone, build() after
    additions. Renders named in untraced read the description only."""
    @BOUNDED
    @given(st.data())
    def check(data):
        scene, bands = data.draw(scenes(new_scene, finite_only=True))
        added = moved = False
        for step in data.draw(st.lists(st.sampled_from(GEOMETRY_STEPS), min_size=1, max_size=4)):
            if step == "move" and scene.num_instances() > 0:
                instance = data.draw(st.integers(0, scene.num_instances() - 1))
                try:
                    scene.update_instance_transform(instance, data.draw(transforms(True)))
                    moved = True
                except ValueError as error:  # a singular placement moves nothing
                    assert f"must be invertible, not singular (instance {instance})" in str(error)
            elif step == "add_instance":
                try:
                    scene.add_instance_xform(0, data.draw(transforms(True)))
                    added = True
                except ValueError as error:  # a singular placement adds nothing
                    assert "must be invertible, not singular" in str(error)
            elif step == "add_mesh":
                scene.add_mesh(np.float32([[0, 0, 1], [1, 0, 1], [0, 1, 1]]), NO_NORMALS, np.int32([[0, 1, 2]]), 0)
                added = True
            elif step == "build_reuse_gas" and added:
                with pytest.raises(RuntimeError, match="^cannot reuse the built geometry: meshes or instances were "
                                                       "added after the last build"):
                    scene.build_reuse_gas()
            elif step != "move":
                getattr(scene, step)()
                added = moved = False
        assert scene.is_built() == (not added and not moved)
        needed = "build()" if added else "refit_ias()"
        table = renders(scene, bands)
        for name in data.draw(st.lists(st.sampled_from(sorted(table)), min_size=1, max_size=2, unique=True)):
            if scene.is_built() or name in untraced:
                outcome(table[name])
                continue
            with pytest.raises((ValueError, TypeError, IndexError, RuntimeError, OverflowError)) as refusal:
                table[name]()
            if str(refusal.value).startswith("cannot trace the built geometry"):
                assert str(refusal.value).endswith(f"Call {needed} first.")

    check()

MUTATIONS = [
    lambda s: s.set_num_bands(1),
    lambda s: s.add_instance(0, 0, 0, 1),
    lambda s: s.set_sensor(0, 64, 64, 4.0, 4.0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 5, 0, 0, 0, 1])),
    lambda s: s.build(),
    lambda s: s.upload_spectral_params(np.float32([0.1])),
    lambda s: s.update_instance_transform(0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1])),
    lambda s: s.clear_for_reuse(),
]


def check_callbacks_that_change_the_scene(new_scene, renders, names):
    """A progress callback of each named render of renders(scene, bands, progress)
    that changes the scene is refused, whether it lets the refusal through or
    swallows it."""
    @BOUNDED
    @given(st.data())
    def check(data):
        scene, bands = data.draw(scenes(new_scene, finite_only=True))
        mutation = data.draw(st.sampled_from(MUTATIONS))
        swallow = data.draw(st.booleans())

        def progress(*_):
            if swallow:
                with pytest.raises(RuntimeError, match="while a render of it is running"):
                    mutation(scene)
            else:
                mutation(scene)

        outcome(renders(scene, bands, progress)[data.draw(st.sampled_from(names))])

    check()


# Values of another type than a request value: for an array, a number or a bool, a string, a dict and their kin;
# for a dict, what dict() refuses; for a list of dicts, what is no sequence of mappings.
NOT_A_NUMBER = [None, "text", {"a": 1}, object(), ["a", "b"]]
WRONG_TYPES = {
    "array": NOT_A_NUMBER,
    "number": NOT_A_NUMBER + [np.ones((2, 2))],
    "bool": ["text", {"a": 1}, object(), np.ones((2, 2))],  # None reads as False
    "str": [None, 5, {"a": 1}, object()],
    "dict": [None, "text", 5, object(), ["a", "b"]],
    "dicts": [None, {"a": 1}, 5, object(), "text"],
}


def value_kind(value):
    if isinstance(value, (bool, np.bool_)):
        return "bool"
    if isinstance(value, str):
        return "str"
    if isinstance(value, dict):
        return "dict"
    if isinstance(value, (list, tuple)) and value and isinstance(value[0], dict):
        return "dicts"
    if isinstance(value, (list, tuple, np.ndarray)):
        return "array"
    return "number"


def keyed_paths(request, skip=()):
    """(path, key, kind) of every value of a request: its keys, the keys of its dicts (but those in skip) and of
    the first dict of each list of dicts; path indexes the value in the request."""
    for key, value in request.items():
        kind = value_kind(value)
        yield (key,), key, kind
        if key in skip:
            continue
        if kind == "dict":
            for path, inner, inner_kind in keyed_paths(value, skip):
                yield (key, *path), inner, inner_kind
        elif kind == "dicts":
            for path, inner, inner_kind in keyed_paths(value[0], skip):
                yield (key, 0, *path), inner, inner_kind


def with_value(request, path, value):
    """A copy of request, its dicts and lists along path copied, with value at path."""
    copy = dict(request) if isinstance(request, dict) else list(request)
    copy[path[0]] = value if len(path) == 1 else with_value(request[path[0]], path[1:], value)
    return copy


def names_key(message, key):
    """The message names key as the request messages do: "key: ...", "key must ...", "branch.key must ...",
    "owner key must ...", "key buffer length mismatch", or a KeyError's 'key'."""
    return message == repr(key) or re.search(rf"(^|[ .]){re.escape(key)}(:| must| buffer| and| contains)",
                                             message) is not None


def unnamed_refusals(call, request, skip=()):
    """Every request value swapped for each value of another type: the cases that are accepted or whose
    refusal does not name the key, as (path, value, outcome)."""
    found = []
    for path, key, kind in keyed_paths(request, skip):
        for value in WRONG_TYPES[kind]:
            try:
                call(with_value(request, path, value))
                outcome = "accepted"
            except (ValueError, TypeError, RuntimeError, KeyError, IndexError) as error:
                outcome = f"{type(error).__name__}: {error}"
                if names_key(str(error), key):
                    continue
            found.append((path, repr(value), outcome))
    return found
