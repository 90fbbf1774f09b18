import subprocess
import sys

import numpy as np
import pytest

UINT64_MAX = 2**64 - 1
EXHAUSTED = "TurbidDomain identifier space is permanently exhausted"


@pytest.mark.parametrize("value,ok", [(1, True), (UINT64_MAX, True), (0, False)])
def test_check_non_zero(hooks, value, ok):
    if ok:
        hooks.check_non_zero(value, "workflow revision")
    else:
        with pytest.raises(ValueError, match=r"^workflow revision must be non-zero$"):
            hooks.check_non_zero(value, "workflow revision")


@pytest.mark.parametrize("offsets,expected,total,phrase", [
    ([0, 0, 3, 3], 4, 3, None),
    ([0, 3], 2, 3, None),
    (None, 0, 0, None),
    ([0, 2, 1, 3], 4, 3, " offsets are non-monotonic or out of range"),
    ([0, 5, 2, 3], 4, 3, " offsets are non-monotonic or out of range"),
    ([1, 3], 2, 3, " offsets must span the referenced buffer"),
    ([0, 2], 2, 3, " offsets must span the referenced buffer"),
    ([0, 1, 3], 4, 3, " buffer length mismatch"),
    (None, 2, 3, " buffer length mismatch"),
])
def test_check_span_offsets(hooks, offsets, expected, total, phrase):
    array = None if offsets is None else np.array(offsets, dtype=np.uint64)
    count = expected if offsets is None else len(offsets)
    if phrase is None:
        hooks.check_span_offsets(array, count, expected, total, "component offsets")
    else:
        with pytest.raises(ValueError, match="^component offsets" + phrase + "$"):
            hooks.check_span_offsets(array, count, expected, total, "component offsets")


def test_allocation_runs_out_for_good(hooks):
    outcomes, counter = hooks.allocate_from(UINT64_MAX - 1, 3)
    assert outcomes == [UINT64_MAX - 1, EXHAUSTED, EXHAUSTED]
    assert counter == UINT64_MAX
    assert hooks.allocate_from(0, 1) == ([EXHAUSTED], 0)
    assert hooks.allocate_from(5, 3) == ([5, 6, 7], 8)


def test_concurrent_allocation_is_unique(hooks):
    ids = hooks.allocate_concurrently(8, 2000)
    assert sorted(ids) == list(range(1, 16001))


def test_process_counters_start_at_one_and_are_independent():
    # A fresh process, so no other test has drawn identifiers.
    script = "import _vora_testing as h; print(h.allocate_process_identifiers(2))"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[(1, 1, 1), (2, 2, 2)]"


@pytest.mark.parametrize("current,candidate,expected", [
    (5, 3, 6), (5, 9, 9), (5, 6, 6), (0, 0, 1), (UINT64_MAX - 1, 0, UINT64_MAX),
])
def test_bump_turbid_revision(hooks, current, candidate, expected):
    assert hooks.bump_turbid_revision(current, candidate) == expected


@pytest.mark.parametrize("candidate", [0, UINT64_MAX])
def test_bump_turbid_revision_overflow(hooks, candidate):
    with pytest.raises(OverflowError, match="^TurbidDomain revision overflow$"):
        hooks.bump_turbid_revision(UINT64_MAX, candidate)


def fnv1a64(data, start):
    h = start
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) % 2**64
    return h


@pytest.mark.parametrize("start", [0x14650FB0739D0383, 0x249B979267E08809, 0x7696F6C495FB38D6, 0x7426721307E64874])
def test_fnv1a64(hooks, start):
    assert hooks.fnv1a64(b"", start) == start
    assert hooks.fnv1a64(b"a", 0xCBF29CE484222325) == 0xAF63DC4C8601EC8C  # published FNV-1a test vector
    data = bytes(range(256)) * 3
    assert hooks.fnv1a64(data, start) == fnv1a64(data, start)


def test_fnv1a64_member_bytes_are_little_endian(hooks):
    start = 0x14650FB0739D0383
    members = (0x0102030405060708, 0xA0B0C0D0, -2, 1.5, -0.25, 7)
    data = b"".join([
        np.uint64(members[0]).tobytes(), np.uint32(members[1]).tobytes(), np.int32(members[2]).tobytes(),
        np.float32(members[3]).tobytes(), np.float64(members[4]).tobytes(), bytes([members[5]]),
    ])
    assert hooks.fnv1a64_members(start, *members) == fnv1a64(data, start)
