"""Scenes with known answers for the backward renderer tests."""

import math

import numpy as np

from turbid_shapes import box

DIFFUSE, RPV, THIN_LEAF = 0, 1, 13
NO_NORMALS = np.zeros((0, 3), np.float32)


def quad(half, z=0.0, center=(0.0, 0.0)):
    """Horizontal square facing +z."""
    cx, cy = center
    v = np.float32([[cx - half, cy - half, z], [cx + half, cy - half, z], [cx + half, cy + half, z],
                    [cx - half, cy + half, z]])
    return v, np.int32([[0, 1, 2], [0, 2, 3]])


def unit(theta_deg, phi_deg=0.0):
    t, p = math.radians(theta_deg), math.radians(phi_deg)
    return np.float32([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)])


def nadir_camera(scene, size=2.0, pixels=8, height=10.0, center=(0.0, 0.0)):
    """Orthographic camera looking straight down (it looks along minus its third column)."""
    cam = np.float32([1, 0, 0, center[0], 0, 1, 0, center[1], 0, 0, 1, height, 0, 0, 0, 1])
    scene.set_sensor(0, pixels, pixels, size, size, cam)


class SceneBuilder:
    """Collects spectral blocks and returns their offsets."""

    def __init__(self, vora, bands, scene=None):
        self.scene = vora.EmbreeSceneManager() if scene is None else scene
        self.scene.set_num_bands(bands)
        self.bands = bands
        self.params = []
        self.meshes = 0

    def block(self, *rows):
        offset = len(self.params)
        for row in rows:
            row = np.broadcast_to(np.asarray(row, np.float64), (self.bands,))
            self.params.extend(float(x) for x in row)
        return offset

    def material(self, kind, *rows, scalars=()):
        return self.scene.add_material(kind, self.block(*rows), list(scalars))

    def mesh(self, mesh, material, translation=(0.0, 0.0, 0.0)):
        v, t = mesh
        self.scene.add_mesh(v, NO_NORMALS, t, material)
        self.scene.add_instance(self.meshes, *translation)
        self.meshes += 1

    def sun(self, irradiance, direction):
        self.scene.set_emitter(0, np.float32(direction), self.block(irradiance))

    def sky(self, radiance):
        self.scene.set_sky(self.block(radiance))

    def build(self):
        self.scene.upload_spectral_params(np.float32(self.params))
        self.scene.build()
        return self.scene


def lambertian_plane(vora, reflectance, sun_irradiance, sun_zenith, sky=None):
    b = SceneBuilder(vora, len(reflectance))
    b.mesh(quad(100.0), b.material(DIFFUSE, reflectance))
    b.sun(sun_irradiance, unit(sun_zenith, 30.0))
    if sky is not None:
        b.sky(sky)
    nadir_camera(b.scene)
    return b.build()


def turbid_slab(vora, leaf_area_density, leaf_size, height=1.0, soil=1.0, leaf=(0.0, 0.0, 0.0), sky=None,
                scene=None):
    """A laterally wide leaf slab over a diffuse soil, sun and camera at nadir (on the
    given scene object, an Embree scene by default)."""
    b = SceneBuilder(vora, 1, scene)
    soil_material = b.material(DIFFUSE, soil)
    leaf_material = b.material(THIN_LEAF, *leaf, scalars=(leaf[0], leaf[2]))
    b.mesh(quad(200.0), soil_material)
    b.mesh(box((-50.0, -50.0, 0.1), (50.0, 50.0, 0.1 + height)), leaf_material)
    b.sun(1.0, (0.0, 0.0, 1.0))
    if sky is not None:
        b.sky(sky)
    nadir_camera(b.scene, size=4.0, pixels=16)
    scene = b.build()
    scene.set_optical_turbid_media(np.float32([leaf_area_density]), np.int32([0]), np.int32([1]),
                                   np.float32([leaf_size]), np.int32([-1, 0]))
    return scene


def mean_and_error(result):
    """Mean over the image of each band and its standard error, from the per-pixel errors."""
    image, error = result["payload"], result["standard_error"]
    pixels = image.shape[0] * image.shape[1]
    mean = image.reshape(pixels, -1).astype(np.float64).mean(axis=0)
    se = np.sqrt((error.reshape(pixels, -1).astype(np.float64) ** 2).sum(axis=0)) / pixels
    return mean, se
