import numpy as np
import pytest


def spacing(x):
    """The float32 spacing at |x|."""
    return float(np.spacing(np.float32(abs(x))))


@pytest.mark.parametrize("dir_z,expected_z", [(1.0, 2**-16), (-1.0, -2**-16)])
def test_offset_near_the_origin_is_a_fixed_step(hooks, dir_z, expected_z):
    assert hooks.offset_ray_origin([0.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.3, 0.0, dir_z]) == \
        (0.0, 0.0, float(np.float32(expected_z)))


def test_offset_origins_leave_the_surface_by_a_few_spacings_of_the_hit(hooks):
    """From the origin to 1e6 m, on random surfaces: the origin lies on the side the ray leaves to, at a
    distance from the surface of at least 6 float spacings of the hit's largest coordinate (its rounding
    never puts it back on the face) and at most 2^-16 or 16 spacings (it never jumps over nearby geometry)."""
    rng = np.random.default_rng(3)
    for _ in range(400):
        ng = rng.normal(size=3)
        ng /= np.linalg.norm(ng)
        p = rng.normal(size=3) * 10.0 ** rng.uniform(-3, 6)
        d = rng.normal(size=3)
        side = ng if d @ ng >= 0 else -ng
        moved = np.array(hooks.offset_ray_origin(list(p), list(ng), list(d)), dtype=float)
        p32 = p.astype(np.float32).astype(float)
        largest = spacing(np.max(np.abs(p32)))
        height = (moved - p32) @ np.float32(ng).astype(float) * np.sign(side @ ng)
        assert height >= 6 * largest
        assert np.linalg.norm(moved - p32) <= max(1.01 * 2**-16, 16 * largest) + 2 * largest


NONE = float(np.float32(1e16))


@pytest.mark.parametrize("origin,direction,tile,expected", [
    ([1.0, 1.0, 0.0], [0.0, 0.0, 1.0], (4.0, 3.0), (NONE, -1)),  # vertical: no side face
    ([1.0, 1.0, 0.0], [1.0, 0.0, 0.0], (0.0, 3.0), (NONE, -1)),  # no tile
    ([1.0, 1.0, 0.0], [1.0, 0.0, 0.0], (4.0, 3.0), (3.0, 0)),
    ([1.0, 1.0, 0.0], [-0.5, 0.0, 0.0], (4.0, 3.0), (2.0, 0)),
    ([1.0, 1.0, 0.0], [0.0, -1.0, -1.0], (4.0, 3.0), (1.0, 1)),
    ([0.0, 1.0, 0.0], [1.0, 0.0, 0.0], (4.0, 3.0), (4.0, 0)),  # on a face: the opposite one
    # On, within 1e-4 of, or just past the face it heads for: it leaves there at once, never lost
    # and never carried on to another face.
    ([1.0, 3.0, 0.0], [0.0, 2.0, 0.0], (4.0, 3.0), (0.0, 1)),
    ([3.99995, 1.0, 0.0], [1.0, 0.2, 0.0], (4.0, 3.0), (pytest.approx(5e-5, abs=2e-6), 0)),
    ([-0.00002, 1.0, 0.0], [-1.0, 0.0, 0.0], (4.0, 3.0), (0.0, 0)),
    ([2.0, 1.0, 0.0], [1.0, 1.0, 0.0], (4.0, 3.0), (2.0, 0)),  # corner: x face wins the tie
    ([3.5, 1.0, 0.0], [1.0, 1.0, 0.0], (4.0, 3.0), (0.5, 0)),
    ([3.5, 2.9, 0.0], [1.0, 1.0, 0.0], (4.0, 3.0), (pytest.approx(0.1), 1)),
])
def test_periodic_tile_exit(hooks, origin, direction, tile, expected):
    distance, axis = hooks.periodic_tile_exit_distance(origin, direction, *tile)
    assert (distance, axis) == expected


