import math

import numpy as np
import pytest

IDENTITY = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


def rotation(yaw, pitch, roll):
    cy, sy = math.cos(yaw), math.sin(yaw)
    cp, sp = math.cos(pitch), math.sin(pitch)
    cr, sr = math.cos(roll), math.sin(roll)
    rz = np.array([[cy, -sy, 0], [sy, cy, 0], [0, 0, 1]])
    rx = np.array([[1, 0, 0], [0, cp, -sp], [0, sp, cp]])
    ry = np.array([[cr, 0, sr], [0, 1, 0], [-sr, 0, cr]])
    return rz @ rx @ ry


def camera(rot, translation):
    m = np.eye(4)
    m[:3, :3] = rot
    m[:3, 3] = translation
    return [float(v) for v in m.ravel()]


ROT = rotation(0.7, -1.1, 0.3)
T = np.array([3.0, -2.0, 15.0])
XFORM = camera(ROT, T)


def pixel_coords(x, y, jx, jy, width, height):
    return (x + jx) / width - 0.5, (y + jy) / height - 0.5


def test_orthographic_identity_corner_pixel(hooks):
    made, origin, direction = hooks.primary_ray(0, 8, 6, IDENTITY, ortho_w=4.0, ortho_h=3.0)
    assert made
    assert origin == pytest.approx((-2.0, -1.5, 0.0))
    assert direction == pytest.approx((0.0, 0.0, -1.0))


def test_orthographic_rays_are_parallel_and_span_the_footprint(hooks):
    w, h, ow, oh = 10, 5, 20.0, 8.0
    for x, y, jx, jy in [(0, 0, 0.0, 0.0), (9, 4, 0.999, 0.999), (3, 2, 0.25, 0.75)]:
        made, origin, direction = hooks.primary_ray(0, w, h, XFORM, ortho_w=ow, ortho_h=oh, x=x, y=y, jx=jx, jy=jy)
        px, py = pixel_coords(x, y, jx, jy, w, h)
        assert made
        np.testing.assert_allclose(origin, T + ROT @ [px * ow, py * oh, 0.0], atol=2e-5)
        np.testing.assert_allclose(direction, -ROT[:, 2], atol=1e-6)


def test_perspective_centre_looks_along_minus_z(hooks):
    made, origin, direction = hooks.primary_ray(1, 4, 4, XFORM, fov=math.radians(60), x=2, y=2)
    assert made
    np.testing.assert_allclose(origin, T, atol=1e-6)
    np.testing.assert_allclose(direction, -ROT[:, 2], atol=1e-6)


