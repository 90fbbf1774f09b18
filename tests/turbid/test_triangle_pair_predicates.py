import pytest

A = [[0, 0, 0], [1, 0, 0], [0, 1, 0]]
# Shares edge (0,0,0)-(1,0,0) with A and folds up out of A's plane.
FOLD = [[0, 0, 0], [1, 0, 0], [0, -1, 1]]
# Coplanar, across the shared edge from A.
BESIDE = [[0, 0, 0], [1, 0, 0], [0, -1, 0]]
# Coplanar, folded onto A: its third corner lies inside A.
FOLDED_ONTO = [[0, 0, 0], [1, 0, 0], [0.25, 0.25, 0]]
EDGE = [[0, 0, 0], [1, 0, 0]]


@pytest.mark.parametrize("b,shared,expected", [
    (FOLD, EDGE, False),                                   # shared edge only
    (FOLD, [], True),                                      # the edge itself is contact
    (BESIDE, EDGE, False),
    (FOLDED_ONTO, EDGE, True),
    ([[0, 0, 0], [-1, 0, 0.5], [0, -1, 0.5]], [[0, 0, 0]], False),       # common corner only
    ([[0, 0, 0], [0.5, 0.2, -1], [0.2, 0.5, 1]], [[0, 0, 0]], True),     # an edge pierces A away from the corner
    # a hit on the shared edge's line beyond its end is reported
    (FOLD, [[0, 0, 0], [0.5, 0, 0]], True),
])
def test_exceeds_shared_simplex(hooks, b, shared, expected):
    assert hooks.turbid_exceeds_shared_simplex(A, b, shared) is expected


@pytest.mark.parametrize("b,expected", [
    ([[0, 0, 1e-3], [1, 0, 1e-3], [0, 1, 1e-3]], False),      # parallel planes farther apart than tolerance
    ([[5, 5, 5], [6, 5, 5], [5, 6, 5]], False),               # apart along every axis
    ([[0.5, 0, 0], [1, -1, 0], [1.5, 0.5, 0]], True),         # corner on the interior of an edge, coplanar
    ([[0.2, 0.2, -1], [0.2, 0.2, 1], [2, 2, 0]], True),       # crossing planes
    ([[2, 0, -1], [2, 0, 1], [3, 1, 0]], False),
])
def test_triangles_intersect(hooks, b, expected):
    assert hooks.turbid_triangles_intersect(A, b) is expected
