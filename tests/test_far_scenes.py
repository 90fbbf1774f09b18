"""The same tiny scene far from the origin gives the answer it gives at the origin, on every backend.

Two scenes, each placed at several offsets in x and y (vertices and cameras at those coordinates):
- a lone leaf tilted 40 degrees under sun and sky: energy balance of its two faces, single band and
  multiband, against the closed form (sky on both faces, the sun on the face turned to it; the leaf sees
  nothing else, so each sample is exact);
- a grey plate under a black roof 1 m above it, the sun behind the roof: the backward image of the plate,
  seen from between the two, is dark; without the roof it is the lit plate's closed form.

Then what large tiles and small gaps take:
- a ground covering a periodic tile kilometres wide, sun and camera 80 degrees off the zenith: paths cross many
  tile faces on their way down, and every one of them still meets the ground (black, it absorbs every photon;
  grey, every pixel reads its closed form);
- a translucent sheet a fraction of a millimetre over a grey ground near the origin: a path leaving one of them
  still meets the other."""
import math

import numpy as np
import pytest

from test_cross_backend import backend_of

OFFSETS = [(0.0, 0.0), (1e3, -1e3), (4e3, -4e3), (2e4, -3e4), (3e4, 3e4)]
BACKENDS = ["cpu", "vulkan", "optix"]
SUN = 1000.0
SKY = 50.0
ALBEDO = 0.3  # a leaf that saw itself would see this instead of the sky


def rotation_x(degrees):
    a = math.radians(degrees)
    return np.array([[1.0, 0.0, 0.0], [0.0, math.cos(a), -math.sin(a)], [0.0, math.sin(a), math.cos(a)]])


def unit(zenith, azimuth):
    t, p = math.radians(zenith), math.radians(azimuth)
    return np.array([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)])


def panel(width, depth, tilt, centre):
    """A width x depth rectangle turned tilt degrees about x, facing +z before the turn, at centre."""
    corners = np.array([[-1, -1, 0], [1, -1, 0], [1, 1, 0], [-1, 1, 0]]) * [width / 2, depth / 2, 0]
    return np.float32(corners @ rotation_x(tilt).T + centre), np.int32([[0, 1, 2], [0, 2, 3]])


def front_normal(vertices):
    v = np.float64(vertices)
    n = np.cross(v[1] - v[0], v[2] - v[0])
    return n / np.linalg.norm(n)


def build(manager, meshes, sun_direction):
    """Meshes of (vertices, triangles, reflectance) with the sun set on the scene; built."""
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    manager.set_num_bands(1)
    for i, (v, t, reflectance) in enumerate(meshes):
        manager.add_material(0, i, [])
        manager.add_mesh(v, np.float32(np.tile(front_normal(v), (len(v), 1))), t, i)
        manager.add_instance(i, 0.0, 0.0, 0.0)
    params = [m[2] for m in meshes]
    manager.set_emitter(0, np.float32(sun_direction), len(params))
    manager.upload_spectral_params(np.float32(params + [SUN]))
    manager.build()
    return manager


LEAF_SUN = unit(30.0, 250.0)


def lone_leaf(manager, offset):
    v, t = panel(1.0, 0.6, 40.0, (offset[0], offset[1], 1.0))
    return build(manager, [(v, t, ALBEDO)], LEAF_SUN), v