@pytest.mark.parametrize("width,height,fov_deg", [(64, 48, 60.0), (10, 40, 90.0), (8, 8, 20.0)])
def test_perspective_pinhole_geometry(hooks, width, height, fov_deg):
    fov = math.radians(fov_deg)
    aspect = width / height

    def local_direction(x, y, jx=0.0, jy=0.0):
        made, origin, d = hooks.primary_ray(1, width, height, XFORM, fov=fov, x=x, y=y, jx=jx, jy=jy)
        assert made
        np.testing.assert_allclose(origin, T, atol=1e-6)
        assert np.linalg.norm(d) == pytest.approx(1.0, abs=1e-6)
        return ROT.T @ np.array(d)

    # The top edge is half the vertical field of view off the axis, the left
    # edge atan(aspect tan(fov / 2)).
    top = local_direction(width // 2, 0)
    assert math.atan2(-top[1], -top[2]) == pytest.approx(fov / 2, abs=1e-5)
    left = local_direction(0, height // 2)
    assert math.atan2(-left[0], -left[2]) == pytest.approx(math.atan(aspect * math.tan(fov / 2)), abs=1e-5)
    # Any pixel: the ray meets the image plane z = -1 at the pixel's place on it.
    s = math.tan(fov / 2)
    for x, y, jx, jy in [(5, 3, 0.3, 0.9), (width - 1, height - 1, 0.99, 0.1)]:
        px, py = pixel_coords(x, y, jx, jy, width, height)
        local = local_direction(x, y, jx, jy)
        plane_point = local / -local[2]
        np.testing.assert_allclose(plane_point[:2], [2 * px * s * aspect, 2 * py * s], atol=2e-5)


def test_pushbroom_scans_across_track_and_moves_along_track(hooks):
    width, height, fov, length = 9, 20, math.radians(50), 40.0
    for x, y, jx, jy in [(0, 0, 0.0, 0.0), (4, 10, 0.5, 0.0), (8, 19, 0.9, 0.6)]:
        px, py = pixel_coords(x, y, jx, jy, width, height)
        made, origin, d = hooks.primary_ray(3, width, height, XFORM, fov=fov, ortho_h=length, x=x, y=y, jx=jx, jy=jy)
        assert made
        across = px * fov
        np.testing.assert_allclose(d, ROT @ [math.sin(across), 0.0, -math.cos(across)], atol=2e-6)
        np.testing.assert_allclose(origin, T + ROT[:, 1] * py * length, atol=2e-5)


def lens_polar_angle(projection, r, h):
    """Polar angle of the standard fisheye lens mappings, image circle radius 1/2 at angle h."""
    rel = r / 0.5
    if projection == 0:
        return 2 * math.asin(rel * math.sin(h / 2))
    if projection == 1:
        return rel * h
    if projection == 2:
        return math.asin(rel * math.sin(h))
    return 2 * math.atan(rel * math.tan(h / 2))


@pytest.mark.parametrize("projection", [0, 1, 2, 3, 9])
@pytest.mark.parametrize("fov_deg", [120.0, 180.0])
def test_fisheye_projections(hooks, projection, fov_deg):
    size, fov = 16, math.radians(fov_deg)
    h = fov / 2
    for x, y, jx, jy in [(11, 9, 0.2, 0.7), (3, 8, 0.5, 0.0), (8, 14, 0.0, 0.9), (1, 6, 0.4, 0.4)]:
        px, py = pixel_coords(x, y, jx, jy, size, size)
        r, phi = math.hypot(px, py), math.atan2(py, px)
        made, origin, d = hooks.primary_ray(4, size, size, XFORM, fov=fov, projection_type=projection,
                                            x=x, y=y, jx=jx, jy=jy)
        assert made == (r <= 0.5)
        if made:
            theta = lens_polar_angle(projection, r, h)
            expected = ROT @ [math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), -math.cos(theta)]
            np.testing.assert_allclose(d, expected, atol=3e-6)
            np.testing.assert_allclose(origin, T, atol=1e-6)
    # Centre along -Z, every corner outside the image circle.
    made, _, d = hooks.primary_ray(4, size, size, XFORM, fov=fov, projection_type=projection, x=8, y=8)
    assert made
    np.testing.assert_allclose(d, -ROT[:, 2], atol=1e-6)
    for x, y, jx, jy in [(0, 0, 0.0, 0.0), (15, 0, 0.99, 0.0), (0, 15, 0.0, 0.99), (15, 15, 0.99, 0.99)]:
        made, origin, d = hooks.primary_ray(4, size, size, XFORM, fov=fov, projection_type=projection,
                                            x=x, y=y, jx=jx, jy=jy)
        assert not made and origin == (0.0, 0.0, 0.0) and d == (0.0, 0.0, 0.0)


@pytest.mark.parametrize("sensor_type", [2, 5, -1])
def test_unsupported_sensor_kinds_make_no_ray(hooks, sensor_type):
    made, origin, direction = hooks.primary_ray(sensor_type, 4, 4, XFORM, fov=1.0, ortho_w=1.0, ortho_h=1.0, x=1, y=1)
    assert not made
    assert origin == (0.0, 0.0, 0.0) and direction == (0.0, 0.0, 0.0)


@pytest.mark.parametrize("sensor_type", [0, 1, 3, 4])
def test_degenerate_camera_matrix_makes_no_ray(hooks, sensor_type):
    made, _, _ = hooks.primary_ray(sensor_type, 4, 4, [0.0] * 16, fov=1.0, ortho_w=1.0, ortho_h=1.0, x=2, y=2)
    assert not made