def grazing_rays(rng, n, tile, top):
    """Rays from inside a tile whose point on one of the next tile faces lies within a few float steps of the
    top of the scene's heights plus their margin, heading up or down, at every slope and distance from the
    origin: where the plain-float shortcut and the exact point are hardest to tell apart."""
    origins = np.column_stack([rng.uniform(0, tile, n), rng.uniform(0, tile, n), np.full(n, top)])
    d = rng.normal(size=(n, 3))
    d[:, 2] = np.abs(d[:, 2]) * 10.0 ** rng.uniform(-2, 1, n) * rng.choice([-1.0, 1.0], n)
    d /= np.linalg.norm(d, axis=1)[:, None]
    return np.float32(origins), np.float32(d)


@pytest.mark.parametrize("tile,z_min,z_max,crossings", [
    (20.0, 0.0, 6.5, 3),
    (0.01, -2.0, 30.0, 40),
    (1.0, 995.0, 1000.0, 8),
    (1e4, -5e5, 5e5, 2),
])
def test_plain_float_shortcut_leaves_the_heights_only_where_the_exact_point_does(hooks, tile, z_min, z_max,
                                                                               crossings):
    """A periodic walk skips the exact wrapped point where plain floats say the ray leaves the scene's heights
    at the next face: that must never happen where the exact point stays within them, or results would
    change. Rays grazing the bound plus its margin at each face, and rays well clear of it."""
    rng = np.random.default_rng(11)
    margin = 1e-4 * (1.0 + max(abs(z_min), abs(z_max)))
    for top in (z_max + margin, z_min - margin, z_max + 50.0 * margin, 0.5 * (z_min + z_max)):
        origins, d = grazing_rays(rng, 2000, tile, top)
        # Nudge each start so that its next face meets the bound within a few float steps.
        ahead = np.where(d[:, :2] > 0, tile - origins[:, :2], origins[:, :2]) / np.maximum(np.abs(d[:, :2]), 1e-9)
        reach = ahead.min(axis=1)
        steps = rng.integers(-8, 9, len(origins)) * spacing(top)
        origins[:, 2] = np.float32(top - reach * d[:, 2] + steps)
        quick, exact = hooks.stretch_leaves_height_range(origins, d, tile, tile, z_min, z_max, crossings)
        quick, exact = np.array(quick), np.array(exact)
        assert not np.any(quick & ~exact)
    # Steep rays from the top heading up leave at the first face, and the shortcut sees it.
    origins = np.float32([[0.3 * tile, 0.6 * tile, z_max]])
    quick, exact = hooks.stretch_leaves_height_range(origins, np.float32([[0.3, 0.2, 0.9]]), tile, tile, z_min,
                                                     z_max, 1)
    assert quick == [[True]] and exact == [[True]]


@pytest.mark.parametrize("event_aov,scattering_order", [(False, False), (True, False), (False, True), (True, True)])
def test_optical_products_split_by_component_and_order(hooks, event_aov, scattering_order):
    bands, max_order = 2, 2
    events = [(0, 1.0, 0, 2), (1, 0.5, 1, 0), (2, 0.25, 0, 3), (7, 2.0, 1, 0), (3, 4.0, 0, 1)]
    radiance, components, orders = hooks.accumulate_optical_product(event_aov, scattering_order, max_order, bands,
                                                                     events)
    assert radiance == [5.25, 2.5]
    if event_aov:
        per_component = np.array(components).reshape(4, bands)
        np.testing.assert_array_equal(per_component, [[0.0, 2.5], [4.0, 0.0], [1.0, 0.0], [0.25, 0.0]])
    else:
        assert components == []
    if scattering_order:
        # Orders 3 and 7 both land in the last bin, max_output_order + 1.
        per_order = np.array(orders).reshape(max_order + 2, bands)
        np.testing.assert_array_equal(per_order, [[1.0, 0.0], [0.0, 0.5], [0.25, 0.0], [4.0, 2.0]])
    else:
        assert orders == []
