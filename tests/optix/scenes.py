"""Small scenes built the same way on the CPU and OptiX scene classes."""

import math

import numpy as np

NO_NORMALS = np.zeros((0, 3), np.float32)
DIFFUSE, THIN_LEAF = 0, 13


def quad(half, z=0.0):
    v = np.float32([[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]])
    return v, np.int32([[0, 1, 2], [0, 2, 3]])


def leaf_mesh(size=0.3):
    """A two-triangle leaf with vertex normals that lean off its face normal."""
    v = np.float32([[0, 0, 0], [size, 0, 0], [size, size, 0.05], [0, size, 0.0]])
    n = np.float32([[0.1, 0, 1], [0, 0.1, 1], [-0.1, 0, 1], [0, -0.1, 1]])
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    return v, n, np.int32([[0, 1, 2], [0, 2, 3]])


def sun(theta_deg, phi_deg=0.0):
    t, p = math.radians(theta_deg), math.radians(phi_deg)
    return np.float32([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)])


def nadir_camera(scene, size, pixels, height=10.0):
    cam = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, height, 0, 0, 0, 1])
    scene.set_sensor(0, pixels, pixels, size, size, cam)


def lambertian_plane(scene, rho, irradiance, theta_deg, bands=1, pixels=4, sun_length=1.0):
    scene.set_num_bands(bands)
    params = list(np.broadcast_to(np.float32(rho), (bands,))) + list(np.broadcast_to(np.float32(irradiance), (bands,)))
    material = scene.add_material(DIFFUSE, 0)
    scene.upload_spectral_params(np.float32(params))
    v, t = quad(5.0)
    scene.add_mesh(v, NO_NORMALS, t, material)
    scene.add_instance(0)
    scene.set_emitter(0, np.float32(sun_length * sun(theta_deg, 30.0)), bands)
    nadir_camera(scene, 2.0, pixels)
    scene.build()


def sunlit_plane(scene, spectra):
    """A one-band grey plane under a nadir sun whose spectrum starts at offset 1;
    spectra: the uploaded values, or None for none."""
    scene.set_num_bands(1)
    material = scene.add_material(DIFFUSE, 0)
    if spectra is not None:
        scene.upload_spectral_params(np.float32(spectra))
    v, t = quad(1.0)
    scene.add_mesh(v, NO_NORMALS, t, material)
    scene.add_instance(0)
    scene.set_emitter(0, np.float32([0, 0, 1]), 1)
    nadir_camera(scene, 2.0, 2)
    scene.build()
    return scene


def canopy(scene, bands, seed=3, leaves=40, pixels=6):
    """Ground plus randomly placed, rotated and scaled leaves with a sky and a sun."""
    rng = np.random.default_rng(seed)
    scene.set_num_bands(bands)
    rho = np.linspace(0.05, 0.5, bands, dtype=np.float32)
    tau = np.linspace(0.02, 0.4, bands, dtype=np.float32)
    soil = np.linspace(0.1, 0.3, bands, dtype=np.float32)
    sky = np.linspace(0.2, 0.05, bands, dtype=np.float32)
    irradiance = np.linspace(1.0, 1.5, bands, dtype=np.float32)
    params = np.concatenate([soil, rho, tau, sky, irradiance]).astype(np.float32)
    ground_material = scene.add_material(DIFFUSE, 0)
    leaf_material = scene.add_material(THIN_LEAF, bands)
    scene.upload_spectral_params(params)
    v, t = quad(3.0)
    ground = scene.add_mesh(v, NO_NORMALS, t, ground_material)
    lv, ln, lt = leaf_mesh()
    leaf = scene.add_mesh(lv, ln, lt, leaf_material)
    scene.add_instance(ground)
    transforms = []
    for _ in range(leaves):
        a, b = rng.uniform(0, 2 * math.pi), rng.uniform(-1.2, 1.2)
        s = rng.uniform(0.7, 1.4)
        rz = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])
        rx = np.array([[1, 0, 0], [0, math.cos(b), -math.sin(b)], [0, math.sin(b), math.cos(b)]])
        m = s * rz @ rx
        pos = rng.uniform([-1.5, -1.5, 0.3], [1.5, 1.5, 1.5])
        transforms.append(np.hstack([m, pos[:, None]]).reshape(12))
    scene.add_instances_xform(leaf, np.float32(transforms))
    scene.set_sky(3 * bands)
    scene.set_emitter(0, sun(35.0, 40.0), 4 * bands)
    nadir_camera(scene, 3.0, pixels)
    return scene


def random_rays(count, seed=11):
    rng = np.random.default_rng(seed)
    origins = rng.uniform([-3.5, -3.5, -0.5], [3.5, 3.5, 2.5], (count, 3)).astype(np.float32)
    directions = rng.normal(size=(count, 3)).astype(np.float32)
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    return origins, directions
