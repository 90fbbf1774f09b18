"""Faces and closed surfaces placed by any invertible instance transform keep
their front side and their outside: checked against geometry and Beer's law."""
import math

import numpy as np
import pytest

from mirrored_leaf import front_normal, leaf_scene, zenith_sun_on_the_leaf


MIRROR_X, MIRROR_Y, MIRROR_Z = np.diag([-1.0, 1, 1]), np.diag([1.0, -1, 1]), np.diag([1.0, 1, -1])
SHEAR_XY = np.array([[1.0, 0.3, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
SHEAR = np.array([[1.0, 0.7, 0.0], [0.0, 1.0, 0.0], [0.3, 0.0, 1.0]])

# Linear parts that keep horizontal planes horizontal (the slab and leaf scenes).
LEVEL = ["identity", "rotation_z", "scale_non_uniform", "shear_xy", "mirror_x", "mirror_y", "mirror_z",
         "mirror_z_rotation_z"]
# Any invertible linear part (membership of a closed medium boundary).
GENERAL = LEVEL + ["rotation_x", "rotation_xyz", "shear", "mirror_x_rotation_y"]


def linear(geo, name):
    r = geo.rotation
    return {
        "identity": np.eye(3), "rotation_z": r("z", 90), "scale_non_uniform": np.diag([1.5, 2.0, 1.0]),
        "shear_xy": SHEAR_XY, "mirror_x": MIRROR_X, "mirror_y": MIRROR_Y, "mirror_z": MIRROR_Z,
        "mirror_z_rotation_z": r("z", 90) @ MIRROR_Z, "rotation_x": r("x", 90),
        "rotation_xyz": r("z", 20) @ r("y", 35) @ r("x", 50), "shear": SHEAR,
        "mirror_x_rotation_y": r("y", 40) @ MIRROR_X,
    }[name]


def cube(half):
    """Closed box centred at the origin, wound outwards."""
    c = np.array([[x, y, z] for z in (-1, 1) for y in (-1, 1) for x in (-1, 1)], np.float64)
    c = c[[0, 1, 3, 2, 4, 5, 7, 6]] * np.asarray(half, np.float64)
    t = np.int32([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]])
    return c.astype(np.float32), t


def square(half):
    v = np.float32([[-half, -half, 0], [half, -half, 0], [half, half, 0], [-half, half, 0]])
    return v, np.int32([[0, 1, 2], [0, 2, 3]])


@pytest.mark.parametrize("name", GENERAL)
def test_enclosing_medium_membership(vora, hooks, geo, name):
    matrix, shift = linear(geo, name), np.array([2.0, -1.0, 3.0])
    scene = vora.EmbreeSceneManager()
    vertices, triangles = cube((1.0, 1.0, 1.0))
    scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles, 0)
    scene.add_material(0, 0)
    scene.add_instance_xform(0, geo.affine(matrix, shift))
    scene.set_optical_turbid_media([1.0], [0], [1], [0.1], [0])
    scene.build()
    direction = tuple(float(x) for x in np.array([0.3, 0.2, 0.93]) / np.linalg.norm([0.3, 0.2, 0.93]))
    inside = tuple(float(x) for x in matrix @ [0.1, -0.2, 0.3] + shift)
    outside = tuple(float(x) for x in matrix @ [-3.0, 0.1, 0.2] + shift)
    assert hooks.collect_enclosing_media(scene, inside, direction) == [(0, 0)]
    assert hooks.collect_enclosing_media(scene, outside, direction) == []
    assert hooks.collect_enclosing_media(scene, inside, tuple(-x for x in direction)) == [(0, 0)]
    # The per-primitive table shows the outside too.
    geometry = scene.primitive_geometry()
    outward = geometry["vertices"].mean(axis=1) - shift
    assert (np.einsum("ij,ij->i", outward, geometry["normals"]) > 0).all()


@pytest.mark.parametrize("name", LEVEL)
def test_black_slab_transmits_by_beers_law(hooks, photons, geo, name):
    lad, height, zenith, size, n = 2.0, 1.0, 35.0, 10.0, 12000
    s = photons.new()
    ground = s.add(photons.rectangle(0, 0, size, size, 0.0), s.lambertian(0.0))
    leaves = s.thin_leaf(0.0, 0.0, 0.0)
    # The mesh is the placement's inverse image of a slab filling the tile exactly: tile copies that overlapped
    # would add their extinction.
    matrix = linear(geo, name)
    vertices, triangles = cube((size / 2, size / 2, height / 2))
    vertices = (vertices.astype(np.float64) @ np.linalg.inv(matrix).T).astype(np.float32)
    mesh = s.scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles, leaves)
    s.scene.add_instance_xform(mesh, geo.affine(matrix, (size / 2, size / 2, 0.5 + height / 2)))
    s.turbid(leaves, lad)
    s.scene.set_measurement_plane(0.5 + height)
    cos_sun = s.sun(zenith)
    s.periodic(size)
    scene = s.build()
    result = hooks.render_forward(scene, 1, 1, [0.0, 0.25, 3.0], n, terrain_instance_id=ground)
    transmitted = result["terrain"][0] / result["incident"][0]
    expected = math.exp(-0.5 * lad * height / cos_sun)
    assert expected == pytest.approx(0.295, abs=1e-3)
    assert abs(transmitted - expected) < 4 * math.sqrt(expected * (1 - expected) / n)


