import math

import numpy as np
import pytest

UNIT_BOUNDS = [0, 0, 0, 1, 1, 1]
CHANNELS = {"source": "temperature", "direct": "apar", "diffuse": "gs"}
BIG = 1 << 40


@pytest.fixture
def field(hooks):
    """An orientation field over caller samples; p_sun None keeps values on a 'device'."""
    def build(positions, normals=None, weights=None, offsets=None, bounds=UNIT_BOUNDS, cap=1, budget=BIG,
              p_sun="half", sunlit=None, shaded=None, channels=CHANNELS):
        positions = np.asarray(positions, np.float32).reshape(-1, 3)
        n = len(positions)
        normals = np.tile([0, 0, 1], (n, 1)) if normals is None else normals
        weights = np.ones(n) if weights is None else weights
        offsets = [0, n] if offsets is None else offsets
        p_sun = np.full(n, 0.5) if isinstance(p_sun, str) else p_sun
        return hooks.TurbidFieldFixture(positions, np.asarray(normals, np.float32).reshape(-1, 3), weights, offsets,
                                        np.asarray(bounds, np.float32), cap, budget, p_sun, sunlit or {},
                                        shaded or {}, channels)
    return build


@pytest.mark.parametrize("cells,owners,expected", [
    (1, 1, 1640),
    (0, 0, 8),
    (3, 2, 3 * 1576 + 2 * 56 + 8),
    (11704786848800476, 0, 11704786848800476 * 1576 + 8),
])
def test_resident_bytes(hooks, cells, owners, expected):
    assert hooks.turbid_field_resident_bytes(cells, owners) == expected


@pytest.mark.parametrize("cells,owners,message", [
    (11704786848800477, 0, "^Turbid field cell byte overflow$"),
    (0, 768614336404564651, "^Turbid field owner byte overflow$"),
    (11704786848800476, 60, "^Turbid field resident byte overflow$"),
])
def test_resident_bytes_overflow(hooks, cells, owners, message):
    with pytest.raises(OverflowError, match=message):
        hooks.turbid_field_resident_bytes(cells, owners)


@pytest.mark.parametrize("normal,expected", [
    ((0, 0, 1), 0),
    ((0, 0, -1), 0),
    ((0, 1, 0), 26),            # n.z = 0: theta bin 3, phi bin 2
    ((1, 0, -1), 20),           # flipped to (-1, 0, 1): theta bin 2, phi bin 4
    ((0.6, 0, -0.8), 12),
    ((-0.6, 0, 0.8), 12),
    ((1, -1e-3, 0), 31),        # phi just below 2 pi
])
def test_orientation_bins(hooks, normal, expected):
    assert hooks.turbid_field_orientation_bin(list(normal)) == expected


@pytest.mark.parametrize("normal", [(0, 0, 0), (float("nan"), 0, 1), (0, 0, -0.0)])
def test_orientation_bin_rejects_zero_normal(hooks, normal):
    with pytest.raises(ValueError, match="^Turbid field lookup normal is zero$"):
        hooks.turbid_field_orientation_bin(list(normal))


def test_budget_holds_exactly_the_root_of_one_owner(field):
    positions = [[0.2, 0.2, 0.2], [0.8, 0.8, 0.8]]
    with pytest.raises(ValueError, match="^Turbid field memory budget cannot hold mandatory roots$"):
        field(positions, weights=[0.25, 0.5], cap=2, budget=1639)
    cells = field(positions, weights=[0.25, 0.5], cap=2, budget=1640).cells()
    assert cells["resident_bytes"] == cells["minimum_resident_bytes"] == 1576 + 56 + 8
    # The root's weight sums hold the owner's whole leaf area.
    assert sum(cells["weight_sum"][0]) == pytest.approx(0.75)
    assert cells["leaf"] == [1] and cells["morton_code"] == [0] and cells["parent_index"] == [0xFFFFFFFF]