@pytest.mark.parametrize("offset", OFFSETS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_lone_leaf_energy_balance_matches_the_closed_form(vora, hooks, backend, offset):
    b = backend_of(backend, vora, hooks)
    s, v = lone_leaf(b.manager(), offset)
    c = float(front_normal(v) @ LEAF_SUN)
    expected = np.array([math.pi * SKY + SUN * max(c, 0.0), math.pi * SKY + SUN * max(-c, 0.0)])
    single = b.balance(s, 0, 64, SUN, SKY, 0.0, tuple(LEAF_SUN), np.float32([ALBEDO, ALBEDO]))
    top, bottom, _ = b.multiband(s, 64, np.float32([SUN, SUN]), np.float32([SKY, SKY]), tuple(LEAF_SUN),
                                 dict(sw_albedos=np.float32([ALBEDO] * 4)))
    multiband = np.stack([np.reshape(top, -1), np.reshape(bottom, -1)])
    for what, got in (("single band", single), ("multiband", multiband)):
        np.testing.assert_allclose(got, np.broadcast_to(expected[:, None], got.shape), rtol=2e-5, err_msg=what)


ROOF_SUN_TILT = 60.0


PLATE = 0.5


def roofed_plate(manager, offset, roofed):
    """A 20 cm plate tilted 60 degrees, when roofed a black roof 40 cm wide 1 m above it along its normal, the
    sun along that normal; an orthographic camera halfway between them sees nothing but the plate. Returns
    the scene and the cosine of the sun on the plate as its float32 inputs place them."""
    centre = np.array([offset[0], offset[1], 1.0])
    normal = rotation_x(ROOF_SUN_TILT) @ [0.0, 0.0, 1.0]
    plate = panel(0.2, 0.2, ROOF_SUN_TILT, centre)
    roof = panel(0.4, 0.4, ROOF_SUN_TILT, centre + normal)
    s = build(manager, [(*plate, PLATE)] + [(*roof, 0.0)] * roofed, normal)
    axes = rotation_x(ROOF_SUN_TILT)
    camera = np.eye(4)
    camera[:3, :3] = axes
    camera[:3, 3] = centre + 0.5 * normal
    s.set_sensor(0, 8, 8, 0.16, 0.16, np.float32(camera).ravel())
    sun = np.float64(np.float32(normal))
    return s, front_normal(plate[0]) @ sun / np.linalg.norm(sun)


@pytest.mark.parametrize("roofed", [True, False], ids=["roofed", "open"])
@pytest.mark.parametrize("offset", OFFSETS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_plate_under_a_roof_stays_dark(vora, hooks, backend, offset, roofed):
    b = backend_of(backend, vora, hooks)
    s, c = roofed_plate(b.manager(), offset, roofed)
    image, _ = b.backward(s, 4, 2)
    expected = 0.0 if roofed else PLATE * SUN * c / math.pi
    np.testing.assert_allclose(image, expected, rtol=2e-5)


SQUARE = np.int32([[0, 1, 2], [0, 2, 3]])


def covering_ground(manager, side, reflectance, sun_direction, speck=False):
    """A ground of one reflectance covering a periodic tile of side x side, photons starting 1 km up; with speck a
    black 1 cm square 1 km over the tile's centre, which lifts the scene's top there (camera rays enter the tile at
    the top); built."""
    v = np.float32([[0, 0, 0], [side, 0, 0], [side, side, 0], [0, side, 0]])
    meshes = [(v, SQUARE, reflectance)]
    if speck:
        c = side / 2
        meshes.append((np.float32([[c, c, 1000], [c + 0.01, c, 1000], [c + 0.01, c + 0.01, 1000], [c, c + 0.01, 1000]]),
                       SQUARE, 0.0))
    manager.set_measurement_plane(1000.0)
    manager.set_repetitive(1000, side, side)
    return build(manager, meshes, sun_direction)


# Photons head along +x and +y: they leave each tile through the faces x = side and y = side, where a crossing
# point rounded short of the face lies a float spacing of the side inside the tile.
LOW_SUN = unit(80.0, 225.0)


@pytest.mark.parametrize("side", [2048.0, 4096.0])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_black_ground_covering_a_large_tile_absorbs_every_photon(vora, hooks, backend, side):
    b = backend_of(backend, vora, hooks)
    s = covering_ground(b.manager(), side, 0.0, LOW_SUN)
    r = b.forward(s, 20000, 1.0)
    incident = SUN * LOW_SUN[2] * side * side
    assert np.sum(r["grid"], dtype=np.float64) / incident == pytest.approx(1.0, abs=1e-5)


@pytest.mark.parametrize("side", [2048.0, 4096.0])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_grey_ground_covering_a_large_tile_seen_at_a_low_angle(vora, hooks, backend, side):
    """An orthographic camera 1 km up looks 80 degrees off the nadir along +x and +y: its rays cross the tile
    faces a few times before they meet the ground, and every pixel reads the sunlit ground (the speck is met by
    none of them and shades none of the points they meet)."""
    b = backend_of(backend, vora, hooks)
    s = covering_ground(b.manager(), side, PLATE, LOW_SUN, speck=True)
    view = unit(80.0, 45.0) * [1.0, 1.0, -1.0]
    right = np.cross(view, [0.0, 0.0, 1.0])
    right /= np.linalg.norm(right)
    camera = np.eye(4)
    camera[:3, 0], camera[:3, 1], camera[:3, 2] = right, np.cross(-view, right), -view
    camera[:3, 3] = [side / 2, side / 2, 1000.0]
    s.set_sensor(0, 16, 16, 10.0, 10.0, np.float32(camera).ravel())
    image, _ = b.backward(s, 2, 2)
    np.testing.assert_allclose(image, PLATE * SUN * np.float32(LOW_SUN)[2] / math.pi, rtol=2e-5)


# A sheet that reflects nothing and transmits half, over a grey ground; the sun at 30 degrees.
SHEET_TRANSMITTANCE = 0.5
SHEET_SUN = unit(30.0, 0.0)


def sheet_over_ground(manager, height):
    """Both 1 m squares centred on the origin; a nadir camera sees the middle 10 cm."""
    if hasattr(manager, "set_populate_primitive_soa"):
        manager.set_populate_primitive_soa(True)
    manager.set_num_bands(1)
    ground = manager.add_material(0, 0, [])
    sheet = manager.add_material(13, 1, [0.0, SHEET_TRANSMITTANCE])
    for z, material in ((0.0, ground), (height, sheet)):
        v = np.float32([[-0.5, -0.5, z], [0.5, -0.5, z], [0.5, 0.5, z], [-0.5, 0.5, z]])
        mesh = manager.add_mesh(v, np.float32(np.tile([0, 0, 1], (4, 1))), SQUARE, material)
        manager.add_instance_xform(mesh, np.float32(np.eye(3, 4).reshape(12)))
    manager.set_emitter(0, np.float32(SHEET_SUN), 4)
    manager.upload_spectral_params(np.float32([PLATE, 0.0, 0.0, SHEET_TRANSMITTANCE, SUN]))
    manager.set_sensor(0, 4, 4, 0.1, 0.1, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1]))
    manager.build()
    return manager


@pytest.mark.parametrize("height", [1.2e-4, 1.4e-4, 1.6e-4, 2e-4])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_translucent_sheet_just_over_a_grey_ground(vora, hooks, backend, height):
    """The camera sees the ground through the sheet, lit by the sun through the sheet: tau^2 rho E cos / pi, the
    same in every sample (the sheet reaches past every direction the ground reflects into but the last
    fraction of a milliradian above the horizon)."""
    b = backend_of(backend, vora, hooks)
    image, _ = b.backward(sheet_over_ground(b.manager(), height), 4, 6)
    expected = SHEET_TRANSMITTANCE**2 * PLATE * SUN * np.float32(SHEET_SUN)[2] / math.pi
    np.testing.assert_allclose(image, expected, rtol=2e-5)
