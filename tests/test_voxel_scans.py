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


def build(manager, x0, y0, voxel, counts, whole, ground_reflectance=RHO, sun=(0.0, 0.0, 1.0), placement="world",
          leaf_optics=(0.0,) * 4, leaf_size=0.05, unbuilt=False):
    """A ground just as wide as the block and the block of counts voxels (each its own instance: its box in world
    coordinates, or with placement "xform" the unit box scaled and moved there), or the block as one box; a sensor
    over the block, the sun as given; built unless unbuilt."""
    s = manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1000.0, ground_reflectance, *leaf_optics, 0.0]))
    ground_material = s.add_material(0, 1)
    leaf = s.add_material(13, 2, [0.0, 0.0])
    nx, ny, nz = counts
    w, h = nx * voxel, ny * voxel
    ground = np.float32([[x0, y0, 0], [x0 + w, y0, 0], [x0 + w, y0 + h, 0], [x0, y0 + h, 0]])
    s.add_instance_xform(s.add_mesh(ground, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                                    ground_material), IDENTITY)
    s.set_optical_turbid_media([LAD], [0], [1], [leaf_size], [-1, 0])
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
    if not unbuilt:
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


def set_media_again(s, medium_ids):
    """The reuse cycle: the settings cleared and described again as build() gives them, with the material-to-medium
    map medium_ids."""
    s.clear_for_reuse()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1000.0, RHO, 0.0, 0.0, 0.0, 0.0, 0.0]))
    s.add_material(0, 1)
    s.add_material(13, 2, [0.0, 0.0])
    s.set_optical_turbid_media([LAD], [0], [1], [0.05], medium_ids)
    s.set_emitter(0, np.float32([0, 0, 1]), 0)
    s.build_reuse_gas()


@pytest.mark.parametrize("update", ["refit_ias", "reuse"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_media_set_after_the_build_are_traced_as_set(vora, hooks, backend, update):
    """Voxels placed by transforms, built while their material bounded no medium, then given one: how a tracer
    holds a turbid instance depends on it. Every backend traces the media at once, and after refit_ias(), or the
    reuse cycle, as set: each scan is within 1 % of the one box. The CPU once traced them through their transforms (92 of 529 pulses off, after refit_ias() too),
    Vulkan until a refit (43), and OptiX refused refit_ias()."""
    b = backend_of(backend, vora, hooks)
    x0, y0, voxel, counts = SCANS["0.3 m voxels at the origin, by transforms"][:4]
    w, h = counts[0] * voxel, counts[1] * voxel
    points = [(x0 + w / 2 + i * 0.1, y0 + h / 2 + j * 0.1) for i in range(-11, 12) for j in range(-11, 12)]
    one = nadir_returns(b, build(b.manager, x0, y0, voxel, counts, True), points)
    assert np.all(one > 0)
    s = build(b.manager, x0, y0, voxel, counts, False, placement="xform", unbuilt=True)
    s.set_optical_turbid_media([LAD], [0], [1], [0.05], [-1, -1])
    s.build()

    def assert_scan_sees_the_one_box():
        voxels = nadir_returns(b, s, points)
        off = np.abs(voxels / one - 1) > 0.01
        assert not off.any(), [(p, r) for p, r, o in zip(points, voxels / one, off) if o][:5]

    if update == "refit_ias":
        s.set_optical_turbid_media([LAD], [0], [1], [0.05], [-1, 0])
        assert_scan_sees_the_one_box()
        s.refit_ias()
    else:
        set_media_again(s, [-1, 0])
    assert_scan_sees_the_one_box()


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


def random_cubes(rng, count, span):
    """count cubes (corner x, y, z and edge, m) that do not overlap seen from above, edges and heights in whole
    centimetres (on the range bins' edges), at random places over span x span m."""
    cubes = []
    while len(cubes) < count:
        edge = round(rng.uniform(0.3, 0.6), 2)
        x, y = rng.uniform(0.0, span - edge, 2)
        if all(x + edge <= a or a + e <= x or y + edge <= b or b + e <= y for a, b, _, e in cubes):
            cubes.append((x, y, round(rng.uniform(0.5, 2.0), 2), edge))
    return cubes


def cubes_scene(manager, x0, cubes, span):
    """A ground of span x span m from (x0, 0) and the cubes moved by x0, each the unit cube placed by a scale and an
    offset; built."""
    s = manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1000.0, RHO, 0.0, 0.0, 0.0, 0.0, 0.0]))
    ground_material = s.add_material(0, 1)
    leaf = s.add_material(13, 2, [0.0, 0.0])
    ground = np.float32([[x0, 0, 0], [x0 + span, 0, 0], [x0 + span, span, 0], [x0, span, 0]])
    s.add_instance_xform(s.add_mesh(ground, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                                    ground_material), IDENTITY)
    s.set_optical_turbid_media([LAD], [0], [1], [0.05], [-1, 0])
    unit = add_mesh(s, box((0, 0, 0), (1, 1, 1)), leaf, vertex_normals=True)
    for x, y, z, edge in cubes:
        s.add_instance_xform(unit, np.float32([edge, 0, 0, x0 + x, 0, edge, 0, y, 0, 0, edge, z]))
    s.set_emitter(0, np.float32([0, 0, 1]), 0)
    s.set_measurement_plane(5.0)
    s.build()
    return s


