import numpy as np
import pytest

MAX_FLOAT = float(np.finfo(np.float32).max)


@pytest.mark.parametrize("sizes,expected", [
    ([], 1),
    ([7], 7),
    ([3, 0, 5], 0),
    ([0, 2**63, 4], 0),
    ([2**32, 2**32 - 1], 2**64 - 2**32),
    ([2**63, 1], 2**63),
])
def test_checked_product(hooks, sizes, expected):
    assert hooks.checked_product(sizes, "grid") == expected


@pytest.mark.parametrize("sizes", [[2**32, 2**32], [2**63, 2], [2**32, 2**32, 0]])
def test_checked_product_overflow(hooks, sizes):
    # Tested factor by factor: a later zero does not rescue an overflow.
    with pytest.raises(ValueError, match=r"^grid size overflows size_t$"):
        hooks.checked_product(sizes, "grid")


@pytest.mark.parametrize("count,ok", [(0, True), (2147483647, True), (2147483648, False), (2**64 - 1, False)])
def test_check_native_index(hooks, count, ok):
    if ok:
        hooks.check_native_index(count, "Turbid component")
    else:
        with pytest.raises(ValueError, match=r"^Turbid component exceeds native device indexing$"):
            hooks.check_native_index(count, "Turbid component")


@pytest.mark.parametrize("value,ok", [
    (MAX_FLOAT, True), (-MAX_FLOAT, True), (0.0, True), (-0.0, True), (1e-45, True),
    (float("nan"), False), (float("inf"), False), (float("-inf"), False),
])
def test_check_finite(hooks, value, ok):
    values = np.array([1.0, value, 2.0], dtype=np.float32)
    if ok:
        hooks.check_finite(values, "apar")
        hooks.check_finite_value(value, "apar")
    else:
        with pytest.raises(ValueError, match=r"^apar contains a non-finite value$"):
            hooks.check_finite(values, "apar")
        with pytest.raises(ValueError, match=r"^apar contains a non-finite value$"):
            hooks.check_finite_value(value, "apar")


def test_check_finite_of_nothing_reads_nothing(hooks):
    hooks.check_finite(np.zeros(0, dtype=np.float32), "apar")


# (null pointer, count, expected, request check passes, turbid check passes)
BUFFER_CASES = [
    (False, 3, 3, True, True),
    (False, 0, 0, True, True),
    (True, 0, 0, False, True),
    (True, 2, 2, False, False),
    (False, 2, 3, False, False),
    (False, 4, 3, False, False),
]


@pytest.mark.parametrize("null,count,expected,request_ok,turbid_ok", BUFFER_CASES)
def test_check_buffer_length(hooks, null, count, expected, request_ok, turbid_ok):
    for check, ok in ((hooks.check_buffer_length, request_ok), (hooks.check_turbid_buffer_length, turbid_ok)):
        if ok:
            check(null, count, expected, "apar")
        else:
            with pytest.raises(ValueError, match=r"^apar buffer length mismatch$"):
                check(null, count, expected, "apar")


def test_physiology_element_span(hooks):
    assert hooks.physiology_element_span(np.arange(4, dtype=np.float32)) == (True, 4)
    assert hooks.physiology_element_span(np.zeros(0, dtype=np.float32)) == (True, 0)
    assert hooks.physiology_element_span([1, 2, 3]) == (True, 3)
    with pytest.raises(ValueError, match=r"^physiology element inputs must be rank one$"):
        hooks.physiology_element_span(np.zeros((2, 2), dtype=np.float32))
