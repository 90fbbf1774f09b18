"""Voxel blocks scanned as lidar users scan them, on every backend, against the same block as one box: nadir pulses
on the voxels' own grid (many lie in a face plane shared by two voxels or on an edge line shared by four), blocks far
from the origin, and a ground on a bin edge. The one box gives Beer's law along each pulse."""
import math

import numpy as np
import pytest

from periodic_tiles import add_mesh
from test_cross_backend import backend_of
from touching_media import leaf_walk_args
from turbid_shapes import box

BACKENDS = ["cpu", "vulkan", "optix"]
IDENTITY = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])
RHO, AREA, HEIGHT, DR = 0.3, 0.1, 10.0, 0.1
LAD, G, BOTTOM = 2.0, 0.5, 0.5  # black leaves, spherical, the block's bottom over the ground (m)


def build(manager, x0, y0, voxel, counts, whole, ground_reflectance=RHO, sun=(0.0, 0.0, 1.0), placement="world"):
    """A ground just as wide as the block and the block of counts voxels (each its own instance: its box in world
    coordinates, or with placement "xform" the unit box scaled and moved there), or the block as one box; a sensor
    over the block, the sun as given."""
    s = manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1000.0, ground_reflectance, 0.0, 0.0, 0.0, 0.0, 0.0]))
    ground_material = s.add_material(0, 1)
    leaf = s.add_material(13, 2, [0.0, 0.0])
    nx, ny, nz = counts
    w, h = nx * voxel, ny * voxel
    ground = np.float32([[x0, y0, 0], [x0 + w, y0, 0], [x0 + w, y0 + h, 0], [x0, y0 + h, 0]])
    s.add_instance_xform(s.add_mesh(ground, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                                    ground_material), IDENTITY)
    s.set_optical_turbid_media([LAD], [0], [1], [0.05], [-1, 0])
    if whole:
        boxes = [((x0, y0, BOTTOM), (x0 + w, y0 + h, BOTTOM + nz * voxel))]
    else:
        boxes = [((x0 + i * voxel, y0 + j * voxel, BOTTOM + k * voxel),
                  (x0 + (i + 1) * voxel, y0 + (j + 1) * voxel, BOTTOM + (k + 1) * voxel))
                 for i in range(nx) for j in range(ny) for k in range(nz)]
    if placement == "xform" and not whole:
        unit = add_mesh(s, box((0, 0, 0), (1, 1, 1)), leaf, vertex_normals=True)
        for lo, _ in boxes:
            s.add_instance_xform(unit, np.float32([voxel, 0, 0, lo[0], 0, voxel, 0, lo[1], 0, 0, voxel, lo[2]]))
    else:
        for lo, hi in boxes:
            s.add_instance_xform(add_mesh(s, box(lo, hi), leaf, vertex_normals=True), IDENTITY)
    s.set_emitter(0, np.float32(sun), 0)
    s.set_sensor(0, 4, 4, w, h, np.float32([1, 0, 0, x0 + w / 2, 0, 1, 0, y0 + h / 2, 0, 0, 1, 20, 0, 0, 0, 1]))
    s.set_measurement_plane(5.0)
    s.build()
    return s


def nadir_returns(b, scene, points):
    """Summed waveform of one nadir pulse from HEIGHT over each (x, y)."""
    origins = np.float32([[x, y, HEIGHT] for x, y in points]).ravel()
    directions = np.float32([[0, 0, -1]] * len(points)).ravel()
    out = b.lidar(scene, origins, directions, beam_samples_per_dim=1, sensor_area=AREA, range_resolution=DR)
    return out["waveform"].sum(axis=(1, 2)).astype(np.float64)