def test_cap_reached_keeps_a_leaf_and_one_more_splits(field):
    positions = [[0.1, 0.1, 0.1], [0.9, 0.1, 0.1], [0.1, 0.9, 0.9]]
    assert field(positions, cap=3).cells()["depth"] == [0]
    cells = field(positions, cap=2).cells()
    assert cells["depth"] == [0, 1, 1, 1]
    assert cells["leaf"] == [0, 1, 1, 1]
    # Children in octant order, depth-first, each with the root as parent.
    assert cells["path"] == [0, 0, 1, 6]
    assert cells["morton_code"] == [0, (0 << 33) | 1, (1 << 33) | 1, (6 << 33) | 1]
    assert cells["parent_index"] == [0xFFFFFFFF, 0, 0, 0]
    assert cells["max_leaf_samples"] == 1


def test_corners_follow_octants_seven_and_zero_to_the_bottom(field):
    positions = [[1, 1, 1], [0.999, 0.999, 0.999], [0, 0, 0], [2e-3, 2e-3, 2e-3]]
    cells = field(positions, cap=1).cells()
    paths = set(zip(cells["depth"], cells["path"]))
    assert max(cells["depth"]) == 10
    for d in range(1, 11):
        assert (d, int("7" * d, 8)) in paths
    for d in range(1, 10):
        assert (d, 0) in paths


def test_coincident_samples_above_the_cap_fail_at_depth_ten(field):
    with pytest.raises(ValueError, match="^Turbid field depth cannot satisfy its leaf sample cap$"):
        field([[0.3, 0.3, 0.3]] * 3, cap=2)


def test_neighbours_one_grid_step_apart_separate_at_depth_ten(field):
    positions = [[0.5 + i / 1024, 0.5, 0.5] for i in range(8)]
    cells = field(positions, cap=1).cells()
    assert max(cells["depth"]) == 10
    assert [c for c, d in zip(cells["sample_count"], cells["depth"]) if d == 0] == [8]


@pytest.mark.parametrize("budget_cells,message", [
    # The roots fit, but the first owner's split takes the room of the second root.
    (3, "^Turbid field memory budget cannot hold the next cell$"),
    # Two roots and one child fit; the split needs two children at once.
    (2, "^Turbid field memory budget cannot satisfy leaf sample cap$"),
])
def test_budget_failures(field, hooks, budget_cells, message):
    positions = [[0.1, 0.1, 0.1], [0.9, 0.9, 0.9], [0.5, 0.5, 0.5]]
    budget = hooks.turbid_field_resident_bytes(budget_cells, 2)
    with pytest.raises(ValueError, match=message):
        field(positions, offsets=[0, 2, 3], cap=1, budget=budget)


def test_bin_sums_mix_the_branches_by_sunlit_probability(field):
    normals = [[0, 0, 1], [0, 1, 0], [0, 0, -1]]
    p = np.array([0.25, 1.0, 0.0], np.float32)
    ts, th = np.array([300, 310, 320]), np.array([280, 290, 295])
    apar_s, apar_h = np.array([10, 20, 30]), np.array([1, 2, 3])
    cells = field([[0.5, 0.5, 0.5]] * 3, normals=normals, weights=[2.0, 1.0, 0.5], cap=3, p_sun=p,
                  sunlit={"temperature": ts, "apar": apar_s}, shaded={"temperature": th, "apar": apar_h}).cells()
    w0 = cells["weight_sum"][0]
    assert w0[0] == 2.5 and w0[26] == 1.0
    mix0 = 0.25 * 300 + 0.75 * 280
    assert cells["source_sum"][0][0] == pytest.approx(2.0 * mix0 + 0.5 * 295)
    assert cells["direct_sum"][0][0] == pytest.approx(2.0 * (2.5 + 0.75) + 0.5 * 3)
    assert cells["diffuse_sum"][0][0] == 0.0
    assert cells["source_square_sum"][0][0] == pytest.approx(2.0 * (0.25 * 300**2 + 0.75 * 280**2) + 0.5 * 295**2)
    assert cells["bin_sample_count"][0][0] == 2 and cells["bin_sample_count"][0][26] == 1
    assert cells["integrated_source"] == pytest.approx(2.0 * mix0 + 0.5 * 295 + 310.0)