@pytest.mark.parametrize("x0", [2e5, 3e5])
@pytest.mark.parametrize("backend", BACKENDS)
def test_random_cubes_far_from_the_origin_follow_beers_law(vora, hooks, backend, x0):
    """400 cubes of 0.3-0.6 m at random places over 20 x 20 m, placed by scales and offsets, a nadir pulse through
    each one's centre: the ground's return over the bare ground's is exp(-G LAD edge) within 1 %. Their x
    coordinates lie a float step or two apart in runs the weld once joined without bound, flattening cubes
    (at 2e5 m 18 pulses off, at 3e5 m 228, the worst e^tau = 1.82: the whole medium lost)."""
    b = backend_of(backend, vora, hooks)
    span = 20.0
    cubes = random_cubes(np.random.default_rng(3), 400, span)
    origins = np.float32([[x0 + x + edge / 2, y + edge / 2, HEIGHT] for x, y, _, edge in cubes]).ravel()
    directions = np.float32([[0, 0, -1]] * len(cubes)).ravel()
    bare, cubed = (b.lidar(cubes_scene(b.manager, x0, c, span), origins, directions, beam_samples_per_dim=1,
                           sensor_area=AREA, range_resolution=0.01)["waveform"].sum(axis=(1, 2)).astype(np.float64)
                   for c in ([], cubes))
    assert np.all(bare > 0)
    ratio = cubed / bare / np.exp(-G * LAD * np.array([edge for *_, edge in cubes]))
    off = np.abs(ratio - 1) > 0.01
    assert not off.any(), [(c, r) for c, r, o in zip(cubes, ratio, off) if o][:5]


@pytest.mark.parametrize("counts", [(16, 16, 8), (15, 15, 7)])
@pytest.mark.parametrize("backend", BACKENDS)
def test_voxels_two_float_steps_wide_keep_their_width(vora, hooks, backend, counts):
    """Voxels of 1/16 m at 5e5 m, two float steps there, placed by scales and offsets: each face lies within two
    steps of the next, and the weld once made every other voxel flat or all of them one plane (every pulse off,
    the medium lost). Nadir pulses over the block within 1 % of the one box."""
    b = backend_of(backend, vora, hooks)
    x0, y0, voxel = 5e5, -0.2, 0.0625
    w, h = counts[0] * voxel, counts[1] * voxel
    points = [(x0 + a * w, y0 + c * h) for a in np.linspace(0.03, 0.97, 12) for c in np.linspace(0.03, 0.97, 12)]
    one = nadir_returns(b, build(b.manager, x0, y0, voxel, counts, True), points)
    voxels = nadir_returns(b, build(b.manager, x0, y0, voxel, counts, False, placement="xform"), points)
    assert np.all(one > 0)
    off = np.abs(voxels / one - 1) > 0.01
    assert not off.any(), [(p, r) for p, r, o in zip(points, voxels / one, off) if o][:5]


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


