"""Touching voxels on a common lattice, however they are placed (their own meshes, a translation, a scale and an
offset, a rotation shared by the lattice, mirrored or turned transforms), scanned by nadir pulses against the same
block as one box: Beer's law along each pulse, on the lattice's own grid lines and between them."""
import math

import numpy as np
import pytest

from periodic_tiles import add_mesh
from test_cross_backend import backend_of
from test_voxel_scans import nadir_returns
from turbid_shapes import box

BACKENDS = ["cpu", "optix", "vulkan"]
IDENTITY = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])
AREA, HEIGHT, DR = 0.1, 10.0, 0.1
LAD, BOTTOM, VOXEL, COUNTS = 2.0, 0.5, 0.3, (8, 8, 4)


def rotation(degrees):
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def placed_box(rot, offset, lo, hi):
    """The box [lo, hi] of lattice coordinates as a mesh in world coordinates."""
    v, t = box(lo, hi)
    return np.float32(np.asarray(v, np.float64) @ rot.T + offset), t


def xform(linear, translation):
    m = np.zeros((3, 4))
    m[:, :3], m[:, 3] = linear, translation
    return np.float32(m.ravel())


def build(b, placement, whole, offset=(0.0, 0.0, 0.0), degrees=0.0, media=((LAD, None),), leaf_size=0.05,
          ground_size=20.0):
    """A black ground and the 8 x 8 x 4 block of 0.3 m voxels (or, whole, the one box) at offset, its lattice turned
    by degrees about z; with two media, the block's half x >= 4 voxels holds the second. placement (or one for
    each half): "world" (each
    voxel its own mesh), "translate" (one voxel-sized mesh moved), "scale" (the unit cube scaled and moved),
    "rotate" (the unit cube turned, scaled and moved), "mirror" (each voxel a mirrored and turned unit cube)."""
    s = b.manager()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([1000.0, 0.3, 0.0, 0.0, 0.0, 0.0, 0.0]))
    ground_material = s.add_material(0, 1)
    leaves = [s.add_material(13, 2, [0.0, 0.0]) for _ in media]
    rot, offset = rotation(degrees), np.asarray(offset, np.float64)
    ground = np.float64([[-1, -1, 0], [1, -1, 0], [1, 1, 0], [-1, 1, 0]]) * ground_size + offset
    s.add_instance_xform(s.add_mesh(np.float32(ground), np.tile(np.float32([0, 0, 1]), (4, 1)),
                                    np.int32([[0, 1, 2], [0, 2, 3]]), ground_material), IDENTITY)
    s.set_optical_turbid_media([m[0] for m in media], [0] * len(media), [1] * len(media), [leaf_size] * len(media),
                               [-1] + [k for k in range(len(media))])
    nx, ny, nz = COUNTS
    x0, y0 = -nx * VOXEL / 2, -ny * VOXEL / 2
    split = nx // 2 if len(media) > 1 else nx
    parts = [(0, split), (split, nx)] if len(media) > 1 else [(0, nx)]
    hows = placement if isinstance(placement, tuple) else (placement,) * len(parts)
    for (i0, i1), leaf, placement in zip(parts, leaves, hows):
        if whole:
            lo, hi = (x0 + i0 * VOXEL, y0, BOTTOM), (x0 + i1 * VOXEL, y0 + ny * VOXEL, BOTTOM + nz * VOXEL)
            s.add_instance_xform(add_mesh(s, placed_box(rot, offset, lo, hi), leaf, vertex_normals=True), IDENTITY)
            continue
        unit = add_mesh(s, box((0, 0, 0), (1, 1, 1)), leaf, vertex_normals=True)
        cube = add_mesh(s, box((0, 0, 0), (VOXEL, VOXEL, VOXEL)), leaf, vertex_normals=True)
        for i in range(i0, i1):
            for j in range(ny):
                for k in range(nz):
                    lo = np.float64([x0 + i * VOXEL, y0 + j * VOXEL, BOTTOM + k * VOXEL])
                    if placement == "world":
                        mesh = add_mesh(s, placed_box(rot, offset, lo, lo + VOXEL), leaf, vertex_normals=True)
                        s.add_instance_xform(mesh, IDENTITY)
                    elif placement == "translate":
                        s.add_instance_xform(cube, xform(rot, rot @ lo + offset))
                    elif placement == "scale":
                        s.add_instance_xform(unit, xform(VOXEL * np.eye(3), lo + offset))
                    elif placement == "rotate":
                        s.add_instance_xform(unit, xform(VOXEL * rot, rot @ lo + offset))
                    else:
                        # The unit cube mirrored in x and turned 90 degrees about z, back onto the same cell.
                        turn = np.array([[0, -1, 0], [-1, 0, 0], [0, 0, 1]], np.float64)
                        s.add_instance_xform(unit, xform(VOXEL * rot @ turn, rot @ (lo + VOXEL * np.float64([1, 1, 0]))
                                                         + offset))
    s.set_emitter(0, np.float32([0, 0, 1]), 0)
    s.build()
    return s