def test_device_values_split_by_position_only(field):
    cells = field([[0.1, 0.1, 0.1], [0.9, 0.9, 0.9]], p_sun=None, cap=1).cells()
    assert len(cells["depth"]) == 3
    assert all(all(w == 0.0 for w in bins) for bins in cells["weight_sum"])
    assert cells["integrated_source"] == 0.0 and cells["ancestor_fallback_count"] == 0


def test_ancestor_fallbacks_and_probe(field):
    # Two octants, each with one sample of another orientation: every empty
    # leaf bin that the root holds falls back once.
    cells = field([[0.2, 0.2, 0.2], [0.8, 0.8, 0.8]], normals=[[0, 0, 1], [0, 1, 0]], cap=1).cells()
    assert cells["ancestor_fallback_count"] == 2
    # First counted: the octant-0 leaf (centre 0.25) in bin 26.
    assert cells["fallback_probe_position"] == pytest.approx([0.25, 0.25, 0.25])
    theta, phi = 3.5 * math.pi / 8, 2.5 * math.pi / 4
    assert cells["fallback_probe_normal"] == pytest.approx(
        [math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)], abs=1e-6)


@pytest.fixture
def two_octants(field):
    # Octant 0 holds two upright leaves (temperatures 300, 310); octant 7 one
    # leaf on its side (320), so the root's bin 26 answers octant 0.
    return field([[0.2, 0.2, 0.2], [0.3, 0.3, 0.3], [0.8, 0.8, 0.8]], normals=[[0, 0, 1], [0, 0, 1], [0, 1, 0]],
                 cap=2, p_sun=np.ones(3), sunlit={"temperature": [300, 310, 320], "apar": [1, 2, 3]})


@pytest.mark.parametrize("point,normal,kind,expected", [
    ((0.25, 0.25, 0.25), (0, 0, 1), "source", (305.0, 1, 1)),
    ((0.25, 0.25, 0.25), (0, 0, -1), "direct", (1.5, 1, 1)),
    ((0.25, 0.25, 0.25), (0, 1, 0), "source", (320.0, 1, 0)),   # empty leaf bin: the root answers
    ((0.9, 0.9, 0.9), (0, 0, 1), "source", (305.0, 1, 0)),
    ((5.0, 5.0, 5.0), (0, 1, 0), "source", (320.0, 1, 1)),      # outside: clamped into octant 7
    ((0.25, 0.25, 0.25), (0, 0, 1), "diffuse", (0.0, 1, 1)),
])
def test_lookup_descends_and_falls_back(two_octants, point, normal, kind, expected):
    value, matched, fallback = two_octants.lookup(0, list(point), list(normal), kind)
    assert (value, matched, fallback) == pytest.approx(expected)


def test_lookup_with_empty_root_bin_fails_but_spectral_query_takes_nearest_root_bin(two_octants):
    with pytest.raises(ValueError, match="^Turbid field orientation has no populated ancestor$"):
        two_octants.lookup(0, [0.25, 0.25, 0.25], [0, 1, 0.6], "source")
    # (0, 1, 0.6) lies in the empty bin 18; of the populated root bins 0 and
    # 26, bin 26's centre direction is nearer, and (1, 0, 0.2) nearer bin 0.
    assert two_octants.spectral_cell(0, [0.25, 0.25, 0.25], [0, 1, 0.6]) == (0, 26)
    assert two_octants.spectral_cell(0, [0.25, 0.25, 0.25], [1, 0, 0.2]) == (0, 0)
    assert two_octants.spectral_cell(0, [0.25, 0.25, 0.25], [0, 0, 1]) == (1, 0)
    assert two_octants.spectral_cell(0, [0.25, 0.25, 0.25], [0, 1, 0]) == (0, 26)


@pytest.mark.parametrize("text,expected", [("source", 0), ("direct", 1), ("diffuse", 2)])
def test_source_kind_names(hooks, text, expected):
    assert hooks.parse_turbid_field_source_kind(text) == expected