# (corner x, y of the block, voxel size, voxels along x, y, z, pulse spacing, placement): 23 x 23 pulses on the voxel
# grid's own lines and between them.
SCANS = {"0.3 m voxels at the origin": (-1.2, -1.2, 0.3, (8, 8, 4), 0.1, "world"),
         "0.3 m voxels at the origin, by transforms": (-1.2, -1.2, 0.3, (8, 8, 4), 0.1, "xform"),
         "0.3 m voxels at (3.1, -2.7)": (1.9, -3.9, 0.3, (8, 8, 4), 0.1, "world"),
         "0.3 m voxels at (3.1, -2.7), by transforms": (1.9, -3.9, 0.3, (8, 8, 4), 0.1, "xform"),
         "0.1 m voxels at (1.3, 0.7)": (0.1, -0.5, 0.1, (24, 24, 12), 0.1, "world"),
         "0.1 m voxels at (1.3, 0.7), by transforms": (0.1, -0.5, 0.1, (24, 24, 12), 0.1, "xform")}


@pytest.mark.parametrize("scan", SCANS.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_scan_on_the_voxel_grid_sees_the_one_box(vora, hooks, backend, scan):
    """Pulses in a face plane of two voxels or on an edge line of four once lost the whole medium (Beer's ratio
    exp(tau) = 1.8 on the whole pulse) or counted it twice: every pulse within 1 % of the one box. Voxels placed by
    transforms met between their faces (24 to 330 pulses of 529 off), as did a few given in world coordinates away
    from the origin on the CPU and OptiX (2)."""
    b = backend_of(backend, vora, hooks)
    x0, y0, voxel, counts, step, placement = SCANS[scan]
    w, h = counts[0] * voxel, counts[1] * voxel
    points = [(x0 + w / 2 + i * step, y0 + h / 2 + j * step) for i in range(-11, 12) for j in range(-11, 12)]
    one = nadir_returns(b, build(b.manager, x0, y0, voxel, counts, True), points)
    voxels = nadir_returns(b, build(b.manager, x0, y0, voxel, counts, False, placement=placement), points)
    assert np.all(one > 0)
    off = np.abs(voxels / one - 1) > 0.01
    assert not off.any(), [(p, r) for p, r, o in zip(points, voxels / one, off) if o][:5]


# A block of 4 x 4 x 10 voxels of 3/32 m, whose union is the one box exactly in float32 there, far from the origin.
FAR_VOXEL = 3.0 / 32.0
FAR_COUNTS = (4, 4, 10)
FAR_OFFSETS = [0.0, 2e4, 1e5, 5e5]


def ground_share(b, scene, photons):
    """Share of the sun on the block's top that the forward render puts into the ground (its two triangles)."""
    layers = np.float32([-1.0, 0.25, 5.0])
    if b.name == "cpu":
        r = b.vora.simulate_forward_cpu(scene, 1, 1, layers, photons, 1, prob_sun=1.0, max_depth=8, per_leaf=True)
    elif b.name == "vulkan":
        r = scene.simulate_forward_radiation(1, 1, layers, photons, 1, prob_sun=1.0, max_depth=8, per_leaf=True)
    else:
        r = b.simulator.simulate_forward(scene, nx=1, ny=1, layer_heights=layers, num_photons=photons, prob_sun=1.0,
                                         max_depth=8, per_leaf=True)
    leaf = np.asarray(r["leaf"], np.float64)
    ground = leaf.reshape(-1)[:2].sum() if leaf.ndim == 1 else leaf[:2, 0].sum()
    return ground / float(np.asarray(r["incident"], np.float64).ravel()[0])


@pytest.mark.parametrize("x0", FAR_OFFSETS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_far_voxel_block_is_the_one_box(vora, hooks, backend, x0):
    """Far away, the reach of a crossing once outgrew a voxel: every entry only touched (lidar lost the medium) or
    the forward walk never returned. Lidar pulses on and between the grid lines within 1 % of the one box; the
    forward ground share of a nadir sun within 4 combined standard errors of the one box's, and that within 5 % of
    Beer's law exp(-G LAD depth) (the box's own faces round at 5e5 m)."""
    b = backend_of(backend, vora, hooks)
    y0 = -0.2
    points = [(x0 + a * FAR_VOXEL, y0 + c * FAR_VOXEL) for a in np.arange(0.5, 4.0, 0.5) for c in (0.5, 1.0, 2.0, 2.5)]
    one = nadir_returns(b, build(b.manager, x0, y0, FAR_VOXEL, FAR_COUNTS, True), points)
    voxels = nadir_returns(b, build(b.manager, x0, y0, FAR_VOXEL, FAR_COUNTS, False), points)
    assert np.all(one > 0)
    np.testing.assert_allclose(voxels, one, rtol=0.01)
    photons = 20_000
    one, voxels = (ground_share(b, build(b.manager, x0, y0, FAR_VOXEL, FAR_COUNTS, whole, ground_reflectance=0.0),
                                photons) for whole in (True, False))
    sigma = math.sqrt(2 * one * (1 - one) / photons)
    assert abs(voxels - one) < 4 * sigma, (voxels, one, sigma)
    assert one == pytest.approx(math.exp(-G * LAD * FAR_COUNTS[2] * FAR_VOXEL), rel=0.05)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_ground_on_a_bin_edge_returns_in_the_bin_that_starts_there(vora, hooks, backend):
    """Nadir pulses from heights that are whole numbers of 0.1 m bins over a ground under a turbid box: the ground's
    return lies in the bin starting at its range (Vulkan once put it one bin nearer in about a quarter of them)."""
    b = backend_of(backend, vora, hooks)
    scene = build(b.manager, -2.0, -2.0, 1.0, (4, 4, 1), True)
    heights = [round(2.0 + 0.7 * k, 1) for k in range(12)]
    xs = [-1.3, -0.7, -0.2, 0.0, 0.35, 0.8, 1.1, 1.6, -1.75, 0.55]
    for height in heights:
        origins = np.float32([[x, 0.3, height] for x in xs]).ravel()
        directions = np.float32([[0, 0, -1]] * len(xs)).ravel()
        waveform = b.lidar(scene, origins, directions, beam_samples_per_dim=1, sensor_area=AREA,
                           range_resolution=DR)["waveform"].sum(axis=2)
        assert np.all(np.argmax(waveform, axis=1) == round(height / DR)), height


# Points on what 2 x 2 x 2 touching voxels of 0.5 m ([0, 1]^2 x [0.5, 1.5]) share, each with the voxel (i, j, k)
# given as the sample's own, and a point 1 mm inside that voxel.
SHARED = {"vertical face": ((0.5, 0.25, 1.2), (0.499, 0.25, 1.2), (0, 0, 1)),
          "horizontal face": ((0.25, 0.25, 1.0), (0.25, 0.25, 0.999), (0, 0, 0)),
          "vertical edge": ((0.5, 0.5, 1.2), (0.499, 0.499, 1.2), (0, 0, 1)),
          "horizontal edge": ((0.25, 0.5, 1.0), (0.25, 0.499, 0.999), (0, 0, 0)),
          "vertex": ((0.5, 0.5, 1.0), (0.499, 0.499, 0.999), (0, 0, 0))}


def leaf_walk(b, scene, **args):
    if b.name == "cpu":
        return b.vora.run_turbid_leaf_rrt_cpu(scene, **args)
    if b.name == "vulkan":
        return scene.run_turbid_leaf_rrt_gpu(**args)
    for name in ("medium_reflectance", "medium_back_reflectance", "medium_transmittance"):
        args[name] = args[name].reshape(-1, args["n_bands"])
    return b.simulator.run_turbid_leaf_rrt(scene, **args)


@pytest.mark.parametrize("case", SHARED.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_leaf_where_voxels_touch_sees_the_sun_through_the_leaves_above_once(vora, hooks, backend, case):
    """The sunlit probability of a leaf sample under a nadir sun, on a face, edge or vertex that touching voxels
    share and 1 mm inside its voxel: exp(-G LAD depth) to the block's top (the extinction once counted about twice
    from such points)."""
    b = backend_of(backend, vora, hooks)
    s = b.manager()
    s.add_material(0, -1)
    s.add_material(0, -1, [0.0])
    s.set_optical_turbid_media([LAD], [0], [1], [0.05], [0, -1])
    ids = {}
    for i, j, k in np.ndindex(2, 2, 2):
        lo = (0.5 * i, 0.5 * j, 0.5 + 0.5 * k)
        ids[i, j, k] = s.add_instance(add_mesh(s, box(lo, tuple(x + 0.5 for x in lo)), 0, vertex_normals=True),
                                      0.0, 0.0, 0.0)
    ground = np.float32([[-5, -5, 0], [6, -5, 0], [6, 6, 0], [-5, 6, 0]])
    s.add_instance(add_mesh(s, (ground, np.int32([[0, 1, 2], [0, 2, 3]])), 1, vertex_normals=True), 0.0, 0.0, 0.0)
    s.build()
    on, inside, voxel = SHARED[case]
    for point in (on, inside):
        args = leaf_walk_args([point], [(0, 0, 1)], ids[voxel], 1, sun=800.0, zenith=0.0, rays_per_sample=1,
                              max_depth=1)
        p_sun = float(leaf_walk(b, s, **args)["payload"][4][0])
        assert p_sun == pytest.approx(math.exp(-G * LAD * (1.5 - point[2])), rel=2e-5), point


@pytest.mark.parametrize("x0", [1e3, 3e3])
@pytest.mark.parametrize("backend", BACKENDS)
def test_pulses_near_a_lattice_axis_through_a_far_block_return(vora, hooks, backend, x0):
    """200 pulses within 2 degrees of the vertical through 8 x 8 x 4 touching 0.5 m voxels kilometres from the
    origin: walks that went back and forth across the same faces once never ended. Every pulse returns, within 1 %
    of the one box."""
    b = backend_of(backend, vora, hooks)
    rng = np.random.default_rng(5)
    tilt, azimuth = np.radians(rng.uniform(0, 2, 200)), rng.uniform(0, 2 * math.pi, 200)
    directions = np.stack([np.sin(tilt) * np.cos(azimuth), np.sin(tilt) * np.sin(azimuth), -np.cos(tilt)], axis=1)
    targets = np.stack([x0 + rng.uniform(0.3, 3.7, 200), rng.uniform(0.3, 3.7, 200), np.ones(200)], axis=1)
    origins = targets + 9.0 * directions / directions[:, 2:]
    returns = []
    for whole in (True, False):
        scene = build(b.manager, x0, 0.0, 0.5, (8, 8, 4), whole)
        out = b.lidar(scene, np.float32(origins).ravel(), np.float32(directions).ravel(), beam_samples_per_dim=1,
                      sensor_area=AREA, range_resolution=DR)
        returns.append(out["waveform"].sum(axis=(1, 2)).astype(np.float64))
    one, voxels = returns
    assert np.all(one > 0)
    np.testing.assert_allclose(voxels, one, rtol=0.01)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_backward_view_of_a_far_block_in_sun_near_a_lattice_axis_is_the_one_box(vora, hooks, backend):
    """The same block 1 km from the origin seen from above, the sun 30 degrees from the zenith at azimuth 1 degree:
    sun rays went back and forth across the same faces and the render never returned. Per pixel within 4 combined
    standard errors of the one box."""
    b = backend_of(backend, vora, hooks)
    azimuth, zenith = math.radians(1.0), math.radians(30.0)
    sun = (math.sin(zenith) * math.cos(azimuth), math.sin(zenith) * math.sin(azimuth), math.cos(zenith))
    (one, se_one), (voxels, se_voxels) = (
        (np.asarray(x, np.float64).ravel() for x in b.backward(build(b.manager, 1e3, 0.0, 0.5, (8, 8, 4), whole,
                                                                     sun=sun), 64, 4))
        for whole in (True, False))
    assert one.mean() > 0
    assert np.all(np.abs(voxels - one) < 4 * np.hypot(se_one, se_voxels) + 1e-6 * one)