def scan_points(offset, degrees):
    """23 x 23 pulses 0.1 m apart over the block, on the lattice's grid lines (every third) and between them."""
    rot = rotation(degrees)
    return [tuple((rot @ np.float64([0.1 * i, 0.1 * j, 0.0]))[:2] + np.asarray(offset[:2]))
            for i in range(-11, 12) for j in range(-11, 12)]


PLACEMENTS = {"translation only, at (3.1, -2.7)": ("translate", (3.1, -2.7, 0.0), 0.0),
              "own meshes on a lattice turned 30 degrees": ("world", (0.0, 0.0, 0.0), 30.0),
              "rotation transforms turned 30 degrees": ("rotate", (0.0, 0.0, 0.0), 30.0),
              "mirrored and turned transforms": ("mirror", (0.0, 0.0, 0.0), 0.0)}


@pytest.mark.parametrize("placement", PLACEMENTS.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_scan_of_voxels_however_placed_sees_the_one_box(vora, hooks, backend, placement):
    """Voxels placed by translation only, rotated with their lattice, mirrored or turned once lost or doubled the
    medium on 9-168 of 529 pulses: each within 1 % of the one box."""
    b = backend_of(backend, vora, hooks)
    how, offset, degrees = PLACEMENTS[placement]
    points = scan_points(offset, degrees)
    one = nadir_returns(b, build(b, how, True, offset, degrees), points)
    voxels = nadir_returns(b, build(b, how, False, offset, degrees), points)
    assert np.all(one > 0)
    off = np.abs(voxels / one - 1) > 0.01
    assert not off.any(), [(p, r) for p, r, o in zip(points, voxels / one, off) if o][:5]


@pytest.mark.parametrize("placement", ["world", "rotate"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_pulse_on_the_face_two_media_share_gives_either_mediums_answer(vora, hooks, backend, placement):
    """Two media of LAD 2 and 0.5 as the two halves of the block on a lattice turned 30 degrees: pulses in the plane they share read one of the two
    halves' answers (once both densities at once, or neither), pulses off it their own half's."""
    b = backend_of(backend, vora, hooks)
    degrees = 30.0
    media = ((LAD, None), (0.5, None))
    rot = rotation(degrees)
    face = [tuple((rot @ np.float64([0.0, 0.1 * j, 0.0]))[:2]) for j in range(-11, 12)]
    sides = [tuple((rot @ np.float64([x, 0.1 * j, 0.0]))[:2]) for x in (-0.45, 0.45) for j in range(-11, 12)]
    one = nadir_returns(b, build(b, placement, True, degrees=degrees, media=media), face + sides)
    voxels = nadir_returns(b, build(b, placement, False, degrees=degrees, media=media), face + sides)
    n = len(face)
    left, right = one[n:2 * n], one[2 * n:]
    on_face = voxels[:n]
    either = np.minimum(np.abs(on_face / left - 1), np.abs(on_face / right - 1)) <= 0.01
    assert either.all(), list(zip(on_face / left, on_face / right))[:5]
    np.testing.assert_allclose(voxels[n:], one[n:], rtol=0.01)


def beers_returns(origins, directions, corner, size):
    """Each pulse's summed waveform by Beer's law in double precision, from its float32 origin and its direction
    normalised in float32 as the lidar takes them: a black-leaved box (corner, size; float32 faces) over a ground of
    its footprint, depth sigma = G LAD = 1 per m counted over the range bins whose centres lie within the box, and the
    ground's return rho A |cos| / (pi r^2) exp(-depth); 0 for a pulse missing the ground."""
    import test_voxel_scans as scans
    d = np.float32(directions)
    length = np.sqrt(np.float32(d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1] + d[:, 2] * d[:, 2]))
    d = np.float64(d * (np.float32(1) / length)[:, None])
    lo = np.float64(np.float32(corner))
    hi = np.float64(np.float32(np.asarray(corner, np.float64) + np.asarray(size, np.float64)))
    out = []
    for o, v in zip(np.float64(np.float32(origins)), d):
        t0, t1 = (lo - o) / v, (hi - o) / v
        enter, leave = np.max(np.minimum(t0, t1)), np.min(np.maximum(t0, t1))
        ground = -o[2] / v[2]
        x, y = o[:2] + ground * v[:2]
        bins = max(0, math.ceil(leave / DR - 0.5) - math.ceil(enter / DR - 0.5)) if leave > enter else 0
        seen = lo[0] <= x <= hi[0] and lo[1] <= y <= hi[1]
        depth = scans.G * scans.LAD * DR * bins
        out.append(scans.RHO * AREA * abs(v[2]) / (math.pi * ground**2) * math.exp(-depth) * seen)
    return np.array(out)


# (corner x, voxel size, voxels along x, y, z) of far voxel blocks, corner y -0.2 and bottom 0.5 m.
FAR_LATTICES = {"3/32 m at 1e5 m": (1e5, 3.0 / 32.0, (16, 16, 8)),
                "1/16 m, two float steps, at 5e5 m": (5e5, 1.0 / 16.0, (24, 24, 8)),
                "0.05 m at 5e5 m, faces rounded to 1/32 m": (5e5, 0.05, (30, 30, 10))}


@pytest.mark.parametrize("block", FAR_LATTICES.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_slanted_pulses_through_a_far_lattice_see_the_one_box(vora, hooks, backend, block):
    """60 pulses 10 to 30 degrees off nadir through a far voxel block: once 15 of the 3/32 m voxels at 1e5 m were off
    by more than 1 % and one returned nothing (the walk stepped back over crossings within its reach, which there
    spans a float step of 0.008 m); at 5e5 m 56 of 60 through the 1/16 m voxels and 59 through the 0.05 m voxels,
    whose faces round to sizes of 1/32 and 1/16 m (41 and 48 returned nothing: no lattice, their faces walked as
    triangles), and a lattice's events a float step apart lost a range bin's depth. The voxels within 1 % of the one
    box, and each within 1 % of Beer's law in double precision along the float32 pulse."""
    import test_voxel_scans as scans
    b = backend_of(backend, vora, hooks)
    x0, voxel, counts = FAR_LATTICES[block]
    rng = np.random.default_rng(3)
    tilt, azimuth = np.radians(rng.uniform(10, 30, 60)), rng.uniform(0, 2 * math.pi, 60)
    d = np.stack([np.sin(tilt) * np.cos(azimuth), np.sin(tilt) * np.sin(azimuth), -np.cos(tilt)], 1)
    w = counts[0] * voxel
    targets = np.stack([x0 + rng.uniform(0.2, 0.8, 60) * w, -0.2 + rng.uniform(0.2, 0.8, 60) * w, np.full(60, 0.5)], 1)
    origins = targets + 9.0 * d / d[:, 2:]
    returns = []
    for whole in (True, False):
        scene = scans.build(b.manager, x0, -0.2, voxel, counts, whole)
        out = b.lidar(scene, np.float32(origins).ravel(), np.float32(d).ravel(), beam_samples_per_dim=1,
                      sensor_area=AREA, range_resolution=DR)
        returns.append(out["waveform"].sum(axis=(1, 2)).astype(np.float64))
    one, voxels = returns
    assert np.all(one > 0)
    np.testing.assert_allclose(voxels, one, rtol=0.01)
    exact = beers_returns(origins, d, (x0, -0.2, scans.BOTTOM), np.float64(counts) * voxel)
    assert np.all(exact > 0)
    for name, got in zip(("one box", "voxels"), returns):
        off = np.abs(got / exact - 1) > 0.01
        assert not off.any(), (name, np.count_nonzero(off), np.count_nonzero(got == 0), (got / exact)[off][:5])


@pytest.mark.parametrize("x0", [0.0, 1e5, 5e5])
@pytest.mark.parametrize("backend", BACKENDS)
def test_nadir_pulses_in_the_outer_faces_of_a_voxel_block_follow_beers_law(vora, hooks, backend, x0):
    """Nadir pulses lying in the four side faces of the block of voxels (far out, a float origin lies on a face plane
    as often as on any other point there): each sees the whole block's depth by Beer's law within 1 %. In the
    block's upper faces they once met no cell and returned the bare ground (e^tau = 3.3)."""
    s = build(backend_of(backend, vora, hooks), "world", False, offset=(x0, 0.0, 0.0))
    half = np.float64(COUNTS[:2]) * VOXEL / 2
    lo, hi = np.float32([x0, 0.0] - half), np.float32([x0, 0.0] + half)
    along = np.linspace(0.05, 0.95, 5)
    points = [(x, lo[1] + a * (hi[1] - lo[1])) for x in (lo[0], hi[0]) for a in along]
    points += [(lo[0] + a * (hi[0] - lo[0]), y) for y in (lo[1], hi[1]) for a in along]
    voxels = nadir_returns(backend_of(backend, vora, hooks), s, points)
    enter, leave = HEIGHT - (BOTTOM + COUNTS[2] * VOXEL), HEIGHT - BOTTOM
    bins = math.ceil(leave / DR - 0.5) - math.ceil(enter / DR - 0.5)
    beer = 0.3 * AREA / (math.pi * HEIGHT**2) * math.exp(-0.5 * LAD * DR * bins)
    off = np.abs(voxels / beer - 1) > 0.01
    assert not off.any(), [(p, r) for p, r, o in zip(points, voxels / beer, off) if o][:5]


def leaf_absorption(b, scene, photons):
    """Share of a nadir sun on the scene that the leaves absorb (all but the ground's two triangles), forward."""
    layers = np.float32([0.0, 5.0])
    if b.name == "cpu":
        r = b.vora.simulate_forward_cpu(scene, 1, 1, layers, photons, 1, prob_sun=1.0, max_depth=8, per_leaf=True)
    elif b.name == "vulkan":
        r = scene.simulate_forward_radiation(1, 1, layers, photons, 1, prob_sun=1.0, max_depth=8, per_leaf=True)
    else:
        r = b.simulator.simulate_forward(scene, nx=1, ny=1, layer_heights=layers, num_photons=photons, prob_sun=1.0,
                                         max_depth=8, per_leaf=True)
    leaf = np.asarray(r["leaf"], np.float64).ravel()
    return leaf[2:].sum() / float(np.asarray(r["incident"], np.float64).ravel()[0])


def renders(b, placement, whole, offset, degrees, photons, spp, media=((LAD, None),), at=0.0):
    """Leaf absorption over 3 x 3 m and a nadir image (value, standard error per pixel) whose camera rays all run
    on the vertical edge line four voxels share at the block's centre (or `at` metres from it along the lattice's
    first axis, on another such line); leaves of 0.1 mm keep the hot spot's shared gaps out of the image."""
    scene = build(b, placement, whole, offset, degrees, media, leaf_size=1e-4, ground_size=2.0)
    centre = rotation(degrees) @ np.float64([at, 0.0, 0.0]) + np.asarray(offset, np.float64)
    for footprint in (3.0, 1e-9):
        scene.set_sensor(0, 8, 8, footprint, footprint,
                         np.float32([1, 0, 0, centre[0], 0, 1, 0, centre[1], 0, 0, 1, 20, 0, 0, 0, 1]))
        if footprint > 1.0:
            absorbed = leaf_absorption(b, scene, photons)
    image, se = (np.asarray(x, np.float64).ravel() for x in b.backward(scene, spp, 4))
    return absorbed, image, se


# The placement, media and view of each rendered block: two media make the block's halves two lattices, viewed
# on an edge line within the denser half (on the face they share either half's answer is right).
RENDERED = {name: (name, ((LAD, None),), 0.0) for name in ("translation only, at (3.1, -2.7)",
                                                           "own meshes on a lattice turned 30 degrees",
                                                           "rotation transforms turned 30 degrees")}
RENDERED["two media, own meshes on a lattice turned 30 degrees"] = ("own meshes on a lattice turned 30 degrees",
                                                                   ((LAD, None), (0.5, None)), -2 * VOXEL)


@pytest.mark.parametrize("placement", RENDERED.keys())
@pytest.mark.parametrize("backend", BACKENDS)
def test_forward_and_backward_renders_of_a_lattice_are_the_one_box_and_the_cpus(vora, hooks, backend, placement):
    """Forward leaf absorption under a nadir sun and a nadir image of the block, voxels against the one box and
    against the CPU's voxels: within 4 combined standard errors (OptiX counted a turned lattice's medium twice or
    not at all where its cells' faces meet; Vulkan's backward walk of two lattices read records past them and never
    ended)."""
    b = backend_of(backend, vora, hooks)
    name, media, at = RENDERED[placement]
    how, offset, degrees = PLACEMENTS[name]
    photons, spp = 20_000, 64
    one = renders(b, how, True, offset, degrees, photons, spp, media, at)
    voxels = renders(b, how, False, offset, degrees, photons, spp, media, at)
    references = [one] + ([] if backend == "cpu" else
                          [renders(backend_of("cpu", vora, hooks), how, False, offset, degrees, photons, spp, media,
                                   at)])
    assert voxels[0] > 0.2 and voxels[1].mean() > 0
    for absorbed, image, se in references:
        sigma = math.sqrt(2 * absorbed * (1 - absorbed) / photons)
        assert abs(voxels[0] - absorbed) < 4 * sigma, (voxels[0], absorbed, sigma)
        assert np.all(np.abs(voxels[1] - image) < 4 * np.hypot(voxels[2], se) + 1e-6 * image)