def test_source_kind_and_channel_errors(hooks):
    with pytest.raises(ValueError, match="^unknown Turbid field source kind: Source$"):
        hooks.parse_turbid_field_source_kind("Source")
    assert hooks.parse_turbid_field_channels({"diffuse": "gs", "source": "phi_f", "direct": "apar", "x": 1}) == (
        10, 3, 8)
    with pytest.raises(ValueError, match="^Turbid field channels are missing direct$"):
        hooks.parse_turbid_field_channels({"source": "bad", "diffuse": "gs"})
    with pytest.raises(ValueError, match="^unknown Turbid state field: Apar$"):
        hooks.parse_turbid_field_channels({"source": "gs", "direct": "Apar", "diffuse": "gs"})


CUBE_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0],
                          [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], np.float32)
CUBE_OUTWARD = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7]
CUBE_INWARD = [i for t in range(12) for i in (CUBE_OUTWARD[3 * t], CUBE_OUTWARD[3 * t + 2], CUBE_OUTWARD[3 * t + 1])]


@pytest.mark.parametrize("triangles", [CUBE_OUTWARD, CUBE_INWARD])
@pytest.mark.parametrize("point,inside", [
    ((0.5, 0.5, 0.5), True),
    ((0.01, 0.99, 0.5), True),
    ((1, 1, 1), True),               # on a vertex
    ((1 + 5e-7, 0.5, 0.5), True),    # within 1e-6 of a face: on the boundary, as the sampler has it
    ((1 + 5e-6, 0.5, 0.5), False),
    ((1.5, 0.5, 0.5), False),
])
def test_closed_surface_containment(hooks, triangles, point, inside):
    lo, hi = np.zeros(3, np.float32), np.ones(3, np.float32)
    assert hooks.turbid_surface_contains_point(lo, hi, CUBE_VERTICES, triangles, 0, 12, list(point)) is inside


@pytest.mark.parametrize("triangles", [CUBE_OUTWARD, CUBE_INWARD])
@pytest.mark.parametrize("offset", [0.0, 1e4, -1e4])
def test_points_on_faces_are_inside(hooks, triangles, offset):
    # On a face the solid-angle sum is 0 or 4 pi by the sign of a rounded zero;
    # the sampler's face rule counts the point inside, and so must the lookup.
    size = np.float32(0.0625)
    vertices = (CUBE_VERTICES * size + np.float32(offset)).astype(np.float32)
    lo, hi = vertices.min(0), vertices.max(0)
    step = np.float32(1e-3) if offset else np.float32(1e-5)  # about one float step at 1e4 m
    for axis in range(3):
        for side, outward in ((lo, -step), (hi, step)):
            for u, v in ((0.5, 0.5), (0.25, 0.25), (0.25, 0.75), (0.9, 0.1), (0.0, 0.3)):
                point = lo + size * np.float32(0.5)
                others = [a for a in range(3) if a != axis]
                point[others[0]] = lo[others[0]] + size * np.float32(u)
                point[others[1]] = lo[others[1]] + size * np.float32(v)
                point[axis] = side[axis]
                assert hooks.turbid_surface_contains_point(lo, hi, vertices, triangles, 0, 12, point.tolist()), point
                point[axis] = side[axis] + outward
                assert not hooks.turbid_surface_contains_point(lo, hi, vertices, triangles, 0, 12, point.tolist())


def test_containment_of_empty_part_and_bad_index(hooks):
    lo, hi = np.zeros(3, np.float32), np.ones(3, np.float32)
    assert not hooks.turbid_surface_contains_point(lo, hi, CUBE_VERTICES, CUBE_OUTWARD, 0, 0, [0.5, 0.5, 0.5])
    with pytest.raises(IndexError):
        hooks.turbid_surface_contains_point(lo, hi, CUBE_VERTICES, CUBE_OUTWARD, 5, 8, [0.5, 0.5, 0.5])
