import numpy as np
import pytest

NO_NORMALS = np.zeros((0, 3), np.float32)
# Unit square in the z = 0 plane, counter-clockwise seen from +z.
SQUARE_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
SQUARE_TRIANGLES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def affine(linear=np.eye(3), translation=(0, 0, 0)):
    """Row-major 3 x 4 transform as the 12 float32 values a scene takes."""
    m = np.zeros((3, 4), np.float64)
    m[:, :3] = linear
    m[:, 3] = translation
    return m.astype(np.float32).reshape(12)


def rotation(axis, degrees):
    c, s = np.cos(np.radians(degrees)), np.sin(np.radians(degrees))
    i, j = [(1, 2), (2, 0), (0, 1)]["xyz".index(axis)]
    r = np.eye(3)
    r[i, i], r[i, j], r[j, i], r[j, j] = c, -s, s, c
    return r


def apply(xform, points):
    m = np.asarray(xform, np.float64).reshape(3, 4)
    return np.asarray(points, np.float64) @ m[:, :3].T + m[:, 3]


@pytest.fixture
def scene(vora):
    return vora.EmbreeSceneManager()


@pytest.fixture
def square_scene(scene):
    """One unit square placed at the origin and built."""
    scene.add_mesh(SQUARE_VERTICES, NO_NORMALS, SQUARE_TRIANGLES, 0)
    scene.add_instance(0)
    scene.build()
    return scene


@pytest.fixture(scope="session")
def geo():
    """Shared geometry helpers (test modules cannot import conftest)."""
    import types
    return types.SimpleNamespace(NO_NORMALS=NO_NORMALS, SQUARE_VERTICES=SQUARE_VERTICES,
                                 SQUARE_TRIANGLES=SQUARE_TRIANGLES, affine=affine, rotation=rotation, apply=apply)


def quad(center=(0, 0, 0), half=(1, 1), up=True):
    """Horizontal rectangle as (vertices, triangles), normal +z when up else -z."""
    cx, cy, cz = center
    hx, hy = half
    return rectangle(cx - hx, cy - hy, cx + hx, cy + hy, cz, up)


def rectangle(x0, y0, x1, y1, z, up=True):
    """Horizontal rectangle at height z; its winding normal points up or down."""
    v = np.array([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]], np.float32)
    t = np.array([[0, 1, 2], [0, 2, 3]] if up else [[0, 2, 1], [0, 3, 2]], np.int32)
    return v, t


def wall(x, y0, y1, z0, z1):
    """Vertical rectangle in the plane x = const."""
    v = np.array([[x, y0, z0], [x, y1, z0], [x, y1, z1], [x, y0, z1]], np.float32)
    return v, np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def box(lo, hi):
    """Closed axis-aligned box as (vertices, triangles) with outward normals."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    v = np.array([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0],
                  [x0, y0, z1], [x1, y0, z1], [x1, y1, z1], [x0, y1, z1]], np.float32)
    t = np.array([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]], np.int32)
    return v, t


@pytest.fixture(scope="session")
def shapes():
    """Meshes for the renderer tests: add one with shapes.add(scene, mesh, material)."""
    import types

    def add(scene, mesh, material=0):
        vertices, triangles = mesh
        scene.add_instance(scene.add_mesh(vertices, NO_NORMALS, triangles, material))

    return types.SimpleNamespace(quad=quad, box=box, add=add)


class PhotonScene:
    """One-band scene for the photon renderers: spectral parameters and materials
    are collected first and uploaded by build()."""

    def __init__(self, vora):
        self.scene = vora.EmbreeSceneManager()
        self.scene.set_num_bands(1)
        self.params = []
        self.material_count = 0
        self.media = None

    def values(self, *values):
        offset = len(self.params)
        self.params.extend(float(v) for v in values)
        return offset

    def material(self, kind, *params, scalar=()):
        self.material_count += 1
        return self.scene.add_material(kind, self.values(*params), list(scalar))

    def scene_materials(self):
        return range(self.material_count)

    def lambertian(self, reflectance):
        return self.material(0, reflectance)

    def thin_leaf(self, reflectance, back_reflectance, transmittance):
        return self.material(13, reflectance, back_reflectance, transmittance,
                             scalar=(reflectance, transmittance))

    def add(self, mesh, material):
        vertices, triangles = mesh
        mesh_id = self.scene.add_mesh(vertices, NO_NORMALS, triangles, material)
        return self.scene.add_instance(mesh_id)

    def sun(self, zenith_deg, irradiance=1000.0, azimuth_deg=0.0):
        th, ph = np.radians(zenith_deg), np.radians(azimuth_deg)
        direction = np.float32([np.sin(th) * np.cos(ph), np.sin(th) * np.sin(ph), np.cos(th)])
        self.scene.set_emitter(0, direction, self.values(irradiance))
        return float(direction[2])

    def periodic(self, size, repetitions=100):
        self.scene.set_repetitive(repetitions, size, size)

    def turbid(self, leaf_material, leaf_area_density, leaf_angle_type=0):
        """One medium whose boundary surfaces (and leaves) carry leaf_material."""
        self.media = (leaf_material, leaf_area_density, leaf_angle_type)

    def build(self):
        self.scene.upload_spectral_params(np.float32(self.params))
        if self.media is not None:
            leaf_material, lad, angle_type = self.media
            medium_ids = [-1] * len(self.scene_materials())
            medium_ids[leaf_material] = 0
            self.scene.set_optical_turbid_media([lad], [angle_type], [1], [0.05], medium_ids)
        self.scene.build()
        return self.scene


@pytest.fixture(scope="session")
def photons(vora):
    """Builders of photon-renderer scenes (test modules cannot import conftest)."""
    import types
    return types.SimpleNamespace(new=lambda: PhotonScene(vora), rectangle=rectangle, wall=wall, box=box)


@pytest.fixture(scope="session")
def bs():
    """Scenes with known answers for the renderer tests (backward_scenes.py beside this file)."""
    import importlib.util
    import pathlib
    spec = importlib.util.spec_from_file_location("backward_scenes",
                                                  pathlib.Path(__file__).with_name("backward_scenes.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def lit_plane(vora):
    """A built one-band scene: a grey triangle of side 4 at z = 0 under a
    nadir sun, an orthographic camera over it and a measurement plane at 1."""
    scene = vora.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.5, 1.0]))
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(np.float32([[0, 0, 0], [4, 0, 0], [0, 4, 0]]), NO_NORMALS, [[0, 1, 2]]))
    scene.set_emitter(0, np.float32([0, 0, 1]), 1)
    scene.set_sensor(0, 2, 2, 4.0, 4.0, np.float32([1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 5, 0, 0, 0, 1]))
    scene.set_measurement_plane(1.0)
    scene.build()
    return scene