@pytest.mark.parametrize("name", LEVEL)
def test_thin_leaf_shows_the_side_its_front_faces(vora, photons, geo, name):
    front, back, size = 0.4, 0.1, 4.0
    matrix = linear(geo, name)
    s = photons.new()
    s.add(photons.rectangle(0, 0, size, size, 0.0), s.lambertian(0.0))
    leaf = s.thin_leaf(front, back, 0.0)
    vertices, triangles = square(size)
    s.scene.add_instance_xform(s.scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles, leaf),
                               geo.affine(matrix, (size / 2, size / 2, 1.0)))
    s.sun(0.0, irradiance=1.0)
    s.scene.set_measurement_plane(2.0)
    s.periodic(size)
    scene = s.build()
    result = vora.simulate_forward_cpu(scene, 1, 1, np.float32([0.0, 2.0]), num_photons=2000,
                                       brf_directions=np.float32([0, 0, 1]), num_brf_dirs=1)
    # The front faces up where the inverse transpose carries the object's +z upwards.
    front_up = (np.linalg.inv(matrix).T @ [0, 0, 1])[2] > 0
    assert result["albedo"][0] / (size * size) == pytest.approx(front if front_up else back, rel=1e-5)


def symmetric_scene(vora, bs, geo, mirrored):
    """A two-sided leaf of unequal sides over a grey ground. The leaf is
    symmetric under x -> -x, so placing it through that mirror gives the same
    scene; only the winding of its triangles differs."""
    b = bs.SceneBuilder(vora, 1)
    ground = b.material(bs.DIFFUSE, 0.3)
    leaf = b.material(bs.THIN_LEAF, 0.45, 0.05, 0.3, scalars=(0.45, 0.3))
    vertices, triangles = square(1.0)
    b.scene.add_instance_xform(b.scene.add_mesh(vertices * 4, np.zeros((0, 3), np.float32), triangles, ground),
                               geo.affine(np.eye(3)))
    b.scene.add_instance_xform(b.scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles, leaf),
                               geo.affine(MIRROR_X if mirrored else np.eye(3), (0, 0, 1.0)))
    b.sun(1.0, (0.5, 0.0, math.sqrt(0.75)))
    bs.nadir_camera(b.scene, size=4.0, pixels=8)
    return b.build()