def block_under_a_plate(manager, voxel, counts):
    """A block of voxels placed by transforms on a black ground as wide as it, a black plate over its half x < 1 m
    and a nadir sun; built. Returns the scene and the plate's instance id."""
    s = build(manager, 0.0, 0.0, voxel, counts, False, ground_reflectance=0.0, placement="xform", unbuilt=True)
    plate = np.float32([[0, 0, 4], [1, 0, 4], [1, 2, 4], [0, 2, 4]])
    plate_id = s.add_instance_xform(add_mesh(s, (plate, np.int32([[0, 1, 2], [0, 2, 3]])), 0, vertex_normals=True),
                                    IDENTITY)
    s.build()
    return s, plate_id


@pytest.mark.parametrize("update", ["refit_ias", "build_reuse_gas"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_plate_narrowed_after_a_render_shades_what_it_now_covers(vora, hooks, backend, update):
    """A nadir sun over a 2 x 2 m block of voxels (its rays, along an axis, are traced watertight) under a black
    plate over half of it: the ground gets half of Beer's law exp(-G LAD depth); the plate narrowed to a quarter
    after that render, three quarters."""
    b = backend_of(backend, vora, hooks)
    voxel, counts, photons = 0.5, (4, 4, 2), 20_000
    s, plate = block_under_a_plate(b.manager, voxel, counts)
    beer = math.exp(-G * LAD * counts[2] * voxel)
    for share in (beer / 2, 3 * beer / 4):
        got = ground_share(b, s, photons)
        assert abs(got - share) < 4 * math.sqrt(share * (1 - share) / photons), (got, share)
        s.update_instance_transform(plate, np.float32([0.5, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0]))
        getattr(s, update)()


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


@pytest.mark.parametrize("x0", [1e3, 3e3, 1e4])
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


def unit(v):
    v = np.asarray(v, np.float64)
    return v / np.linalg.norm(v)


# Rays on exact lines of 6 x 6 x 4 voxels of 0.3 m (i, j, k whole voxels from the block's corner): a point the
# ray passes in voxel units and its direction. Each enters and leaves the one box inside its faces.
EDGE_RAYS = {"vertical edge line of four": ((1, 1, 2), (0, 0, -1)),
             "vertical edge line, inner": ((3, 1, 2), (0, 0, -1)),
             "vertical edge line, centre": ((3, 3, 2), (0, 0, -1)),
             "horizontal edge line along x": ((3, 1, 1), (1, 0, 0)),
             "horizontal edge line along x, higher": ((3, 2, 2), (1, 0, 0)),
             "horizontal edge line along -y": ((1, 3, 3), (0, -1, 0)),
             "corners of eight, diagonal": ((3, 3, 2), (1, 1, -1)),
             "corners of eight, other diagonal": ((3, 3, 2), (-1, 1, -1)),
             "corner of eight, slanted (1, 2, -2)": ((3, 3, 2), (1, 2, -2)),
             "corner of eight, slanted (2, 1, -3)": ((3, 3, 2), (2, 1, -3)),
             "face plane x, 30 degrees": ((3, 3, 2), (0, 0.5, -math.sqrt(0.75))),
             "face plane x, 45 degrees through edges": ((3, 3, 2), (0, -1, -1)),
             "face plane y, 20 degrees": ((3, 1, 2), (math.sin(0.349), 0, -math.cos(0.349))),
             "face plane z, level at 30 degrees": ((3, 3 + 1 / 3, 2), (math.sqrt(0.75), 0.5, 0)),
             "face plane x, 60 degrees": ((1, 3, 2), (0, math.sqrt(0.75), -0.5)),
             "vertical edge lines, slanted (1, 1, -2)": ((3, 3, 2), (1, 1, -2)),
             "vertical edge lines, level diagonal": ((3, 2, 1), (1, 1, 0))}
EDGE_PLACEMENTS = {"origin": (-0.9, -0.9), "(3.1, -2.7)": (3.1, -2.7)}
# Grey leaves: a level ray gets its return from the volume alone.
GREY_LEAVES = (0.4, 0.1, 0.4, 0.1)


@pytest.mark.parametrize("placement", EDGE_PLACEMENTS.keys())
@pytest.mark.parametrize("backend", ["vulkan", "cpu", "optix"])
def test_lidar_rays_along_voxel_edges_and_through_corners_see_the_one_box(vora, hooks, backend, placement):
    """Rays along an edge line of four voxels, through corners of eight, slanted in a shared face plane: at a
    corner the intersector reports up to 17 faces of eight voxels at one point, more than the walk kept, and the
    walk went round them until its guard ended it (the medium lost past there, -46 %); and a run of crossings a
    float step apart on a bin's centre counted that bin as air. Every ray's return within 1 % of the one box."""
    b = backend_of(backend, vora, hooks)
    x0, y0 = EDGE_PLACEMENTS[placement]
    voxel, counts = 0.3, (6, 6, 4)
    origins, directions = [], []
    for (i, j, k), d in EDGE_RAYS.values():
        d = unit(d)
        origins.append(np.array([x0 + i * voxel, y0 + j * voxel, BOTTOM + k * voxel]) - 5.0 * d)
        directions.append(d)
    returns = []
    for whole in (True, False):
        scene = build(b.manager, x0, y0, voxel, counts, whole, leaf_optics=GREY_LEAVES)
        out = b.lidar(scene, np.float32(origins).ravel(), np.float32(directions).ravel(), beam_samples_per_dim=1,
                      sensor_area=AREA, range_resolution=DR)
        returns.append(out["waveform"].sum(axis=(1, 2)).astype(np.float64))
    one, voxels = returns
    assert np.all(one > 0)
    off = np.abs(voxels / one - 1) > 0.01
    assert not off.any(), [(name, r) for name, r, o in zip(EDGE_RAYS, voxels / one, off) if o]


# A crown of 0.25 m voxels (those whose centres lie within 1.6 m of its centre, 2 to 6 m over the ground).
CROWN_VOXEL, CROWN_RADIUS, CROWN_LAD = 0.25, 1.6, 1.0


def crown_cells():
    return {(i, j, k) for i in range(-8, 8) for j in range(-8, 8) for k in range(16)
            if ((i + 0.5) ** 2 + (j + 0.5) ** 2 + (k + 0.5 - 8) ** 2) * CROWN_VOXEL**2 <= CROWN_RADIUS**2}


def crown_scene(manager, centre, cells):
    s = manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1000.0, RHO, 0.0, 0.0, 0.0, 0.0, 0.0]))
    ground_material = s.add_material(0, 1)
    leaf = s.add_material(13, 2, [0.0, 0.0])
    cx, cy = centre
    ground = np.float32([[cx - 3, cy - 3, 0], [cx + 3, cy - 3, 0], [cx + 3, cy + 3, 0], [cx - 3, cy + 3, 0]])
    s.add_instance_xform(s.add_mesh(ground, np.tile(np.float32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                                    ground_material), IDENTITY)
    s.set_optical_turbid_media([CROWN_LAD], [0], [1], [0.05], [-1, 0])
    for i, j, k in sorted(cells):
        lo = (cx + i * CROWN_VOXEL, cy + j * CROWN_VOXEL, 2.0 + k * CROWN_VOXEL)
        s.add_instance_xform(add_mesh(s, box(lo, tuple(a + CROWN_VOXEL for a in lo)), leaf, vertex_normals=True),
                             IDENTITY)
    s.set_emitter(0, np.float32([0, 0, 1]), 0)
    s.set_sensor(0, 4, 4, 6.0, 6.0, np.float32([1, 0, 0, cx, 0, 1, 0, cy, 0, 0, 1, 20, 0, 0, 0, 1]))
    s.set_measurement_plane(7.0)
    s.build()
    return s


@pytest.mark.parametrize("centre", [(2.5, 2.5), (3.1, -2.7), (1000.3, 20.1)])
@pytest.mark.parametrize("backend", ["vulkan", "optix", "cpu"])
def test_nadir_pulses_on_the_vertical_edges_of_a_voxel_crown_follow_beers_law(vora, hooks, backend, centre):
    """A nadir pulse on every vertical edge line through a crown of 1088 touching voxels: the ground's return over
    the bare ground's is exp(-G LAD L), L the length of the line inside the voxels' union (1 % and 0.01 m bins,
    whose edges lie on the voxels' faces). Where the line runs along the union's surface (fewer than four of its
    voxels at some height) either side may hold it: the return lies between the two lengths' values."""
    b = backend_of(backend, vora, hooks)
    cells = crown_cells()
    lines, inner, outer = [], [], []
    for i in range(-7, 8):
        for j in range(-7, 8):
            around = [sum((i - a, j - c, k) in cells for a in (0, 1) for c in (0, 1)) for k in range(16)]
            if any(around):
                lines.append((centre[0] + i * CROWN_VOXEL, centre[1] + j * CROWN_VOXEL))
                inner.append(CROWN_VOXEL * sum(n == 4 for n in around))
                outer.append(CROWN_VOXEL * sum(n > 0 for n in around))
    origins = np.float32([[x, y, HEIGHT] for x, y in lines]).ravel()
    directions = np.float32([[0, 0, -1]] * len(lines)).ravel()
    bare, voxels = (b.lidar(crown_scene(b.manager, centre, c), origins, directions, beam_samples_per_dim=1,
                            sensor_area=AREA, range_resolution=0.01)["waveform"].sum(axis=(1, 2)).astype(np.float64)
                    for c in (set(), cells))
    assert np.all(bare > 0)
    ratio = voxels / bare
    low, high = (np.exp(-G * CROWN_LAD * np.array(length)) for length in (outer, inner))
    off = (ratio < 0.99 * low) | (ratio > 1.01 * high)
    assert not off.any(), [(p, r, lo, hi) for p, r, lo, hi, o in zip(lines, ratio, low, high, off) if o][:5]


def sun_at(zenith, azimuth):
    z, a = math.radians(zenith), math.radians(azimuth)
    return (math.sin(z) * math.cos(a), math.sin(z) * math.sin(a), math.cos(z))


# Nadir orthographic views of 8 x 8 x 4 voxels of 0.3 m at (-1.2, -1.2): centre in voxel units from the block's
# corner, footprint (m), pixels, samples a pixel. A footprint of 1e-9 m puts every camera ray on one line.
VIEWS = {"pixel centres on the grid lines": ((4.5, 4.5), 2.4, 8, 64),
         "every ray on a vertical edge line": ((3, 5), 1e-9, 16, 400),
         "every ray in a vertical face plane": ((3, 4.5), 1e-9, 16, 400)}
SUNS = {"nadir": (0.0, 0.0, 1.0), "azimuth 45, zenith 45": sun_at(45.0, 45.0)}


@pytest.mark.parametrize("sun", SUNS.keys())
@pytest.mark.parametrize("view", VIEWS.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_nadir_views_on_the_voxel_grid_lines_see_the_one_box(vora, hooks, backend, view, sun):
    """Backward images whose camera rays run on the voxels' grid lines (a ray on a vertical edge with the sun at
    azimuth 45 once never ended): each pixel, and the image's mean, within 4 combined standard errors of the one
    box. Leaves of 0.1 mm: the hot spot's shared gaps, credited along the sun ray only in the volumes the camera
    ray crossed, are kept out of the comparison."""
    b = backend_of(backend, vora, hooks)
    (i, j), footprint, pixels, spp = VIEWS[view]
    x0 = y0 = -1.2
    voxel = 0.3
    images = []
    for whole in (True, False):
        scene = build(b.manager, x0, y0, voxel, (8, 8, 4), whole, sun=SUNS[sun], leaf_size=1e-4)
        scene.set_sensor(0, pixels, pixels, footprint, footprint,
                         np.float32([1, 0, 0, x0 + i * voxel, 0, 1, 0, y0 + j * voxel, 0, 0, 1, 20, 0, 0, 0, 1]))
        images.append(tuple(np.asarray(x, np.float64).ravel() for x in b.backward(scene, spp, 4)))
    (one, se_one), (voxels, se_voxels) = images
    se = np.hypot(se_one, se_voxels)
    assert one.mean() > 0
    assert np.all(np.abs(voxels - one) < 4 * se + 1e-6 * one)
    assert abs(voxels.mean() - one.mean()) < 4 * math.sqrt(np.sum(se**2)) / len(se)
