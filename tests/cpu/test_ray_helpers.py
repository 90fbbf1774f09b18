import numpy as np
import pytest


def ulp_shift(value, ulps):
    bits = np.array([value], dtype=np.float32).view(np.int32)
    bits += ulps if value >= 0 else -ulps
    return float(bits.view(np.float32)[0])


@pytest.mark.parametrize("dir_z,expected_z", [(1.0, 2.0**-16), (-1.0, -(2.0**-16))])
def test_offset_near_the_origin_is_an_absolute_step(hooks, dir_z, expected_z):
    assert hooks.offset_ray_origin([0.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.3, 0.0, dir_z]) == (0.0, 0.0, expected_z)


def test_offset_far_from_the_origin_moves_by_ulps_towards_the_new_ray(hooks):
    p, ng = [100.0, -250.0, 0.5], [0.6, 0.0, -0.8]
    # The new ray leaves on the side opposite ng: the origin moves along -ng.
    moved = hooks.offset_ray_origin(p, ng, [0.0, 0.0, 1.0])
    assert moved == (ulp_shift(100.0, int(256 * -0.6)), -250.0, ulp_shift(0.5, int(256 * 0.8)))


def test_offset_origins_lie_on_the_side_the_ray_leaves_to(hooks):
    rng = np.random.default_rng(3)
    for _ in range(200):
        ng = rng.normal(size=3)
        ng /= np.linalg.norm(ng)
        p = rng.normal(size=3) * 10.0 ** rng.uniform(-3, 4)
        d = rng.normal(size=3)
        side = ng if d @ ng >= 0 else -ng
        moved = np.array(hooks.offset_ray_origin(list(p), list(ng), list(d)), dtype=float)
        p32 = p.astype(np.float32).astype(float)
        assert (moved - p32) @ side > 0
        assert np.all(np.abs(moved - p32) <= np.maximum(np.abs(p32) * 256 * 2.0**-23, 2.0**-16))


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