@pytest.mark.parametrize("renderer", ["backward", "forward", "flux", "lidar"])
def test_mirrored_copy_of_a_symmetric_scene_renders_alike(vora, hooks, bs, geo, renderer):
    render = {
        "backward": lambda s: vora.simulate_cpu(s, 32, 8)["payload"],
        "forward": lambda s: hooks.render_forward(s, 2, 2, [0.5, 1.5], 20000, brf_directions=[0, 0, 1])["grid"],
        "flux": lambda s: hooks.render_flux(s, 2, 2, 20000)["upwelling"],
        "lidar": lambda s: vora.simulate_lidar_cpu(s, np.float32([0.3, 0.2, 5, -0.4, 0.1, 5, 2.5, 0, 5]),
                                                   np.float32([0, 0, -1] * 3), 3, beam_samples_per_dim=1,
                                                   max_range=10.0)["waveform"],
    }[renderer]
    plain, mirrored = render(symmetric_scene(vora, bs, geo, False)), render(symmetric_scene(vora, bs, geo, True))
    assert plain.sum() > 0
    np.testing.assert_allclose(mirrored, plain, rtol=2e-3, atol=1e-6 * plain.max())


@pytest.mark.parametrize("name", LEVEL)
def test_energy_balance_front_side_follows_the_front_face(vora, geo, name):
    """A lone two-sided triangle: pi L on each side, plus E cos on the side facing the sun;
    the first value belongs to the side the front face shows."""
    matrix = linear(geo, name)
    scene = vora.EmbreeSceneManager()
    scene.add_material(0, 0)
    scene.add_instance_xform(scene.add_mesh(np.float32([[0, 0, 0], [1, 0, 0], [0, 1, 0]]), np.zeros((0, 3), np.float32),
                                            np.int32([[0, 1, 2]])), geo.affine(matrix, (0, 0, 1)))
    scene.build()
    zenith = math.radians(40.0)
    front, back = vora.run_energy_balance_cpu(scene, n_samples=32, sun_irradiance=800.0, sky_diffuse_radiance=20.0,
                                              sun_dir_x=math.sin(zenith), sun_dir_z=math.cos(zenith),
                                              sw_albedos=np.float32([0.5]))
    normal = np.linalg.inv(matrix).T @ [0, 0, 1]
    cos_front = (normal / np.linalg.norm(normal)) @ [math.sin(zenith), 0, math.cos(zenith)]
    assert front[0] == pytest.approx(math.pi * 20 + 800 * max(cos_front, 0), rel=1e-5)
    assert back[0] == pytest.approx(math.pi * 20 + 800 * max(-cos_front, 0), rel=1e-5)


@pytest.mark.parametrize("name", ["identity", "mirror_x", "mirror_z", "scaled_rotated", "mirror_rotated"])
def test_leaf_with_tilted_normals_shows_its_front_normal(vora, name):
    """The scene the GPU backends compare against: its normals and direct sun are closed forms."""
    scene = leaf_scene(vora.EmbreeSceneManager(), name)
    np.testing.assert_allclose(scene.get_primitive_normals()[2:], np.tile(front_normal(name), (2, 1)), atol=1e-6)
    top, bottom = zenith_sun_on_the_leaf(name, 1000.0)
    for got_top, got_bottom in (
            vora.run_energy_balance_cpu(scene, n_samples=16, sun_irradiance=1000.0, sun_dir_x=0.0, sun_dir_z=1.0),
            vora.run_energy_balance_multiband_cpu(scene, 1, n_samples=16, sun_irradiance=np.float32([1000.0]),
                                                  sky_diffuse_radiance=np.float32([0.0]),
                                                  sun_dir_z=1.0)["payload"][:2]):
        np.testing.assert_allclose(np.ravel(got_top)[2:], [top, top], rtol=1e-5, atol=1e-3)
        np.testing.assert_allclose(np.ravel(got_bottom)[2:], [bottom, bottom], rtol=1e-5, atol=1e-3)
