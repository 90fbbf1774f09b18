"""A leaf with tilted vertex normals over a ground, the leaf placed by mirrors,
rotations and non-uniform scales: the same scene on the CPU, Vulkan and OptiX
scene classes, with the closed forms of its front normal and its direct sun."""
import math

import numpy as np


def rotation(axis, degrees):
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return {"x": np.array([[1, 0, 0], [0, c, -s], [0, s, c]]), "y": np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]]),
            "z": np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])}[axis]


PLACEMENTS = {
    "identity": np.eye(3),
    "mirror_x": np.diag([-1.0, 1, 1]),
    "mirror_z": np.diag([1.0, 1, -1]),
    "scaled_rotated": rotation("z", 30) @ rotation("x", 20) @ np.diag([1.5, 0.7, 1.0]),
    "mirror_rotated": rotation("y", 25) @ np.diag([-1.0, 1, 1]),
}
QUARTER_TURN = rotation("z", 90)
SQUARE = np.float32([[-1, -1, 0], [1, -1, 0], [1, 1, 0], [-1, 1, 0]])
TRIANGLES = np.int32([[0, 1, 2], [0, 2, 3]])
TILTED = np.float32([[0.3, 0, 1], [0, 0.3, 1], [-0.3, 0, 1], [0, -0.3, 1]])
TILTED /= np.linalg.norm(TILTED, axis=1)[:, None]
SUN = (0.5, 0.0, math.sqrt(0.75))
LEAF_HEIGHT = 1.0


def affine(linear, translation=(0.0, 0.0, 0.0)):
    m = np.zeros((3, 4))
    m[:, :3] = linear
    m[:, 3] = translation
    return m.astype(np.float32).reshape(12)


def front_normal(name):
    """The leaf's front normal: the inverse transpose of its placement carries +z."""
    n = np.linalg.inv(PLACEMENTS[name]).T @ [0.0, 0.0, 1.0]
    return n / np.linalg.norm(n)


def leaf_scene(scene, name, turn=np.eye(3)):
    """Ground (grey) and a two-sided leaf of unequal sides, primitives 0-1 the ground and
    2-3 the leaf, under a sun and a sky, seen by a nadir camera; `turn` rotates the whole
    scene about the vertical."""
    if hasattr(scene, "set_populate_primitive_soa"):
        scene.set_populate_primitive_soa(True)
    scene.set_num_bands(1)
    # ground; leaf front, back reflectance, transmittance; sun; sky
    scene.upload_spectral_params(np.float32([0.3, 0.45, 0.05, 0.3, 1.0, 0.1]))
    ground = scene.add_material(0, 0)
    leaf = scene.add_material(13, 1, [0.45, 0.3])
    up = np.tile(np.float32([0, 0, 1]), (4, 1))
    scene.add_instance_xform(scene.add_mesh(SQUARE * 3, up, TRIANGLES, ground), affine(turn))
    scene.add_instance_xform(scene.add_mesh(SQUARE, TILTED, TRIANGLES, leaf),
                             affine(turn @ PLACEMENTS[name], turn @ [0.0, 0.0, LEAF_HEIGHT]))
    scene.set_emitter(0, np.float32(turn @ SUN), 4)
    scene.set_sky(5)
    scene.set_sensor(0, 6, 6, 3.0, 3.0, np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1]))
    scene.build()
    return scene


def zenith_sun_on_the_leaf(name, irradiance):
    """Top and bottom irradiance of the leaf under a zenith sun and no sky."""
    c = front_normal(name)[2]
    return irradiance * max(c, 0.0), irradiance * max(-c, 0.0)


def image_mean(image, error):
    """Mean of a one-band image and its standard error."""
    pixels = image.size
    return float(image.mean()), float(np.sqrt((error.astype(np.float64) ** 2).sum()) / pixels)
