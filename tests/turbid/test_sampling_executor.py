import numpy as np
import pytest

INSIDE, OUTSIDE = (0.1, 0.1, 0.1), (0.9, 0.9, 0.9)
UP = (0, 0, 1)


def tetra(shapes):
    v, t = shapes.tetrahedron()
    return shapes.request(v, t, shapes.component())


def table(rows, accepted=True):
    """Candidates 0, 1, ... at INSIDE, accepted with an upward normal, then the given rows."""
    return [list(INSIDE) + list(UP) + [i, 1] for i in range(rows)]


@pytest.mark.parametrize("bad,message", [
    ([*INSIDE, *UP, 7, 1], "candidate index is not sequential/in range"),
    ([*INSIDE, *UP, 2, 3], "candidate status is outside the native ABI"),
    ([np.nan, 0.1, 0.1, *UP, 2, 0], "candidate contains non-finite data"),
    ([*INSIDE, 0, 0, 1.001, 2, 1], "accepted candidate normal is not unit length"),
    ([*OUTSIDE, *UP, 2, 1], "accepted candidate is outside the closed boundary"),
    ([*INSIDE, *UP, 2, 2], "de Wit LAD transform exhausted its checked attempts"),
])
def test_untrusted_candidates(hooks, shapes, bad, message):
    rows = table(2) + [bad] + [list(INSIDE) + list(UP) + [i, 1] for i in range(3, 8)]
    with pytest.raises(RuntimeError, match=message + r"\. No fallback was performed\.$"):
        hooks.turbid_execute_scripted(tetra(shapes), 4, 0, rows, True, "scripted")


def test_candidates_after_the_budget_are_not_examined(hooks, shapes):
    rows = table(4) + [[*INSIDE, *UP, 99, 7]]
    assert hooks.turbid_execute_scripted(tetra(shapes), 4, 0, rows, True, "scripted") == (4, [16])


def test_short_chunks_and_limits(hooks, shapes):
    # an empty chunk is consumed without samples; the limit ends the search
    with pytest.raises(RuntimeError, match="^Turbid boundary acceptance was too low"):
        hooks.turbid_execute_scripted(tetra(shapes), 10, 25, table(5), True, "scripted")
    assert hooks.turbid_execute_scripted(tetra(shapes), 10, 0, table(10), True, "scripted") == (10, [40])
    assert hooks.turbid_execute_scripted(tetra(shapes), 10, 25, table(10), True, "scripted") == (10, [25])


@pytest.mark.parametrize("native,executor", [(False, "scripted"), (True, "")])
def test_identity_checked_after_sampling(hooks, shapes, native, executor):
    with pytest.raises(RuntimeError, match="^Turbid native sampling execution identity is invalid$"):
        hooks.turbid_execute_scripted(tetra(shapes), 2, 0, table(2), native, executor)


def test_point_on_a_boundary_face_is_contained(hooks, shapes):
    rows = [[0.2, 0.3, 0.0, *UP, 0, 1], [0.0, 0.0, 0.0, *UP, 1, 1]]
    assert hooks.turbid_execute_scripted(tetra(shapes), 2, 0, rows, True, "scripted")[0] == 2
